/*
 * Applies a list of exact text replacements to one file so that either all of them land or none
 * does. MultiEditTool::call settles the path, parses the "edits" array into a plan, opens the
 * target and hands both to apply_to. There each hunk works on an in-memory copy that already holds
 * the results of the hunks before it. The single edit::commit at the end is the only write step,
 * so a failure in any hunk returns before the file is changed.
 */
#include "tool/multi_edit_tool.hpp"

#include <nlohmann/json.hpp>

#include "tool/edit_tool.hpp"
#include "tool/file_tools.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/path.hpp"

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The member `primary`, or `secondary` when there is no `primary` member at
// all; nothing unless the chosen member is a string.
std::optional<std::string> member_text(const json& element, const char* primary,
                                       const char* secondary) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(primary);
  // Only a missing `primary` leads to `secondary`. With {"old_str": 3, "old_string": "x"} the
  // result is nothing, because the chosen member is not a string.
  if (it == element.end()) it = element.find(secondary);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A path carried inside a hunk, for calls without a top-level path: the
// first hunk with a string "path" (or, lacking "path", "file_path").
std::optional<std::string> hunk_path(const json& input) {
  auto edits = input.is_object() ? input.find("edits") : input.end();
  if (!input.is_object() || edits == input.end() || !edits->is_array()) return std::nullopt;
  for (const auto& element : *edits)
    if (auto path = member_text(element, "path", "file_path")) return path;
  return std::nullopt;
}

// Replaces every non-overlapping match of `needle`, left to right.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  // The needle must not be empty, or find would return the same position forever; from_json
  // refuses empty old_str values for this caller. The search runs over the original text, so
  // inserted text is not matched again: replacing "a" by "aa" in "aba" gives "aabaa" and stops.
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

namespace multi_edit::plan {

std::expected<EditPlan, std::string> parse::from_json(const json& input) {
  auto edits = input.is_object() ? input.find("edits") : input.end();
  if (!input.is_object() || edits == input.end() || !edits->is_array())
    return std::unexpected("missing field 'edits' (expected array)");
  // An empty array is refused here, so a plan returned without error has at least one hunk.
  if (edits->empty()) return std::unexpected("edits must contain at least one hunk");
  EditPlan plan;
  for (size_t i = 0; i < edits->size(); ++i) {
    const json& element = (*edits)[i];
    auto old_str = member_text(element, "old_str", "old_string");
    if (!old_str) return std::unexpected(fmt::format("edits[{}]: missing field 'old_str'", i));
    auto new_str = member_text(element, "new_str", "new_string");
    if (!new_str) return std::unexpected(fmt::format("edits[{}]: missing field 'new_str'", i));
    // Only old_str has to be non-empty. An empty new_str is accepted and deletes the matched text.
    if (old_str->empty())
      return std::unexpected(fmt::format(
          "edits[{}]: old_str is empty \u2014 an edit must name existing text to replace. To "
          "turn one line into several, use ONE hunk: old_str = the line to remove, new_str = all "
          "the replacement lines. Do not split into replace + empty-append.",
          i));
    auto flag = element.find("replace_all");
    // Anything but a JSON boolean counts as false, so the string "true" does not turn on replacing
    // every match.
    bool all = flag != element.end() && flag->is_boolean() && flag->get<bool>();
    plan.hunks.push_back({std::move(*old_str), std::move(*new_str), all});
  }
  return plan;
}

// For callers holding just a path: opens the target, then leaves the work to the overload below.
ToolOutput apply::apply_to(const EditPlan& plan, const fs::path& resolved, std::string_view shown) {
  auto target = open_file_target(resolved, std::nullopt, false);
  if (!target)
    return ToolOutput::error(fmt::format("cannot read '{}': {}", shown, target.error().text));
  return apply_to(plan, *target, shown);
}

ToolOutput apply::apply_to(const EditPlan& plan, const FileTarget& target, std::string_view shown) {
  auto content = read_target_text(target);
  if (!content)
    return ToolOutput::error(fmt::format("cannot read '{}': {}", shown, content.error()));
  // The hunks change this copy, while *content stays as read, because commit takes both the old
  // and the new text.
  std::string text = *content;
  for (size_t i = 0; i < plan.hunks.size(); ++i) {
    const EditHunk& hunk = plan.hunks[i];
    // Counted afresh in the current text, since an earlier hunk can create or remove matches. For
    // "a b" with hunks a to b and then b to c, the second hunk sees "b b", counts 2 and is refused
    // unless it sets replace_all.
    size_t count = edit::count_occurrences(text, hunk.old_str);
    if (count == 0)
      return ToolOutput::error(fmt::format("edits[{}]: old_str not found in '{}'", i, shown));
    if (hunk.replace_all) {
      text = replace_all(text, hunk.old_str, hunk.new_str);
    } else if (count > 1) {
      return ToolOutput::error(fmt::format(
          "edits[{}]: old_str appears {} times in '{}' - add more context or set "
          "replace_all=true",
          i, count, shown));
    } else {
      // The count is 1 here, so find cannot come back with npos.
      text.replace(text.find(hunk.old_str), hunk.old_str.size(), hunk.new_str);
    }
  }
  // Reached only once every hunk has been applied.
  return edit::commit(target, shown, *content, text,
                      fmt::format("MultiEdit({}, {} hunks)", shown, plan.hunks.size()));
}

}  // namespace multi_edit::plan

