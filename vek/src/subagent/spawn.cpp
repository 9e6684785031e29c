/*
 * Turns a task and its asker into one subagent run and brings the outcome back as text. Both the
 * foreground and the background road admit the run against a budget, prepare a worktree, build a
 * SpawnConfig and call spawn_in_process, then close the worktree and append where the work went.
 * The foreground road blocks its caller; the background road hands the same steps to a detached
 * thread and stores the outcome in a mutex-guarded map keyed by session id. A batch is one thread
 * per task, each on the foreground road after the router has placed it.
 */
#include "subagent/spawn.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "router/router.hpp"
#include "subagent/limits.hpp"
#include "subagent/worktree.hpp"
#include "util/dev.hpp"

namespace vek::subagent {

namespace {

// Guards bg_map(): detached runs write it while other threads take copies.
std::mutex g_bg_mutex;
std::map<std::string, BgResult>& bg_map() {
  static std::map<std::string, BgResult> map;
  return map;
}

// Leaves rules, ask, cancelled and stop unset, since the foreground and background roads fill them
// differently. The depth is the asker's plus one: the user's agent at 0 starts runs at 1.
SpawnConfig config_for(const Origin& origin, const SubagentTask& task, const std::filesystem::path& folder) {
  SpawnConfig c;
  c.provider = origin.provider;
  c.model = origin.model;
  c.prompt = task.to_prompt();
  c.label = task.label();
  c.workdir = folder;
  c.timeout_secs = origin.timeout_secs;
  c.readonly = task.readonly;
  c.depth = origin.depth + 1;
  c.budget = origin.budget;
  return c;
}

// The budget a run counts against: the origin's, else one of its own.
std::shared_ptr<TurnBudget> budget_of(const Origin& origin) {
  if (origin.budget) return origin.budget;
  auto b = std::make_shared<TurnBudget>();
  b->limits = limits();
  return b;
}

}  // namespace

std::filesystem::path default_vek_bin() { return util::current_exe().value_or("vek"); }

Result<std::string> spawn_foreground(const Origin& given, const SubagentTask& task) {
  Origin origin = given;
  // Filled in before admit dereferences it; config_for then hands the same budget to the run, so
  // nested runs count in it too.
  origin.budget = budget_of(given);
  // Refusing before setup_worktree leaves nothing to clean up.
  if (auto refused = admit(origin.depth + 1, *origin.budget)) return Unexpected(Error::cli(std::move(*refused)));
  auto wt = setup_worktree(origin.workdir, default_vek_bin());
  if (!wt) return Unexpected(wt.error());
  // Empty means no worktree was made; the run then works directly in the origin's folder and
  // returns its text without a report.
  std::optional<WorktreeEntry> entry = std::move(*wt);
  SpawnConfig config = config_for(origin, task, entry ? entry->worktree : origin.workdir);
  if (origin.parent) attach_parent(config, *origin.parent);
  config.stop = origin.stop;
  if (entry) update_worktree_status(entry->session_id, AgentPhase::Running);

  // The user's own tree and repository, to tell what the run changed there
  // (a tool given an absolute path, a git command run in the user's folder).
  const RepoState before = entry ? repo_state(entry->repo) : RepoState{};
  Result<std::string> ran = spawn_in_process(config);
  if (!entry) return ran;

  update_worktree_status(entry->session_id, ran ? AgentPhase::Complete : AgentPhase::Failed);
  std::string where = finish_worktree(*entry, config.label);
  std::string report = fmt::format(
      "[worktree: {}. It started from commit {} (HEAD): your uncommitted changes and untracked files were not in "
      "it.]",
      where, entry->base.empty() ? std::string("HEAD") : entry->base.substr(0, 12));
  std::string outside = outside_changes(entry->repo, before, repo_state(entry->repo));
  if (!outside.empty()) report += "\n" + outside;
  if (ran) return fmt::format("{}\n\n{}", *ran, report);
  // A failed run keeps the report as well, because it may have left work on a branch.
  return Unexpected(Error::cli(fmt::format("{}\n\n{}", ran.error().display(), report)));
}

Result<std::string> spawn_background(const Origin& given, const SubagentTask& task) {
  if (!background_results_read()) {
    return Unexpected(Error::cli(
        "background subagents are not available here: nothing would read their result once this run ends "
        "(one-shot --prompt mode and the app server). Run the task in the foreground instead "
        "(run_in_background=false)."));
  }
  Origin origin = given;
  origin.budget = budget_of(given);
  if (auto refused = admit(origin.depth + 1, *origin.budget)) return Unexpected(Error::cli(std::move(*refused)));
  auto wt = setup_worktree(origin.workdir, default_vek_bin());
  if (!wt) return Unexpected(wt.error());
  // Without a worktree the run still needs a session id to be listed under; an empty branch marks
  // this case in the thread below.
  WorktreeEntry entry = *wt ? **wt : register_session(origin.workdir, default_vek_bin());
  // The turn's stop token is left out, so interrupting the parent's turn does not end a background
  // run; its own time limit still does.
  SpawnConfig config = config_for(origin, task, entry.worktree);
  // The parent's rules bound it, but the parent's turn may be long over when
  // it asks, so nobody is asked.
  if (origin.parent) config.rules = origin.parent->rules();
  // Must come before the thread starts: record_done ignores an id it does not find, so a quick run
  // would lose its outcome.
  record_start(entry.session_id, config.label);
  // Captures copies, as the detached thread outlives this call and perhaps the asking engine.
  std::thread([entry, config = std::move(config)] {
    update_worktree_status(entry.session_id, AgentPhase::Running);
    const RepoState before = entry.branch.empty() ? RepoState{} : repo_state(entry.repo);
    Result<std::string> ran = spawn_in_process(config);
    AgentPhase phase = ran ? AgentPhase::Complete : AgentPhase::Failed;
    update_worktree_status(entry.session_id, phase);
    std::string output = ran ? *ran : ran.error().display();
    if (!entry.branch.empty()) {
      output += fmt::format("\n\n[worktree: {}. It started from commit {} (HEAD).]", finish_worktree(entry, config.label),
                            entry.base.empty() ? std::string("HEAD") : entry.base.substr(0, 12));
      std::string outside = outside_changes(entry.repo, before, repo_state(entry.repo));
      if (!outside.empty()) output += "\n" + outside;
    } else {
      unregister_worktree(entry.session_id);
    }
    // Phase and output change together under the lock, and only here, so the record stays Starting
    // for the whole run.
    record_done(entry.session_id, phase, std::move(output));
  }).detach();
  return entry.session_id;
}

void record_start(const std::string& session_id, const std::string& label) {
  std::lock_guard l(g_bg_mutex);
  bg_map().insert_or_assign(session_id, BgResult{label, "", AgentPhase::Starting});
}

void record_done(const std::string& session_id, AgentPhase phase, std::string output) {
  std::lock_guard l(g_bg_mutex);
  auto it = bg_map().find(session_id);
  if (it == bg_map().end()) return;
  it->second.phase = phase;
  it->second.output = std::move(output);
}

std::vector<std::pair<std::string, BgResult>> bg_results() {
  std::lock_guard l(g_bg_mutex);
  return {bg_map().begin(), bg_map().end()};
}

std::vector<Result<std::string>> spawn_many(const Origin& origin, const std::vector<SubagentTask>& tasks) {
  // One slot per task, sized up front, so that workers write to separate elements without a lock.
  std::vector<Result<std::string>> out(tasks.size(), Result<std::string>(std::string()));
  std::vector<std::thread> workers;
  workers.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    workers.emplace_back([&, i] {
      // A subagent asking for the provider "auto" is placed on an endpoint
      // first, and counted there while it runs.
      Origin placed = origin;
      // Works on this task's own copy, since route_job may rewrite provider and model; the name
      // given for task 0 labelled explore is explore#0.
      auto ticket = router::route_job(placed.provider, placed.model, fmt::format("{}#{}", tasks[i].label(), i));
      if (!ticket) {
        out[i] = Unexpected(ticket.error());
        return;
      }
      out[i] = spawn_foreground(placed, tasks[i]);
      router::route_done(*ticket);
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

std::string fold_results(const std::vector<Result<std::string>>& outcomes) {
  std::string out;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    out += fmt::format("<subagent_result index=\"{}\" status=\"{}\">\n{}\n</subagent_result>\n", i + 1,
                       o ? "success" : "error", o ? *o : o.error().display());
  }
  return out;
}

}  // namespace vek::subagent
