/*
 * Builds the short texts that stand for tool calls, tool results, paths and durations in the
 * transcript. Known tool names get a wording of their own, and other names or unexpected input
 * fall back to a general form. The functions keep no state; several limit length in bytes and cut
 * only at UTF-8 character boundaries. Line splitting returns views, so the text passed in must
 * outlive them.
 */
#include "engine/summaries.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/env.hpp"
#include "util/path.hpp"

namespace vek::engine {

namespace {

// Yields null unless `input` is an object holding a string under `key`. The pointer refers into
// `input` and lasts only as long as it does.
const std::string* string_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string generic_summary(const nlohmann::json& input) {
  if (!input.is_object() || input.empty()) return {};
  auto it = input.begin();  // keys are kept sorted
  std::string value;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // The limit counts the string's own bytes; quotes and dots come on top.
    value = s.size() <= 40 ? fmt::format("\"{}\"", s) : fmt::format("\"{}...\"", cut_utf8(s, 40));
  } else {
    // With the `replace` handler, invalid UTF-8 in the value does not make `dump` throw.
    std::string text = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    value = text.size() <= 40 ? text : fmt::format("{}...", cut_utf8(text, 40));
  }
  return fmt::format("{}: {}", it.key(), value);
}

// `lines` must not be empty; the callers test the count first.
std::string first_line_cut(const std::vector<std::string_view>& lines) {
  return std::string(cut_utf8(lines.front(), 70));
}

}  // namespace

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  return text.substr(0, util::utf8::boundary_before(text, max_bytes));
}

// For example, "a\r\n\nb\n" gives "a", "" and "b": blank lines inside the text count, and empty
// content gives no lines at all.
std::vector<std::string_view> result_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A known tool whose expected member is absent or not a string drops out of its branch and reaches
// the generic summary at the end.
std::string tool_call_summary(std::string_view name, const nlohmann::json& input) {
  if (name == "bash") {
    if (auto* cmd = string_member(input, "command")) return std::string(cut_utf8(*cmd, 60));
  } else if (name == "write" || name == "read" || name == "edit" || name == "list") {
    if (auto* path = string_member(input, "path")) return abbreviate_path(*path);
  } else if (name == "grep") {
    if (auto* pattern = string_member(input, "pattern")) {
      auto* path = string_member(input, "path");
      // A search without a path is shown as running in ".".
      return fmt::format("\"{}\" in {}", *pattern, abbreviate_path(path ? *path : "."));
    }
  } else if (name == "glob") {
    if (auto* pattern = string_member(input, "pattern")) return fmt::format("\"{}\"", *pattern);
  }
  return generic_summary(input);
}

std::string make_result_summary(std::string_view name, const std::vector<std::string_view>& lines) {
  size_t n = lines.size();
  if (name == "read") return fmt::format("Read {} lines", n);
  if (name == "bash") return n == 0 ? std::string(" (no output)") : " " + first_line_cut(lines);
  if (name == "grep") return n == 0 ? std::string("No matches") : fmt::format("{} matches", n);
  if (name == "glob") return fmt::format("{} files", n);
  return n == 0 ? std::string("(empty)") : first_line_cut(lines);
}

// Parts follow a fixed order, not the order of the calls: bash, read, read gives "Read 2 files,
// ran 1 command". The verbs for read and bash are capitalised only when they open the text.
std::string group_tool_calls(const std::vector<std::string>& names) {
  if (names.empty()) return "Running tools…";
  size_t grep = 0, glob = 0, read = 0, bash = 0, other = 0;
  for (const auto& n : names) {
    if (n == "grep") ++grep;
    else if (n == "glob") ++glob;
    else if (n == "read") ++read;
    else if (n == "bash") ++bash;
    else ++other;
  }
  auto plural = [](size_t c) { return c == 1 ? "" : "s"; };
  std::vector<std::string> parts;
  if (grep) parts.push_back(fmt::format("Searched for {} pattern{}", grep, plural(grep)));
  if (glob) parts.push_back(fmt::format("globbed {} pattern{}", glob, plural(glob)));
  if (read) parts.push_back(fmt::format("{} {} file{}", parts.empty() ? "Read" : "read", read, plural(read)));
  if (bash) parts.push_back(fmt::format("{} {} command{}", parts.empty() ? "Ran" : "ran", bash, plural(bash)));
  if (other) parts.push_back(fmt::format("{} other tool{}", other, plural(other)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string abbreviate_path(std::string_view path) {
  auto home = util::env::get("HOME");
  // Without a usable HOME the path is shown unchanged.
  if (!home || !util::utf8::valid(*home)) return std::string(path);
  return util::path::abbreviate_home(path, *home);
}

// Minutes are the largest unit: 75 gives "1m 15s", 120 gives "2m" and 3600 gives "60m".
std::string elapsed_text(uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

}  // namespace vek::engine
