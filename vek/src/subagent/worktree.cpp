/*
 * Gives each subagent run a registry row and, inside a git repository, its own branch and folder
 * to work in. setup_worktree checks for a commit, adds the worktree, notes its starting commit and
 * registers the entry; register_session only registers a row over the working folder. The entry
 * goes back to finish_worktree, which commits leftovers, removes the folder and drops the row. Two
 * repo_state snapshots, one from before a run and one from after, go into outside_changes, which
 * turns their differences into report text. The registry is one process-wide map guarded by
 * g_map_mutex, and git runs outside that lock.
 */
#include "subagent/worktree.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "checkpoint/checkpoint.hpp"
#include "provider/text_util.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"
#include "workspace/project_root.hpp"

namespace vek::subagent {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_session_seq{0};
std::mutex g_map_mutex;
// Built on first use, so it needs no initialisation order. The caller must hold g_map_mutex for as
// long as it uses the reference.
std::map<std::string, WorktreeEntry>& rows() {
  static std::map<std::string, WorktreeEntry> map;
  return map;
}

// The counter keeps two ids apart when both are made in the same millisecond, such as
// subagent-1700000000000-0 and subagent-1700000000000-1. A clock set before 1970 counts as 0, so
// no minus sign gets into the name, which also becomes a folder and part of a branch.
std::string make_session_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("subagent-{}-{}", ms < 0 ? 0 : ms, g_session_seq.fetch_add(1));
}

