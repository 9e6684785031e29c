#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What the clients need to know about a model: whether it takes images and
// its token limits. The model catalog owns these facts; until it installs
// its lookup, no model is known and every client uses its own defaults.
namespace vek::clients {

struct ModelFacts {
  bool supports_images = false;
  uint64_t ctx_window = 0;  // 0: unknown
  uint64_t max_output = 0;  // 0: unknown
};

// The token limits alone (0: unknown), which the catalog can often give
// without asking the live local servers.
struct ModelLimits {
  uint64_t ctx_window = 0;
  uint64_t max_output = 0;
};

// The facts of the first catalog entry whose model id equals `model_id`
// byte for byte; nothing when there is none.
using ModelFactsLookup = std::optional<ModelFacts> (*)(std::string_view model_id);
// The limits of that entry; zeros when there is none.
using ModelLimitsLookup = ModelLimits (*)(std::string_view model_id);

// Installs the lookups (nullptr: no model is known; without a limits
// lookup the limits come from the facts); returns the previous facts lookup.
ModelFactsLookup set_model_facts_lookup(ModelFactsLookup lookup, ModelLimitsLookup limits = nullptr);
std::optional<ModelFacts> model_facts(std::string_view model_id);
ModelLimits model_limits(std::string_view model_id);
// The catalog's image flag; false for a model it does not know.
bool catalog_supports_images(std::string_view model_id);

}  // namespace vek::clients
