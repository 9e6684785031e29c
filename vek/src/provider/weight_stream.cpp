/*
 * Builds the weight-streaming JSON object for one model and keeps a process-wide copy of the
 * configuration. The two halves do not call each other: the builder works on whichever
 * configuration its caller passes. Readers of the shared copy hold it by shared pointer, so a
 * later seed does not change what they already took.
 */
#include "provider/weight_stream.hpp"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "settings_registry/registry.hpp"
#include "util/ascii.hpp"

namespace vek::provider::weight_stream {
namespace {

std::shared_mutex g_m;
std::shared_ptr<const config::AppConfig> g_scoped;

}  // namespace

namespace wire {

std::optional<JsonValue> wire_value_for(const config::AppConfig& config, const ModelRef& model) {
  using nlohmann::json;
  json out = json::object();
  settings_registry::ModelScope scope{model.provider_id, model.model_id};
  // An unregistered key yields nothing, which leaves its member out of the object.
  auto state = [&](std::string_view key) -> std::optional<std::string> {
    const auto* def = settings_registry::find(key);
    if (!def) return std::nullopt;
    return settings_registry::resolve_state_for_model(config, *def, scope);
  };
  if (auto s = state("weight_streaming")) out["mode"] = util::ascii_lower(*s);
  if (auto s = state("weight_stream_prefetch")) out["prefetch"] = util::ascii_lower(*s) == "on";
  if (auto s = state("weight_stream_budget")) {
    // The budget is sent only if the whole text is a decimal number that fits 64 bits; otherwise
    // the member is left out.
    if (auto bytes = settings_registry::env_bytes_for(*s)) {
      uint64_t n = 0;
      auto r = std::from_chars(bytes->data(), bytes->data() + bytes->size(), n);
      if (r.ec == std::errc{} && r.ptr == bytes->data() + bytes->size()) out["budget_bytes"] = n;
    }
  }
  if (auto s = state("weight_stream_tier")) out["tier"] = util::ascii_lower(*s);
  if (auto s = state("weight_stream_resident_embeddings")) out["resident_embeddings"] = util::ascii_lower(*s) == "on";
  if (auto s = state("weight_stream_compress")) out["compress"] = util::ascii_lower(*s);
  if (out.empty()) return std::nullopt;
  return JsonValue(std::move(out));
}

}  // namespace wire

namespace flags {

void seed(const config::AppConfig& config) {
  // The clone is made before the lock is taken, so readers do not wait for the copying.
  auto copy = std::make_shared<const config::AppConfig>(config.clone());
  std::unique_lock l(g_m);
  g_scoped = std::move(copy);
}

std::shared_ptr<const config::AppConfig> snapshot() {
  std::shared_lock l(g_m);
  return g_scoped;
}

}  // namespace flags
}  // namespace vek::provider::weight_stream
