/*
 * Joins the computer-use tools, commands and settings to the stored session, the policy checks and
 * a desktop back end. Control comes in through the callbacks that `install` and `fill` register.
 * `get_app_state` captures the target app and records a snapshot id in the session. `run_action`
 * demands that id, judges the request, performs it through the back end and then spends the id, so
 * a carried-out action must be followed by a new capture before the next one. The session is read
 * and written under `session::Lock`, while text typed so far is kept in process memory under its
 * own mutex.
 */
#include "computer/service.hpp"

#include <mutex>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "computer/approval.hpp"
#include "computer/cua.hpp"
#include "computer/util.hpp"
#include "computer/x11.hpp"
#include "engine/offer.hpp"
#include "tool/computer_tools.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"

namespace vek::computer {

using nlohmann::json;

namespace {

// The replace handler turns invalid UTF-8, such as a broken window title, into U+FFFD; the default
// handler would throw and end the capture.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool iequal(std::string_view a, std::string_view b) { return vek::util::ascii_lower(a) == vek::util::ascii_lower(b); }

// What has been typed into one window since its last Return, held by the
// process: a line typed in pieces is judged whole when Return ends it. A
// snapshot of another window (a focus change) starts a new line.
struct WindowLine {
  // Guards both fields below, which must change together: a line paired with the wrong window
  // would be judged against text typed elsewhere.
  std::mutex mutex;
  std::string window;
  approval::TypedLine line;
};
// Built on first use, which the language makes thread-safe, and shared by all callers for the life
// of the process.
WindowLine& typed_line() {
  static WindowLine line;
  return line;
}

// Joins app, pid and window id with the 0x1f control character so that neighbouring fields cannot
// run together; a missing id leaves its field empty. App "xterm" with pid 42 and no window id
// gives "xterm", 0x1f, "42", 0x1f.
std::string window_key(const session::ComputerSession& s) {
  return fmt::format("{}\x1f{}\x1f{}", s.target_app, s.target_pid ? std::to_string(*s.target_pid) : "",
                     s.target_window_id ? std::to_string(*s.target_window_id) : "");
}

// Returns a copy, so the mutex is not held while the line is judged or the action runs. A window
// other than the remembered one gets an empty line.
approval::TypedLine line_of(const std::string& window) {
  WindowLine& t = typed_line();
  std::lock_guard lock(t.mutex);
  return t.window == window ? t.line : approval::TypedLine{};
}

// Overwrites whatever was held: one window is remembered at a time, so storing a line for window B
// drops the one for window A.
void keep_line(const std::string& window, approval::TypedLine line) {
  WindowLine& t = typed_line();
  std::lock_guard lock(t.mutex);
  t.window = window;
  t.line = std::move(line);
}

}  // namespace

// Builds a new back end object at each call. The "osascript" setting selects the X11 back end, and
// an unknown name is an error rather than a fallback.
std::expected<std::unique_ptr<ComputerBackend>, std::string> backend_for(const config::ComputerConfig& config) {
  if (config.backend == "osascript") return std::make_unique<x11::X11Backend>();
  if (config.backend == "cua-driver") return cua::make_backend(config.cua_command, config.cua_telemetry);
  return std::unexpected(fmt::format(
      "unknown [computer] backend {}; use \"osascript\" or \"cua-driver\" (~/.vek/computer.toml or /settings)",
      util::quoted(config.backend)));
}

std::expected<json, std::string> list_apps_backend() {
  auto backend = backend_for(config::load_config());
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->list_apps();
}

// Captures the app and, when a session exists, stores the new snapshot in it. Without a session
// the caller must name the app; the capture is still returned, but nothing is stored, so its id
// cannot authorise an action.
std::expected<json, std::string> get_app_state(std::optional<std::string> app, std::optional<std::string> mode) {
  const auto cfg = config::load_config();
  if (cfg.backend == "osascript")
    if (auto p = x11::preflight(); !p) return std::unexpected(p.error());
  // Held from the read to the write below, capture included, so that an action cannot spend or
  // replace the snapshot in between.
  session::Lock lock;
  auto stored = session::read_session();
  std::optional<session::ComputerSession> s;
  if (stored) s = std::move(*stored);
  std::string target;
  if (app) {
    target = *app;
    // The policy was judged for the session's app: a snapshot of another
    // would retarget every later action without that judgement.
    if (s && s->enabled && !iequal(*app, s->target_app))
      return std::unexpected(fmt::format(
          "snapshot app {} does not match session app {}; run /computer use <app> to switch apps",
          util::quoted(*app), util::quoted(s->target_app)));
  } else if (s) {
    target = s->target_app;
  } else {
    return std::unexpected(std::string("provide app or run /computer use <app>"));
  }
  // A mode passed by the caller wins over the configured one, and either is checked here before a
  // back end is built.
  const std::string m = mode ? *mode : cfg.capture_mode;
  if (m != "som" && m != "vision" && m != "ax")
    return std::unexpected(fmt::format("bad mode {}; use som, vision, or ax", util::quoted(m)));
  auto backend = backend_for(cfg);
  if (!backend) return std::unexpected(backend.error());
  auto value = (*backend)->capture(target, m);
  if (!value) return std::unexpected(value.error());
  // Hashed before the id, hash and note are added below, so equal captures give equal hashes. The
  // id also carries the time, so two captures of an unchanged window still differ in id as long as
  // their milliseconds differ.
  const std::string state_hash = util::stable_hash(compact(*value));
  const std::string snapshot_id = fmt::format("cu-{}-{}", util::now_ms(), state_hash);
  if (s) {
    s->target_app = target;
    const json* pid = value->is_object() && value->contains("pid") ? &(*value)["pid"] : nullptr;
    // JSON numbers may be held as signed or unsigned, so both forms are tried. Only 0 to
    // 4294967295 fits the field: 4294967296 or -1 clears the pid instead of being cut down to some
    // other process's number.
    if (pid && pid->is_number_unsigned() && pid->get<std::uint64_t>() <= 0xffffffffull)
      s->target_pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    else if (pid && pid->is_number_integer() && pid->get<std::int64_t>() >= 0 &&
             pid->get<std::int64_t>() <= 0xffffffffll)
      s->target_pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
    else
      s->target_pid.reset();
    const json* window = value->is_object() && value->contains("window_id") ? &(*value)["window_id"] : nullptr;
    if (window && window->is_number_unsigned())
      s->target_window_id = window->get<std::uint64_t>();
    else
      s->target_window_id.reset();
    if (value->is_object() && value->contains("bundle_id") && (*value)["bundle_id"].is_string())
      s->target_bundle_id = (*value)["bundle_id"].get<std::string>();
    s->last_snapshot_id = snapshot_id;
    s->last_state_hash = state_hash;
    // Lifts the "needs_get_app_state" pause that `invalidate_snapshot` set after the last action.
    s->paused_reason.reset();
    s->updated_at_ms = util::now_ms();
    if (auto w = session::write_session(*s); !w) return std::unexpected(w.error());
  }
  if (value->is_object()) {
    (*value)["snapshot_id"] = snapshot_id;
    (*value)["state_hash"] = state_hash;
    (*value)["note"] = std::string(kSnapshotNote);
  }
  return value;
}

// Takes a "vision" capture and hashes the screenshot file it names. A failed capture, a missing
// path or an unreadable file gives nothing, which `verify_after` reports instead of failing the
// action.
std::optional<ShotHash> shot_hash(ComputerBackend& backend, std::string_view app) {
  auto value = backend.capture(app, "vision");
  if (!value || !value->is_object() || !value->contains("screenshot") || !(*value)["screenshot"].is_string())
    return std::nullopt;
  std::string path = (*value)["screenshot"].get<std::string>();
  // The read is bounded at 256 << 20 bytes, that is 268435456 or 256 MiB.
  auto bytes = vek::util::read_file_bounded(path, std::uint64_t{256} << 20);
  if (!bytes) return std::nullopt;
  // The raw bytes: a decoding step would fold different images together.
  return ShotHash{path, util::stable_hash(*bytes)};
}

// "verified" says only that both captures were made; "changed" carries the outcome. An action with
// no visible effect therefore gives verified true and changed false.
json verify_after(ComputerBackend& backend, std::string_view app, const std::optional<ShotHash>& before) {
  if (!before) return {{"reason", "no pre-action capture"}, {"verified", false}};
  auto after = shot_hash(backend, app);
  if (!after) return {{"reason", "post-action capture failed"}, {"verified", false}};
  return {{"after", after->path}, {"before", before->path}, {"changed", after->hash != before->hash},
          {"verified", true}};
}

namespace policy {

// Returns the session only if it is enabled, in the foreground mode and on the very snapshot the
// input names. The app may be left out, but if given it must match, ignoring ASCII case. Callers
// hold `session::Lock` so the answer stays true until they have acted.
std::expected<session::ComputerSession, std::string> require_fresh_action(const json& input) {
  auto s = session::read_session();
  if (!s) return s;
  if (!s->enabled) return std::unexpected(std::string("computer session is disabled; run /computer use <app>"));
  if (s->mode != session::kForeground)
    return std::unexpected(std::string("computer session is observe_only; run /computer use <app>"));
  if (input.is_object() && input.contains("app") && input["app"].is_string()) {
    const std::string app = input["app"].get<std::string>();
    if (!iequal(app, s->target_app))
      return std::unexpected(fmt::format("action app {} does not match session app {}", util::quoted(app),
                                         util::quoted(s->target_app)));
  }
  if (!input.is_object() || !input.contains("snapshot_id") || !input["snapshot_id"].is_string())
    return std::unexpected(std::string("missing snapshot_id"));
  if (!s->last_snapshot_id)
    return std::unexpected(std::string("You first must call computer.get_app_state before taking an action."));
  if (input["snapshot_id"].get<std::string>() != *s->last_snapshot_id)
    return std::unexpected(std::string("stale snapshot_id; call computer.get_app_state again before acting"));
  return s;
}

// Ids are compared exactly, case included, and the deny list is judged first. With "a" denied and
// "a" and "b" allowed, "b" passes while "a" and "c" are refused. An empty allow list admits
// whatever is not denied, but an unknown id is refused even when both lists are empty.
std::expected<void, std::string> check_bundle_allowed(const config::ComputerConfig& config,
                                                      const std::optional<std::string>& id) {
  if (!id) return std::unexpected(std::string("target bundle_id unknown; cannot verify app policy"));
  const auto& deny = config.denied_bundle_ids;
  if (std::find(deny.begin(), deny.end(), *id) != deny.end())
    return std::unexpected(
        fmt::format("app bundle {} is denied by denied_bundle_ids in ~/.vek/computer.toml", util::quoted(*id)));
  const auto& allow = config.allowed_bundle_ids;
  if (!allow.empty() && std::find(allow.begin(), allow.end(), *id) == allow.end())
    return std::unexpected(
        fmt::format("app bundle {} is not in allowed_bundle_ids (see ~/.vek/computer.toml)", util::quoted(*id)));
  return {};
}

// Changes the caller's object as well as the stored session. With the id gone,
// `require_fresh_action` refuses the next action until `get_app_state` records a new one.
std::expected<void, std::string> invalidate_snapshot(session::ComputerSession& s) {
  s.last_snapshot_id.reset();
  s.paused_reason = "needs_get_app_state";
  s.updated_at_ms = util::now_ms();
  return session::write_session(s);
}

}  // namespace policy

std::expected<json, std::string> run_action(std::string_view action, const json& input) {
  const auto cfg = config::load_config();
  // Judged from the action and its input alone, so a blocked request ends before the session is
  // locked or read.
  if (auto b = approval::check_blocked(action, input); !b) return std::unexpected(b.error());
  if (cfg.backend == "osascript")
    if (auto p = x11::preflight(); !p) return std::unexpected(p.error());
  // One read, change and write of the session for the whole request.
  session::Lock lock;
  auto s = policy::require_fresh_action(input);
  if (!s) return std::unexpected(s.error());
  // The line this action completes or ends, judged whole.
  const std::string window = window_key(*s);
  // Only a judgement so far: the extended line is stored after the action has run, so a request
  // refused further down leaves the remembered text as it was.
  auto line = approval::judge_line(line_of(window), action, input);
  if (!line) return std::unexpected(line.error());
  const std::string app = s->target_app;
  // The id recorded by the snapshot comes first, and a lookup by app name is made only when there
  // is none. If that finds nothing too, the policy check refuses the action.
  std::optional<std::string> bundle = s->target_bundle_id;
  if (!bundle)
    if (auto found = x11::bundle_id(app)) bundle = *found;
  if (auto a = policy::check_bundle_allowed(cfg, bundle); !a) return std::unexpected(a.error());
  if (action != "wait" && action != "get_app_state" && action != "list_apps")
    if (auto t = approval::check_tier(cfg.approval, action, *s); !t) return std::unexpected(t.error());
  // Placed after the session, policy and approval checks, so a dry run reports the same refusals
  // from them. It returns before a back end is built, leaving the snapshot valid and the typed
  // line unchanged.
  if (cfg.dry_run)
    return json{{"action", std::string(action)}, {"app", app}, {"bundle_id", bundle ? json(*bundle) : json(nullptr)},
                {"dry_run", true}, {"input", input},
                {"note", "dry_run=true in ~/.vek/computer.toml; action not executed"}, {"ok", true}};
  auto backend = backend_for(cfg);
  if (!backend) return std::unexpected(backend.error());
  // The window the snapshot recorded, judged again as it is now: the app
  // may have quit and another taken its name since the snapshot.
  auto live = (*backend)->pin(s->target_window_id, s->target_pid);
  if (!live) return std::unexpected(live.error());
  // When `pin` yields no id, the check made above on the recorded id stands.
  if (*live)
    if (auto a = policy::check_bundle_allowed(cfg, *live); !a) return std::unexpected(a.error());
  std::optional<ShotHash> before;
  // Must come before `act`, or there would be nothing to compare with. The window may change on
  // its own between the captures, so a change is a hint and not proof.
  if (cfg.verify) before = shot_hash(**backend, app);
  auto value = (*backend)->act(action, app, input);
  // Text that failed half-way may be in the window all the same.
  if (value || action == "type_text" || action == "set_value") keep_line(window, std::move(*line));
  if (!value) return std::unexpected(value.error());
  json verification = cfg.verify ? verify_after(**backend, app, before) : json(nullptr);
  // Comes last because the action has already happened: if storing fails, the error says it was
  // carried out, so that the caller does not simply repeat it.
  if (auto inv = policy::invalidate_snapshot(*s); !inv)
    return std::unexpected(fmt::format(
        "computer.{} was carried out, but the session could not be stored ({}); call computer.get_app_state "
        "before another action",
        action, inv.error()));
  return json{{"action", std::string(action)}, {"app", app}, {"backend", (*backend)->name()},
              {"next", "Call computer.get_app_state before another action."}, {"ok", true},
              {"result", *value}, {"verification", verification}};
}

namespace {

commands::ComputerSession to_command(const session::ComputerSession& s) {
  return {s.target_app, s.approved_actions, session::render(s)};
}

// The global below runs `install` during static initialisation, so no explicit call is needed. The
// language fixes no order against globals in other source files, so whatever `install` calls must
// not rely on those being ready.
struct Installer {
  Installer() { install(); }
};
Installer g_installer;

}  // namespace

// The callbacks capture no outside state and ask `load_config` at each call instead of keeping a
// copy of the settings.
void install() {
  tool::computer::Service service;
  service.enabled = [] { return config::load_config().enabled; };
  service.driver_settings = [] {
    const config::ComputerConfig c = config::load_config();
    return tool::computer::DriverSettings{c.backend, c.cua_command, std::string(cua::kInstallHint)};
  };
  service.list_apps = [] { return list_apps_backend(); };
  service.get_app_state = [](std::optional<std::string> app, std::optional<std::string> mode) {
    return get_app_state(std::move(app), std::move(mode));
  };
  service.run_action = [](std::string_view action, const json& input) { return run_action(action, input); };
  tool::computer::set_service(std::move(service));
  engine::filter::set_computer_use_probe([] { return config::load_config().enabled; });
  commands::settings::ComputerSettings settings;
  settings.values = [] {
    const auto c = config::load_config();
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return std::vector<std::pair<std::string, std::string>>{
        {"computer.enabled", b(c.enabled)},       {"computer.backend", c.backend},
        {"computer.capture_mode", c.capture_mode}, {"computer.approval", c.approval},
        {"computer.verify", b(c.verify)},          {"computer.dry_run", b(c.dry_run)},
        {"computer.cua_command", c.cua_command},   {"computer.cua_telemetry", b(c.cua_telemetry)}};
  };
  settings.set = [](std::string_view key, std::string_view value) { return config::set_config_key(key, value); };
  commands::settings::set_computer_settings(std::move(settings));
}

// Each callback turns the stored session into the smaller command form through `to_command` and
// passes errors on unchanged.
void fill(commands::Services& services) {
  services.computer_enabled = [] { return config::load_config().enabled; };
  services.computer.start = [](std::string_view app,
                               std::string_view mode) -> std::expected<commands::ComputerSession, std::string> {
    auto s = session::start_session(app, mode);
    if (!s) return std::unexpected(s.error());
    return to_command(*s);
  };
  services.computer.stop = []() -> std::expected<commands::ComputerSession, std::string> {
    auto s = session::stop_session();
    if (!s) return std::unexpected(s.error());
    return to_command(*s);
  };
  services.computer.read = []() -> std::expected<commands::ComputerSession, std::string> {
    auto s = session::read_session();
    if (!s) return std::unexpected(s.error());
    return to_command(*s);
  };
  // /computer approve hands back the list with the new kind appended.
  services.computer.write = [](const commands::ComputerSession& changed) -> std::expected<void, std::string> {
    // The session is read again under the lock, so the caller's older copy cannot overwrite what
    // changed since it was taken.
    session::Lock lock;
    auto s = session::read_session();
    if (!s) return std::unexpected(s.error());
    // Only the approvals are taken from the caller, and they are merged: stored "a" with incoming
    // "a" and "b" becomes "a", "b". An entry missing from the incoming list is not removed.
    for (const auto& k : changed.approved_actions)
      if (std::find(s->approved_actions.begin(), s->approved_actions.end(), k) == s->approved_actions.end())
        s->approved_actions.push_back(k);
    return session::write_session(*s);
  };
}

}  // namespace vek::computer
