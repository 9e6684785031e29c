#include "local/lifecycle.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "clients/json_read.hpp"
#include "local/backends.hpp"
#include "local/registry.hpp"
#include "local/settings.hpp"

namespace vek::local {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at its cancel check.
constexpr auto kCancelTick = std::chrono::milliseconds(50);

long whole_seconds(std::chrono::milliseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

class Waits {
 public:
  explicit Waits(const EnsureOptions& options) : cancelled_(options.cancelled) {}

  bool cancelled() const { return cancelled_ && cancelled_(); }

  // Sleeps for `d`, looking at the cancel check; false when cancelled.
  bool sleep(std::chrono::milliseconds d) const {
    const auto end = Clock::now() + d;
    for (;;) {
      if (cancelled()) return false;
      auto now = Clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kCancelTick));
    }
  }

  // Probes until `done` answers true or the deadline passes (one last
  // probe at the deadline). `done` may end the wait early by setting
  // `stop`.
  enum class Outcome { Done, TimedOut, Stopped, Cancelled };
  template <class Probe>
  Outcome until(std::chrono::milliseconds limit, std::chrono::milliseconds poll, Probe done) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (cancelled()) return Outcome::Cancelled;
      bool stop = false;
      const bool last = Clock::now() >= deadline;
      if (done(stop)) return Outcome::Done;
      if (stop) return Outcome::Stopped;
      if (last) return Outcome::TimedOut;
      if (!sleep(poll)) return Outcome::Cancelled;
    }
  }

 private:
  std::function<bool()> cancelled_;
};

// Stops the server this call started (if it did) when the call fails, so
// the next run does not wait on a server that will never serve.
class StartedGuard {
 public:
  void set(StartedServer s) { server_ = std::move(s); }
  bool started() const { return server_.has_value(); }
  void release() { server_.reset(); }
  ~StartedGuard() {
    if (server_) stop_started(*server_);
  }

 private:
  std::optional<StartedServer> server_;
};

}  // namespace

Result<void> ensure_running() { return ensure_running(WaitTimes{}); }

Result<void> ensure_running(const WaitTimes& times, const EnsureOptions& options) {
  MlxSettings settings = MlxSettings::resolve();
  if (options.model && !options.model->empty()) settings.model = *options.model;
  const ServerBackend& backend = backend_for(settings.backend);
  const std::string address = server_address(settings);
  const std::string_view name = label(settings.backend);
  const Waits waits(options);

  // Bounded like the waits it guards: a holder that hangs cannot keep us
  // here longer than our own start and load would take.
  const auto lock_deadline = Clock::now() + times.server + times.model;
  registry::FileLock lock(registry::start_lock_path(),
                          [&] { return !waits.cancelled() && Clock::now() < lock_deadline; }, times.poll);
  if (waits.cancelled()) return fail("the wait for the local server was interrupted");
  if (lock.opened() && !lock.held()) {
    return fail(fmt::format("another vek process is still starting the {} server at {}; try again", name, address));
  }

  StartedGuard started;
  // An interrupted wait leaves a server it started to go on loading: the
  // next request finds it further along.
  auto interrupted = [&] {
    started.release();
    return fail("the wait for the local server was interrupted");
  };
  const bool was_up = is_server_up(settings);
  if (!was_up) {
    if (!settings.autostart) {
      return fail(fmt::format(
          "{} server is not running at {} and autostart is disabled. Start it with `/server start` or set "
          "VEK_MLX_AUTOSTART=1.",
          name, address));
    }
    auto spawned = backend.start_server(settings);
    if (!spawned) return Unexpected(spawned.error());
    started.set(*spawned);
    auto up = waits.until(times.server, times.poll, [&](bool&) { return is_server_up(settings); });
    if (up == Waits::Outcome::Cancelled) return interrupted();
    if (up != Waits::Outcome::Done) {
      return fail(fmt::format("{} server did not come up at {} within {}s.", name, address, whole_seconds(times.server)));
    }
  }

  bool loaded = false;
  if (!backend.loads_lazily()) {
    ServerState state = backend.state(settings);
    if (state.kind == ServerState::Kind::NotReady) {
      if (auto load = backend.load_model(settings); !load) return load;
      auto ready = waits.until(times.model, times.poll, [&](bool& stop) {
        state = backend.state(settings);
        stop = state.kind == ServerState::Kind::Failed;
        return state.kind == ServerState::Kind::Ready;
      });
      if (ready == Waits::Outcome::Cancelled) return interrupted();
      if (ready == Waits::Outcome::TimedOut) {
        return fail(fmt::format("model `{}` did not become ready at {} within {}s.", settings.model, address,
                                whole_seconds(times.model)));
      }
      loaded = true;
    }
    // A failed server this call did not start may still take the wanted
    // model; one it started has just failed on that very model.
    const bool failed = state.kind == ServerState::Kind::Failed;
    if (failed && started.started()) {
      return fail(fmt::format("{} server at {} could not load model `{}`: {}", name, address, settings.model,
                              state.reason));
    }
    if (failed || (state.model && !backend.serves(settings, *state.model))) {
      auto switched = backend.switch_model(settings, times.model, options.cancelled);
      if (waits.cancelled()) return interrupted();
      if (!switched) {
        if (failed) {
          return fail(fmt::format("{} server at {} could not load its model: {}", name, address, state.reason));
        }
        const std::string served =
            state.model->empty() ? std::string("no model")
                                 : fmt::format("`{}`", clients::json_read::bounded_text(*state.model, 256));
        return fail(fmt::format(
            "{} server at {} serves {}, not `{}`, and cannot switch models while it runs. Stop that server (vek "
            "then starts one for `{}`), or start it with VNXM_RELOAD=1 so vek can switch its model.",
            name, address, served, settings.model, settings.model));
      }
      if (!*switched) {
        return fail(fmt::format("{} server at {} could not switch to model `{}`: {}", name, address, settings.model,
                                switched->error().message()));
      }
      loaded = true;
    }
  }

  started.release();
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
