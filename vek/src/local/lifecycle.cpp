#include "local/lifecycle.hpp"

#include <thread>

#include <fmt/format.h>

#include "local/backends.hpp"
#include "local/registry.hpp"
#include "local/settings.hpp"

namespace vek::local {
namespace {

using Clock = std::chrono::steady_clock;

// Probes until `ready` answers true or the deadline passes (one last probe
// at the deadline).
template <class Probe>
bool wait_until(std::chrono::milliseconds limit, std::chrono::milliseconds poll, Probe ready) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= deadline) return ready();
    if (ready()) return true;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

Result<void> ensure_running() { return ensure_running(WaitTimes{}); }

Result<void> ensure_running(const WaitTimes& times) {
  const MlxSettings settings = MlxSettings::resolve();
  const ServerBackend& backend = backend_for(settings.backend);
  const std::string address = fmt::format("http://{}:{}", settings.host, settings.port);
  const std::string_view name = label(settings.backend);

  const bool was_up = is_server_up(settings);
  if (!was_up) {
    if (!settings.autostart) {
      return Unexpected(Error::provider(fmt::format(
          "{} server is not running at {} and autostart is disabled. Start it with `/server start` or set "
          "VEK_MLX_AUTOSTART=1.",
          name, address)));
    }
    if (auto started = backend.start_server(settings); !started) return started;
    if (!wait_until(times.server, times.poll, [&] { return is_server_up(settings); })) {
      return Unexpected(
          Error::provider(fmt::format("{} server did not come up at {} within {}s.", name, address,
                                      std::chrono::duration_cast<std::chrono::seconds>(times.server).count())));
    }
  }

  bool loaded = false;
  if (!backend.loads_lazily() && !backend.model_ready(settings)) {
    if (auto load = backend.load_model(settings); !load) return load;
    if (!wait_until(times.model, times.poll, [&] { return backend.model_ready(settings); })) {
      return Unexpected(
          Error::provider(fmt::format("model `{}` did not become ready at {} within {}s.", settings.model, address,
                                      std::chrono::duration_cast<std::chrono::seconds>(times.model).count())));
    }
    loaded = true;
  }

  registry::register_process(!was_up, loaded, name, settings.model);
  return {};
}

void on_exit() {
  if (!registry::exists()) return;
  registry::State state = registry::deregister();
  if (!state.pids.empty()) return;
  const MlxSettings settings = MlxSettings::resolve();
  const ServerBackend& backend = backend_for(settings.backend);
  if (settings.auto_unload && state.vek_loaded_model) (void)backend.unload_model(settings);
  if (settings.auto_stop && state.vek_started_server) (void)backend.stop_server(settings);
}

}  // namespace vek::local
