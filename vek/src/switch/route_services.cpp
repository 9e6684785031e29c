/*
 * Connects the command layer and the auto-route provider to the code that answers them: image
 * support comes from the catalog, a fresh provider and the last routing decision from
 * provider::auto_route.
 */
#include "switch/route_services.hpp"

#include "catalog/catalog.hpp"
#include "commands/registry.hpp"
#include "provider/auto_route.hpp"
#include "provider/auto_route_provider.hpp"

namespace vek::switch_commands {

namespace {

// The auto-route provider asks the model catalog whether its model takes
// images.
bool catalog_supports_images(std::string_view model_id) {
  auto entry = catalog::find(model_id);
  return entry && entry->supports_images;
}

// Exists for its initialiser, which installs the lookup when this file's globals are set up,
// without a call from install_route_services.
const bool image_lookup_installed = [] {
  provider::auto_route::set_image_lookup(&catalog_supports_images);
  return true;
}();

}  // namespace

void install_route_services(commands::Services& services) {
  services.auto_route = [](bool next) {
    return provider::auto_route::AutoRouteProvider::create_live_with_output(next);
  };
  services.last_routing_decision = []() -> std::optional<commands::RoutingDecision> {
    auto d = provider::auto_route::routing::last();
    if (!d) return std::nullopt;
    return commands::RoutingDecision{d->provider, d->model, d->complexity, d->reason, d->prompt_preview};
  };
}

}  // namespace vek::switch_commands
