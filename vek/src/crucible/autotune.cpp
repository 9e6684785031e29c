/*
 * Takes a tuned and fused model from candidate to serving model, or puts back what was served
 * before. build() makes the fused folder and evaluate() picks the outcome: deferred while a
 * session is live, otherwise decided by a smoke test and the mode, then carried out by apply(). A
 * deferred candidate lives on as pending_auto in crucible.toml, where run_resume() and
 * auto_activate_on_idle() pick it up. The prior state has to be captured before the smoke test,
 * because restore() and the rollback in activate() have only that record to go by.
 */
#include "crucible/autotune.hpp"

#include <chrono>

#include <fmt/format.h>

#include "crucible/lanes.hpp"
#include "crucible/smoke.hpp"
#include "crucible/stage.hpp"
#include "crucible/toast.hpp"
#include "crucible/tune.hpp"
#include "local/backends.hpp"
#include "local/registry.hpp"
#include "local/settings.hpp"
#include "util/env.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::crucible::autotune {

namespace {

std::string shown(const fs::path& p) { return visible(p.string()); }

Result<bool> local_smoke(const fs::path& model) { return smoke::smoke_path(model); }

// Lazily loading backends count as ready once the server answers. Others must report Ready and, if
// the state names a model, serve this one; a Ready state without a model name is accepted.
bool local_ready(const fs::path& model) {
  auto settings = local::MlxSettings::resolve();
  settings.model = model.string();
  if (!local::is_server_up(settings)) return false;
  const auto& backend = local::backend_for(settings.backend);
  if (backend.loads_lazily()) return true;
  auto state = backend.state(settings);
  if (state.kind != local::ServerState::Kind::Ready) return false;
  return !state.model || backend.serves(settings, *state.model);
}

// Idle means that the registry snapshot lists no process id. The answer holds only for the moment
// it is taken, so callers ask shortly before they touch the server.
bool local_idle() { return local::registry::snapshot().pids.empty(); }

bool local_up() { return local::is_server_up(local::MlxSettings::resolve()); }

// Restores the prior serving state when dropped without dismiss(), so an
// error after the evaluation switched the server never leaves it on a
// model that was not chosen.
class RestoreGuard {
 public:
  // Only references are kept, so both objects must outlive the guard. Callers declare prior ahead
  // of the guard, and since locals are destroyed in reverse order, prior still exists when the
  // destructor uses it.
  RestoreGuard(const PriorServing& prior, const Engine& engine) : prior_(prior), engine_(engine) {}
  ~RestoreGuard() {
    // A destructor cannot return an error, so a failed restore is dropped here. Paths that have to
    // report it dismiss the guard and call restore() themselves.
    if (armed_) (void)restore(prior_, engine_);
  }
  void dismiss() { armed_ = false; }

 private:
  const PriorServing& prior_;
  const Engine& engine_;
  bool armed_ = true;
};

// A path stages a candidate and nullopt clears the field; the callback changes no other field of
// the record.
Result<void> set_pending(const CrucibleConfig& config, std::optional<std::string> value) {
  auto saved = save::update_at(config.root / "crucible.toml", [&](CrucibleFile& f) -> Result<void> {
    f.pending_auto = value;
    return {};
  });
  if (!saved) return Unexpected(saved.error());
  return {};
}

Result<void> rollback_to_prior(const fs::path& active, const PriorServing& prior, const Engine& engine) {
  // Without a prior link there is nothing to go back to: the newly flipped link stays in place and
  // the call succeeds.
  if (!prior.link_target) return {};
  if (auto ok = lanes::atomic_symlink(*prior.link_target, active); !ok) return ok;
  // The link gets its original text back, but the server needs a usable path, so a relative target
  // is resolved against the folder holding the link: with active pointing at v1, the server is
  // given _auto/v1.
  fs::path target = prior.link_target->is_absolute() ? *prior.link_target : active.parent_path() / *prior.link_target;
  return engine.bounce(target);
}

}  // namespace

bool parse_mode(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && util::utf8::space_at(text, b) > 0) b += util::utf8::space_at(text, b);
  // Trims the end by whole UTF-8 characters, since white space may take several bytes. For " Auto
  // \t" b is 1 and e goes from 7 to 5, which leaves "Auto". Text of white space alone already has
  // b equal to e, so e - 1 cannot wrap below zero.
  while (e > b) {
    size_t back = util::utf8::boundary_before(text, e - 1);
    if (util::utf8::space_at(text, back) == 0) break;
    e = back;
  }
  std::string lower;
  // Lowers A to Z by hand, so the locale plays no part and the bytes of other characters pass
  // through unchanged.
  for (char c : text.substr(b, e - b)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "auto";
}

