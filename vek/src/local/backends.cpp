#include "local/backends.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "local/child.hpp"
#include "util/process.hpp"

namespace vek::local {
namespace {

using nlohmann::json;

constexpr int kConnectTimeoutMs = 700;
// `varnix-server --version` only proves the program starts; it ends at once.
constexpr std::chrono::milliseconds kVersionProbeLimit{10000};

// Python's module search begins with the working folder, so python modules
// run from the root folder: a project folder holding its own `mlx_lm`
// cannot stand in for the installed one.
const std::filesystem::path kNeutralFolder = "/";

Unexpected fail(std::string message) { return Unexpected(Error::provider(std::move(message))); }

// A model named by a path relative to the working folder keeps naming the
// same folder once the server runs elsewhere.
std::string model_arg_for(const std::string& model, const std::filesystem::path& run_folder) {
  std::filesystem::path p(model);
  std::error_code ec;
  if (run_folder.empty() || p.is_absolute() || !std::filesystem::exists(p, ec)) return model;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? model : abs.string();
}

class VarNix final : public ServerBackend {
 public:
  Result<void> start_server(const MlxSettings& s) const override {
    if (!child::run_quiet({"varnix-server", "--version"}, {}, kVersionProbeLimit)) {
      return fail(
          "MLX backend unavailable: `varnix-server` is not on PATH.\nInstall it (requires Apple Silicon) and retry, "
          "or set `mlx.backend: mlx_lm`/`lmstudio` (via `/server backend`) to use another local server.");
    }
    auto started = child::spawn_detached({"varnix-server", "--model", s.model, "--port", fmt::format("{}", s.port)});
    if (!started) return fail(fmt::format("failed to spawn varnix-server: {}", os_error_text(started.error())));
    return {};
  }
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  bool model_ready(const MlxSettings& s) const override { return health_ready(s); }
};

class MlxLm final : public ServerBackend {
 public:
  Result<void> start_server(const MlxSettings& s) const override {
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
    return {};
  }
  Result<void> load_model(const MlxSettings&) const override { return {}; }
  Result<void> unload_model(const MlxSettings&) const override { return {}; }
  Result<void> stop_server(const MlxSettings&) const override { return {}; }
  bool loads_lazily() const override { return true; }
};

class LmStudio final : public ServerBackend {
 public:
  Result<void> start_server(const MlxSettings& s) const override {
    return run({"server", "start", "--port", fmt::format("{}", s.port)});
  }
  Result<void> load_model(const MlxSettings& s) const override {
    std::vector<std::string> args = {"load", s.model, "-y", "--gpu", "max"};
    if (s.ttl != 0) {
      args.push_back("--ttl");
      args.push_back(fmt::format("{}", s.ttl));
    }
    return run(args);
  }
  Result<void> unload_model(const MlxSettings& s) const override { return run({"unload", s.model}); }
  Result<void> stop_server(const MlxSettings&) const override { return run({"server", "stop"}); }

 private:
  static Result<void> run(const std::vector<std::string>& args) {
    if (!lms_on_path()) {
      return fail(
          "LM Studio CLI `lms` not found on PATH. Install LM Studio and run `npx lmstudio install-cli`, or set "
          "`mlx.backend: mlx_lm` to use a Python mlx_lm.server instead.");
    }
    std::vector<std::string> argv = {"lms"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string joined = fmt::format("{}", fmt::join(args, " "));
    auto done = child::run_quiet(argv);
    if (!done) return fail(fmt::format("failed to run `lms {}`: {}", joined, os_error_text(done.error())));
    if (!done->success()) return fail(fmt::format("`lms {}` exited with {}", joined, done->status_text()));
    return {};
  }
};

}  // namespace

bool ServerBackend::model_ready(const MlxSettings& settings) const { return model_loaded(settings); }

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

bool is_server_up(const MlxSettings& settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = fmt::format("{}", settings.port);
  if (::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  bool up = false;
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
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
      up = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return up;
}

std::optional<json> endpoint_json(const MlxSettings& settings, const std::string& path) {
  util::ProcessSpec spec;
  spec.argv = {"curl", "-sS", "-m", "4", fmt::format("http://{}:{}/{}", settings.host, settings.port, path)};
  // curl's own limit is 4 s; this only guards against a hung child.
  spec.timeout = std::chrono::milliseconds(10000);
  spec.max_output = 16 << 20;
  auto out = util::run_process(spec);
  if (!out || !out->success()) return std::nullopt;
  auto j = json::parse(out->out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool health_ready(const MlxSettings& settings) {
  auto j = endpoint_json(settings, "health");
  if (!j || !j->is_object()) return false;
  auto status = j->find("status");
  return status != j->end() && status->is_string() && status->get<std::string>() == "ready";
}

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
    if (id.starts_with(settings.model)) return true;
  }
  return false;
}

bool lms_on_path() {
  auto done = child::run_quiet({"lms", "version"});
  return done && done->success();
}

}  // namespace vek::local
