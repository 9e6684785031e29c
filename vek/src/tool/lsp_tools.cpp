#include "tool/lsp_tools.hpp"

#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the service seam -----------------------------------------------------

namespace lsp_tools {

namespace {

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é+1" gives
// "%C3%A9%2B1". The loop variable is unsigned because a negative char would not format as two hex
// digits.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Knows no language server: every file type is unserved.
class NoServers : public LspService {
 public:
  std::string file_uri(const fs::path& workdir, const fs::path& path) const override {
    return path_to_uri(path.is_absolute() ? path : workdir / path);
  }
  std::expected<json, std::string> lsp_request(const fs::path& workdir, const fs::path& path,
                                               std::string_view, const json&) override {
    return std::unexpected(no_server(workdir, path));
  }
  std::expected<void, std::string> await_diagnostics(const fs::path& workdir,
                                                     const fs::path& path) override {
    return std::unexpected(no_server(workdir, path));
  }
  std::vector<json> take_diagnostics(const std::string&) override { return {}; }

 private:
  static std::string no_server(const fs::path& workdir, const fs::path& path) {
    // The message names the joined path, so a relative argument is reported with its working
    // directory in front.
    fs::path joined = path.is_absolute() ? path : workdir / path;
    return fmt::format("no LSP server for {}", util::utf8::lossy(joined.native()));
  }
};

// Guards the pointer in installed() only; calls on the service itself run outside this lock.
std::mutex g_service_mutex;

// Built on first use, so the slot is ready whichever caller comes first. The returned reference
// may be read or changed only while g_service_mutex is held, as service() and set_service() do.
std::shared_ptr<LspService>& installed() {
  static std::shared_ptr<LspService> current = std::make_shared<NoServers>();
  return current;
}

}  // namespace

// Hands out a copy of the pointer, so a caller in the middle of a request keeps its service alive
// even if set_service() swaps in another one.
std::shared_ptr<LspService> service() {
  std::lock_guard lock(g_service_mutex);
  return installed();
}

// After the swap, next holds the old service, and returning it passes ownership to the caller. The
// old service is therefore not destroyed while the mutex is held.
std::shared_ptr<LspService> set_service(std::shared_ptr<LspService> next) {
  if (!next) next = std::make_shared<NoServers>();
  std::lock_guard lock(g_service_mutex);
  std::swap(installed(), next);
  return next;
}

std::string path_to_uri(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing file through ec instead of throwing, so a path that
  // does not exist still gets a URI from its own spelling.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  std::string uri = "file://";
  for (const auto& part : resolved) {
    if (part == "/") {
      uri += '/';
      continue;
    }
    if (part == "." || part == ".." || part.empty()) continue;
    if (!uri.ends_with('/') && uri != "file://") uri += '/';
    // Invalid UTF-8 is replaced before encoding, so a stray 0xFF byte comes out as %EF%BF%BD.
    uri += percent_encode(util::utf8::lossy(part.native()));
  }
  return uri;
}

}  // namespace lsp_tools

// ---- shared argument reading ----------------------------------------------

