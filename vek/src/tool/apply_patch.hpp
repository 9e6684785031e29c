#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tool/tool.hpp"
#include "tool/unified_patch.hpp"

namespace vek::tool {

// Applies a unified diff to one or more files: every section is planned in
// memory first, then every existing target is backed up, then the files are
// written or removed in patch order. Nothing outside the working folder is
// read, written or removed.
class ApplyPatchTool : public Tool {
 public:
  std::string name() const override { return "apply_patch"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"patch"}; }
  std::optional<std::string> search_hint() const override;
  nlohmann::json input_schema() const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

namespace apply_patch {

// The plan of one file section.
struct PatchResult {
  std::string display_path;  // as shown in summaries, messages and diffs
  std::string old_content;   // empty for a creation
  std::string new_content;   // empty for a deletion
  bool is_create = false;    // old side is /dev/null
  bool is_delete = false;    // new side is /dev/null
};

struct PlannedFile {
  std::filesystem::path target;  // the display path resolved against the working folder
  std::filesystem::path real;    // where the target really lies (links followed)
  PatchResult result;
};

// What earlier sections of the same patch leave behind, by real path: the
// file's text, or nothing once a section deleted it. A later section for the
// same file starts from there, so no section's change is lost.
using PendingFiles = std::map<std::filesystem::path, std::optional<std::string>>;

namespace hunk {
// The text with the hunk applied: its old lines are located by exact match
// near the hunk's stated position. Line ends of untouched lines are kept;
// added lines follow the file's line ends.
std::expected<std::string, std::string> apply_hunk(std::string_view text, const Hunk& hunk);
}  // namespace hunk

namespace plan {
std::expected<PlannedFile, std::string> plan_file_patch(const FilePatch& section,
                                                        const std::filesystem::path& workdir,
                                                        const PendingFiles& earlier = {});
}  // namespace plan

namespace apply {
// The one-line summary and the diffs, or the error that stopped the patch.
ToolOutput apply_unified_patch(std::string_view patch, const std::filesystem::path& workdir);
}  // namespace apply

}  // namespace apply_patch

}  // namespace vek::tool
