/*
 * Answers questions about a model through two process-wide function pointers, and gives "unknown"
 * answers while none is installed.
 */
#include "clients/model_facts.hpp"

#include <atomic>

namespace vek::clients {
namespace {
std::atomic<ModelFactsLookup>& slot() {
  static std::atomic<ModelFactsLookup> s{nullptr};
  return s;
}
std::atomic<ModelLimitsLookup>& limits_slot() {
  static std::atomic<ModelLimitsLookup> s{nullptr};
  return s;
}
}  // namespace

ModelFactsLookup set_model_facts_lookup(ModelFactsLookup lookup, ModelLimitsLookup limits) {
  limits_slot().store(limits);
  return slot().exchange(lookup);
}

ModelLimits model_limits(std::string_view model_id) {
  // The pointer is loaded once into a local, so the one tested is the one called even if another
  // thread swaps the lookup in between.
  if (auto fn = limits_slot().load()) return fn(model_id);
  auto f = model_facts(model_id);
  return f ? ModelLimits{f->ctx_window, f->max_output} : ModelLimits{};
}

std::optional<ModelFacts> model_facts(std::string_view model_id) {
  auto fn = slot().load();
  return fn ? fn(model_id) : std::nullopt;
}

bool catalog_supports_images(std::string_view model_id) {
  auto f = model_facts(model_id);
  return f && f->supports_images;
}

}  // namespace vek::clients
