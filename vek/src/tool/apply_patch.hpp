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
  std::string_view schema_text() const override;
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
  bool is_rename = false;    // the old file goes away once the new one is written
  bool is_copy = false;      // the new file starts from another file's text
  std::string source_path;   // the old file of a rename or copy, as shown
  // The mode the written file gets (git's 100644 or 100755), when the patch
  // sets one.
  std::optional<uint32_t> mode;
};

struct PlannedFile {
  std::filesystem::path target;  // the display path resolved against the working folder
  std::filesystem::path real;    // where the target really lies (links followed)
  // The old file of a rename or copy, resolved the same ways.
  std::optional<std::filesystem::path> source_target, source_real;
  PatchResult result;
};

// What earlier sections of the same patch leave behind, by real path: the
// file's text, or nothing once a section deleted it. A later section for the
// same file starts from there, so no section's change is lost.
using PendingFiles = std::map<std::filesystem::path, std::optional<std::string>>;

// Whether no hunk of the patch has an unchanged line (`diff -U0`): such a
// patch says nothing about the lines around its changes, so its hunks are
// placed as `git apply --unidiff-zero` places them.
bool without_context(const std::vector<FilePatch>& sections);

namespace hunk {
// The text with the hunk applied: its old lines are located by exact match
// where `git apply` finds them (see the source for the rules). Line ends of
// untouched lines are kept; added lines follow the file's line ends.
std::expected<std::string, std::string> apply_hunk(std::string_view text, const Hunk& hunk,
                                                   bool zero_context);
// The same for the second and later hunks of one file: `patched` marks, per
// line of `text`, the lines earlier hunks wrote (empty before the first
// hunk). A hunk's old lines never match lines an earlier hunk wrote, as in
// git, so a line one hunk adds is not taken for the line the next removes.
// On success `patched` describes the returned text.
std::expected<std::string, std::string> apply_hunk(std::string_view text, const Hunk& hunk,
                                                   bool zero_context, std::vector<bool>& patched);
}  // namespace hunk

namespace plan {
std::expected<PlannedFile, std::string> plan_file_patch(const FilePatch& section,
                                                        const std::filesystem::path& workdir,
                                                        const PendingFiles& earlier = {},
                                                        bool zero_context = false);
}  // namespace plan

namespace apply {
// The one-line summary and the diffs, or the error that stopped the patch.
ToolOutput apply_unified_patch(std::string_view patch, const std::filesystem::path& workdir);
}  // namespace apply

}  // namespace apply_patch

}  // namespace vek::tool
