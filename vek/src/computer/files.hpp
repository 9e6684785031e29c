#pragma once

// The computer-use files under ~/.vek: folders, locks and private writes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vek::computer::files {

// Creates the folder and its parents ("create {dir}: {error}" on failure).
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// Replaces the file atomically and leaves it 0600 ("write {path}: {error}").
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view text);

// An exclusive lock on `<file>.lock` beside the file, held until the object
// goes: read, change and write of one file by two processes (or two tool
// calls on different threads: each lock opens the file anew) do not
// interleave. Never taken twice on one thread.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vek::computer::files
