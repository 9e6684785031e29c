#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace vek::git {

struct RunOutput {
  std::optional<int> exit_code;  // absent when a signal or the time limit ended the program
  std::string out;
  std::string err;
};

struct CommentBundle {
  std::string issue_comments;
  std::string review_comments;
};

// git and gh inside one repository. Every run has the repository root as its
// folder, a fixed argument vector with `--` (or `--end-of-options`) before
// paths and user words, the hardened environment of git/env.hpp, no input,
// no terminal (a session of its own), and a time limit.
class GitService {
 public:
  // "not a git repository: {}" outside any work tree. Runs nothing.
  static Result<GitService> open(const std::filesystem::path& folder);

  const std::filesystem::path& workdir() const { return workdir_; }
  const std::filesystem::path& root() const { return root_; }

  Result<RunOutput> run_output(const std::vector<std::string>& args) const;
  // "git {} exited with Some(N)" with git's error output on a failure.
  Result<void> run_status(const std::vector<std::string>& args) const;
  Result<std::string> rev_parse(std::string_view revision) const;
  Result<std::string> diff_args(const std::vector<std::string>& args) const;
  // `git status --short --branch`, and the last `count` commits one a line.
  Result<std::string> status() const;
  Result<std::string> log(unsigned count) const;
  Result<void> stage_paths(const std::vector<std::string>& paths) const;
  // The new HEAD commit id.
  Result<std::string> commit(std::string_view message,
                             const std::optional<std::vector<std::string>>& paths) const;
  Result<void> worktree_add(const std::filesystem::path& folder, std::string_view branch) const;

  Result<std::string> gh_capture(const std::vector<std::string>& args) const;
  Result<std::optional<nlohmann::json>> gh_pr_view_json() const;
  Result<std::optional<uint64_t>> gh_pr_number() const;
  Result<std::string> gh_pr_diff(uint64_t number) const;
  Result<std::string> gh_pr_create(std::string_view title, std::string_view body) const;
  Result<void> gh_pr_edit(uint64_t number, std::string_view title, std::string_view body) const;
  Result<CommentBundle> gh_pr_comments(std::optional<uint64_t> number) const;

 private:
  GitService(std::filesystem::path workdir, std::filesystem::path root)
      : workdir_(std::move(workdir)), root_(std::move(root)) {}
  std::filesystem::path workdir_;
  std::filesystem::path root_;
};

// "feat/<words>" from free text; "feat/change" when nothing is left.
std::string suggest_branch_name(std::string_view text);

namespace commit {
// Refuses messages that try to smuggle dangerous git flags.
Result<void> validate_commit_message(std::string_view message);
}  // namespace commit

}  // namespace vek::git
