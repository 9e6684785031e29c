#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"
#include "local/settings.hpp"

// How each kind of local server is started, loaded, unloaded and stopped,
// and the probes that tell whether a server answers and whether its model
// is ready. Every operation blocks; failures are provider errors.
namespace vek::local {

class ServerBackend {
 public:
  virtual ~ServerBackend() = default;
  // Starts the server process without waiting for it to answer.
  virtual Result<void> start_server(const MlxSettings& settings) const = 0;
  virtual Result<void> load_model(const MlxSettings& settings) const = 0;
  virtual Result<void> unload_model(const MlxSettings& settings) const = 0;
  virtual Result<void> stop_server(const MlxSettings& settings) const = 0;
  // Whether the server can serve `settings.model` now. Default:
  // `model_loaded`.
  virtual bool model_ready(const MlxSettings& settings) const;
  // True when the server loads a model by itself on the first request.
  virtual bool loads_lazily() const { return false; }
};

// The shared, immutable backend of a kind.
const ServerBackend& backend_for(BackendKind kind);

// A TCP connection to host:port opens within 700 ms.
bool is_server_up(const MlxSettings& settings);
// `curl -sS -m 4 http://host:port/<path>` printed valid JSON.
std::optional<nlohmann::json> endpoint_json(const MlxSettings& settings, const std::string& path);
// /health answers an object whose "status" is the string "ready".
bool health_ready(const MlxSettings& settings);
// The string "id" of each entry of /v1/models "data", in order.
std::vector<std::string> loaded_models(const MlxSettings& settings);
// Some listed id equals `settings.model` or begins with it.
bool model_loaded(const MlxSettings& settings);
// `lms version` runs and exits with status 0.
bool lms_on_path();

}  // namespace vek::local
