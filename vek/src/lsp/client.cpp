/*
 * Runs one language server as a child process, talks JSON-RPC to it over a socket, and keeps the
 * process-wide store of diagnostics. start spawns the server and completes the handshake; open
 * then sends a document and gives its version, which tells wait_diagnostics which publication to
 * wait for. No thread reads in the background: messages arrive only while request or
 * wait_diagnostics is reading, and both pass the server's own messages to handle. The store has
 * its own mutex, whereas a Client has no lock, so calls on one must not overlap.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lsp/lsp.hpp"
#include "tool/lsp_tools.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"
#include "util/files.hpp"
#include "util/json_depth.hpp"
#include "util/utf8.hpp"

namespace vek::lsp {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A single message larger than this is not a language server talking.
constexpr size_t kMaxMessage = 64u << 20;
// Source files bigger than this are not sent to a server.
constexpr uint64_t kMaxDocument = 16u << 20;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- registry ---------------------------------------------------------------

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<json>> by_uri;
  // The sum of the list sizes in by_uri, kept in step under the mutex so the bound can be checked
  // without walking the map.
  size_t total = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Replaces what was stored for the document, whichever client filed it; a value that is not an
// array stores an empty list. With 10 items each for a, b and c, filing 10 for d brings the total
// to 40, so a is dropped and 30 remain.
void register_diagnostics(const std::string& uri, const json& diagnostics) {
  std::vector<json> kept;
  if (diagnostics.is_array())
    for (const auto& d : diagnostics) {
      if (kept.size() == kMaxPerDocument) break;
      kept.push_back(d);
    }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.by_uri.find(uri); it != r.by_uri.end()) {
    r.total -= std::min(r.total, it->second.size());
    r.by_uri.erase(it);
  }
  r.total += kept.size();
  r.by_uri[uri] = std::move(kept);
  // Over the bound: drop whole documents, other ones than the newest first.
  while (r.total > kMaxTotal && r.by_uri.size() > 1) {
    // The victim is the first URI in map order, not the oldest. Stepping over the new document
    // stays within the map because the loop runs only with at least two entries.
    auto victim = r.by_uri.begin();
    if (victim->first == uri) ++victim;
    r.total -= std::min(r.total, victim->second.size());
    r.by_uri.erase(victim);
  }
}

// Taking is one-shot: a second call gives an empty list until diagnostics are filed again.
std::vector<json> take_diagnostics(const std::string& uri) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_uri.find(uri);
  if (it == r.by_uri.end()) return {};
  std::vector<json> out = std::move(it->second);
  r.total -= std::min(r.total, out.size());
  r.by_uri.erase(it);
  return out;
}

void clear_diagnostics(const std::string& uri) { (void)take_diagnostics(uri); }

size_t diagnostics_total() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.total;
}

std::string path_to_uri(const fs::path& path) { return tool::lsp_tools::path_to_uri(path); }

// ---- config helpers -------------------------------------------------------

std::optional<std::string> ext_key(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // Refuses names with no dot, only a leading dot or a trailing dot; otherwise the last dot
  // counts, so "a.tar.GZ" gives ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!util::utf8::valid(ext)) return std::nullopt;
  return lower_ascii("." + ext);
}

std::optional<std::string> language_for_ext(const ServerConfig& config, std::string_view ext) {
  if (config.extensions.empty()) return std::nullopt;
  if (auto it = config.extensions.find(lower_ascii(std::string(ext))); it != config.extensions.end())
    return it->second;
  // Reached when the configuration spells its key with capitals: a key ".PY" matches only an ext
  // given as ".PY".
  if (auto it = config.extensions.find(std::string(ext)); it != config.extensions.end()) return it->second;
  return std::nullopt;
}

// ---- the client -------------------------------------------------------------

std::expected<std::unique_ptr<Client>, std::string> Client::start(const ServerConfig& config,
                                                                  const fs::path& root,
                                                                  std::chrono::milliseconds timeout) {
  // A socket pair rather than pipes: writes use MSG_NOSIGNAL, so a server
  // that has gone away gives an error instead of SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(fmt::format("failed to spawn {}: {}", config.command, std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{config.command};
  argv.insert(argv.end(), config.args.begin(), config.args.end());
  // A server runs what the project configures: like every tool child it
  // never sees this program's keys, and it runs in a session of its own,
  // away from the user's terminal.
  const auto env = util::tool_child::environment();
  auto spawned = util::spawn_child(argv, fa, util::ChildGroup::Session, &env);
  posix_spawn_file_actions_destroy(&fa);
  const pid_t pid = spawned ? *spawned : -1;
  const int rc = spawned ? 0 : spawned.error();
  ::close(sv[1]);
  // The parent's copy of sv[1] is closed by now; while it stayed open, recv would never report
  // that the server had gone.
  if (rc != 0) {
    ::close(sv[0]);
    return std::unexpected(fmt::format("failed to spawn {}: {}", config.command, std::strerror(rc)));
  }
  // From here the Client owns the process and the socket, so a failed handshake below ends the
  // server through the destructor.
  std::unique_ptr<Client> client(new Client(pid, sv[0]));
  json params = {{"capabilities", json::object()},
                 {"clientInfo", {{"name", "vek"}, {"version", "0.1.0"}}},
                 {"processId", static_cast<int64_t>(::getpid())},
                 {"rootUri", path_to_uri(root)}};
  // The protocol requires initialize to be answered before the client sends initialized; the
  // timeout bounds the wait for that answer.
  if (auto init = client->request("initialize", params, timeout); !init) return std::unexpected(init.error());
  if (auto done = client->notify("initialized", json::object()); !done) return std::unexpected(done.error());
  return client;
}

Client::~Client() {
  ::close(fd_);
  // Skipped when alive() has already reaped the server and killed its group. The negative pid
  // addresses the whole group, which the server leads because it has a session of its own.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Client::alive() {
  // A broken connection counts as dead even if the process still runs; the destructor then ends
  // it.
  if (reaped_ || broken_) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_ || (got < 0 && errno == ECHILD)) {
    reaped_ = true;
    // Helpers the server started may still hold its group.
    ::kill(-pid_, SIGKILL);
    return false;
  }
  return true;
}

// The length counts the bytes of the body, not characters: the body {} is sent as "Content-Length:
// 2", a blank line and the two bytes. send may take only part of a frame, so the loop goes on from
// where it stopped.
std::expected<void, std::string> Client::write_msg(const json& msg) {
  std::string body = dump(msg);
  std::string frame = fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return std::unexpected(fmt::format("LSP write: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Takes one framed message from the front of buf_, which persists between calls. One recv may
// bring several messages, and a time-out may leave half of one; either way the rest waits there
// for the next call. The deadline is checked only when more bytes are needed, so a message already
// buffered is returned even when the time is up.
std::expected<json, std::string> Client::read_msg(Clock::time_point deadline) {
  auto fill = [&]() -> std::expected<void, std::string> {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A time-out leaves broken_ unset, so the connection can still be used.
      if (left <= 0) return std::unexpected(std::string(kReadTimedOut));
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (rc < 0 && errno != EINTR) {
        broken_ = true;
        return std::unexpected(fmt::format("LSP read: {}", std::strerror(errno)));
      }
      if (rc <= 0) continue;
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        broken_ = true;
        return std::unexpected(fmt::format("LSP read: {}", std::strerror(errno)));
      }
      if (n == 0) {
        broken_ = true;
        return std::unexpected(std::string("LSP read: the server closed its output"));
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
  };
  // Header section.
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (buf_.size() > 64 * 1024) return std::unexpected(std::string("LSP read: header too long"));
    if (auto f = fill(); !f) return std::unexpected(f.error());
  }
  std::optional<size_t> length;
  size_t pos = 0;
  // For "Content-Length: 2" the blank line is found at end = 17, so the body starts at 21 and 23
  // bytes are erased. The last header line stops at end itself, so the search for its line break
  // succeeds and pos = 19 ends the loop.
  while (pos < end) {
    size_t eol = buf_.find("\r\n", pos);
    std::string_view line(buf_.data() + pos, eol - pos);
    auto sep = line.find(": ");
    if (sep == std::string_view::npos)
      return std::unexpected(fmt::format("LSP read: malformed header: \"{}\"", util::utf8::lossy(line)));
    if (lower_ascii(std::string(line.substr(0, sep))) == "content-length") {
      auto value = line.substr(sep + 2);
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits: "12x" stops early and is refused.
      if (ec != std::errc() || p != value.data() + value.size())
        return std::unexpected(fmt::format("LSP read: invalid Content-Length"));
      length = n;
    }
    pos = eol + 2;
  }
  if (!length) return std::unexpected(std::string("LSP read: no Content-Length"));
  if (*length > kMaxMessage) return std::unexpected(std::string("LSP read: message too large"));
  size_t body_at = end + 4;
  while (buf_.size() < body_at + *length)
    if (auto f = fill(); !f) return std::unexpected(f.error());
  std::string body = buf_.substr(body_at, *length);
  // Erased before the body is checked, so a refused message does not block the one after it.
  buf_.erase(0, body_at + *length);
  if (auto deep = util::json_nesting_fault(body)) return std::unexpected("LSP read: message refused: " + *deep);
  json msg = json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object())
    return std::unexpected(std::string("LSP read: malformed LSP payload"));
  return msg;
}

// Only messages with a method matter here. One with an id is a request and gets a reply under the
// same id, whatever its type; one without is a notification, of which only published diagnostics
// are used.
void Client::handle(const json& msg) {
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;  // a stray response
  const std::string& name = method->get_ref<const std::string&>();
  auto params_it = msg.find("params");
  const json params = params_it != msg.end() ? *params_it : json();
  if (msg.contains("id")) {
    // A request from the server: it waits for this answer, so every one
    // gets one. Settings are unset, progress and registrations accepted,
    // edits refused; anything else is not supported.
    json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (name == "workspace/configuration") {
      size_t n = params.is_object() && params.contains("items") && params["items"].is_array()
                     ? params["items"].size() : 0;
      // The answer has one null per requested item: three items give [null, null, null].
      reply["result"] = json(std::vector<json>(n, json(nullptr)));
    } else if (name == "window/workDoneProgress/create" || name == "client/registerCapability" ||
               name == "client/unregisterCapability" || name == "window/showMessageRequest" ||
               name == "workspace/codeLens/refresh" || name == "workspace/semanticTokens/refresh" ||
               name == "workspace/inlayHint/refresh" || name == "workspace/diagnostic/refresh") {
      reply["result"] = nullptr;
    } else if (name == "workspace/applyEdit") {
      reply["result"] = {{"applied", false}};
    } else if (name == "workspace/workspaceFolders") {
      reply["result"] = nullptr;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not supported"}};
    }
    (void)write_msg(reply);
    return;
  }
  if (name == "textDocument/publishDiagnostics" && params.is_object()) {
    std::string uri = params.contains("uri") && params["uri"].is_string() ? params["uri"].get<std::string>() : "";
    json diags = params.contains("diagnostics") && params["diagnostics"].is_array() ? params["diagnostics"]
                                                                                  : json::array();
    register_diagnostics(uri, diags);
    // Kept in full and apart from the registry, whose copy is trimmed and vanishes once taken;
    // wait_diagnostics files it again from here.
    latest_[uri] = diags;
    published_.insert(uri);
    int version = params.contains("version") && params["version"].is_number_integer()
                      ? params["version"].get<int>() : -1;
    // Servers may leave the version out. The publication then counts for the version last sent,
    // say 3, so a wait for 3 ends; a document not opened here counts as 0.
    if (version < 0) {
      auto open_version = versions_.find(uri);
      version = open_version == versions_.end() ? 0 : open_version->second;
    }
    published_version_[uri] = version;
  }
}

std::expected<json, std::string> Client::request(std::string_view method, const json& params,
                                                 std::chrono::milliseconds timeout) {
  int id = next_id_++;
  if (auto w = write_msg({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}); !w)
    return std::unexpected(w.error());
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto msg = read_msg(deadline);
    if (!msg) return std::unexpected(msg.error());
    // Tested before the id, because the server numbers its own requests and may use the same id as
    // ours.
    if (msg->contains("method")) {
      handle(*msg);
      continue;
    }
    auto got = msg->find("id");
    // Skips answers to other requests, such as a late one to a request that had timed out.
    if (got == msg->end() || !got->is_number_integer() || got->get<int64_t>() != id) continue;
    if (auto err = msg->find("error"); err != msg->end() && !err->is_null()) {
      int code = err->contains("code") && (*err)["code"].is_number_integer() ? (*err)["code"].get<int>() : 0;
      std::string text = err->contains("message") && (*err)["message"].is_string()
                             ? (*err)["message"].get<std::string>() : "";
      return std::unexpected(fmt::format("LSP error {}: {}", code, text));
    }
    auto result = msg->find("result");
    return result == msg->end() ? json(nullptr) : *result;
  }
}

std::expected<void, std::string> Client::notify(std::string_view method, const json& params) {
  return write_msg({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::expected<int, std::string> Client::open(const fs::path& path, const std::string& language) {
  auto text = util::read_file_bounded(path, kMaxDocument);
  if (!text) return std::unexpected(fmt::format("read {}: {}", util::utf8::lossy(path.native()), text.error()));
  // dump would replace invalid bytes, so the server would see a text other than the file.
  if (!util::utf8::valid(*text))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", util::utf8::lossy(path.native())));
  std::string uri = path_to_uri(path);
  auto known = versions_.find(uri);
  // Versions start at 1 and rise by one per changed text: a first open gives 1, an unchanged file
  // 1 again, an edited one 2.
  if (known == versions_.end()) {
    versions_[uri] = 1;
    texts_[uri] = *text;
    auto sent = notify("textDocument/didOpen",
                       {{"textDocument", {{"languageId", language}, {"text", *text}, {"uri", uri}, {"version", 1}}}});
    if (!sent) return std::unexpected(sent.error());
    return 1;
  }
  // Already open: the server keeps its copy, so the new text goes as a
  // change with a higher version (opening twice is a protocol error).
  if (texts_[uri] == *text) return known->second;
  texts_[uri] = *text;
  int version = ++known->second;
  // A change entry with text and no range replaces the whole document.
  auto sent = notify("textDocument/didChange",
                     {{"contentChanges", json::array({{{"text", *text}}})},
                      {"textDocument", {{"uri", uri}, {"version", version}}}});
  if (!sent) return std::unexpected(sent.error());
  return version;
}

std::expected<void, std::string> Client::wait_diagnostics(const std::string& uri, int version,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before reading, so a version already published returns without waiting. Publications
    // for other documents are filed along the way.
    if (auto it = published_version_.find(uri); it != published_version_.end() && it->second >= version) {
      register_diagnostics(uri, latest_[uri]);
      return {};
    }
    auto msg = read_msg(deadline);
    if (!msg) {
      if (Clock::now() >= deadline) return {};
      return std::unexpected(msg.error());
    }
    if (msg->contains("method")) handle(*msg);
  }
}

}  // namespace vek::lsp
