#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The files in which tools keep the user's lists under ~/.vek.
namespace vek::tool::state_files {

// <home>/.vek, or ./.vek when the home folder is unknown.
std::filesystem::path vek_dir();

// Makes the folder and its missing parents, each new one with mode 0700
// (the files hold the user's text). An existing folder is left as it is.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Creates the file's folder as above, then replaces the file whole
// (atomically; a new file gets mode 0600). The error names what failed.
std::expected<void, std::string> write_private(const std::filesystem::path& file, std::string_view bytes);

// A folder-safe name for a project: its canonical path (the path made
// absolute and normal when it cannot be made canonical) with every byte
// other than letters, digits, "-", "_" and "." written as %XX. Two projects
// never share a name; a name that would be too long for a file name keeps a
// readable head and ends in a digest of the whole path.
std::string project_key(const std::filesystem::path& workdir);

}  // namespace vek::tool::state_files
