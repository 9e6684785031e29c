/*
 * Replaces one exact match in a file, and supplies the steps that edit tools share: counting
 * matches, opening the target and committing the result. A call settles path and texts, refuses a
 * stale file, opens the target and hands it to apply, which reads the text and insists on a single
 * match. Commit then backs up, writes, records the write and answers with a diff. This order
 * leaves the file untouched when any step before the write fails.
 */
#include "tool/edit_tool.hpp"

#include <nlohmann/json.hpp>

#include "tool/file_state.hpp"
#include "tool/file_tools.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "tool/unified_diff.hpp"
#include "util/files.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- shared by the edit tools ----------------------------------------------

size_t edit::count_occurrences(std::string_view text, std::string_view needle) {
  // Handled apart because find matches an empty needle at once and the loop below would never move
  // on. "héllo" has 5 characters and gives 6; an empty text gives 1.
  if (needle.empty()) return util::utf8::count(text) + 1;
  size_t count = 0;
  // For "aa" in "aaa" the match at 0 resumes the search at 2, where nothing is left to find, so
  // the count is 1.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::optional<std::string> edit::active_path_text() {
  auto active = active_file::active_file();
  if (!active) return std::nullopt;
  return util::utf8::lossy(active->native());
}

ToolOutput edit::commit(const FileTarget& target, std::string_view shown, std::string_view old_text,
                        std::string_view new_text, std::string_view summary) {
  // Comes before the write, so that a failed backup ends the edit with the old content still in
  // place.
  auto backup = util::backup::backup_in(target.folder, target.name);
  if (!backup)
    return ToolOutput::error(
        fmt::format("backup failed for '{}': {}", shown, backup.error().message()));
  if (auto w = util::atomic::atomic_write_in(target.folder, target.name, new_text, 07777, util::atomic::kEditorFileMode); !w)
    return ToolOutput::error(w.error().message());
  // Recorded only after a successful write, under the same lexical path that apply passes to
  // stale_error; otherwise the next edit would take this write for an outside change.
  staleness::record_write(target.lexical);
  // A backup step can succeed without yielding a path, hence the second level of dereferencing;
  // the note is then left out.
  std::string note = *backup ? fmt::format(" (backup: {})", (*backup)->string()) : std::string();
  return ToolOutput::ok(
      fmt::format("{}{}\n{}", summary, note, edit::diff::unified_diff(shown, old_text, new_text)));
}

namespace {

// A target for callers that hand over an already resolved path.
std::expected<FileTarget, ToolOutput> target_of(const fs::path& resolved, std::string_view shown) {
  // No working folder is passed, unlike in open_edit_target, so failures here are reported with
  // the plain error text.
  auto target = open_file_target(resolved, std::nullopt, false);
  if (!target)
    return std::unexpected(ToolOutput::error(fmt::format("cannot read '{}': {}", shown, target.error().text)));
  return std::move(*target);
}

}  // namespace

ToolOutput edit::commit(const fs::path& resolved, std::string_view shown, std::string_view old_text,
                        std::string_view new_text, std::string_view summary) {
  auto target = target_of(resolved, shown);
  if (!target) return target.error();
  return commit(*target, shown, old_text, new_text, summary);
}

std::expected<FileTarget, ToolOutput> edit::open_edit_target(std::string_view shown, const fs::path& workdir) {
  fs::path lexical = util::path::expand_path(shown, workdir);
  auto target = open_file_target(lexical, workdir, false);
  if (target) return std::move(*target);
  // The links are resolved just for the message, to show where the path leads.
  if (target.error().escape)
    return std::unexpected(ToolOutput::error(escape_text(shown, util::path::resolve_links(lexical))));
  return std::unexpected(ToolOutput::error(fmt::format("cannot read '{}': {}", shown, target.error().text)));
}

// ---- edit --------------------------------------------------------------------

ToolOutput edit::apply::apply(const fs::path& resolved, std::string_view shown, std::string_view old_str,
                              std::string_view new_str) {
  // Asked before opening, so staleness is reported ahead of any failure to open.
  if (auto stale = staleness::stale_error(resolved)) return ToolOutput::error(*stale);
  auto target = target_of(resolved, shown);
  if (!target) return target.error();
  return apply(*target, shown, old_str, new_str);
}

ToolOutput edit::apply::apply(const FileTarget& target, std::string_view shown, std::string_view old_str,
                              std::string_view new_str) {
  // Repeated here because callers can arrive with a target they opened themselves.
  if (auto stale = staleness::stale_error(target.lexical)) return ToolOutput::error(*stale);
  auto content = read_target_text(target);
  if (!content)
    return ToolOutput::error(fmt::format("cannot read '{}': {}", shown, content.error()));
  // Counting and replacing work on the same string, so once the count is 1 the find below is sure
  // to hit.
  size_t count = count_occurrences(*content, old_str);
  if (count == 0) return ToolOutput::error(fmt::format("old_str not found in '{}'", shown));
  if (count > 1)
    return ToolOutput::error(fmt::format(
        "old_str appears {} times in '{}' - add more context to make it unique", count, shown));
  // A copy, because commit needs the old text for the diff.
  std::string updated = *content;
  // An empty old_str gets this far only when the file is empty: the count is then 1, find returns
  // 0 and new_str becomes the whole content.
  updated.replace(updated.find(old_str), old_str.size(), new_str);
  return commit(target, shown, *content, updated, fmt::format("Update({})", shown));
}

std::string EditTool::description() const {
  return "Replace exactly one occurrence of old_str with new_str in a file. new_str may be any "
         "length \u2014 fewer OR more lines than old_str \u2014 so to turn one line into several, "
         "replace that line in a SINGLE edit (do not delete then re-add). old_str must match "
         "exactly (including whitespace) and appear exactly once.";
}

std::optional<std::string> EditTool::search_hint() const {
  return "string-replace editing \u2014 find and replace exactly one occurrence";
}

// The schema names one spelling of each member and requires path, while call also takes other
// spellings and can do without a path.
std::string_view EditTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("new_str":{"description":"Replacement text.","type":"string"},)J"
         R"J("old_str":{"description":"Exact text to find and replace.","type":"string"},)J"
         R"J("path":{"description":"File to edit.","type":"string"}},"required":["path","old_str","new_str"],"type":"object"})J";
}

json EditTool::input_schema() const { return json::parse(schema_text()); }

ToolOutput EditTool::call(json input, const fs::path& workdir) const {
  auto path = helpers::get_path(input);
  // Without a usable path the active file is edited; if there is none, the answer is the original
  // path error.
  if (!path) {
    auto active = edit::active_path_text();
    if (!active) return ToolOutput::error(path.error().display());
    path = std::move(*active);
  }
  // Names are given in order of preference: with both present as strings, old_str wins over
  // old_string.
  auto old_str = helpers::get_str_aliased(input, {"old_str", "old_string"});
  if (!old_str) return ToolOutput::error(old_str.error().display());
  auto new_str = helpers::get_str_aliased(input, {"new_str", "new_string"});
  if (!new_str) return ToolOutput::error(new_str.error().display());
  // A stale file is refused before anything is opened.
  if (auto stale = staleness::stale_error(util::path::expand_path(*path, workdir))) return ToolOutput::error(*stale);
  auto target = edit::open_edit_target(*path, workdir);
  if (!target) return target.error();
  return edit::apply::apply(*target, *path, *old_str, *new_str);
}

namespace {
ToolRegistrar edit_registrar([]() -> ToolPtr { return std::make_unique<EditTool>(); });
}  // namespace

}  // namespace vek::tool
