#pragma once

namespace vek::commands {
struct Services;
}

namespace vek::switch_commands {

// Fills the commands' auto-route services: /auto-route builds a fresh
// auto-route provider and shows the ranking tool's output, /why-model
// shows the last routing decision.
void install_route_services(commands::Services& services);

}  // namespace vek::switch_commands
