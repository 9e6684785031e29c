#include "checkpoint/checkpoint.hpp"

#include <fmt/format.h>

#include "tool/ignore_rules.hpp"
#include "util/home.hpp"

namespace vek::checkpoint {
namespace {

namespace fs = std::filesystem;

std::string joined_nul(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += p;
    out += '\0';
  }
  return out;
}

bool has_git_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == ".git") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Subject parse_checkpoint_subject(std::string_view subject) {
  constexpr std::string_view kPrefix = "checkpoint-";
  Subject whole{std::nullopt, 0, std::string(subject)};
  if (!subject.starts_with(kPrefix)) return whole;
  std::string_view after = subject.substr(kPrefix.size());
  const size_t sep = after.find(": ");
  if (sep == std::string_view::npos || sep == 0) return whole;
  auto index = git_ops::parse_decimal(after.substr(0, sep));
  if (!index) return whole;
  std::string_view rest = after.substr(sep + 2);
  if (rest.starts_with('t')) {
    const size_t sep2 = rest.find(": ", 1);
    if (sep2 != std::string_view::npos && sep2 > 1) {
      if (auto turn = git_ops::parse_decimal(rest.substr(1, sep2 - 1)))
        return Subject{*turn, *index, std::string(rest.substr(sep2 + 2))};
    }
  }
  return Subject{std::nullopt, *index, std::string(rest)};
}

Result<ShadowCheckpoint> ShadowCheckpoint::init(const std::string& id, const fs::path& work_tree) {
  auto dir = git_ops::checkpoints_dir();
  if (!dir) return Unexpected(dir.error());
  // The id names a folder of its own under the checkpoints folder.
  if (!util::is_plain_name(id)) return Unexpected(Error::cli(fmt::format("invalid session id: {}", id)));
  ShadowCheckpoint cp;
  cp.id_ = id;
  cp.work_tree_ = work_tree;
  cp.git_dir_ = *dir / id;
  std::error_code ec;
  fs::create_directories(cp.git_dir_, ec);
  if (ec) return Unexpected(Error::io(ec, cp.git_dir_.string()));
  if (!fs::exists(fs::symlink_status(cp.git_dir_ / "HEAD", ec))) {
    auto made = git_ops::init_bare(cp.git_dir_);
    if (!made) return Unexpected(made.error());
  }
  if (auto applied = git_ops::apply_rewind_ignore(cp.git_dir_); !applied) return Unexpected(applied.error());
  auto tools = git_ops::load_mutating_tools();
  if (!tools) return Unexpected(tools.error());
  cp.mutating_tools_ = std::move(*tools);
  return cp;
}

bool ShadowCheckpoint::is_mutating(std::string_view tool) const {
  for (const auto& name : mutating_tools_)
    if (name == tool) return true;
  return false;
}

Result<void> ShadowCheckpoint::snap(std::string_view label, uint64_t turn) {
  return snap_in(work_tree_, label, turn);
}

Result<void> ShadowCheckpoint::snap_in(const fs::path& work_tree, std::string_view label, uint64_t turn) {
  // Git lists what the shadow index holds and what is new; the project's
  // own ignore files then decide, as the file tools see them (.vekignore
  // included, which git does not read). Paths go to git on standard input,
  // NUL-separated and taken literally, so no file name can become an option
  // or a pattern.
  auto listed = git_ops::git(git_dir_, work_tree, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!listed) return Unexpected(listed.error());
  if (listed->exit_code != 0) return Unexpected(git_ops::failure({"ls-files"}, listed->exit_code));
  tool::RootIgnoreFiles ignore(work_tree);
  std::vector<std::string> keep, drop;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string path(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A folder listed whole is another repository inside the project.
    if (path.empty() || path.ends_with('/')) continue;
    if (has_git_component(path) || ignore.is_ignored(work_tree / path)) drop.push_back(std::move(path));
    else keep.push_back(std::move(path));
  }
  if (!drop.empty()) {
    auto removed = git_ops::run_git(git_dir_, work_tree, {"update-index", "-z", "--force-remove", "--stdin"},
                                    joined_nul(drop));
    if (!removed) return Unexpected(removed.error());
  }
  if (!keep.empty()) {
    auto added = git_ops::run_git(git_dir_, work_tree,
                                  {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"}, joined_nul(keep));
    if (!added) return Unexpected(added.error());
  }
  auto same = git_ops::git(git_dir_, work_tree, {"diff", "--cached", "--quiet"});
  if (!same) return Unexpected(same.error());
  if (same->exit_code == 0) return {};
  auto count = git_ops::commit_count(git_dir_, work_tree);
  if (!count) return Unexpected(count.error());
  return git_ops::run_git(git_dir_, work_tree,
                          {"commit", "--quiet", "--no-verify", "--allow-empty-message", "-m",
                           fmt::format("checkpoint-{}: t{}: {}", *count + 1, turn, label)});
}

Result<std::vector<CheckpointEntry>> ShadowCheckpoint::list() const {
  auto out = git_ops::git_output(git_dir_, work_tree_, {"log", "--reverse", "--format=%H|%ct|%s"});
  if (!out) return Unexpected(out.error());
  std::vector<CheckpointEntry> entries;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t bar1 = line.find('|');
    std::string_view sha = line.substr(0, bar1);
    std::string_view time, subject;
    if (bar1 != std::string_view::npos) {
      std::string_view after = line.substr(bar1 + 1);
      const size_t bar2 = after.find('|');
      time = after.substr(0, bar2);
      if (bar2 != std::string_view::npos) subject = after.substr(bar2 + 1);
    }
    auto parsed = parse_checkpoint_subject(subject);
    if (parsed.index == 0) continue;
    const uint64_t stamp = git_ops::parse_decimal(time).value_or(0);
    entries.push_back({std::string(sha), stamp, parsed.index, parsed.turn, std::move(parsed.label)});
  }
  return entries;
}

Result<void> ShadowCheckpoint::restore(uint64_t index, const fs::path& work_tree) {
  auto entries = list();
  if (!entries) return Unexpected(entries.error());
  const CheckpointEntry* target = nullptr;
  for (const auto& e : *entries)
    if (e.index == index) {
      target = &e;
      break;
    }
  if (!target) return Unexpected(Error::cli(fmt::format("checkpoint {} not found", index)));
  // The state being left becomes a snapshot of its own, so the restore can
  // itself be undone; a failure here stops the restore.
  const uint64_t turn = entries->back().turn.value_or(0);
  if (auto saved = snap_in(work_tree, fmt::format("before restore to #{}", index), turn); !saved)
    return Unexpected(saved.error());
  // The shadow index now equals the working tree. Reading the target's tree
  // into it with -u writes its files and removes the ones the target lacks;
  // HEAD and the branch stay where they are, so every snapshot stays listed.
  return git_ops::run_git(git_dir_, work_tree, {"read-tree", "-u", "--reset", target->sha});
}

}  // namespace vek::checkpoint
