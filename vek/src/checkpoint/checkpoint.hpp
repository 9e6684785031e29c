#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/seams.hpp"
#include "error/error.hpp"

namespace vek::checkpoint {

// One snapshot of the shadow repository.
struct CheckpointEntry {
  std::string sha;                // the full commit hash
  uint64_t timestamp = 0;         // committer time in seconds (0 when unreadable)
  uint64_t index = 0;             // the N of "checkpoint-N", at least 1
  std::optional<uint64_t> turn;   // the conversation turn, when the subject has it
  std::string label;              // what the snapshot was taken before
};

// What a commit subject "checkpoint-N: tT: label" holds; index 0 when the
// subject is not one of ours.
struct Subject {
  std::optional<uint64_t> turn;
  uint64_t index = 0;
  std::string label;
};
Subject parse_checkpoint_subject(std::string_view subject);

// The bound on all shadow repositories together when
// ~/.vek/checkpoint-tools.toml sets no `max_total_mb`.
inline constexpr uint64_t kDefaultMaxTotalMb = 2048;

// Files larger than this many megabytes are left out of snapshots unless
// the configuration's `checkpoint.max_file_mb` says otherwise.
inline constexpr uint64_t kDefaultMaxFileMb = 50;

// Frees room under ~/.vek/checkpoints: removes the repositories of sessions
// that no longer exist (no session file, and unused for a day, so a running
// session not yet saved keeps its own), then, while the folder is larger
// than `max_total_bytes`, the least recently used of the others. The
// repository of `keep_id` is never removed. One line per removal says which
// and why.
Result<std::vector<std::string>> prune_checkpoints(const std::string& keep_id, uint64_t max_total_bytes);

// Removes the shadow repository of session `id`, if there is one.
Result<void> remove_session_checkpoints(std::string_view id);

// A bare git repository under ~/.vek/checkpoints, one per session, holding
// the states of the project's working tree taken just before tools that can
// change files. The project's own repository is never read or written. The
// folders are private to the user (0700, files 0600).
class ShadowCheckpoint : public engine::CheckpointSeam {
 public:
  // Opens (or creates) the repository of session `id` for `work_tree`. In
  // the background, a new repository is seeded from the last one of the
  // same tree, the other sessions' repositories are pruned (see
  // prune_checkpoints; what was removed is in `pruned()`), the watcher of
  // the tree is started and the record of the tree brought up to date; the
  // first use of the repository waits for that.
  // Files larger than `max_file_bytes` are left out of every snapshot (see
  // left_out()).
  static Result<ShadowCheckpoint> init(const std::string& id, const std::filesystem::path& work_tree,
                                       uint64_t max_file_bytes = kDefaultMaxFileMb << 20);

  // Records the working tree as the next snapshot; nothing is committed
  // when it equals the last one. The project's ignore rules (.gitignore,
  // .vekignore, its .git/info/exclude) and the rewind-ignore patterns
  // decide what is recorded. The whole tree is walked (a stat walk against
  // the recorded files, or git's own when those are not known or the ignore
  // rules changed) only when the watcher of the tree (see watch.hpp) cannot
  // vouch for the paths it saw change, and at the first snapshot of each
  // turn; otherwise those paths alone are read. The record is the same
  // either way. The objects, the commit and the branch are written
  // in-process, the commit while the tool runs. Permission bits other
  // than 0644/0755 are recorded with the snapshot (for the files added or
  // changed since the last one, and the files recorded before) and put
  // back by a restore. Another repository inside the project (a folder holding .git)
  // is left out; `uncovered()` names them.
  Result<void> snap(std::string_view label, uint64_t turn) override;
  // The snapshots, oldest first.
  Result<std::vector<CheckpointEntry>> list() const;
  // A snapshot's commit is made while the tool runs; this waits for it (so
  // is every other use of the repository) and reports its failure, once.
  Result<void> settle() const;
  // Puts `work_tree` back to snapshot `index` exactly (files recorded since
  // are removed, files deleted since come back; special files such as
  // fifos and sockets, which no snapshot holds, are removed when they were
  // made after the snapshot). The current state is first
  // recorded as a snapshot of its own, and the history is never cut: every
  // later snapshot stays listed and restorable.
  Result<void> restore(uint64_t index, const std::filesystem::path& work_tree);

  bool is_mutating(std::string_view tool) const;
  std::vector<std::string> tool_names() const override { return mutating_tools_; }

  const std::string& id() const { return id_; }
  const std::filesystem::path& work_tree() const { return work_tree_; }
  const std::filesystem::path& git_dir() const { return git_dir_; }
  // How many snapshots (and updates) read the whole tree rather than the
  // paths the watcher named.
  uint64_t walks() const;
  // The nested repositories the last snapshot left out, relative to the
  // working tree, each ending in "/".
  std::vector<std::string> uncovered() const;
  // The files the last snapshot left out for being larger than the bound,
  // relative to the working tree.
  std::vector<std::string> left_out() const;
  uint64_t max_file_bytes() const;
  // What init removed under ~/.vek/checkpoints, one line each (the removal
  // runs in the background; this waits for it).
  const std::vector<std::string>& pruned() const;

