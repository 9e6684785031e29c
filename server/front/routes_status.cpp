/*
 * Reports the server's condition as JSON on four GET routes: health, metrics, capability and
 * survey. The builder functions take plain values, and the handlers gather those from the worker
 * and other process-wide singletons. Only the capability route takes a lease, because only it
 * reads the model's config from the shared state. Damage to the mapped weight files is passed
 * along as a message, where an empty string means none was found.
 */
#include <httplib.h>

#include <string>

#include <fmt/format.h>

#include "server/array/safetensors.hpp"
#include "server/front/routes.h"
#include "server/kv/cache_telemetry.h"
#include "server/generate/draft_governor.h"
#include "server/json/json.h"

namespace vnxp {

// Damage outranks the lifecycle: with a non-empty message the status is "error", whatever state
// the worker reports.
std::string health_json(uint32_t lifecycle, const std::string& model_name, const std::string& damage) {
  if (!damage.empty())
    return fmt::format("{{\"status\":\"error\",\"model\":\"{}\",\"error\":\"{}\"}}", json_escape(model_name),
                       json_escape(damage));
  return fmt::format("{{\"status\":\"{}\",\"model\":\"{}\"}}", lifecycle_name(lifecycle), json_escape(model_name));
}

std::string weights_damage() {
  return mx::mapped_files_damaged() ? kDamagedWeightsMessage : std::string();
}

std::string draft_governor_json() { return DraftGovernor::instance().json(); }

// cache_json and draft_json are inserted as they are, without escaping, so each must already be a
// complete JSON value. An empty string would leave a key without a value and make the whole reply
// unreadable.
std::string metrics_json(const WorkerMetrics& m, const std::string& cache_json, const std::string& draft_json) {
  return fmt::format("{{\"queue_depth\":{},\"active\":{},\"capacity\":{},\"slots_free\":{},\"cache\":{},\"draft\":{}}}",
                     m.queue_depth, m.active, m.capacity, m.slots_free, cache_json, draft_json);
}

// A null cfg means no model could be leased; the reply then has only the name, the lifecycle and
// the tools flag. With a cfg the state is written as "ready" or "error" and `lifecycle` is not
// used.
std::string capability_json(const std::string& model_name, const ModelConfig* cfg, uint32_t lifecycle,
                            const std::string& damage) {
  // Tested before the plain cfg case, which would otherwise report damaged weights as ready.
  if (cfg != nullptr && !damage.empty())
    return fmt::format(
        "{{\"model\":\"{}\",\"state\":\"error\",\"arch\":\"{}\",\"model_type\":\"{}\",\"context\":{},"
        "\"quant_bits\":{},\"tools\":true,\"error\":\"{}\"}}",
        json_escape(model_name), json_escape(cfg->architecture), json_escape(cfg->model_type),
        cfg->max_position_embeddings, cfg->bits, json_escape(damage));
  if (cfg != nullptr)
    return fmt::format(
        "{{\"model\":\"{}\",\"state\":\"ready\",\"arch\":\"{}\",\"model_type\":\"{}\",\"context\":{},"
        "\"quant_bits\":{},\"tools\":true}}",
        json_escape(model_name), json_escape(cfg->architecture), json_escape(cfg->model_type),
        cfg->max_position_embeddings, cfg->bits);
  return fmt::format("{{\"model\":\"{}\",\"state\":\"{}\",\"tools\":true}}", json_escape(model_name),
                     lifecycle_name(lifecycle));
}

// The arrays are computed on the CPU, whatever stand-ins the GPU and the
// Neural Engine have: the survey names the device that does the work.
std::string survey_json(uint64_t total_memory, const std::string& model_name, int32_t capacity) {
  return fmt::format("{{\"device\":\"cpu\",\"total_memory_bytes\":{},\"model\":\"{}\",\"capacity\":{}}}",
                     total_memory, json_escape(model_name), capacity);
}

// The folder name is read through the worker's published copy, never from
// the state itself without a lease: the worker may be replacing it.
void register_status_routes(httplib::Server& server, const ServerState& state) {
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    InferenceWorker& w = InferenceWorker::instance();
    // Read once, so the reported status and the choice to check for damage rest on the same value
    // even if the worker moves on in between.
    const uint32_t lifecycle = w.lifecycle.load();
    // Ready with weights cut on disk since the load is not ready: every
    // answer would fail, so the status says so.
    res.set_content(health_json(lifecycle, w.model_name(), lifecycle == 1 ? weights_damage() : std::string()),
                    "application/json");
  });
  server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    const WorkerMetrics m = InferenceWorker::instance().metrics();
    res.set_content(metrics_json(m, CacheTelemetryHub::instance().json(), draft_governor_json()),
                    "application/json");
  });
  // The state is captured by reference, so it must outlive the server's handlers.
  server.Get("/capability", [&state](const httplib::Request&, httplib::Response& res) {
    InferenceWorker& w = InferenceWorker::instance();
    StateLease lease = w.acquire_state();
    if (lease) {
      // The 0 is only a filler: with a config given, the lifecycle argument is never read.
      res.set_content(capability_json(folder_name(state.model_dir), &state.config, 0, weights_damage()),
                      "application/json");
      return;
    }
    // Without a lease the config may be changing, so null is passed in its place and the name
    // comes from the worker.
    res.set_content(capability_json(w.model_name(), nullptr, w.lifecycle.load()), "application/json");
  });
  server.Get("/v0/survey", [](const httplib::Request&, httplib::Response& res) {
    InferenceWorker& w = InferenceWorker::instance();
    const WorkerMetrics m = w.metrics();
    res.set_content(survey_json(physical_memory_bytes(), w.model_name(), m.capacity), "application/json");
  });
}

}  // namespace vnxp
