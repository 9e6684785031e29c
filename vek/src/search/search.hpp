#pragma once

// Content search over a folder with three interchangeable engines: the `rg`
// program (JSON output), the `grep` program and an in-process scanner. A
// search never fails outward: an engine that fails or finds nothing hands
// over to the next one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::search {

enum class Engine : uint8_t { Auto, Rg, Grep, InProcess };

// "rg"/"ripgrep", "grep", "inproc"; anything else (also "auto") is Auto.
Engine engine_from_str(std::string_view name);
// Whether a program of that name is on PATH.
bool which(std::string_view name);
// The engine that will run: Rg, else Grep, else InProcess, as the programs
// are found.
Engine resolve(Engine engine);

struct SearchQuery {
  std::string pattern;
  std::optional<std::string> glob;
  uint64_t context_lines = 0;
  uint64_t limit = UINT64_MAX;
  bool case_insensitive = false;
  bool multiline = false;  // accepted; no engine reads it
  Engine engine = Engine::Auto;
};

struct Match {
  std::filesystem::path path;
  std::string text;
  uint64_t line = 0;
  bool is_match = true;
  friend bool operator==(const Match&, const Match&) = default;
};

// The engine chain, then the cut to `query.limit`.
std::vector<Match> run(const SearchQuery& query, const std::filesystem::path& root);

std::expected<std::vector<Match>, std::string> run_rg(const SearchQuery& query, const std::filesystem::path& root);
std::expected<std::vector<Match>, std::string> run_grep(const SearchQuery& query, const std::filesystem::path& root);
std::optional<Match> parse_rg_json_line(std::string_view line, const std::filesystem::path& root);
std::optional<Match> parse_grep_line(std::string_view line);
// The scan in this process: symbolic links are not followed (as rg and
// grep -r do not), and files over a size bound are skipped.
std::vector<Match> inproc_scan(const SearchQuery& query, const std::filesystem::path& root);

std::vector<Match> apply_limit(std::vector<Match> matches, uint64_t n);

// "path:>12: text" for a match, "path: 11: text" for context; with
// `separators`, "--" before every match after the first.
std::vector<std::string> format_matches(const std::vector<Match>& matches, bool separators);

// Start-up: VEK_SEARCH_BACKEND keeps a non-empty value, else takes `backend`.
void bridge_from_config(std::string_view backend);

// Whether a file filter stays inside the searched folder (no absolute
// pattern, no ".." component).
bool glob_stays_inside(std::string_view glob);

}  // namespace vek::search
