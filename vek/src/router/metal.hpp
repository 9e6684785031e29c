#pragma once

// The "metal" adapter: probes a local OpenAI-compatible inference server
// (the local engine, varnix-server, or one like it) with a few short
// requests: the models it serves, how fast it answers, generates and reads,
// whether its model calls tools, how many model instances it has loaded,
// and how much memory the machine has free.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "router/router.hpp"

namespace vek::router::metal {

// Time limits of the probe's requests. Only the model list can make a probe
// fail; every other step degrades to zero or false.
struct Limits {
  std::chrono::milliseconds connect{800};
  std::chrono::milliseconds list{3000};       // model list and lanes
  std::chrono::milliseconds calibrate{60000};  // each of the two timed requests
  std::chrono::milliseconds tools{30000};      // the tool-call request
};

// The URL of `path` on the endpoint whose API base is `base` (trailing "/"
// ignored). Paths are written from the server's root: an API path
// ("/v1/models") meets a base ending in "/v1" once, and a path beside the
// API ("/api/v1/models") goes on the root of such a base, so neither
// doubles "/v1". On a base without "/v1" an API path is taken relative to
// the base as it stands.
std::string probe_url(std::string_view base, std::string_view path);

// Loaded model instances in a lanes document (`data`: "not-loaded" 0, a
// `loaded_instances` array its length, else "loaded" 1); 0 for anything
// that is not such a document.
uint32_t parse_lanes(std::string_view body);

// MemAvailable of a meminfo file in bytes; 0 when it cannot be read.
uint64_t free_mem_bytes(const std::filesystem::path& meminfo = "/proc/meminfo");

class MetalAdapter : public Adapter {
 public:
  explicit MetalAdapter(Limits limits = {}, std::filesystem::path meminfo = "/proc/meminfo")
      : limits_(limits), meminfo_(std::move(meminfo)) {}
  Result<Caps> probe(const Declared& endpoint) override;

 private:
  Limits limits_;
  std::filesystem::path meminfo_;
};

}  // namespace vek::router::metal
