/*
 * Replaces, inserts or deletes one cell of a Jupyter notebook and writes the whole document back.
 * NotebookEditTool::call reads the file into a JSON tree, and resolve_edit_target turns the cell
 * id and mode into an index and a possibly changed mode. apply_cell_edit then changes the cells
 * array inside that tree. Serializing comes next, then the backup, then the atomic write, so an
 * error at any earlier step leaves the file as it was. Reading, backup and writing all go through
 * the same opened folder.
 */
#include "tool/notebook_edit.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "tool/file_tools.hpp"
#include "tool/helpers.hpp"
#include "tool/image_view.hpp"
#include "tool/registry.hpp"
#include "util/files.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"
#include "util/json_depth.hpp"

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace notebook_edit {

namespace {

// A member's text when it is a JSON string; anything else counts as absent.
std::optional<std::string> string_member(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text in double quotes with quotes, backslashes and control characters
// escaped, as the summary line shows the cell type.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

// "cell-N" with an optional "+" and decimal digits only.
std::optional<size_t> cell_index_label(std::string_view id) {
  if (!id.starts_with("cell-")) return std::nullopt;
  std::string_view digits = id.substr(5);
  // from_chars does not accept a leading plus, so it is removed first: "cell-+3" gives 3, while
  // "cell-" and "cell-+" give nothing.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  size_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for size_t sets ec and counts as no label instead of wrapping to some other
  // cell.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> non_negative(const json& notebook, std::string_view key) {
  if (!notebook.is_object()) return std::nullopt;
  auto it = notebook.find(key);
  if (it == notebook.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, while values set from code may be signed,
  // so both are accepted. A negative number or a float such as 5.0 counts as absent.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

const char* mode_verb(cells::EditMode mode) {
  switch (mode) {
    case cells::EditMode::Replace: return "Updated";
    case cells::EditMode::Insert: return "Inserted";
    case cells::EditMode::Delete: return "Deleted";
  }
  // Reached only for a value outside the three enumerators; the switch has no default, so
  // compilers can warn when a new mode is not handled.
  return "Updated";
}

std::string bad_cell_type(std::string_view type) {
  return fmt::format("cell_type must be code or markdown; got '{}'", type);
}

}  // namespace

// ---- validation -------------------------------------------------------------

ValidationResult edit::validate_input(const json& input) {
  // Looks at the input alone and opens no file. The first check to fail decides the code: with a
  // bad edit_mode and no cell_id the answer is 4, not 7. Later checks rely on earlier ones, since
  // which member is required depends on the parsed mode.
  auto path = helpers::get_str(input, "notebook_path");
  if (!path) return ValidationResult::refuse(path.error().display(), 1);
  // Compared in lower case, so "A.IPYNB" is accepted too.
  if (!util::ascii_lower(*path).ends_with(".ipynb"))
    return ValidationResult::refuse(
        "file must be a Jupyter notebook (.ipynb). Use edit for other files.", 2);
  auto mode = cells::mode::parse_edit_mode(string_member(input, "edit_mode"));
  if (!mode) return ValidationResult::refuse(mode.error(), 4);
  if (*mode == cells::EditMode::Insert && !string_member(input, "cell_type"))
    return ValidationResult::refuse("cell_type is required when edit_mode=insert", 5);
  if (*mode != cells::EditMode::Insert && !string_member(input, "cell_id"))
    return ValidationResult::refuse("cell_id is required when edit_mode is replace or delete", 7);
  return ValidationResult::ok();
}

// ---- loading ----------------------------------------------------------------

namespace {

std::expected<json, std::string> parse_notebook(const fs::path& path,
                                                std::expected<std::string, std::string> text) {
  // Invalid UTF-8 is turned into a read error, so it shares the message below with real read
  // failures.
  if (text && !util::utf8::valid(*text)) text = std::unexpected("stream did not contain valid UTF-8");
  if (!text)
    return std::unexpected(
        fmt::format("cannot read notebook '{}': {}", path.string(), text.error()));
  // Checked before parsing, so a document nested too deeply is answered with an error before a
  // tree is built from it.
  if (auto deep = util::json_nesting_fault(*text)) return std::unexpected("notebook is not valid JSON: " + *deep);
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("notebook is not valid JSON: {}", e.what()));
  }
}

}  // namespace

std::expected<json, std::string> io::load_notebook(const fs::path& path) {
  // Reads by path alone; the tool's call uses parse_notebook directly with text read through its
  // opened folder.
  return parse_notebook(path, read_whole_file(path, kMaxNotebookBytes));
}

std::expected<json*, std::string> io::notebook_cells(json& notebook) {
  if (notebook.is_object()) {
    auto it = notebook.find("cells");
    // The pointer refers into the notebook, so edits made through it show up when the notebook is
    // dumped. It must not outlive the notebook or a replacement of its "cells" member.
    if (it != notebook.end() && it->is_array()) return &*it;
  }
  return std::unexpected("notebook missing 'cells' array");
}

// ---- facts ------------------------------------------------------------------

std::expected<cells::EditMode, std::string> cells::mode::parse_edit_mode(
    const std::optional<std::string>& text) {
  // An absent mode means replace. Matching is exact, so "Insert" is an error.
  if (!text || *text == "replace") return EditMode::Replace;
  if (*text == "insert") return EditMode::Insert;
  if (*text == "delete") return EditMode::Delete;
  return std::unexpected(
      fmt::format("edit_mode must be replace, insert, or delete; got '{}'", *text));
}

std::string cells::nbformat::notebook_language(const json& notebook) {
  static const json::json_pointer kLanguage("/metadata/language_info/name");
  // contains is false when any step of the path is missing, which keeps at from throwing. A name
  // that is not a string falls back to "python" as well.
  if (notebook.is_object() && notebook.contains(kLanguage)) {
    const json& name = notebook.at(kLanguage);
    if (name.is_string()) return name.get<std::string>();
  }
  return "python";
}

bool cells::nbformat::supports_cell_ids(const json& notebook) {
  // Cell ids came with notebook format 4.5. A missing major counts as 4, but a missing minor means
  // no ids: 4.4 gives false, 4.5 and 5.0 give true.
  uint64_t major = non_negative(notebook, "nbformat").value_or(4);
  auto minor = non_negative(notebook, "nbformat_minor");
  if (major > 4) return true;
  return major == 4 && minor && *minor >= 5;
}

// ---- cells ------------------------------------------------------------------

std::optional<size_t> cells::build::find_cell_index(const json& cells, std::string_view cell_id) {
  if (!cells.is_array()) return std::nullopt;
  // The first match wins if an id occurs twice. Entries that are not objects or lack a string id
  // are skipped but still count in the index.
  for (size_t i = 0; i < cells.size(); ++i) {
    const json& cell = cells[i];
    if (!cell.is_object()) continue;
    auto it = cell.find("id");
    if (it != cell.end() && it->is_string() && it->get_ref<const std::string&>() == cell_id)
      return i;
  }
  return std::nullopt;
}

std::expected<json, std::string> cells::build::make_cell(std::string_view cell_type,
                                                         const std::string& source,
                                                         const std::optional<std::string>& id) {
  json cell;
  // The format requires execution_count and outputs on code cells and does not allow them on
  // markdown cells, so the two shapes are built apart. Other types are refused.
  if (cell_type == "code") {
    cell = {{"cell_type", "code"},
            {"metadata", json::object()},
            {"source", source},
            {"execution_count", nullptr},
            {"outputs", json::array()}};
  } else if (cell_type == "markdown") {
    cell = {{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", source}};
  } else {
    return std::unexpected(bad_cell_type(cell_type));
  }
  if (id) cell["id"] = *id;
  return cell;
}

std::string cells::build::fresh_cell_id() {
  // Nanoseconds since the epoch mixed with the process id, written in hex. That is at most 16
  // characters, within the format's limit of 64 and its allowed alphabet. A clock set before the
  // epoch counts as 0.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint64_t value = nanos > 0 ? static_cast<uint64_t>(nanos) : 0;
  value ^= static_cast<uint64_t>(::getpid());
  return fmt::format("{:x}", value);
}

std::expected<cells::apply::EditTarget, std::string> cells::apply::resolve_edit_target(
    const json& cells, const std::optional<std::string>& cell_id, EditMode mode) {
  // Without a cell_id the index stays 0, which puts an inserted cell at the top.
  size_t count = cells.is_array() ? cells.size() : 0;
  EditTarget target{0, mode};
  if (cell_id) {
    // Real ids are tried before positions, so a cell whose id is literally "cell-2" wins over the
    // cell at index 2. Labels count from 0: in a notebook of three cells "cell-2" is the last one
    // and "cell-3" is not found.
    auto found = build::find_cell_index(cells, *cell_id);
    if (!found) {
      auto label = cell_index_label(*cell_id);
      if (label && *label < count) found = label;
    }
    if (!found) return std::unexpected(fmt::format("cell '{}' not found in notebook", *cell_id));
    target.index = *found;
    // A new cell goes after the one named.
    if (mode == EditMode::Insert) target.index += 1;
  }
  // A cell that was found has an index below count, so this holds only for an empty notebook and
  // no cell_id. Replacing then becomes inserting the first cell.
  if (target.mode == EditMode::Replace && target.index == count) target.mode = EditMode::Insert;
  return target;
}

std::expected<std::optional<std::string>, std::string> cells::apply::apply_cell_edit(
    json& cells, EditMode mode, size_t index, std::string_view cell_type,
    const std::string& new_source, const std::optional<std::string>& cell_type_member,
    bool ids_supported, const std::optional<std::string>& cell_id) {
  if (!cells.is_array()) return std::unexpected("notebook missing 'cells' array");
  if (mode == EditMode::Insert) {
    // Stays empty for formats without cell ids, and the caller then has to find another label for
    // the new cell.
    std::optional<std::string> id;
    if (ids_supported) id = build::fresh_cell_id();
    auto cell = build::make_cell(cell_type, new_source, id);
    if (!cell) return std::unexpected(cell.error());
    // An index past the end appends.
    size_t at = std::min(index, cells.size());
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), std::move(*cell));
    return id;
  }
  // Checked before cells[index], because operator[] on a non-const JSON array would grow it with
  // nulls instead of failing.
  if (index >= cells.size()) return std::unexpected(fmt::format("cell index {} out of range", index));
  if (mode == EditMode::Delete) {
    cells.erase(index);
    // The id is handed back as the caller wrote it, so a deletion by "cell-2" is reported as
    // "cell-2".
    return cell_id;
  }

  json& cell = cells[index];
  if (!cell.is_object()) return std::unexpected(fmt::format("cell index {} is not a cell object", index));
  auto type_it = cell.find("cell_type");
  std::string old_type =
      type_it != cell.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  // With no cell_type given the old type stays, even one such as "raw", because only a given type
  // is checked against code and markdown.
  std::string new_type = cell_type_member.value_or(old_type);
  // A cell keeps the shape its type requires, so the notebook stays valid:
  // only the two editable types, and a code cell has no attachments.
  if (cell_type_member && *cell_type_member != "code" && *cell_type_member != "markdown")
    return std::unexpected(bad_cell_type(*cell_type_member));
  // The last refusal before the first change below, so a cell is either fully edited or left
  // alone.
  if (new_type == "code" && old_type != "code" && cell.contains("attachments"))
    return std::unexpected(fmt::format(
        "cell index {} has attachments, which a code cell cannot hold; delete it and insert a "
        "code cell instead",
        index));

  cell["source"] = new_source;
  // Results of the old source no longer belong to the new one, so they are cleared whenever the
  // cell was or becomes code. Markdown turned into code gains both members here; code turned into
  // markdown loses them again further down.
  if (old_type == "code" || new_type == "code") {
    cell["execution_count"] = nullptr;
    cell["outputs"] = json::array();
  }
  if (cell_type_member) cell["cell_type"] = *cell_type_member;
  if (old_type == "code" && new_type != "code") {
    cell.erase("execution_count");
    cell.erase("outputs");
  }
  if (!ids_supported) return cell_id;
  auto id_it = cell.find("id");
  // An existing id is kept so references to the cell stay valid. A cell that lacks one in a format
  // with ids gets a fresh one.
  if (id_it != cell.end() && id_it->is_string()) return id_it->get<std::string>();
  std::string id = build::fresh_cell_id();
  cell["id"] = id;
  return id;
}

}  // namespace notebook_edit

// ---- the tool -----------------------------------------------------------------

std::string NotebookEditTool::description() const {
  return "Edit Jupyter notebook (.ipynb) cells. Supports replace, insert, and delete on code or "
         "markdown cells.";
}

std::optional<std::string> NotebookEditTool::search_hint() const {
  return "edit Jupyter notebook cells in .ipynb files";
}

std::string_view NotebookEditTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("cell_id":{"description":"Target cell id (or cell-N index). Required for replace/delete; optional for insert (defaults to beginning).","type":"string"},)J"
         R"J("cell_type":{"description":"Cell type. Required for insert; optional for replace.","enum":["code","markdown"],"type":"string"},)J"
         R"J("edit_mode":{"description":"Edit operation. Defaults to replace.","enum":["replace","insert","delete"],"type":"string"},)J"
         R"J("new_source":{"description":"New cell source text.","type":"string"},)J"
         R"J("notebook_path":{"description":"Path to the .ipynb notebook file.","type":"string"}},"required":["notebook_path","new_source"],"type":"object"})J";
}

