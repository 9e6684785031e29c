/*
 * Runs one short turn against a candidate model on the local server, turns the reply into a score
 * of 1 or 0 and stores it in crucible.toml. Around the turn it notes what the server was serving,
 * refuses when that could not be restored, and afterwards switches the server back or stops the
 * one it started. run_test fixes that order: observe, check_free, the turn, give_back,
 * record_score. A server started here is remembered in g_started under its mutex until
 * stop_started takes it out.
 */
#include "crucible/smoke.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "crucible/lanes.hpp"
#include "crucible/stage.hpp"
#include "local/backends.hpp"
#include "local/registry.hpp"
#include "local/settings.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::smoke {

namespace {

// Steps by whole UTF-8 space characters: space_at gives the byte length of the space at i, or 0
// when there is none, which ends the loop.
std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = util::utf8::space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

bool only_space(std::string_view s) { return trim_start(s).empty(); }

// How long a server started for a smoke turn gets to answer.
constexpr auto kServerWait = std::chrono::seconds(60);
// The longest reason shown for a failed smoke test.
constexpr size_t kMaxReason = 400;

// The server a smoke turn of this process started, with the settings it
// was started with.
struct Started {
  local::StartedServer server;
  local::MlxSettings settings;
};
std::mutex g_started_mu;
std::optional<Started> g_started;

// Starts a server for `settings.model` when none answers, and waits until
// it does; the next turn then finds it up and waits for its model.
Result<void> start_for_turn(const local::MlxSettings& settings) {
  if (local::is_server_up(settings) || !settings.autostart) return {};
  // Set before the lock is requested, so waiting for the lock and waiting for the server share the
  // same 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  local::registry::FileLock lock(local::registry::start_lock_path(),
                                 [&] { return std::chrono::steady_clock::now() < deadline; },
                                 std::chrono::milliseconds(200));
  // Another process may have started a server while this one waited for the lock. That server is
  // not recorded in g_started, so stop_started leaves it running.
  if (local::is_server_up(settings)) return {};
  auto started = local::backend_for(settings.backend).start_server(settings);
  if (!started) return Unexpected(started.error());
  {
    // Recorded before the wait below, so that stop_started finds the server if it never answers.
    // The guard's scope ends first because stop_started locks the same mutex.
    std::lock_guard l(g_started_mu);
    g_started = Started{*started, settings};
  }
  while (!local::is_server_up(settings)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_started();
      return Unexpected(Error::provider(fmt::format("the local server started for the smoke test did not answer at {}",
                                                    local::server_address(settings))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

std::string bounded(std::string_view text) {
  std::string out = visible(text);
  if (out.size() > kMaxReason) {
    // The limit counts bytes, so the cut moves back to a character boundary rather than splitting
    // a multi-byte character.
    out = out.substr(0, util::utf8::boundary_before(out, kMaxReason)) + "…";
  }
  return out;
}

}  // namespace

// Explains only the first candidate, while smoke_pass accepts a good reply from any of them. The
// ERROR: prefix is tested before the token count, so a failed turn with zero tokens still shows
// its own reason: " ERROR: timeout" gives "timeout".
std::optional<std::string> failure_reason(const arena::ArenaResult& result) {
  if (smoke_pass(result)) return std::nullopt;
  if (result.candidates.empty()) return std::string("no answer came back");
  const auto& c = result.candidates.front();
  std::string_view text = trim_start(c.text);
  if (text.starts_with("ERROR:")) {
    text.remove_prefix(6);
    text = trim_start(text);
    return bounded(text.empty() ? std::string_view("the turn failed without a reason") : text);
  }
  if (c.output_tokens == 0) return std::string("the model gave no output tokens");
  return std::string("the reply was empty");
}

// One candidate with output tokens and a non-blank reply that does not start with ERROR: is
// enough; an empty list fails.
bool smoke_pass(const arena::ArenaResult& result) {
  for (const auto& c : result.candidates) {
    if (c.output_tokens == 0) continue;
    if (only_space(c.text)) continue;
    if (trim_start(c.text).starts_with("ERROR:")) continue;
    return true;
  }
  return false;
}

double smoke_score(const arena::ArenaResult& result) { return smoke_pass(result) ? 1.0 : 0.0; }

Result<void> record_score(const fs::path& config_file, std::string_view name, double score) {
  auto saved = save::update_at(config_file, [&](CrucibleFile& f) -> Result<void> {
    for (auto& c : f.candidates) {
      if (c.name == name) {
        c.score = score;
        return {};
      }
    }
    // A name not yet in the file gets a new entry, so a model folder can be tested before it is
    // listed.
    f.candidates.push_back({std::string(name), std::nullopt, score});
    return {};
  });
  if (!saved) return Unexpected(saved.error());
  return {};
}

// The result tells later steps what can be restored. A set model is a folder to switch back to; a
// name without a model means the server is serving something no known folder matches, which
// check_free refuses. A server that is down, lazy or not ready leaves both unset.
Serving observe(const CrucibleConfig& config, const std::vector<fs::path>& known) {
  const auto settings = local::MlxSettings::resolve();
  Serving s;
  s.up = local::is_server_up(settings);
  if (!s.up) return s;
  const auto& backend = local::backend_for(settings.backend);
  if (backend.loads_lazily()) {
    s.lazy = true;
    return s;
  }
  const auto state = backend.state(settings);
  // Still loading or failed: no model to give back.
  if (state.kind != local::ServerState::Kind::Ready) return s;
  if (!state.model) {
    // A server that does not name its model is taken at its word.
    s.model = settings.model;
    return s;
  }
  s.name = *state.model;
  if (s.name.empty()) return s;
  // Candidate folders in order of preference, the caller's first; the first one the backend
  // matches to the reported name wins.
  std::vector<fs::path> folders = known;
  if (auto reg = local::registry::snapshot(); !reg.model.empty()) folders.emplace_back(reg.model);
  if (!settings.model.empty()) folders.emplace_back(settings.model);
  if (auto served = lanes::current_served(config)) folders.push_back(*served);
  for (auto& p : stage::in_use_model_dirs()) folders.push_back(std::move(p));
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    local::MlxSettings wanted = settings;
    wanted.model = folder.string();
    if (backend.serves(wanted, s.name)) {
      s.model = folder;
      break;
    }
  }
  return s;
}

// Runs before the turn, so a refusal leaves the server untouched and no score recorded.
Result<void> check_free(const Serving& before) {
  if (!local::registry::snapshot().pids.empty()) {
    return Unexpected(Error::cli(
        "crucible: a session is live on the local server — try again when it has ended (a smoke test would switch "
        "its model)"));
  }
  if (before.up && !before.lazy && !before.model && !before.name.empty()) {
    return Unexpected(Error::cli(fmt::format(
        "crucible: the local server at {} serves `{}`, and no folder of that model is known to serve it again after "
        "a smoke test; stop that server, or set VEK_MLX_MODEL to that model's folder",
        local::server_address(local::MlxSettings::resolve()), bounded(before.name))));
  }
  return {};
}

void stop_started() {
  std::optional<Started> started;
  {
    std::lock_guard l(g_started_mu);
    // Taking the record out under the lock means a second call finds nothing and cannot stop the
    // same server twice. The stopping itself happens after the lock is released.
    started.swap(g_started);
  }
  if (!started) return;
  // Without a process group to stop, the backend is asked instead, and only if a server still
  // answers at those settings.
  if (started->server.group) local::stop_started(started->server);
  else if (local::is_server_up(started->settings)) (void)local::backend_for(started->settings.backend).stop_server(started->settings);
}

// Undoes what the turn did to the server. If none ran before, the one started here is stopped;
// otherwise the earlier model is served again, provided its folder is known and the server still
// answers. A failed switch is returned only after this process has been deregistered.
Result<void> give_back(const Serving& before) {
  Result<void> out;
  if (!before.up) {
    stop_started();
  } else if (!before.lazy && before.model && local::is_server_up(local::MlxSettings::resolve())) {
    out = lanes::bounce_live(*before.model);
  }
  // The smoke turn registered this process as a user of the server; it is
  // one no longer.
  (void)local::registry::deregister();
  return out;
}

arena::ArenaResult local_turn(const fs::path& model) {
  arena::ArenaResult result;
  result.prompt = std::string(kPrompt);
  auto settings = local::MlxSettings::resolve();
  settings.model = model.string();
  const std::string name = util::utf8::lossy(model.string());
  if (auto started = start_for_turn(settings); !started) {
    // A failed start is reported as an ERROR: reply, so it is scored 0 and explained by
    // failure_reason like any other failed turn.
    result.candidates.push_back({"mlx", name, "ERROR: " + started.error().display(), 0, 0, 0});
    return result;
  }
  result.candidates.push_back(arena::run_single(result.prompt, "mlx", name));
  return result;
}

Result<TestResult> run_test(const CrucibleConfig& config, std::string_view name, TurnFn turn) {
  const fs::path path = config.lanes.test / std::string(name);
  std::error_code ec;
  // An empty name would resolve to the test lane folder itself, which may well exist, so it is
  // refused separately.
  if (std::string(name).empty() || !fs::exists(fs::status(path, ec))) {
    return Unexpected(Error::cli(fmt::format("candidate not found: {}", util::utf8::lossy(path.string()))));
  }
  const Serving before = observe(config);
  if (auto free = check_free(before); !free) return Unexpected(free.error());
  const auto result = turn(path);
  // The server is restored before the score is saved, so a failed save does not leave it on the
  // candidate.
  auto given = give_back(before);
  TestResult out{smoke_score(result), failure_reason(result)};
  if (auto ok = record_score(config.root / "crucible.toml", name, out.score); !ok) return Unexpected(ok.error());
  // The score is already stored at this point. Dereferencing before.model is sound because
  // give_back returns an error only from the switch, which it attempts only when model is set.
  if (!given) {
    return Unexpected(Error::cli(fmt::format("crucible test: {} scored {:.3f}, but the local server could not serve {} "
                                             "again: {}",
                                             visible(name), out.score, visible(before.model->string()),
                                             given.error().display())));
  }
  return out;
}

// Only judges the turn: unlike run_test it neither records a score nor restores the server, so
// both are left to the caller.
Result<bool> smoke_path(const fs::path& model, TurnFn turn) { return smoke_pass(turn(model)); }

}  // namespace vek::crucible::smoke
