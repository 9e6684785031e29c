#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/file_tools.hpp"
#include "tool/tool.hpp"

namespace vek::tool {

// Replaces exactly one occurrence of a text in one file and answers with a
// summary line and the unified diff of the change.
class EditTool : public Tool {
 public:
  std::string name() const override { return "edit"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"replace", "sed"}; }
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

namespace edit {

// Matches of `needle` in `text`, scanning left to right and resuming after
// each match (so "aa" occurs once in "aaa"). An empty needle matches at every
// character boundary: once per UTF-8 character plus once at the end.
size_t count_occurrences(std::string_view text, std::string_view needle);

// The active file as text (invalid UTF-8 replaced), for calls that name no
// path; nothing when no file is active.
std::optional<std::string> active_path_text();

// The common end of a successful edit: backs the file up, writes `new_text`
// atomically, records the write and answers "<summary><backup note>\n<diff>",
// the diff going from `old_text` to `new_text` under the shown path.
ToolOutput commit(const std::filesystem::path& resolved, std::string_view shown,
                  std::string_view old_text, std::string_view new_text, std::string_view summary);
// The same in the folder of a target already opened.
ToolOutput commit(const FileTarget& target, std::string_view shown, std::string_view old_text,
                  std::string_view new_text, std::string_view summary);

// Opens the file an edit tool changes: `shown` resolved against the working
// folder, refused when a link leads it out of that folder; the error is the
// tool's answer. A path that cannot be opened is reported as unreadable.
std::expected<FileTarget, ToolOutput> open_edit_target(std::string_view shown, const std::filesystem::path& workdir);

namespace apply {
// The single replacement of the edit tool on the file at `resolved`; messages
// name the file by `shown`, the path text the call gave.
ToolOutput apply(const std::filesystem::path& resolved, std::string_view shown,
                 std::string_view old_str, std::string_view new_str);
ToolOutput apply(const FileTarget& target, std::string_view shown, std::string_view old_str,
                 std::string_view new_str);
}  // namespace apply

}  // namespace edit

}  // namespace vek::tool
