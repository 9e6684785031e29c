#pragma once

#include <filesystem>
#include <vector>

namespace vek::permissions {

// The files that hold the user's keys for the agent (~/.vek/vek.env and
// its siblings, the provider key files, the MCP servers' settings with
// their environments), the shell's start-up files, where keys are
// commonly exported (~/.bashrc, ~/.profile, ~/.zshrc, ...), and a
// process's environment or memory under /proc. Judged on the
// path as given, against the home folder as written and with its links
// resolved.
bool is_secret_file(const std::filesystem::path& path);

// A folder that holds such a file, however deep: the home folder, a folder
// inside it on the way to one, any folder above the home, and /proc with
// its processes' folders. Reading it whole (grep -r, tar, cp -r) reads them
// too.
bool holds_secret_files(const std::filesystem::path& path);

// The secret files as they lie now, for matching a pattern against: one
// path per fixed name, and the entries of the key folders (a bounded
// number).
std::vector<std::filesystem::path> secret_file_samples();

}  // namespace vek::permissions
