#include "clients/model_facts.hpp"

#include <atomic>

namespace vek::clients {
namespace {
std::atomic<ModelFactsLookup>& slot() {
  static std::atomic<ModelFactsLookup> s{nullptr};
  return s;
}
}  // namespace

ModelFactsLookup set_model_facts_lookup(ModelFactsLookup lookup) { return slot().exchange(lookup); }

std::optional<ModelFacts> model_facts(std::string_view model_id) {
  auto fn = slot().load();
  return fn ? fn(model_id) : std::nullopt;
}

bool catalog_supports_images(std::string_view model_id) {
  auto f = model_facts(model_id);
  return f && f->supports_images;
}

}  // namespace vek::clients
