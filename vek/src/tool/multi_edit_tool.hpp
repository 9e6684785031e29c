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

// Applies an ordered list of exact replacements to one file as one change:
// all of them in memory first, then one backup and one write.
class MultiEditTool : public Tool {
 public:
  std::string name() const override { return "multi_edit"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"multiedit", "multi_replace"}; }
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

namespace multi_edit::plan {

struct EditHunk {
  std::string old_str;  // never empty
  std::string new_str;
  bool replace_all = false;
};

struct EditPlan {
  std::vector<EditHunk> hunks;
};

namespace parse {
// The hunks of the input's "edits" array, in order, or the message of the
// first thing wrong with it.
std::expected<EditPlan, std::string> from_json(const nlohmann::json& input);
}  // namespace parse

namespace apply {
// Applies every hunk to the text of the file at `resolved`, each to the text
// the hunks before it left; writes only when all of them succeeded.
ToolOutput apply_to(const EditPlan& plan, const std::filesystem::path& resolved,
                    std::string_view shown);
ToolOutput apply_to(const EditPlan& plan, const FileTarget& target, std::string_view shown);
}  // namespace apply

}  // namespace multi_edit::plan

}  // namespace vek::tool
