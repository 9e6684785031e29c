#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

// Safe changes to the user's files.
namespace vek::util {

// The most any file is read into memory by the agent's own readers.
inline constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

namespace safe {
// A folder held open by descriptor. It was reached from "/" one component at
// a time without following symbolic links, so what is done through it stays
// in the folder that was judged, whatever is renamed or linked meanwhile.
class Folder {
 public:
  Folder() = default;
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens the absolute folder `dir` component by component with O_NOFOLLOW;
// a symbolic link anywhere on the way fails with ELOOP or ENOTDIR. With
// `create`, missing folders are made (0777 before the umask) the same way.
Result<Folder> open_folder(const std::filesystem::path& dir, bool create);

// Reads the regular file `name` in `folder` whole without following a link
// at the name and without blocking on a FIFO or device. The error is the
// system's text, `not_regular` for anything but a regular file, or
// "file is too large ..." past `max_bytes` (capped at kMaxFileBytes).
std::expected<std::string, std::string> read_in(const Folder& folder, const std::string& name,
                                                std::uint64_t max_bytes,
                                                std::string_view not_regular = "not a regular file");
}  // namespace safe

// Reads a file whole (links followed) without blocking on a FIFO or device,
// at most `max_bytes` (0 or more than kMaxFileBytes: kMaxFileBytes). Errors
// as for safe::read_in.
std::expected<std::string, std::string> read_file_bounded(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes,
                                                           std::string_view not_regular = "not a regular file");

namespace atomic {
// Replaces the file's whole content so that a reader sees either the old or
// the new content. The target's symbolic links are resolved once (a link at
// the target is written through: its target file is replaced, the link
// stays); the folder found is then held open without following links, the
// data goes to a temporary file in that folder and is renamed over the
// name (not flushed to stable storage). A link swapped in afterwards makes
// the write fail instead of redirecting it, and the temporary file is
// removed on every failure. An existing file keeps its permission bits
// (those within `keep_bits`); a new file gets `new_mode` less the umask
// (0600: private unless the caller says otherwise).
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t keep_bits = 07777,
                          mode_t new_mode = 0600);

// The same for the entry `name` of a folder already held open. A symbolic
// link at `name` is refused (ELOOP): the caller resolved it before opening.
Result<void> atomic_write_in(const safe::Folder& folder, const std::string& name, std::string_view bytes,
                             mode_t keep_bits = 07777, mode_t new_mode = 0600);

// Called with the path of every file atomic_write replaced, on the writing
// thread: this program's own writes, which the settings guard leaves.
void set_write_observer(void (*observer)(const std::filesystem::path&));

// The mode an editor creates a file with, before the umask: the file tools
// make the user's files as any editor would.
inline constexpr mode_t kEditorFileMode = 0666;
}  // namespace atomic

namespace backup {
// <home>/.vek/backups (or ./.vek/backups when the home folder is unknown).
std::filesystem::path backups_dir();
// Copies the file into the backup folder as "<name>.<seconds>.bak" (with
// "-N" before ".bak" when that name is taken). Nothing when the file does
// not exist.
Result<std::optional<std::filesystem::path>> backup_file(const std::filesystem::path& path);
// The same for the entry `name` of a folder held open; a symbolic link, a
// FIFO or a device at the name is not copied (an error), nor read past
// kMaxFileBytes.
Result<std::optional<std::filesystem::path>> backup_in(const safe::Folder& folder, const std::string& name);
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

// An open descriptor (or -1), closed when this goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// Writes all of `bytes` to `fd`, retrying interrupted and short writes;
// false (errno set) when a write fails.
bool write_all(int fd, std::string_view bytes);

}  // namespace vek::util
