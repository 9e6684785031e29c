/*
 * Plays the core for tests by passing each step through one gate, which logs and numbers the call,
 * sends scripted live lines, waits while the step is held and throws if it was told to fail. The
 * step then looks up its scripted answer, in most cases by the number the gate returned. One mutex
 * guards the log, the counters and the hold state; a waiting call gives it up, so the test thread
 * can read the counts and release calls meanwhile. A hold must be set before the call arrives,
 * since the gate checks it once on entry.
 */
#include "held_core.hpp"

#include <stdexcept>

namespace ostrel::testing {

void HeldCore::hold(const std::string& name) {
  std::lock_guard lock(mutex_);
  held_.insert(name);
}

// Stores the permit by name and number, so the order does not matter: release("cli", 0) made
// before the first cli call lets that call through without a wait.
void HeldCore::release(const std::string& name, int call) {
  {
    std::lock_guard lock(mutex_);
    released_.insert({name, call});
  }
  cv_.notify_all();
}

void HeldCore::release_all() {
  {
    std::lock_guard lock(mutex_);
    all_released_ = true;
  }
  cv_.notify_all();
}

void HeldCore::fail(const std::string& name) {
  std::lock_guard lock(mutex_);
  failing_.insert(name);
}

QStringList HeldCore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int HeldCore::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

int HeldCore::waiting(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(name);
  return it == waiting_.end() ? 0 : it->second;
}

int HeldCore::enter(const std::string& name, const std::string& args) {
  std::unique_lock lock(mutex_);
  // The number is taken before the increment, so the first call is 0, matching the keys of by_call
  // and release(). Logging comes before any wait, which lets a test see a call that is still held.
  const int n = counts_[name]++;
  calls_ << QString::fromStdString(args.empty() ? name : name + " " + args);
  if (auto it = live_lines.find(name); it != live_lines.end()) {
    // Copied and sent without the lock, so the receiver can take locks of its own or query this
    // object.
    const std::vector<std::string> lines = it->second;
    if (const LiveOutput* live = live_output(); live && live->line) {
      lock.unlock();
      for (const auto& l : lines) live->line(l);
      lock.lock();
    }
  }
  if (held_.count(name)) {
    ++waiting_[name];
    const LiveOutput* live = live_output();
    auto cancelled = [live] { return live && live->cancel && live->cancel->load(); };
    // Setting the cancel flag notifies nobody, so the wait wakes every 20 ms to look at it; a
    // release wakes it at once.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(20),
                         [&] { return all_released_ || released_.count({name, n}) || cancelled(); })) {
    }
    --waiting_[name];
  }
  // Checked after the wait, so a step that is both held and failing throws when it is let go.
  if (failing_.count(name)) throw std::runtime_error(name + " broke");
  return n;
}

ProcOut HeldCore::proc(const std::string& name, const std::string& args) {
  const int n = enter(name, args);
  // A set cancel flag wins over the scripted answer, also for a step that was not held.
  if (const LiveOutput* live = live_output(); live && live->cancel && live->cancel->load())
    return ProcOut{143, "", "cancelled"};
  std::lock_guard lock(mutex_);
  auto it = procs.find(name);
  if (it == procs.end()) return ProcOut{0, name + " out", ""};
  return it->second.at(n);
}

// enter() runs as an argument, before answer() takes the lock. The mutex is not recursive, so
// holding it around both would deadlock.
Status HeldCore::gather_status(const Identity&, const ManagerActions&) { return answer(status, enter("status", "")); }
bool HeldCore::service_running(const std::string& label) { return answer(running, enter("running", label)); }
ProcOut HeldCore::service_start(const std::string& label) { return proc("start", label); }
ProcOut HeldCore::service_stop(const std::string& label) { return proc("stop", label); }
ProcOut HeldCore::service_restart(const std::string& label) { return proc("restart", label); }

std::vector<CatalogModel> HeldCore::scan_catalog(const std::string& dir) {
  return answer(catalog, enter("catalog", dir));
}

std::optional<std::string> HeldCore::resolved_slug(const std::string& project_dir, const std::string& defaults) {
  enter("slug", project_dir + " " + defaults);
  std::lock_guard lock(mutex_);
  return slug;
}

ProcOut HeldCore::install_cli(const std::string& dir) { return proc("cli", dir); }
ProcOut HeldCore::seed_config(const Identity& identity) { return proc("seed", identity.name); }
ProcOut HeldCore::install_configured_model(const std::string& dir, const std::string& defaults) {
  return proc("model", dir + " " + defaults);
}
ProcOut HeldCore::install_engine(const std::string& dir, const ManagerActions&) { return proc("engine", dir); }
ProcOut HeldCore::install_desktop(const std::string& dir) { return proc("desktop", dir); }
ProcOut HeldCore::install_catalog_model(const std::string& slug_, const std::string& dir) {
  return proc("catalog-model", slug_ + " " + dir);
}
ProcOut HeldCore::uninstall_configured_model(const std::string& dir, const std::string& defaults) {
  return proc("uninstall-model", dir + " " + defaults);
}

std::vector<TrashResult> HeldCore::trash(const std::vector<std::filesystem::path>& paths) {
  std::string args;
  for (const auto& p : paths) args += (args.empty() ? "" : " ") + p.string();
  enter("trash", args);
  std::lock_guard lock(mutex_);
  // Runs with the mutex held, so a custom remover must not call back into this object, for example
  // through calls() or count().
  if (trasher) return trasher(paths);
  std::vector<TrashResult> out;
  for (const auto& p : paths) out.push_back(TrashResult{p.string(), true, std::nullopt, "", ""});
  return out;
}

scanner::ScanReport HeldCore::scan_artifacts(const Identity&) {
  // One call number serves both scripts, so items and notes belong to the same scan.
  const int n = enter("scan", "");
  return scanner::ScanReport{answer(found, n), answer(scan_notes, n)};
}

crucible::Topology HeldCore::crucible_topology(const Identity&, const ManagerActions&) {
  return answer(topology, enter("topology", ""));
}

crucible::Outcome HeldCore::crucible_set_root(const std::filesystem::path& link, const std::filesystem::path& to) {
  return answer(set_root, enter("set-root", link.string() + " " + to.string()));
}

crucible::Outcome HeldCore::crucible_switch_served(const std::filesystem::path& active_link,
                                                   const std::filesystem::path& current_target,
                                                   const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  return answer(switch_served, enter("switch", active_link.string() + " " + current_target.string() + " " +
                                                   from.string() + " " + to.string()));
}

std::vector<Database> HeldCore::load_databases() { return answer(databases, enter("databases", "")); }
ProcOut HeldCore::install_database(const Database& db) { return proc("db-install", db.id); }
std::vector<TrashResult> HeldCore::uninstall_database(const Database& db) {
  return answer(uninstall_db, enter("db-uninstall", db.id));
}

}  // namespace ostrel::testing