 private:
  struct State;
  Result<void> snap_in(const std::filesystem::path& work_tree, std::string_view label, uint64_t turn);
  // Commits the recorded files (see State::cache) when they or the
  // permission bits differ from the last snapshot, writing the objects and
  // moving the branch itself; runs while the tool runs.
  static Result<void> commit_fast(State& st, const std::filesystem::path& git_dir,
                                  const std::filesystem::path& work_tree, uint64_t turn, std::string_view label);
  // Waits for that commit; reports its failure, once.
  Result<void> settle_fast() const;
  // Brings the shadow index to the state of `work_tree` and works out what
  // a snapshot of it would record (see State). `turn` is the snapshot's
  // turn; none for the update made when the session starts.
  // A stop request on `stop` ends a walk under way (the next update walks).
  static Result<void> stage(State& st, const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                            std::optional<uint64_t> turn, std::stop_token stop = {});

  std::string id_;
  std::filesystem::path work_tree_;
  std::filesystem::path git_dir_;
  std::vector<std::string> mutating_tools_;
  // The last snapshot as this process knows it: read from git once, then
  // kept up to date by each snapshot it records.
  struct Head {
    bool known = false;
    bool exists = false;
    uint64_t index = 0;
    std::string tree;                       // its tree's object id
    std::map<std::string, uint32_t> modes;  // path: permission bits
  };
  // What this process knows of the repository, shared with the thread of
  // the update that starts with the session; only one of them uses it at
  // a time (every use of the repository settles first).
  std::shared_ptr<State> state_;
  // The work started in the background: the session's first update of the
  // index, or the commit of the last snapshot, made from the index while
  // the tool runs. Its trees are written first; from then on the index is
  // free for the next snapshot, while the commit itself may still wait for
  // the one before.
  struct Job;
  // Waits until the index is free; reports a failure to write the trees.
  Result<void> settle_index() const;
  mutable std::jthread pending_;
  mutable std::shared_ptr<Job> job_;
};

namespace git_ops {

// One git command on the shadow repository `git_dir` with `work_tree` as
// its working tree. Git runs with a fixed argument vector and an explicit
// environment: no terminal prompt, no pager, no signing, no hooks, no
// line-ending or filter conversion, pathspecs taken literally, output
// captured, and a time limit.
struct GitRun {
  std::optional<int> exit_code;  // absent when a signal ended git
  std::string out;
  std::string err;  // git's own messages
};
// A stop request on `stop` ends git (and the result is a failure);
// `extra_env` is set on top of the fixed environment. Without
// `literal_pathspecs` (for commands that refuse it, such as check-ignore)
// the caller keeps paths from reading as pathspec magic.
Result<GitRun> git(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                   const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                   std::stop_token stop = {}, const std::map<std::string, std::string>& extra_env = {},
                   bool literal_pathspecs = true);
// One git command run in `folder` (a repository or linked worktree git
// finds from there) with the same fixed environment and time limit, plus
// `extra_env` on top.
Result<GitRun> git_at(const std::filesystem::path& folder, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra_env = {});
// "git [\"a\", \"b\"] failed with Some(N)" (None when a signal or the time
// limit ended git).
Error failure(const std::vector<std::string>& args, std::optional<int> exit_code);
// The same, failing with "git [args] failed with Some(N)" unless git exits 0.
Result<void> run_git(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                     const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt);
// Git's standard output whatever its exit status.
Result<std::string> git_output(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                               const std::vector<std::string>& args);
// The commits reachable from HEAD; 0 for a repository without commits.
Result<uint64_t> commit_count(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree);

// `git init --bare` of a new shadow repository (it records no work tree).
Result<void> init_bare(const std::filesystem::path& git_dir);

// An unsigned decimal with an optional leading '+' and nothing else.
std::optional<uint64_t> parse_decimal(std::string_view text);

// Writes the trees of the index of `git_dir` and gives the top one's id.
Result<std::string> write_tree(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree);
// Commits `tree` as a child of HEAD (`has_parent`) or as a first commit,
// with `message`, and moves HEAD to it. Unlike `git commit`, nothing of the
// work tree is read.
Result<void> commit_tree(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                         const std::string& tree, const std::string& message, bool has_parent);

// ~/.vek/checkpoints
Result<std::filesystem::path> checkpoints_dir();
// Rewrites the repository's info/exclude from ~/.vek/rewind-ignore.toml and
// its info/attributes so that no project attribute converts file content.
Result<void> apply_rewind_ignore(const std::filesystem::path& git_dir);
// ~/.vek/checkpoint-tools.toml's `tools` (written with defaults when missing).
Result<std::vector<std::string>> load_mutating_tools();
// ~/.vek/checkpoint-tools.toml's `max_total_mb`, or kDefaultMaxTotalMb.
Result<uint64_t> load_max_total_mb();
// The file of extra exclude patterns a snapshot writes (git reads it as its
// core.excludesFile): the project's .vekignore and .git/info/exclude lines,
// ".git", and the nested repositories found.
std::filesystem::path snapshot_exclude_file(const std::filesystem::path& git_dir);
// ~/.vek/rewind-ignore.toml's `patterns` (written with defaults when missing).
Result<std::vector<std::string>> load_rewind_ignore_patterns();

}  // namespace git_ops
}  // namespace vek::checkpoint
