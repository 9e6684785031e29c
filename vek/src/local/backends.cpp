/*
 * Runs a model server on this machine through one of three stateless backends, and asks a running
 * server over HTTP or plain TCP how it is doing. backend_for picks the backend: one drives the
 * `lms` program, the other two spawn a detached process whose group comes back in StartedServer,
 * for stop_started to signal later. A spawned server may not be listening yet when its start
 * returns, so readiness is learned afterwards through model_ready, state or is_server_up. HTTP
 * questions go through ask, which gives up with nothing on failure, and reply texts pass a nesting
 * check before they are parsed.
 */
#include "local/backends.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "clients/json_read.hpp"
#include "http/client.hpp"
#include "local/child.hpp"
#include "util/dev.hpp"
#include "util/process.hpp"
#include "util/json_depth.hpp"
#include "util/utf8.hpp"

namespace vek::local {

// Kept outside the unnamed namespace because the header declares it, so it needs external linkage.
Unexpected fail(std::string message) { return Unexpected(Error::provider(std::move(message))); }
namespace {

using nlohmann::json;

// An int because poll takes its timeout as one; ask converts it for the HTTP client. In connects
// it counts per address, so a name with two silent addresses can take 1.4 seconds.
constexpr int kConnectTimeoutMs = 700;
// A status probe answers within this time, or counts as no answer.
constexpr std::chrono::milliseconds kProbeLimit{4000};
// Status answers are small; a larger body is not one.
constexpr size_t kMaxProbeBody = 4u << 20;
// How long a stopped server gets to end before it is killed.
constexpr std::chrono::milliseconds kStopGrace{3000};
// `varnix-server --version` only proves the program starts; it ends at once.
constexpr std::chrono::milliseconds kVersionProbeLimit{10000};

// Python's module search begins with the working folder, so python modules
// run from the root folder: a project folder holding its own `mlx_lm`
// cannot stand in for the installed one.
const std::filesystem::path kNeutralFolder = "/";

// A model named by a path relative to the working folder keeps naming the
// same folder once the server runs elsewhere.
std::string model_arg_for(const std::string& model, const std::filesystem::path& run_folder) {
  std::filesystem::path p(model);
  std::error_code ec;
  // With run folder "/", an existing "models/m" under /work becomes "/work/models/m", while
  // "org/m" that names nothing here stays as it is, as a model name. The lookup uses vek's own
  // working folder, so this has to run before the child changes to its folder.
  if (run_folder.empty() || p.is_absolute() || !std::filesystem::exists(p, ec)) return model;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? model : abs.string();
}

// An answer of whatever HTTP status; the callers decide what a 404 or 503 means.
struct Answer {
  int status = 0;
  std::string body;
};

// One request to the server; nothing when it fails, is cancelled or its
// body passes the size bound.
std::optional<Answer> ask(const MlxSettings& s, std::string method, const std::string& path, std::string body,
                          std::chrono::milliseconds limit, std::function<bool()> cancelled = {}) {
  http::Request req;
  req.method = std::move(method);
  req.url = fmt::format("{}/{}", server_address(s), path);
  // Probes send no body, so they carry no content type either.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.cancelled = std::move(cancelled);
  // A client of its own per request: short limits, and never a pooled
  // connection to a server that may have been restarted.
  http::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(kConnectTimeoutMs);
  options.total_timeout = limit;
  auto res = http::Client(std::move(options)).send(std::move(req));
  if (!res) return std::nullopt;
  Answer a{res->status(), {}};
  for (;;) {
    // Three outcomes: an error drops the whole answer, an empty optional marks the end of the
    // body, and anything else is the next piece.
    auto chunk = res->read_chunk();
    if (!chunk) return std::nullopt;
    if (!*chunk) break;
    // Checked before appending, so the kept text never grows past the bound; a body of exactly 4
    // MiB still passes.
    if (a.body.size() + (*chunk)->size() > kMaxProbeBody) return std::nullopt;
    a.body += **chunk;
  }
  return a;
}

std::optional<json> parse_object(const std::string& text) {
  // The nesting check comes before the parser, so an overly deep text is never built into a
  // document. The `false` below makes a syntax error come back as a discarded value instead of an
  // exception.
  if (util::json_nesting_fault(text)) return std::nullopt;
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing member and one of another type both read as "", so callers need only test for empty.
std::string string_member(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The varnix-server's own model-name normalisation: ASCII lower case, and
// a last "-..." part holding "bit" (a quantisation tag) left out.
std::string norm_model_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto dash = out.rfind('-');
  // "Qwen3-8B-4bit" is "qwen3-8b-4bit" by now; its last part "-4bit" holds "bit", which leaves
  // "qwen3-8b". Only the last part is looked at, so "m-4bit-dwq" keeps its full length.
  if (dash != std::string::npos && out.find("bit", dash) != std::string::npos) out.resize(dash);
  return out;
}

// Gives "a" for "/models/a/" and "" for "/". The result points into the argument, so it must not
// outlive that text.
std::string_view last_part(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The model is named on the command line at the start, so loading, unloading and stopping have
// nothing to do here and succeed at once. The process itself is ended through its group, by
// stop_started.
class VarNix final : public ServerBackend {
 public:
  Result<StartedServer> start_server(const MlxSettings& s) const override {
    // The server built and installed with vek sits beside it; PATH is the
    // fallback for one installed elsewhere.
    std::filesystem::path beside;
    constexpr std::string_view kOther =
        "set `mlx.backend: mlx_lm`/`lmstudio` (via `/server backend`) to use another local server.";
    auto program = server_program(&beside);
    // server_program fills `beside` even when it finds nothing, so the message can name the
    // folder; it stays empty when vek cannot tell its own path.
    if (!program) {
      const std::string where = beside.empty() ? std::string("beside vek")
                                               : fmt::format("beside vek (in {})", util::utf8::lossy(beside.string()));
      return fail(fmt::format("MLX backend unavailable: `varnix-server` is neither {} nor on PATH.\nPut it in one of "
                              "those places and retry, or {}",
                              where, kOther));
    }
    const std::string path = program->string();
    // Only a failure to launch ends the start. A nonzero exit, or a kill at the time limit, still
    // puts a value in `probe` and is let through.
    if (auto probe = child::run_quiet({path, "--version"}, {}, kVersionProbeLimit); !probe) {
      return fail(fmt::format("MLX backend unavailable: `{}` cannot be started ({}).\nMend it and retry, or {}",
                              util::utf8::lossy(path), os_error_text(probe.error()), kOther));
    }
    // The server listens on the host the probes use: a name such as
    // localhost may resolve to ::1 first, where a server bound to
    // 127.0.0.1 alone would never be found.
    auto started = child::spawn_detached(
        {path, "--model", s.model, "--host", s.host, "--port", fmt::format("{}", s.port)});
    if (!started) return fail(fmt::format("failed to spawn varnix-server: {}", os_error_text(started.error())));
    return StartedServer{*started};
  }
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  // Readiness comes from /health here, not from comparing model list ids as the default does.
  bool model_ready(const MlxSettings& s) const override { return health_ready(s); }
  ServerState state(const MlxSettings& s) const override { return var_nix_state(s); }
  bool serves(const MlxSettings& s, std::string_view served) const override { return var_nix_serves(s.model, served); }
  std::optional<Result<void>> switch_model(const MlxSettings& s, std::chrono::milliseconds limit,
                                           const std::function<bool()>& cancelled) const override {
    // The server offers this route only when it was started with
    // VNXM_RELOAD=1; it answers once the new model is loaded or has failed.
    auto a = ask(s, "POST", "api/v1/models/reload", json{{"model", s.model}}.dump(), limit, cancelled);
    // A timeout, a cancel and a broken connection all end here. This must be an error and not
    // nullopt, which would tell the caller that the server has no way to switch.
    if (!a) return Result<void>(fail(fmt::format("the server did not answer the switch to `{}`", s.model)));
    if (a->status == 404) return std::nullopt;
    auto j = parse_object(a->body);
    // A 2xx status alone is not enough: the body must also say `reloaded` is true, or the switch
    // is reported as failed.
    if (a->status >= 200 && a->status <= 299 && j && j->value("reloaded", false)) return Result<void>();
    std::string why = j ? clients::json_read::bounded_text(string_member(*j, "error")) : std::string();
    // Without a usable "error" text the status speaks for itself: a 500 with an empty body gives
    // "500 Internal Server Error".
    if (why.empty()) why = http::status_display(a->status);
    return Result<void>(fail(why));
  }
};

// Keeps the inherited model_ready and state, so it counts as ready once the model list shows the
// model.
class MlxLm final : public ServerBackend {
 public:
  Result<StartedServer> start_server(const MlxSettings& s) const override {
    // The check runs in the same folder as the server below, so both search for the package in the
    // same places. `-c` puts the working folder on Python's search path just as `-m` does.
    auto check = child::run_quiet({"python3", "-c", "import mlx_lm"}, kNeutralFolder);
    if (!check || !check->success()) {
      return fail(
          "MLX backend unavailable: `mlx-lm` is not installed for the active python3.\nInstall it once with:  "
          "python3 -m pip install mlx-lm  (requires Apple Silicon),\nor set `mlx.backend: lmstudio` (via `/server "
          "backend lmstudio`) to use LM Studio.");
    }
    auto started =
        child::spawn_detached({"python3", "-m", "mlx_lm.server", "--model", model_arg_for(s.model, kNeutralFolder),
                               "--host", s.host, "--port", fmt::format("{}", s.port)},
                              kNeutralFolder);
    if (!started) return fail(fmt::format("failed to spawn mlx_lm.server: {}", os_error_text(started.error())));
    return StartedServer{*started};
  }
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  bool loads_lazily() const override { return true; }
};

// Each action is a call of the `lms` program, which also owns the server process. No group is
// therefore known after a start, and stopping goes through `lms server stop`.
class LmStudio final : public ServerBackend {
 public:
  Result<StartedServer> start_server(const MlxSettings& s) const override {
    if (auto r = run({"server", "start", "--port", fmt::format("{}", s.port)}); !r) return Unexpected(r.error());
    return StartedServer{};
  }
  Result<void> load_model(const MlxSettings& s) const override {
    std::vector<std::string> args = {"load", s.model, "-y", "--gpu", "max"};
    // A ttl of 0 leaves the flag out, so `lms` applies its own default.
    if (s.ttl != 0) {
      args.push_back("--ttl");
      args.push_back(fmt::format("{}", s.ttl));
    }
    return run(args);
  }
  Result<void> unload_model(const MlxSettings& s) const override { return run({"unload", s.model}); }
  Result<void> stop_server(const MlxSettings&) const override { return run({"server", "stop"}); }

 private:
  // Asks for `lms version` before each command, so one action runs `lms` twice; in return a
  // missing program gives the install hint and not a bare system error.
  static Result<void> run(const std::vector<std::string>& args) {
    if (!lms_on_path()) {
      return fail(
          "LM Studio CLI `lms` not found on PATH. Install LM Studio and run `npx lmstudio install-cli`, or set "
          "`mlx.backend: mlx_lm` to use a Python mlx_lm.server instead.");
    }
    std::vector<std::string> argv = {"lms"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only for the messages; the call itself gets the arguments as separate elements.
    std::string joined = fmt::format("{}", fmt::join(args, " "));
    auto done = child::run_quiet(argv);
    // No value means `lms` could not be run at all; a value with a nonzero status means it ran and
    // refused.
    if (!done) return fail(fmt::format("failed to run `lms {}`: {}", joined, os_error_text(done.error())));
    if (!done->success()) return fail(fmt::format("`lms {}` exited with {}", joined, done->status_text()));
    return {};
  }
};

}  // namespace

bool ServerBackend::model_ready(const MlxSettings& settings) const { return model_loaded(settings); }

// Never reports Failed: through this default, a server that gave up looks the same as one still
// loading.
ServerState ServerBackend::state(const MlxSettings& settings) const {
  if (model_ready(settings)) return ServerState{ServerState::Kind::Ready, settings.model, {}};
  return ServerState{};
}

bool ServerBackend::serves(const MlxSettings&, std::string_view) const { return true; }

std::optional<Result<void>> ServerBackend::switch_model(const MlxSettings&, std::chrono::milliseconds,
                                                        const std::function<bool()>&) const {
  return std::nullopt;
}

void stop_started(const StartedServer& server) {
  // Group IDs 0 and 1 would address our own group or init's.
  if (!server.group || *server.group <= 1) return;
  // A negative ID makes kill address the whole group, so helpers the server has forked into it are
  // signalled too.
  const pid_t group = static_cast<pid_t>(*server.group);
  if (::kill(-group, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether the group still has a process; failure means
    // it is gone, and the wait ends early.
    if (::kill(-group, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-group, SIGKILL);
}

// The statics are built on first use and live until the program ends, so the reference may be
// kept.
const ServerBackend& backend_for(BackendKind kind) {
  static const LmStudio lm_studio;
  static const MlxLm mlx_lm;
  static const VarNix var_nix;
  switch (kind) {
    case BackendKind::LmStudio: return lm_studio;
    case BackendKind::MlxLm: return mlx_lm;
    case BackendKind::VarNix: return var_nix;
  }
  return var_nix;
}

std::string server_address(const MlxSettings& settings) {
  const bool v6 = settings.host.find(':') != std::string::npos && !settings.host.starts_with('[');
  return v6 ? fmt::format("http://[{}]:{}", settings.host, settings.port)
            : fmt::format("http://{}:{}", settings.host, settings.port);
}

namespace {

// Whether a TCP connection to one address opens within the time limit.
bool connects(const addrinfo& a) {
  // Non-blocking, because a blocking connect would wait for the system's own much longer limit.
  // Close-on-exec keeps the socket out of programs that vek starts meanwhile.
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return false;
  bool up = false;
  int rc = ::connect(fd, a.ai_addr, a.ai_addrlen);
  if (rc == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, kConnectTimeoutMs);
    } while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection makes the socket writable too, so poll returning 1 proves nothing by
    // itself; SO_ERROR holds the real outcome. A result of 0 from poll is the timeout.
    up = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return up;
}

}  // namespace

bool is_server_up(const MlxSettings& settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type, and the probe would
  // try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = fmt::format("{}", settings.port);
  std::string host = settings.host;
  // getaddrinfo wants the bare address, so "[::1]" becomes "::1", the reverse of what
  // server_address does.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  bool up = any_address_answers(found);
  ::freeaddrinfo(found);
  return up;
}

bool any_address_answers(const addrinfo* list) {
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (connects(*a)) return true;
  }
  return false;
}

// Any JSON value may come back, arrays and strings included, so callers check for an object
// themselves. The status is ignored because a 503 can carry the reason that var_nix_state looks
// for.
std::optional<json> endpoint_json(const MlxSettings& settings, const std::string& path) {
  auto a = ask(settings, "GET", path, {}, kProbeLimit);
  if (!a || util::json_nesting_fault(a->body)) return std::nullopt;
  auto j = json::parse(a->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool health_ready(const MlxSettings& settings) {
  auto j = endpoint_json(settings, "health");
  if (!j || !j->is_object()) return false;
  auto status = j->find("status");
  return status != j->end() && status->is_string() && status->get<std::string>() == "ready";
}

ServerState var_nix_state(const MlxSettings& settings) {
  auto j = endpoint_json(settings, "health");
  // No answer counts as still starting, since a fresh server does not listen yet.
  if (!j || !j->is_object()) return ServerState{};
  const std::string status = string_member(*j, "status");
  if (status == "ready") {
    auto named = j->find("model");
    // Stays empty when the server names no model, which is not the same as the "" it gives when it
    // serves none.
    std::optional<std::string> model;
    if (named != j->end() && named->is_string()) model = named->get<std::string>();
    return ServerState{ServerState::Kind::Ready, std::move(model), {}};
  }
  // After an unload the server runs without a model: ready for a switch.
  if (status == "not-loaded") return ServerState{ServerState::Kind::Ready, std::string(), {}};
  // "loading" and any unknown status count as not ready; only "error" goes on to the second
  // request.
  if (status != "error") return ServerState{};
  // The reason of a failed load is on the model list's answer.
  std::string reason;
  if (auto models = endpoint_json(settings, "v1/models"); models && models->is_object()) {
    reason = string_member(*models, "reason");
    // "reason" says more than "error": beside a general "model not loaded" it may hold "no
    // config.json in /m".
    if (reason.empty()) reason = string_member(*models, "error");
  }
  // The server's own words, bounded: they end up in a message.
  reason = clients::json_read::bounded_text(reason);
  if (reason.empty()) reason = "the server reports an error and gives no reason";
  return ServerState{ServerState::Kind::Failed, {}, std::move(reason)};
}

bool var_nix_serves(std::string_view wanted, std::string_view served) {
  if (served.empty() || wanted.empty()) return false;
  std::error_code ec;
  const std::filesystem::path p{std::string(wanted)};
  if (std::filesystem::is_directory(p, ec)) {
    auto canonical = std::filesystem::weakly_canonical(p, ec);
    // The temporary string lives until the end of this condition, which is as long as last_part's
    // view of it is used.
    if (!ec && last_part(canonical.string()) == served) return true;
  }
  const std::string_view base = last_part(wanted);
  return base == served || norm_model_id(base) == norm_model_id(served);
}

// No server, a bad answer and an empty list all give an empty vector; callers cannot tell them
// apart.
std::vector<std::string> loaded_models(const MlxSettings& settings) {
  std::vector<std::string> ids;
  auto j = endpoint_json(settings, "v1/models");
  if (!j || !j->is_object()) return ids;
  auto data = j->find("data");
  if (data == j->end() || !data->is_array()) return ids;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

bool model_loaded(const MlxSettings& settings) {
  for (const auto& id : loaded_models(settings)) {
    // The listed id may be longer than the setting but not the reverse: "org/model" matches
    // "org/model-4bit", yet "org/model" is not found in a list holding only "model".
    if (id.starts_with(settings.model)) return true;
  }
  return false;
}

// An `lms` that exists but fails its version call counts as absent.
bool lms_on_path() {
  auto done = child::run_quiet({"lms", "version"});
  return done && done->success();
}

std::expected<std::filesystem::path, int> server_program(std::filesystem::path* beside) {
  const auto self = util::current_exe();
  const std::filesystem::path folder = self ? self->parent_path() : std::filesystem::path();
  // Set before the search, so a caller has the folder for its message even when nothing is found.
  if (beside) *beside = folder;
  return child::find_program("varnix-server", folder);
}

}  // namespace vek::local