fs::path auto_slot_dir(const fs::path& final_lane) { return final_lane / "_auto"; }

PriorServing capture(const fs::path& slot) {
  PriorServing p;
  auto env = util::env::get("VEK_MLX_MODEL");
  // An empty value or one that is not valid UTF-8 counts as unset.
  if (env && !env->empty() && util::utf8::valid(*env)) p.env_model = *env;
  std::error_code ec;
  // Reads the link's own text, which may be relative, and does not need the target to exist. A
  // missing slot or link sets ec, and link_target then stays empty.
  auto target = fs::read_symlink(slot / "active", ec);
  if (!ec) p.link_target = target;
  return p;
}

smoke::Serving local_observe(const CrucibleConfig& config, const PriorServing& prior) {
  std::vector<fs::path> known;
  if (prior.link_target) {
    const fs::path slot = auto_slot_dir(config.lanes.final_);
    // Relative link text has a meaning only from inside the slot, so it is joined to the slot
    // folder before it enters the known list.
    known.push_back(prior.link_target->is_absolute() ? *prior.link_target : slot / *prior.link_target);
  }
  if (prior.env_model) known.emplace_back(*prior.env_model);
  return smoke::observe(config, known);
}

const Engine& local_engine() {
  // The entries are matched to the Engine fields by position. idle and server_up have the same
  // type, so swapping those two would still compile.
  static const Engine e{&local_smoke, &lanes::bounce_live, &local_ready, &local_idle, &local_up,
                        &local_observe, &smoke::give_back};
  return e;
}

Result<PriorServing> capture_for_smoke(const CrucibleConfig& config, const Engine& engine) {
  PriorServing prior = capture(auto_slot_dir(config.lanes.final_));
  if (engine.observe) {
    prior.server = engine.observe(config, prior);
    // Refuses before the smoke test has touched the server, so a caller that gets this error has
    // nothing to restore. An engine without observe leaves prior.server empty, and restore() then
    // falls back to the link or the environment model.
    if (auto free = smoke::check_free(*prior.server); !free) return Unexpected(free.error());
  }
  return prior;
}

Result<void> restore(const PriorServing& prior, const Engine& engine) {
  // The model the server really served comes back (or the server the smoke
  // turn started is stopped).
  if (prior.server && engine.give_back) return engine.give_back(*prior.server);
  std::optional<fs::path> value;
  // The link wins when both it and the environment model are set.
  if (prior.link_target) value = *prior.link_target;
  else if (prior.env_model) value = fs::path(*prior.env_model);
  // When no server runs, none is started just to bring the prior model back; that counts as
  // success.
  if (!value || !engine.server_up()) return {};
  return engine.bounce(*value);
}

