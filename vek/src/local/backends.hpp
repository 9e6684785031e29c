#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct addrinfo;

#include "error/error.hpp"
#include "local/settings.hpp"

// How each kind of local server is started, loaded, unloaded and stopped,
// and the probes that tell whether a server answers and whether its model
// is ready. Every operation blocks; failures are provider errors.
namespace vek::local {

// The provider error every local-server failure is reported as.
Unexpected fail(std::string message);

// A server process started by vek, known by its process group (the server
// runs in a session and group of its own).
struct StartedServer {
  std::optional<int> group;  // unknown for servers a helper program starts
};

// What a server says about itself.
struct ServerState {
  enum class Kind {
    NotReady,  // still starting or loading
    Ready,     // serving `model`
    Failed,    // gave up: `reason` says why
  };
  Kind kind = Kind::NotReady;
  // The model as the server names it: "" when it serves none, nothing
  // when it does not say (such a ready server is taken at its word).
  std::optional<std::string> model;
  std::string reason;  // Failed: the server's own account
};

class ServerBackend {
 public:
  virtual ~ServerBackend() = default;
  // Starts the server process without waiting for it to answer.
  virtual Result<StartedServer> start_server(const MlxSettings& settings) const = 0;
  virtual Result<void> load_model(const MlxSettings& settings) const = 0;
  virtual Result<void> unload_model(const MlxSettings& settings) const = 0;
  virtual Result<void> stop_server(const MlxSettings& settings) const = 0;
  // Whether the server can serve `settings.model` now. Default:
  // `model_loaded`.
  virtual bool model_ready(const MlxSettings& settings) const;
  // True when the server loads a model by itself on the first request.
  virtual bool loads_lazily() const { return false; }
  // Whether the server is ready, still loading, or has failed. Default:
  // Ready (serving `settings.model`) when `model_ready`, else NotReady.
  virtual ServerState state(const MlxSettings& settings) const;
  // Whether a ready server that names its model `served` serves
  // `settings.model`. Default: true (`model_ready` already compared them).
  virtual bool serves(const MlxSettings& settings, std::string_view served) const;
  // Asks a running server to serve `settings.model` instead of what it
  // serves now, and waits for the outcome. Nothing (no error) when the
  // server offers no way to do that; the default offers none.
  // `limit` bounds the wait; `cancelled` ends it early.
  virtual std::optional<Result<void>> switch_model(const MlxSettings& settings, std::chrono::milliseconds limit,
                                                   const std::function<bool()>& cancelled) const;
};

// Stops a server vek started: SIGTERM to its process group, SIGKILL to
// what is left after a short grace time. Does nothing without a group.
void stop_started(const StartedServer& server);

// The shared, immutable backend of a kind.
const ServerBackend& backend_for(BackendKind kind);

// "http://host:port", the host in brackets when it is an IPv6 address.
std::string server_address(const MlxSettings& settings);
// A TCP connection to host:port opens within 700 ms, trying every address
// the host name resolves to (localhost may be ::1 as well as 127.0.0.1).
bool is_server_up(const MlxSettings& settings);
// Whether a TCP connection opens to one of the addresses of the list, tried
// in order, each within 700 ms.
bool any_address_answers(const ::addrinfo* list);
// The JSON body of GET http://host:port/<path> (whatever the status),
// within 4 seconds and 4 MiB.
std::optional<nlohmann::json> endpoint_json(const MlxSettings& settings, const std::string& path);
// The varnix-server's account of itself: /health, and the reason that
// /v1/models gives when the model could not be loaded.
ServerState var_nix_state(const MlxSettings& settings);
// Whether the model a varnix-server names (its model folder's name)
// is `wanted`: the folder's own name when `wanted` is a folder here (links
// resolved), else the last part of `wanted`, compared as the server
// compares model names (letter case and a "-Nbit" ending aside).
bool var_nix_serves(std::string_view wanted, std::string_view served);
// /health answers an object whose "status" is the string "ready".
bool health_ready(const MlxSettings& settings);
// The string "id" of each entry of /v1/models "data", in order.
std::vector<std::string> loaded_models(const MlxSettings& settings);
// Some listed id equals `settings.model` or begins with it.
bool model_loaded(const MlxSettings& settings);
// `lms version` runs and exits with status 0.
bool lms_on_path();

// The varnix-server program the local engine starts: the folder vek runs
// from (*beside, for messages) first, then PATH; ENOENT when neither has it.
std::expected<std::filesystem::path, int> server_program(std::filesystem::path* beside = nullptr);

}  // namespace vek::local
