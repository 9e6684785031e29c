#pragma once

// Content search over a folder with three interchangeable engines: the `rg`
// program (JSON output), the `grep` program and an in-process scanner. A
// search never fails outward: an engine that fails or finds nothing hands
// over to the next one. Whatever the engine, only files whose real path
// lies inside the searched folder are reported (no engine follows a
// symbolic link out of it), and every engine searches the same files (see
// FileFilter).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::tool {
class IgnoreCheck;
}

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
  // The bound on what one engine may produce: the bytes an outside
  // program prints, or the matched text the in-process scan keeps. Past it
  // the search stops and says it was cut.
  size_t max_output = size_t{256} << 20;
};

struct Match {
  std::filesystem::path path;
  std::string text;
  uint64_t line = 0;
  bool is_match = true;
  friend bool operator==(const Match&, const Match&) = default;
};

// What one search found. When `cut` is set the engine's output reached
// `SearchQuery::max_output`: `matches` holds what came before the cut and
// more may exist. `skipped_large` counts files the in-process scan left
// out for their size.
struct SearchResult {
  std::vector<Match> matches;
  bool cut = false;
  uint64_t skipped_large = 0;
};

// The engine chain, then the cut to `query.limit`. A glob that reaches out
// of `root` (see glob_stays_inside) finds nothing.
SearchResult search(const SearchQuery& query, const std::filesystem::path& root);
// The matches of `search`.
std::vector<Match> run(const SearchQuery& query, const std::filesystem::path& root);

// rg and grep are run without following links, with no configuration file,
// in a session of their own and with only PATH in their environment; their
// hits are then checked against the real path of `root`.
std::expected<SearchResult, std::string> run_rg(const SearchQuery& query, const std::filesystem::path& root);
std::expected<SearchResult, std::string> run_grep(const SearchQuery& query, const std::filesystem::path& root);
std::optional<Match> parse_rg_json_line(std::string_view line, const std::filesystem::path& root);
std::optional<Match> parse_grep_line(std::string_view line);
// The scan in this process: a file is opened without following a link in
// its last component and read only when the file opened lies inside
// `root`; files over a size bound are skipped and counted.
SearchResult inproc_scan(const SearchQuery& query, const std::filesystem::path& root);

// Keeps the matches whose file's real path lies inside `root` (itself
// resolved); context lines go with their file.
std::vector<Match> inside_only(std::vector<Match> matches, const std::filesystem::path& root);

// Which files every engine searches below a folder, so the answer does not
// depend on the engine that ran: none inside `.git`, none under a hidden
// name (one starting with ".") unless the file filter itself names hidden
// ones, and none the project's ignore files exclude.
class FileFilter {
 public:
  FileFilter(const std::filesystem::path& root, bool allow_hidden);
  bool searched(const std::filesystem::path& file) const;
  // The matches whose file is searched; context lines go with their file.
  std::vector<Match> keep(std::vector<Match> matches) const;

 private:
  std::filesystem::path root_;
  bool allow_hidden_;
  std::shared_ptr<const tool::IgnoreCheck> ignore_;
};

// Whether a file filter names hidden files itself (".github/**", "**/.env").
bool glob_names_hidden(std::string_view glob);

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
