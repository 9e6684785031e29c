#include "switch/route_services.hpp"

#include "commands/registry.hpp"
#include "provider/auto_route.hpp"
#include "provider/auto_route_provider.hpp"

namespace vek::switch_commands {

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
