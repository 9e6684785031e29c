#pragma once

#include <memory>
#include <optional>
#include <string>

#include "provider/json_value.hpp"

namespace vek::config {
struct AppConfig;
}

// The "weight_stream" member of local-engine chat requests, built from the
// six weight-streaming settings toggles that apply to one model.
namespace vek::provider::weight_stream {

// The model a request is for: per-model toggle states live under
// "{provider_id}/{model_id}".
struct ModelRef {
  std::string provider_id;
  std::string model_id;
};

namespace wire {
// {"mode", "prefetch", "budget_bytes" (left out for Auto), "tier",
// "resident_embeddings", "compress"}; nothing when no toggle is registered.
std::optional<JsonValue> wire_value_for(const config::AppConfig& config, const ModelRef& model);
}  // namespace wire

namespace flags {
// Puts a shared read-only copy of the configuration into the process-wide
// slot (each engine bootstrap does this).
void seed(const config::AppConfig& config);
// The shared copy, or nothing before the first seed.
std::shared_ptr<const config::AppConfig> snapshot();
}  // namespace flags

}  // namespace vek::provider::weight_stream
