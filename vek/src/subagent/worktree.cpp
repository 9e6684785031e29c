#include "subagent/worktree.hpp"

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
std::map<std::string, WorktreeEntry>& rows() {
  static std::map<std::string, WorktreeEntry> map;
  return map;
}

std::string make_session_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("subagent-{}-{}", ms < 0 ? 0 : ms, g_session_seq.fetch_add(1));
}

// Git's standard output when it exits 0; the failure otherwise.
Result<std::string> git_ok(const fs::path& folder, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
  auto ran = checkpoint::git_ops::git_at(folder, args, env);
  if (!ran) return Unexpected(ran.error());
  if (ran->exit_code != 0) return Unexpected(checkpoint::git_ops::failure(args, ran->exit_code));
  return util::utf8::lossy(ran->out);
}

std::string trimmed(const std::string& s) { return std::string(provider::text::trim(s)); }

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
  std::error_code ec;
  fs::create_directories(worktrees_base(), ec);
  if (ec) return Unexpected(Error::io(ec, worktrees_base().string()));
  auto added = git_ok(*root, {"worktree", "add", "--quiet", "-b", e.branch, e.worktree.string(), "HEAD"});
  if (!added) return Unexpected(added.error());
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
  auto keep = [&](std::string why) {
    return fmt::format("{}; the worktree is kept at {} (branch {})", why, folder.string(), entry.branch);
  };
  auto status = git_ok(folder, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return keep("its state could not be read");
  if (!trimmed(*status).empty()) {
    const std::map<std::string, std::string> who{{"GIT_AUTHOR_NAME", "vek subagent"},
                                                 {"GIT_AUTHOR_EMAIL", "subagent@vek.invalid"},
                                                 {"GIT_COMMITTER_NAME", "vek subagent"},
                                                 {"GIT_COMMITTER_EMAIL", "subagent@vek.invalid"}};
    if (!git_ok(folder, {"add", "--all"}, who))
      return keep("its uncommitted work could not be staged");
    std::string message = fmt::format("Subagent work: {}", label.empty() ? std::string_view("task") : label);
    if (!git_ok(folder, {"commit", "--quiet", "--no-verify", "-m", message}, who))
      return keep("its uncommitted work could not be committed");
  }
  uint64_t commits = 0;
  if (!entry.base.empty()) {
    if (auto n = git_ok(folder, {"rev-list", "--count", entry.base + "..HEAD"}))
      commits = checkpoint::git_ops::parse_decimal(trimmed(*n)).value_or(0);
  }
  // Without --force git refuses a folder that still holds work.
  if (!git_ok(entry.repo, {"worktree", "remove", folder.string()})) {
    return keep(commits ? fmt::format("{} commit(s) are on branch {}", commits, entry.branch)
                        : std::string("the worktree could not be removed"));
  }
  (void)git_ok(entry.repo, {"worktree", "prune"});
  unregister_worktree(entry.session_id);
  if (commits) return fmt::format("the work is on branch {} ({} commit(s))", entry.branch, commits);
  return fmt::format("no changes were made (branch {})", entry.branch);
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
  if (it != rows().end()) it->second.status = status;
}

std::vector<WorktreeEntry> worktree_entries() {
  std::lock_guard l(g_map_mutex);
  std::vector<WorktreeEntry> out;
  for (const auto& [k, v] : rows()) out.push_back(v);
  return out;
}

}  // namespace vek::subagent