// Git's own message, on one line without control characters, at most 400
// characters: it may quote paths and refs of the repository.
std::string git_message(std::string_view err) {
  std::string out;
  for (char c : util::utf8::lossy(err)) {
    unsigned char u = static_cast<unsigned char>(c);
    // A run of line breaks and tabs becomes one space and leading ones vanish, so "fatal: a", a
    // line break, a tab and "b" give "fatal: a b".
    if (u == '\n' || u == '\r' || u == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (u >= 0x20 && u != 0x7F) {
      out += c;
    }
    // The limit counts bytes, so the cut can fall inside a multi-byte character; the second lossy
    // call repairs the torn end.
    if (out.size() >= 400) break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return util::utf8::lossy(out);
}

// Git's standard output when it exits 0; the failure otherwise, with git's
// own reason.
Result<std::string> git_ok(const fs::path& folder, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
  auto ran = checkpoint::git_ops::git_at(folder, args, env);
  if (!ran) return Unexpected(ran.error());
  if (ran->exit_code != 0) {
    Error failed = checkpoint::git_ops::failure(args, ran->exit_code);
    std::string why = git_message(ran->err);
    if (why.empty()) return Unexpected(failed);
    return Unexpected(Error::cli(fmt::format("{}: {}", failed.display(), why)));
  }
  return util::utf8::lossy(ran->out);
}

std::string trimmed(const std::string& s) { return std::string(provider::text::trim(s)); }

constexpr size_t kMaxStatusEntries = 20000;
constexpr size_t kMaxNamed = 50;

}  // namespace

fs::path worktrees_base() {
  auto home = util::home_dir();
  return (home ? *home : fs::path(".")) / ".vek" / "worktrees";
}

Result<std::optional<WorktreeEntry>> setup_worktree(const fs::path& workdir, const fs::path& bin) {
  auto root = util::git::find_git_root(workdir);
  if (!root) return std::optional<WorktreeEntry>{};
  WorktreeEntry e;
  e.session_id = make_session_id();
  e.worktree = worktrees_base() / e.session_id;
  e.repo = *root;
  e.branch = "vek-subagent-" + e.session_id;
  e.bin = bin;
  // A worktree starts from a commit: a repository without one has none to
  // give, and git's own refusal would not say what to do.
  auto head = checkpoint::git_ops::git_at(*root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!head) return Unexpected(head.error());
  if (head->exit_code != 0) {
    return Unexpected(Error::cli(fmt::format(
        "Subagent not started: the git repository at {} has no commits yet, and a subagent works in a git "
        "worktree made from the last commit (HEAD). Make a first commit (for example `git add -A && git commit "
        "-m initial`) and try again, or work without a subagent.",
        root->string())));
  }
  std::error_code ec;
  fs::create_directories(worktrees_base(), ec);
  if (ec) return Unexpected(Error::io(ec, worktrees_base().string()));
  auto added = git_ok(*root, {"worktree", "add", "--quiet", "-b", e.branch, e.worktree.string(), "HEAD"});
  if (!added) return Unexpected(added.error());
  // Read in the new worktree, not in the repository, so it is the commit checked out there even if
  // the user's HEAD moves meanwhile. A failed read leaves base empty, and finish_worktree then
  // neither counts commits nor deletes the branch.
  if (auto head = git_ok(e.worktree, {"rev-parse", "HEAD"})) e.base = trimmed(*head);
  register_worktree(e);
  return std::optional<WorktreeEntry>{e};
}

WorktreeEntry register_session(const fs::path& workdir, const fs::path& bin) {
  WorktreeEntry e{make_session_id(), workdir, workdir, "", bin, AgentPhase::Starting, ""};
  register_worktree(e);
  return e;
}

std::string finish_worktree(const WorktreeEntry& entry, std::string_view label) {
  const fs::path& folder = entry.worktree;
  // Every return through here comes before unregister_worktree, so the row outlives the run
  // together with the folder.
  auto keep = [&](std::string why) {
    return fmt::format("{}; the worktree is kept at {} (branch {})", why, folder.string(), entry.branch);
  };
  auto status = git_ok(folder, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return keep("its state could not be read");
  if (!trimmed(*status).empty()) {
    // Passed as environment variables, which git puts above its configuration, so the commit works
    // without a configured user name and does not carry the user's own.
    const std::map<std::string, std::string> who{{"GIT_AUTHOR_NAME", "vek subagent"},
                                                 {"GIT_AUTHOR_EMAIL", "subagent@vek.invalid"},
                                                 {"GIT_COMMITTER_NAME", "vek subagent"},
                                                 {"GIT_COMMITTER_EMAIL", "subagent@vek.invalid"}};
    if (!git_ok(folder, {"add", "--all"}, who))
      return keep("its uncommitted work could not be staged");
    std::string message = fmt::format("Subagent work: {}", label.empty() ? std::string_view("task") : label);
    // --no-verify skips the pre-commit and commit-msg hooks, which could otherwise refuse the
    // work.
    if (!git_ok(folder, {"commit", "--quiet", "--no-verify", "-m", message}, who))
      return keep("its uncommitted work could not be committed");
  }
  uint64_t commits = 0;
  if (!entry.base.empty()) {
    // Counts what the branch gained since base, the subagent's own commits as well as the one made
    // above: two of its own plus the leftovers give 3.
    if (auto n = git_ok(folder, {"rev-list", "--count", entry.base + "..HEAD"}))
      commits = checkpoint::git_ops::parse_decimal(trimmed(*n)).value_or(0);
  }
  // Without --force git refuses a folder that still holds work.
  if (!git_ok(entry.repo, {"worktree", "remove", folder.string()})) {
    return keep(commits ? fmt::format("{} commit(s) are on branch {}", commits, entry.branch)
                        : std::string("the worktree could not be removed"));
  }
  (void)git_ok(entry.repo, {"worktree", "prune"});
  // The folder has to be gone before the branch is deleted below, since git will not delete a
  // branch that a worktree has checked out.
  unregister_worktree(entry.session_id);
  if (commits) return fmt::format("the work is on branch {} ({} commit(s))", entry.branch, commits);
  // A branch that gained nothing is not left behind in the user's repository.
  if (!entry.base.empty() && git_ok(entry.repo, {"branch", "-D", entry.branch}))
    return "no changes were made in its worktree";
  return fmt::format("no changes were made in its worktree (branch {})", entry.branch);
}

RepoState repo_state(const fs::path& repo) {
  RepoState state;
  auto head = checkpoint::git_ops::git_at(repo, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (head && head->exit_code == 0) state.head = trimmed(head->out);
  auto status = checkpoint::git_ops::git_at(
      repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=none"});
  // read stays false, which keeps outside_changes from taking a failed status for a tree without
  // changes.
  if (!status || status->exit_code != 0) return state;
  state.read = true;
  // Each entry: "XY path" (renames carry a second, original path after it).
  std::string_view rest = status->out;
  while (!rest.empty() && state.entries.size() < kMaxStatusEntries) {
    size_t end = rest.find('\0');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.size() < 4) continue;
    const bool renamed = item[0] == 'R' || item[0] == 'C';
    std::string path(item.substr(3));
    // What the file is now: a change made after the first one shows too.
    std::string mark(item.substr(0, 2));
    // lstat describes a symbolic link itself, not its target. For a deleted file it fails, and the
    // mark is the two status letters alone.
    struct stat st {};
    if (::lstat((repo / path).c_str(), &st) == 0)
      mark += fmt::format(" {} {}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    state.entries.insert_or_assign(std::move(path), std::move(mark));
    // The original path has no status letters, so it must be consumed here or the loop would read
    // it as an entry of its own.
    if (renamed && !rest.empty()) {
      size_t next = rest.find('\0');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
  }
  return state;
}

std::string outside_changes(const fs::path& repo, const RepoState& before, const RepoState& after) {
  std::string out;
  if (before.read && after.read) {
    std::vector<std::string> changed;
    for (const auto& [path, mark] : after.entries) {
      // A path counts when it is new in the later state or its mark differs: a file modified in
      // both states still shows if its size or time moved.
      auto it = before.entries.find(path);
      if (it == before.entries.end() || it->second != mark) changed.push_back(path);
    }
    for (const auto& [path, mark] : before.entries)
      if (!after.entries.contains(path)) changed.push_back(path);
    if (!changed.empty()) {
      std::string names;
      for (size_t i = 0; i < changed.size() && i < kMaxNamed; ++i) names += fmt::format("\n  {}", git_message(changed[i]));
      if (changed.size() > kMaxNamed) names += fmt::format("\n  ... and {} more", changed.size() - kMaxNamed);
      out += fmt::format("Files of your working tree at {} changed while the subagent ran (outside its worktree):{}",
                         repo.string(), names);
    }
  }
  if (before.head != after.head) {
    std::string commits;
    if (!after.head.empty()) {
      // One more than is shown, so that a 51st line proves there are more without reading the
      // whole history.
      std::vector<std::string> args{"log", "--format=%h %s", "-n", std::to_string(kMaxNamed + 1)};
      // before..after lists what the new HEAD reaches and the old one does not. A HEAD moved back
      // to an ancestor therefore lists nothing, and the sentence ends in a full stop.
      args.push_back(before.head.empty() ? after.head : before.head + ".." + after.head);
      if (auto log = checkpoint::git_ops::git_at(repo, args); log && log->exit_code == 0) {
        size_t n = 0;
        std::string_view text = log->out;
        while (!text.empty()) {
          size_t nl = text.find('\n');
          std::string_view line = text.substr(0, nl);
          text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
          if (line.empty()) continue;
          if (++n > kMaxNamed) {
            commits += "\n  ... and more";
            break;
          }
          commits += "\n  " + git_message(line);
        }
      }
    }
    if (!out.empty()) out += "\n";
    out += fmt::format("The HEAD of your repository moved from {} to {} while the subagent ran{}{}",
                       before.head.empty() ? "(no commit)" : before.head.substr(0, 12),
                       after.head.empty() ? "(no commit)" : after.head.substr(0, 12),
                       commits.empty() ? "." : "; commits made:", commits);
  }
  return out;
}

void register_worktree(const WorktreeEntry& entry) {
  std::lock_guard l(g_map_mutex);
  rows().insert_or_assign(entry.session_id, entry);
}

void unregister_worktree(const std::string& session_id) {
  std::lock_guard l(g_map_mutex);
  rows().erase(session_id);
}

void update_worktree_status(const std::string& session_id, AgentPhase status) {
  std::lock_guard l(g_map_mutex);
  auto it = rows().find(session_id);
  // A session already unregistered is left alone; a late status does not bring its row back.
  if (it != rows().end()) it->second.status = status;
}

std::vector<WorktreeEntry> worktree_entries() {
  // The rows are copied under the lock, so the caller can walk them while runs come and go.
  std::lock_guard l(g_map_mutex);
  std::vector<WorktreeEntry> out;
  for (const auto& [k, v] : rows()) out.push_back(v);
  return out;
}

}  // namespace vek::subagent
