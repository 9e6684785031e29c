#pragma once

// Language servers: the per-user configuration (~/.vek/lsp.toml), one
// connection per configured server and workspace root, and the process-wide
// table of published diagnostics that the diagnostics tool reads.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vek::lsp {

struct ServerConfig {
  std::string command;
  std::vector<std::string> args;
  // Extension key as written (".py") to the language id sent on opening.
  std::map<std::string, std::string> extensions;
};

// The servers of ~/.vek/lsp.toml; empty when the file is missing or invalid.
// Servers with an empty command are dropped.
std::map<std::string, ServerConfig> load_servers();
std::map<std::string, ServerConfig> parse_servers(std::string_view text);
// ".py" for "x.PY"; absent for "Makefile", ".env" or a non-UTF-8 extension.
std::optional<std::string> ext_key(const std::filesystem::path& path);
// Lowercased key first, then the key as given; both matched case-sensitively.
std::optional<std::string> language_for_ext(const ServerConfig& config, std::string_view ext);

// ---- diagnostics registry: at most 10 per document and 30 in all --------
constexpr size_t kMaxPerDocument = 10;
constexpr size_t kMaxTotal = 30;
void register_diagnostics(const std::string& uri, const nlohmann::json& diagnostics);
std::vector<nlohmann::json> take_diagnostics(const std::string& uri);
// Drops a document's diagnostics without returning them.
void clear_diagnostics(const std::string& uri);
size_t diagnostics_total();

// ---- time limits --------------------------------------------------------------
// How long a server may take to answer the handshake or a request, and to
// publish a document's diagnostics: VEK_LSP_TIMEOUT_SECS (set from the
// "lsp_timeout" setting), 1 to 3600 seconds, else 10.
std::chrono::seconds request_limit();
// What a read that ran out of time gives; the manager names the server.
inline constexpr std::string_view kReadTimedOut = "LSP read: timed out waiting for the server";

// ---- one server process ---------------------------------------------------
class Client {
 public:
  // Starts the server in a session of its own (input and output over a
  // socket pair, errors discarded, no provider keys in its environment) and
  // runs the initialize exchange.
  static std::expected<std::unique_ptr<Client>, std::string> start(
      const ServerConfig& config, const std::filesystem::path& root,
      std::chrono::milliseconds timeout);
  // Ends the server's process group and reaps it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the server process has exited (it is then reaped) or its
  // connection broke.
  bool alive();
  pid_t pid() const { return pid_; }

  std::expected<nlohmann::json, std::string> request(std::string_view method,
                                                     const nlohmann::json& params,
                                                     std::chrono::milliseconds timeout);
  std::expected<void, std::string> notify(std::string_view method, const nlohmann::json& params);
  // Opens the document with its current text from disk; a document opened
  // before whose text changed is sent again as a whole-text change with the
  // next version (an unchanged one is not sent again). Returns the
  // document's version.
  std::expected<int, std::string> open(const std::filesystem::path& path, const std::string& language);
  // Reads the server's messages until it publishes diagnostics for `uri` at
  // `version` or later, or until the time runs out (not an error); then files
  // the latest ones again, so a document asked about twice without a change
  // in between (servers publish only for new versions) gets them again.
  std::expected<void, std::string> wait_diagnostics(const std::string& uri, int version,
                                                    std::chrono::milliseconds timeout);
  // The documents this server has published diagnostics for.
  const std::set<std::string>& published() const { return published_; }

 private:
  Client(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  std::expected<void, std::string> write_msg(const nlohmann::json& msg);
  // One message, or a message on end of output, a read failure or time-out.
  std::expected<nlohmann::json, std::string> read_msg(std::chrono::steady_clock::time_point deadline);
  // Files diagnostics and answers the server's own requests.
  void handle(const nlohmann::json& msg);

  pid_t pid_;
  int fd_;
  bool reaped_ = false;
  // Its output ended or a write failed: the server is gone or going.
  bool broken_ = false;
  std::string buf_;
  int next_id_ = 1;
  std::map<std::string, int> versions_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, nlohmann::json> latest_;
  std::set<std::string> published_;
  // The last version published per document, as seen while reading.
  std::map<std::string, int> published_version_;
};

// "file://" URI of a path (canonical when it resolves).
std::string path_to_uri(const std::filesystem::path& path);

// Installs the language-server client as the service the tools call.
void install_service();

}  // namespace vek::lsp