std::string MultiEditTool::description() const {
  return "Apply multiple search-replace edits to a single file atomically. Requires a top-level "
         "\"path\" plus \"edits\": [{old_str,new_str}, \u2026]. Each old_str must match exactly "
         "(including whitespace) and be NON-EMPTY \u2014 new_str may be any length, so to turn "
         "one line into several, use one hunk (old_str=the line, new_str=the replacement lines); "
         "never a hunk with an empty old_str to \"append\". By default each old_str must appear "
         "exactly once; set replace_all=true for all occurrences. All hunks are validated before "
         "any write occurs.";
}

std::optional<std::string> MultiEditTool::search_hint() const {
  return "apply multiple exact-match replacements to one file atomically";
}

std::string_view MultiEditTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("edits":{"description":"Ordered list of search-replace hunks.","items":{"properties":{"new_str":{"description":"Replacement text.","type":"string"},"old_str":{"description":"Exact text to find.","type":"string"},"replace_all":{"default":false,"description":"Replace every occurrence instead of exactly one.","type":"boolean"}},"required":["old_str","new_str"],"type":"object"},"minItems":1,"type":"array"},)J"
         R"J("path":{"description":"File to edit.","type":"string"}},"required":["path","edits"],"type":"object"})J";
}

json MultiEditTool::input_schema() const { return json::parse(schema_text()); }

ToolOutput MultiEditTool::call(json input, const fs::path& workdir) const {
  // The top-level path wins, then a path inside a hunk, then edit::active_path_text. If all three
  // are lacking, the error shown is the one from the first lookup, which concerns the top-level
  // path.
  auto path = helpers::get_path(input);
  if (!path) {
    auto fallback = hunk_path(input);
    if (!fallback) fallback = edit::active_path_text();
    if (!fallback) return ToolOutput::error(path.error().display());
    path = std::move(*fallback);
  }
  // Parsed before the target is opened, so malformed edits are reported without touching the file.
  auto plan = multi_edit::plan::parse::from_json(input);
  if (!plan) return ToolOutput::error(plan.error());
  auto target = edit::open_edit_target(*path, workdir);
  if (!target) return target.error();
  return multi_edit::plan::apply::apply_to(*plan, *target, *path);
}

namespace {
// Registers the tool during static initialization; the factory makes a new instance each time it
// is called.
ToolRegistrar multi_edit_registrar([]() -> ToolPtr { return std::make_unique<MultiEditTool>(); });
}  // namespace

}  // namespace vek::tool
