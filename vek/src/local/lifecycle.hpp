#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"

// Making sure the configured local server runs and has its model ready
// before a request, and letting the last vek process that leaves unload or
// stop it when the user asked for that.
namespace vek::local {

// How long the waits last and how often they probe.
struct WaitTimes {
  std::chrono::milliseconds server{60000};
  std::chrono::milliseconds model{180000};
  std::chrono::milliseconds poll{600};
};

struct EnsureOptions {
  // The model to serve; VEK_MLX_MODEL's (or the default) when not given.
  std::optional<std::string> model;
  // Polled while waiting; true gives up at once (nobody waits any more).
  std::function<bool()> cancelled;
};

// Probes the server; starts it when it is down and autostart is on, waits
// for it and for its model, then records this process in the registry.
// A server that reports a failed load ends the wait at once with its
// reason (and is stopped when this call started it); a server that serves
// another model is switched to the wanted one where it allows that, and is
// never used silently. One vek process at a time goes through these steps
// (a lock file under ~/.vek). Blocks for up to about four minutes.
Result<void> ensure_running();
Result<void> ensure_running(const WaitTimes& times, const EnsureOptions& options = {});

// Removes this process from the registry; when it was the last user,
// unloads the model and stops the server as its own settings ask (only for
// what a vek process loaded or started). Never fails.
void on_exit();

}  // namespace vek::local
