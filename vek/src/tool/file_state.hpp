#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vek::tool {

// Modification times as whole milliseconds since the Unix epoch.
__extension__ typedef unsigned __int128 MtimeMs;

// What is remembered about one file.
struct FileState {
  MtimeMs mtime_ms = 0;
};

// Path → last observed modification time. Paths are the tools' resolved
// paths (expanded and lexically normalised), not canonical ones.
class ReadFileState {
 public:
  std::optional<MtimeMs> get(const std::filesystem::path& path) const;
  void set(const std::filesystem::path& path, MtimeMs mtime_ms);

 private:
  mutable std::mutex m_;
  std::map<std::filesystem::path, FileState> files_;
};

namespace state {
// The file's modification time; 0 before the epoch; nothing when unreadable.
std::optional<MtimeMs> get_mtime_ms(const std::filesystem::path& path);
// The process-wide store shared by every engine and subagent.
ReadFileState& file_state();
// Whether the file was read or written by a tool in this process.
bool is_tracked(const std::filesystem::path& path);
// Decimal text of a millisecond count.
std::string to_string(MtimeMs value);
}  // namespace state

namespace staleness {
// Notes the file as active, then remembers its modification time.
void record_read(const std::filesystem::path& path);
void record_write(const std::filesystem::path& path);
// Present when the file is tracked and its modification time moved past the
// remembered one.
std::optional<std::string> stale_error(const std::filesystem::path& path);
}  // namespace staleness

// The file a tool read or wrote last, which the edit tools use when a call
// names no path. Each engine owns one, so a subagent's reads and writes never
// move the active file of its parent or of its siblings.
class ActiveFile {
 public:
  void note(const std::filesystem::path& path);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex m_;
  std::optional<std::filesystem::path> path_;
};

namespace active_file {
// Makes `store` the active file of the tool calls running on this thread for
// the object's lifetime; the engine binds its own store around each call.
// Calls made outside any binding share one process-wide store.
class Binding {
 public:
  explicit Binding(ActiveFile& store);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

 private:
  ActiveFile* previous_;
};

void note_active(const std::filesystem::path& path);
std::optional<std::filesystem::path> active_file();
}  // namespace active_file

}  // namespace vek::tool
