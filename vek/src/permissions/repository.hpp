#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vek::permissions {

// What the git commands `commands` ("status", "commit", ...; "" for none)
// run in `start` (a folder, or a repository's git folder) may run beside
// git itself, as the repository found there says: a program its
// configuration names (the local file, its worktree file and every file
// they include, followed a bounded number of times) or a hook in its hooks
// folder that one of the commands runs. Returns why, or nothing when it
// names none; a configuration that cannot be read whole counts as one that
// names a program. No repository found: nothing.
std::string repository_programs(const std::filesystem::path& start, const std::vector<std::string>& commands);

}  // namespace vek::permissions
