#pragma once

// Plugs the catalog into the parts of the program that wait for it.
namespace vek::engine {
class Engine;
}
namespace vek::commands {
struct Services;
}

namespace vek::catalog::wiring {

// Process-wide seams: the provider clients' model facts and the Anthropic
// default model (the REPL fills its own model list: repl::wire_catalog).
// Idempotent; the catalog itself is built lazily on first use.
void install();
// The engine's context-window and image-model lookups.
void attach(engine::Engine& engine);
// The /detect command's catalog, status and detection start.
void fill(commands::Services& services);

}  // namespace vek::catalog::wiring
