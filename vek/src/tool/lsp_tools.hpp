#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.hpp"

namespace vek::tool {

namespace lsp_tools {

// What the language-server tools need from the code-intelligence service.
// The calls block; a call that throws counts as a failed task.
class LspService {
 public:
  virtual ~LspService() = default;
  // The "file://" URI of the file, as the service sends it when opening it.
  virtual std::string file_uri(const std::filesystem::path& workdir,
                               const std::filesystem::path& path) const = 0;
  // One request to the server that serves the file: its result value or a
  // message ("no LSP server for ...").
  virtual std::expected<nlohmann::json, std::string> lsp_request(
      const std::filesystem::path& workdir, const std::filesystem::path& path,
      std::string_view method, const nlohmann::json& params) = 0;
  // Opens the file in its server and gives the server time to publish.
  virtual std::expected<void, std::string> await_diagnostics(const std::filesystem::path& workdir,
                                                             const std::filesystem::path& path) = 0;
  // Removes and returns the diagnostics last published for the URI.
  virtual std::vector<nlohmann::json> take_diagnostics(const std::string& uri) = 0;
};

// The service the tools call. Until a language-server client is installed
// it serves no file type: every request answers "no LSP server for <path>".
std::shared_ptr<LspService> service();
// Installs the language-server client (or a test double); nullptr puts the
// serverless default back. Returns the service it replaced.
std::shared_ptr<LspService> set_service(std::shared_ptr<LspService> next);

// "file://" plus the canonical path (the path itself when it cannot be
// resolved), each name percent-encoded except letters, digits and "-._~".
std::string path_to_uri(const std::filesystem::path& path);

}  // namespace lsp_tools

// References, rename plan and symbols: one request each, the answer passed
// back as pretty JSON.
class LspRequestTool : public Tool {
 public:
  struct Spec;
  explicit LspRequestTool(const Spec& spec) : spec_(spec) {}
  std::string name() const override;
  std::string description() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;

 private:
  const Spec& spec_;
};

class LspReferencesTool : public LspRequestTool {
 public:
  LspReferencesTool();
};
// Returns the server's proposed workspace edit; applies nothing.
class LspRenameTool : public LspRequestTool {
 public:
  LspRenameTool();
};
class LspSymbolsTool : public LspRequestTool {
 public:
  LspSymbolsTool();
};

class LspDiagnosticsTool : public Tool {
 public:
  std::string name() const override { return "lsp_diagnostics"; }
  std::string description() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

}  // namespace vek::tool
