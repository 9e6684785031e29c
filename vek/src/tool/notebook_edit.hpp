#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tool/tool.hpp"

namespace vek::tool {

// Replaces, inserts or deletes one cell of a Jupyter notebook (nbformat 4)
// and writes the whole notebook back after a backup.
class NotebookEditTool : public Tool {
 public:
  std::string name() const override { return "notebook_edit"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"notebook", "ipynb_edit"}; }
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  ValidationResult validate_input(const nlohmann::json& input) const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

namespace notebook_edit {

namespace edit {
ValidationResult validate_input(const nlohmann::json& input);
}  // namespace edit

namespace io {
// The notebook as a JSON value; the error is the tool's result text.
std::expected<nlohmann::json, std::string> load_notebook(const std::filesystem::path& path);
// The "cells" array, or "notebook missing 'cells' array".
std::expected<nlohmann::json*, std::string> notebook_cells(nlohmann::json& notebook);
}  // namespace io

namespace cells {

enum class EditMode { Replace, Insert, Delete };

namespace mode {
// Absent means replace; only the exact lower-case words are accepted.
std::expected<EditMode, std::string> parse_edit_mode(const std::optional<std::string>& text);
}  // namespace mode

namespace nbformat {
// "/metadata/language_info/name", else "python".
std::string notebook_language(const nlohmann::json& notebook);
// Cells carry an "id" from nbformat 4.5 on.
bool supports_cell_ids(const nlohmann::json& notebook);
}  // namespace nbformat

namespace build {
// The index of the first cell whose "id" is the text.
std::optional<size_t> find_cell_index(const nlohmann::json& cells, std::string_view cell_id);
// A fresh code or markdown cell; cells of notebooks without id support get
// no "id" member (nbformat before 4.5 refuses one).
std::expected<nlohmann::json, std::string> make_cell(std::string_view cell_type,
                                                     const std::string& source,
                                                     const std::optional<std::string>& id);
// Lower-case hex of the nanoseconds since the epoch mixed with the process id.
std::string fresh_cell_id();
}  // namespace build

namespace apply {

struct EditTarget {
  size_t index = 0;
  EditMode mode = EditMode::Replace;
};
std::expected<EditTarget, std::string> resolve_edit_target(const nlohmann::json& cells,
                                                           const std::optional<std::string>& cell_id,
                                                           EditMode mode);
// Changes `cells` and returns the id of the affected cell, if any.
std::expected<std::optional<std::string>, std::string> apply_cell_edit(
    nlohmann::json& cells, EditMode mode, size_t index, std::string_view cell_type,
    const std::string& new_source, const std::optional<std::string>& cell_type_member,
    bool ids_supported, const std::optional<std::string>& cell_id);

}  // namespace apply

}  // namespace cells

}  // namespace notebook_edit

}  // namespace vek::tool