// Parsed anew on each call, so the caller owns its copy.
json NotebookEditTool::input_schema() const { return json::parse(schema_text()); }

ValidationResult NotebookEditTool::validate_input(const json& input) const {
  return notebook_edit::edit::validate_input(input);
}

ToolOutput NotebookEditTool::call(json input, const fs::path& workdir) const {
  namespace nb = notebook_edit;
  using nb::cells::EditMode;
  auto path_text = helpers::get_str(input, "notebook_path");
  if (!path_text) return ToolOutput::error(path_text.error().display());
  auto new_source = helpers::get_str(input, "new_source");
  if (!new_source) return ToolOutput::error(new_source.error().display());
  auto cell_id = nb::string_member(input, "cell_id");
  auto cell_type_member = nb::string_member(input, "cell_type");
  std::string cell_type = cell_type_member.value_or("code");
  auto mode = nb::cells::mode::parse_edit_mode(nb::string_member(input, "edit_mode"));
  if (!mode) return ToolOutput::error(mode.error());

  fs::path path = util::path::expand_path(*path_text, workdir);
  std::error_code ec;
  // With the error code overload a failing lookup does not throw; it is reported as a missing
  // file.
  if (!fs::exists(path, ec))
    return ToolOutput::error(fmt::format("notebook file does not exist: {}", path.string()));

  // Read and written in the folder the path really reaches, never through a
  // link out of the working folder.
  auto file = open_file_target(path, workdir, false);
  // A path leading out of the working folder gets its own message, which names the place the links
  // really reach. The check must precede the general one, which would report it as a plain read
  // error.
  if (!file && file.error().escape)
    return ToolOutput::error(escape_text(*path_text, util::path::resolve_links(path)));
  if (!file)
    return ToolOutput::error(fmt::format("cannot read notebook '{}': {}", path.string(), file.error().text));
  auto notebook =
      nb::parse_notebook(path, util::safe::read_in(file->folder, file->name, kMaxNotebookBytes, "not a regular file"));
  if (!notebook) return ToolOutput::error(notebook.error());
  std::string language = nb::cells::nbformat::notebook_language(*notebook);
  bool ids = nb::cells::nbformat::supports_cell_ids(*notebook);
  auto cells = nb::io::notebook_cells(*notebook);
  if (!cells) return ToolOutput::error(cells.error());

  // From here on the mode to use is target->mode, since a replace may have become an insert.
  auto target = nb::cells::apply::resolve_edit_target(**cells, cell_id, *mode);
  if (!target) return ToolOutput::error(target.error());
  auto result_id = nb::cells::apply::apply_cell_edit(**cells, target->mode, target->index,
                                                     cell_type, *new_source, cell_type_member,
                                                     ids, cell_id);
  if (!result_id) return ToolOutput::error(result_id.error());

  std::string text;
  try {
    text = notebook->dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return ToolOutput::error(fmt::format("failed to serialize notebook: {}", e.what()));
  }
  text += '\n';

  // Without a successful backup call nothing is written, so the earlier content is not lost to the
  // edit.
  auto backup = util::backup::backup_in(file->folder, file->name);
  if (!backup)
    return ToolOutput::error(
        fmt::format("backup failed for '{}': {}", path.string(), backup.error().message()));
  if (auto written = util::atomic::atomic_write_in(file->folder, file->name, text, 07777,
                                                            util::atomic::kEditorFileMode); !written)
    return ToolOutput::error(written.error().message());

  // The id the edit returned comes first, then the one the caller gave. Inserting into a 4.4
  // notebook without a cell_id has neither and shows "?".
  std::string label = result_id->value_or(cell_id.value_or("?"));
  std::string backup_note;
  // The backup call can succeed without yielding a path; the note is then left out.
  if (*backup) backup_note = fmt::format(" (backup: {})", (*backup)->string());
  std::string shown_type = target->mode == EditMode::Delete ? "deleted" : cell_type;
  return ToolOutput::ok(fmt::format("NotebookEdit({}@{}){}\n{} cell {} ({}, {})", *path_text,
                                    label, backup_note, nb::mode_verb(target->mode), label,
                                    language, nb::quoted(shown_type)));
}

namespace {
// Registers the tool during static initialization through a factory that makes a new instance per
// call.
ToolRegistrar notebook_edit_registrar([]() -> ToolPtr {
  return std::make_unique<NotebookEditTool>();
});
}  // namespace

}  // namespace vek::tool