namespace {

// A 0-based position member: a non-negative integer's low 32 bits, else 0.
uint32_t position_arg(const json& input, std::string_view key) {
  // Masking wraps large values instead of rejecting them: 4294967301 is 2^32 + 5 and reads as 5.
  auto v = helpers::get_count(input, key);
  return v ? static_cast<uint32_t>(*v & 0xFFFFFFFFu) : 0;
}

std::string pretty(const json& value) {
  // The replace handler matters because dump() throws on invalid UTF-8 by default; here the bad
  // bytes become replacement characters.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// The text of a failed task, as "<label> task failed: <what>".
std::string task_failure(std::string_view label, std::exception_ptr error) {
  // Stays in place when the thrown object does not derive from std::exception.
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return fmt::format("{} task failed: {}", label, what);
}

}  // namespace

// ---- references, rename, symbols ------------------------------------------

struct LspRequestTool::Spec {
  // The text members are views, so a Spec must be filled from strings that outlive it, such as
  // literals.
  std::string_view name;
  std::string_view description;
  std::string_view method;
  std::string_view task_label;
  bool concurrency_safe;
  bool position;  // reads line and character
  bool new_name;  // reads new_name
  std::string_view schema;
};

namespace {

// The three flags are, in order, concurrency_safe, position and new_name.
const LspRequestTool::Spec kReferences{
    "lsp_references", "Find all references to the symbol at a position via LSP.",
    "textDocument/references", "references", true, true, false,
    R"J({"properties":{)J"
    R"J("character":{"description":"0-based character.","type":"integer"},)J"
    R"J("file_path":{"type":"string"},)J"
    R"J("line":{"description":"0-based line.","type":"integer"}},"required":["file_path","line","character"],"type":"object"})J"};

// The one request not marked safe to run concurrently, and the one that needs new_name.
const LspRequestTool::Spec kRename{
    "lsp_rename", "Rename a symbol at a position across the workspace via LSP.",
    "textDocument/rename", "rename", false, true, true,
    R"J({"properties":{)J"
    R"J("character":{"description":"0-based character.","type":"integer"},)J"
    R"J("file_path":{"type":"string"},)J"
    R"J("line":{"description":"0-based line.","type":"integer"},)J"
    R"J("new_name":{"description":"New symbol name.","type":"string"}},"required":["file_path","line","character","new_name"],"type":"object"})J"};

const LspRequestTool::Spec kSymbols{
    "lsp_symbols", "List symbols (functions, types, etc.) in a source file via LSP.",
    "textDocument/documentSymbol", "symbols", true, false, false,
    R"J({"properties":{)J"
    R"J("file_path":{"description":"Path to the source file.","type":"string"}},"required":["file_path"],"type":"object"})J"};

}  // namespace

std::string LspRequestTool::name() const { return std::string(spec_.name); }
std::string LspRequestTool::description() const { return std::string(spec_.description); }
std::string_view LspRequestTool::schema_text() const { return spec_.schema; }
json LspRequestTool::input_schema() const { return json::parse(spec_.schema); }
bool LspRequestTool::is_concurrency_safe() const { return spec_.concurrency_safe; }

// Arguments are checked before the service is fetched, so a bad call sends nothing. Params are
// then assembled from the Spec's flags.
ToolOutput LspRequestTool::call(json input, const fs::path& workdir) const {
  auto file = helpers::get_str(input, "file_path");
  if (!file) return ToolOutput::error(file.error().display());
  std::string new_name;
  if (spec_.new_name) {
    auto n = helpers::get_str(input, "new_name");
    if (!n) return ToolOutput::error(n.error().display());
    new_name = std::move(*n);
  }
  fs::path path = util::path::expand_path(*file, workdir);
  auto lsp = lsp_tools::service();
  try {
    json params;
    params["textDocument"] = {{"uri", lsp->file_uri(workdir, path)}};
    if (spec_.position)
      params["position"] = {{"line", position_arg(input, "line")},
                            {"character", position_arg(input, "character")}};
    // Chosen by method name, not by a flag; it asks for the declaration to be listed along with
    // the uses.
    if (spec_.method == "textDocument/references")
      params["context"] = {{"includeDeclaration", true}};
    if (spec_.new_name) params["newName"] = new_name;
    auto answer = lsp->lsp_request(workdir, path, spec_.method, params);
    // An error the service returns is passed on word for word; only exceptions get the task label.
    if (!answer) return ToolOutput::error(answer.error());
    return ToolOutput::ok(pretty(*answer));
  } catch (...) {
    return ToolOutput::error(task_failure(spec_.task_label, std::current_exception()));
  }
}

// The base class keeps a reference to the Spec, which is sound because these constants live as
// long as the program.
LspReferencesTool::LspReferencesTool() : LspRequestTool(kReferences) {}
LspRenameTool::LspRenameTool() : LspRequestTool(kRename) {}
LspSymbolsTool::LspSymbolsTool() : LspRequestTool(kSymbols) {}

// ---- diagnostics ----------------------------------------------------------

std::string LspDiagnosticsTool::description() const {
  return "Get LSP diagnostics (errors/warnings) for a source file.";
}

std::string_view LspDiagnosticsTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("file_path":{"description":"Path to the source file.","type":"string"}},"required":["file_path"],"type":"object"})J";
}

json LspDiagnosticsTool::input_schema() const { return json::parse(schema_text()); }

ToolOutput LspDiagnosticsTool::call(json input, const fs::path& workdir) const {
  auto file = helpers::get_str(input, "file_path");
  if (!file) return ToolOutput::error(file.error().display());
  fs::path path = util::path::expand_path(*file, workdir);
  auto lsp = lsp_tools::service();
  try {
    // The wait comes first, and its failure returns before take_diagnostics(), leaving anything
    // already published in place.
    if (auto waited = lsp->await_diagnostics(workdir, path); !waited)
      return ToolOutput::error(waited.error());
    // Taking removes the entry, so a repeated call reports only what was published since.
    auto found = lsp->take_diagnostics(lsp->file_uri(workdir, path));
    if (found.empty()) return ToolOutput::ok("(no diagnostics)");
    return ToolOutput::ok(pretty(json(found)));
  } catch (...) {
    return ToolOutput::error(task_failure("diagnostics", std::current_exception()));
  }
}

namespace {
// These objects exist for the effect of their constructors during static initialization; nothing
// else refers to them.
ToolRegistrar references_registrar(&make_tool<LspReferencesTool>);
ToolRegistrar rename_registrar(&make_tool<LspRenameTool>);
ToolRegistrar symbols_registrar(&make_tool<LspSymbolsTool>);
ToolRegistrar diagnostics_registrar(&make_tool<LspDiagnosticsTool>);
}  // namespace

}  // namespace vek::tool
