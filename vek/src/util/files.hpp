#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"

// Safe changes to the user's files.
namespace vek::util {

namespace atomic {
// Replaces the file's whole content so that a reader sees either the old or
// the new content. The data is written to a temporary file beside the target,
// flushed to disk and renamed over it. An existing file keeps its permission
// bits; a symbolic link at the target is written through (its target file is
// replaced, the link stays). A new file gets 0600.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
}  // namespace atomic

namespace backup {
// <home>/.vek/backups (or ./.vek/backups when the home folder is unknown).
std::filesystem::path backups_dir();
// Copies the file into the backup folder as "<name>.<seconds>.bak" (with
// "-N" before ".bak" when that name is taken). Nothing when the file does
// not exist.
Result<std::optional<std::filesystem::path>> backup_file(const std::filesystem::path& path);
}  // namespace backup

namespace trash {
// <home>/.Trash (or ./.Trash when the home folder is unknown).
std::filesystem::path trash_dir();
// Renames the file or folder into the trash as "<name>.<seconds>" (with "-N"
// when that name is taken; an earlier trashed item is never replaced).
// Success without doing anything when the path does not exist.
Result<void> move_to_trash(const std::filesystem::path& path);
}  // namespace trash

// The name rule shared by backups and the trash: the path's final component
// as lossy text, or `fallback` when there is none.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);

}  // namespace vek::util
