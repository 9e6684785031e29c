#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace vek::workspace {

// The project a working folder belongs to: the nearest folder at or above it
// holding a ".git" folder or one of the project marker names. The walk stops
// below the home folder (unless it started there); with no marker the start
// folder itself is the root. Never fails.
std::filesystem::path find_project_root(const std::filesystem::path& dir);

// The marker names, in the order they are tried.
const std::array<const char*, 18>& project_markers();

}  // namespace vek::workspace

namespace vek::util::git {

// The nearest ".git" entry (file or folder) at or above `start`.
std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& start);
// The work-tree root that contains `start`. For a linked work tree or a
// submodule (".git" is a "gitdir: " file) this is the folder that holds that
// file: git commands run there act on the linked work tree.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& start);
// The current branch of the repository rooted at `root`; nothing for a
// detached head. Follows a "gitdir: " file to the real HEAD.
std::optional<std::string> get_branch(const std::filesystem::path& root);

}  // namespace vek::util::git
