#pragma once

#include <QStringList>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core_steps.hpp"

namespace ostrel::testing {

// A stand-in for the core whose steps the test controls: every call is
// recorded, answers are scripted per step and per call, and a held step
// waits on its thread until the test lets it go, so the test can look at
// the model while the step is still running.
class HeldCore final : public CoreSteps {
 public:
  // An answer for the n-th call (counted from 0) of a step, else `fallback`.
  template <class T>
  struct Script {
    T fallback{};
    std::map<int, T> by_call;
    T at(int n) const {
      auto it = by_call.find(n);
      return it == by_call.end() ? fallback : it->second;
    }
  };

  // Scripted answers (set them before the step is called, or while it is
  // held: they are read when the call returns).
  // By step name; a step without an entry answers exit 0 with out "<name> out".
  std::map<std::string, Script<ProcOut>> procs;
  Script<Status> status;
  Script<bool> running;
  Script<std::vector<CatalogModel>> catalog;
  std::optional<std::string> slug;
  Script<std::vector<FoundItem>> found;
  Script<std::vector<std::string>> scan_notes;
  Script<crucible::Topology> topology;
  Script<crucible::Outcome> set_root;
  Script<crucible::Outcome> switch_served;
  Script<std::vector<Database>> databases;
  Script<std::vector<TrashResult>> uninstall_db;
  // Lines a program step (by name) writes to the live output before it
  // waits or returns, as a running script does.
  std::map<std::string, std::vector<std::string>> live_lines;
  // The remover: by default every path is moved.
  std::function<std::vector<TrashResult>(const std::vector<std::filesystem::path>&)> trasher;

  // Holding: calls of a held step wait until released; release(name, n)
  // lets the n-th call of that step return, release_all lets every call
  // (also later ones) go. A held program step also ends when the live
  // output's cancel flag is set, answering exit 143 and "cancelled".
  void hold(const std::string& name);
  void release(const std::string& name, int call);
  void release_all();
  // Makes every call of the step throw.
  void fail(const std::string& name);

  // Calls made so far, each "name arg arg...", in the order they began.
  QStringList calls() const;
  int count(const std::string& name) const;
  // Calls of the step that are waiting now.
  int waiting(const std::string& name) const;

  Status gather_status(const Identity& identity, const ManagerActions& actions) override;
  bool service_running(const std::string& label) override;
  ProcOut service_start(const std::string& label) override;
  ProcOut service_stop(const std::string& label) override;
  ProcOut service_restart(const std::string& label) override;
  std::vector<CatalogModel> scan_catalog(const std::string& install_models_dir) override;
  std::optional<std::string> resolved_slug(const std::string& project_dir, const std::string& defaults_path) override;
  ProcOut install_cli(const std::string& project_dir) override;
  ProcOut seed_config(const Identity& identity) override;
  ProcOut install_configured_model(const std::string& project_dir, const std::string& defaults_path) override;
  ProcOut install_engine(const std::string& project_dir, const ManagerActions& actions) override;
  ProcOut install_desktop(const std::string& project_dir) override;
  ProcOut install_catalog_model(const std::string& slug, const std::string& project_dir) override;
  ProcOut uninstall_configured_model(const std::string& project_dir, const std::string& defaults_path) override;
  std::vector<TrashResult> trash(const std::vector<std::filesystem::path>& paths) override;
  scanner::ScanReport scan_artifacts(const Identity& identity) override;
  crucible::Topology crucible_topology(const Identity& identity, const ManagerActions& actions) override;
  crucible::Outcome crucible_set_root(const std::filesystem::path& link, const std::filesystem::path& to) override;
  crucible::Outcome crucible_switch_served(const std::filesystem::path& active_link,
                                           const std::filesystem::path& current_target,
                                           const std::filesystem::path& from,
                                           const std::filesystem::path& to) override;
  std::vector<Database> load_databases() override;
  ProcOut install_database(const Database& db) override;
  std::vector<TrashResult> uninstall_database(const Database& db) override;

 private:
  // Records the call, waits while the step is held, throws when it should
  // fail; returns the call's number.
  int enter(const std::string& name, const std::string& args);
  ProcOut proc(const std::string& name, const std::string& args);
  template <class T>
  T answer(const Script<T>& script, int n) const {
    std::lock_guard lock(mutex_);
    return script.at(n);
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  QStringList calls_;
  std::map<std::string, int> counts_;
  std::set<std::string> held_;
  std::set<std::pair<std::string, int>> released_;
  std::map<std::string, int> waiting_;
  std::set<std::string> failing_;
  bool all_released_ = false;
};

}  // namespace ostrel::testing
