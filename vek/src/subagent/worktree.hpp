#pragma once

// Private git worktrees for subagents, and the registry of running
// subagents that /agents shows.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "subagent/subagent.hpp"

namespace vek::subagent {

struct WorktreeEntry {
  std::string session_id;          // "subagent-<ms>-<seq>"
  std::filesystem::path worktree;  // the folder the subagent works in
  std::filesystem::path repo;      // repository root (the workdir without a worktree)
  std::string branch;              // empty: no worktree
  std::filesystem::path bin;
  AgentPhase status = AgentPhase::Starting;
  std::string base;  // the commit the worktree started from
};

// ~/.vek/worktrees (".vek/worktrees" when there is no home folder).
std::filesystem::path worktrees_base();

// A new worktree of the repository holding `workdir`, on branch
// "vek-subagent-<session id>" from the committed HEAD, registered; nothing
// when `workdir` is not inside a repository. A repository without a commit
// is refused with what to do; other failures carry git's own message.
Result<std::optional<WorktreeEntry>> setup_worktree(const std::filesystem::path& workdir,
                                                    const std::filesystem::path& bin);
// A registered row for a run without a worktree.
WorktreeEntry register_session(const std::filesystem::path& workdir, const std::filesystem::path& bin);

// Ends a run's worktree. Uncommitted work is committed to the run's branch
// first; the folder is removed only when git sees it clean, else it stays
// (and stays registered). The text says where the work is, for the report.
std::string finish_worktree(const WorktreeEntry& entry, std::string_view label);

// The user's own repository as git sees it: HEAD and every changed or
// untracked path with its status and the file's size and change time.
struct RepoState {
  bool read = false;
  std::string head;
  std::map<std::string, std::string> entries;
};
RepoState repo_state(const std::filesystem::path& repo);
// What changed between the two states, for the report: the paths of the
// user's tree, and the commits HEAD gained (empty when nothing changed).
std::string outside_changes(const std::filesystem::path& repo, const RepoState& before, const RepoState& after);

void register_worktree(const WorktreeEntry& entry);
void unregister_worktree(const std::string& session_id);
void update_worktree_status(const std::string& session_id, AgentPhase status);
std::vector<WorktreeEntry> worktree_entries();

}  // namespace vek::subagent