Result<FusedCandidate> build(const CrucibleConfig& config, std::string_view model, std::string_view data,
                             std::uint32_t iters) {
  if (auto ok = tune::run_tune(config, model, data, iters); !ok) return Unexpected(ok.error());
  const std::string name = model_name(model);
  // The folder names here follow from the model name: for "tiny" the adapters are expected in
  // tiny-lora, and a fuse at second 1700000000 goes to tiny-fused-1700000000, both in the test
  // lane.
  const fs::path adapters = config.lanes.test / (name + "-lora");
  std::error_code ec;
  if (!fs::exists(adapters, ec)) {
    return Unexpected(Error::cli(fmt::format("auto-tune: adapter dir missing after tune: {}", shown(adapters))));
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which is raised to 0 to keep a minus sign out
  // of the folder name.
  const fs::path fused = config.lanes.test / fmt::format("{}-fused-{}", name, std::max<long long>(0, secs.count()));
  toast::note("Crucible — fusing LoRA", fmt::format("{}: merging adapter into full model", name));
  // The fuse tool's lines are shown as they come, one terminal line each.
  auto run = toast::run_helper({toast::helper_program("vnxm-fuse"), "--model", std::string(model), "--adapter-path",
                                adapters.string(), "--save-path", fused.string()},
                               [](std::string_view line) { util::print_err(visible(line) + "\n"); });
  // Two failures are told apart: here no run result came back at all, while a program that ran and
  // failed is reported below with its exit status.
  if (!run) {
    return Unexpected(Error::cli(fmt::format("spawn vnxm-fuse: {} (is vnxm-fuse built beside vek?)", run.error().display())));
  }
  if (!run->success) return Unexpected(Error::cli(fmt::format("vnxm-fuse exited {}", run->status)));
  return FusedCandidate{name, fused};
}

Result<fs::path> activate(const fs::path& weights, const CrucibleConfig& config, const PriorServing& prior,
                          const Engine& engine) {
  const fs::path slot = auto_slot_dir(config.lanes.final_);
  const fs::path active = slot / "active";
  // Freezing and staging come before the flip, so an error in either returns with the active link
  // still on its old target. Only failures after the flip need the rollback.
  auto frozen = lanes::freeze_into_final(weights, slot);
  if (!frozen) return Unexpected(frozen.error());
  stage::SpaceOptions space;
  space.served = lanes::current_served(config);
  auto served = stage::stage(*frozen, space);
  if (!served) return Unexpected(served.error());
  if (auto ok = lanes::flip(slot, *served); !ok) return Unexpected(ok.error());
  // A server the smoke turn started serves the tested folder, not the
  // staged copy: it is stopped, and the bounce starts one on the copy.
  if (prior.server && !prior.server->up && engine.give_back) (void)engine.give_back(*prior.server);
  auto bounced = engine.bounce(*served);
  // A successful bounce is not enough; the engine must also confirm that it is ready with the
  // staged copy. The caller gets the path of the active link, not the folder behind it.
  if (bounced && engine.ready(*served)) return active;
  // If the rollback itself fails, its error is returned in place of the activation error, since
  // the prior state could not be put back.
  if (auto back = rollback_to_prior(active, prior, engine); !back) return Unexpected(back.error());
  std::string why = bounced ? std::string("server did not come up at serving check") : bounced.error().display();
  return Unexpected(Error::cli(fmt::format(
      "auto-tune: activation failed ({}); rolled back to prior active. failed weights: {}", why, shown(*frozen))));
}

Result<fs::path> apply(Outcome outcome, const CrucibleConfig& config, const fs::path& fused, std::string_view name,
                       const PriorServing& prior, const Engine& engine) {
  switch (outcome) {
    case Outcome::Deferred:
      if (auto ok = set_pending(config, util::utf8::lossy(fused.string())); !ok) return Unexpected(ok.error());
      toast::note("Crucible — update deferred",
                  fmt::format("{}: session live; staged. run `crucible resume` when idle", name));
      return fused;
    case Outcome::Rejected:
      // The prior model is served again before the user is told that the current one was kept; if
      // that fails, its error replaces the rejection message. A rejection is returned as an error
      // even when the restore succeeds.
      if (auto ok = restore(prior, engine); !ok) return Unexpected(ok.error());
      toast::note("Crucible — update rejected", fmt::format("{}: fused model failed smoke eval; kept current", name));
      return Unexpected(Error::cli(fmt::format("auto-tune: candidate '{}' failed smoke eval — not activated",
                                               visible(fused.filename().string()))));
    case Outcome::ReadyManual:
      // Passing the test does not change what is served in manual mode: the prior model comes back
      // and the caller gets the fused folder to apply by hand.
      if (auto ok = restore(prior, engine); !ok) return Unexpected(ok.error());
      toast::note("Crucible — candidate ready",
                  fmt::format("{}: passed; apply manually (self_update_mode=manual)", name));
      return fused;
    case Outcome::Activate: {
      auto active = activate(fused, config, prior, engine);
      if (!active) return Unexpected(active.error());
      toast::note("Crucible — auto-update active", fmt::format("{}: updated model now serving", name));
      return *active;
    }
  }
  // Each listed case returns, so this is reached only by a value outside the enumeration.
  return Unexpected(Error::cli("auto-tune: unknown outcome"));
}

Result<fs::path> evaluate(const CrucibleConfig& config, const FusedCandidate& candidate, bool automatic,
                          const Engine& engine) {
  const fs::path slot = auto_slot_dir(config.lanes.final_);
  // One registry snapshot, taken after tuning and fusing.
  const bool idle = engine.idle();
  // A live session must not have its server switched by a smoke test, so the candidate is staged
  // untested; run_resume() and auto_activate_on_idle() test it before they activate it.
  if (!idle) return apply(Outcome::Deferred, config, candidate.fused_dir, candidate.name, capture(slot), engine);
  auto captured = capture_for_smoke(config, engine);
  if (!captured) {
    // The message names the fused folder so that the result of a long tuning run can still be
    // found.
    return Unexpected(Error::cli(fmt::format("auto-tune: {} — the fused model is kept at {}", captured.error().message(),
                                             shown(candidate.fused_dir))));
  }
  const PriorServing prior = *captured;
  RestoreGuard guard(prior, engine);
  auto pass = engine.smoke(candidate.fused_dir);
  // Returning here leaves the guard armed, so the prior model is served again although the test
  // gave no verdict.
  if (!pass) return Unexpected(pass.error());
  // From here on apply() owns the serving state: it restores for Rejected and ReadyManual, and
  // activate() does its own rollback. An armed guard would run after a successful activation and
  // undo it.
  guard.dismiss();
  // The mode matters only after a pass; a failed test is Rejected in both modes.
  Outcome outcome = !*pass ? Outcome::Rejected : automatic ? Outcome::Activate : Outcome::ReadyManual;
  return apply(outcome, config, candidate.fused_dir, candidate.name, prior, engine);
}

Result<fs::path> run_auto_tune(const CrucibleConfig& config, std::string_view model, std::string_view data,
                               std::uint32_t iters, std::string_view mode) {
  const bool automatic = parse_mode(mode);
  auto candidate = build(config, model, data, iters);
  if (!candidate) return Unexpected(candidate.error());
  return evaluate(config, *candidate, automatic, local_engine());
}

// Takes no mode: asking for a resume is itself the consent to activate. The cheap checks
// (something staged, folder present, nobody using the server) all come before the smoke test.
Result<fs::path> run_resume(const CrucibleConfig& config, const Engine& engine) {
  auto file = save::load_file_at(config.root / "crucible.toml");
  if (!file) return Unexpected(file.error());
  if (!file->pending_auto) return Unexpected(Error::cli("crucible resume: nothing staged (no pending_auto)"));
  const fs::path staged = *file->pending_auto;
  std::error_code ec;
  if (!fs::exists(staged, ec)) {
    return Unexpected(Error::cli(fmt::format("crucible resume: staged candidate missing on disk: {}", shown(staged))));
  }
  if (!engine.idle()) {
    return Unexpected(Error::cli("crucible resume: a session is live — try again when idle (won't disrupt it)"));
  }
  auto captured = capture_for_smoke(config, engine);
  if (!captured) return Unexpected(captured.error());
  const PriorServing prior = *captured;
  RestoreGuard guard(prior, engine);
  auto pass = engine.smoke(staged);
  if (!pass) return Unexpected(pass.error());
  if (!*pass) {
    // Dismissed before the explicit restore, so the restore runs once and its error can be
    // returned.
    guard.dismiss();
    if (auto ok = restore(prior, engine); !ok) return Unexpected(ok.error());
    return Unexpected(Error::cli(
        fmt::format("crucible resume: staged candidate failed smoke eval — not activated: {}", shown(staged))));
  }
  guard.dismiss();
  auto active = activate(staged, config, prior, engine);
  if (!active) return Unexpected(active.error());
  // Cleared only after the activation succeeded, so each earlier failure leaves the candidate
  // staged for another resume.
  if (auto ok = set_pending(config, std::nullopt); !ok) return Unexpected(ok.error());
  return *active;
}

void auto_activate_on_idle(const CrucibleConfig& config, std::string_view mode, const Engine& engine,
                           std::ostream& out, std::ostream& err) {
  const bool automatic = parse_mode(mode);
  auto file = save::load_file_at(config.root / "crucible.toml");
  // An unreadable file and an empty pending_auto both end quietly, because this runs after
  // ordinary sessions that may never have staged anything.
  if (!file || !file->pending_auto) return;
  const fs::path staged = *file->pending_auto;
  std::error_code ec;
  // Checked ahead of the mode and the idle test, so a missing folder is reported in manual mode
  // too. pending_auto is left as it is.
  if (!fs::exists(staged, ec)) {
    err << "crucible: pending_auto points at a missing dir — left for `crucible resume` to report\n" << std::flush;
    return;
  }
  if (!automatic || !engine.idle()) return;
  auto captured = capture_for_smoke(config, engine);
  if (!captured) {
    err << fmt::format("crucible: idle activation skipped ({}) — pending preserved\n", captured.error().message())
        << std::flush;
    return;
  }
  const PriorServing prior = *captured;
  auto pass = engine.smoke(staged);
  // An error from the smoke test and a failed verdict are treated alike: the prior model comes
  // back and the candidate stays pending.
  if (!pass || !*pass) {
    (void)restore(prior, engine);
    err << "crucible: staged Auto candidate failed idle smoke eval — kept current model, pending preserved\n"
        << std::flush;
    return;
  }
  auto active = activate(staged, config, prior, engine);
  // No restore() here, since activate() handles its own rollback.
  if (!active) {
    err << fmt::format("crucible: idle activation failed ({}) — pending preserved for `crucible resume`\n",
                       active.error().display())
        << std::flush;
    return;
  }
  (void)set_pending(config, std::nullopt);
  toast::note("Crucible — auto-update applied", "staged model activated automatically on idle");
  out << fmt::format("crucible: auto-activated staged model → {}\n", shown(*active)) << std::flush;
}

void auto_activate_on_idle(std::string_view mode, std::ostream& out, std::ostream& err) {
  auto config = config::load();
  if (!config) return;
  auto_activate_on_idle(*config, mode, local_engine(), out, err);
}

}  // namespace vek::crucible::autotune
