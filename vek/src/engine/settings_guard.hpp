#pragma once

// The agent's own settings and rule files may change only when the user
// says so. A program a tool runs (a shell command, an MCP server's tool, a
// subagent) could rewrite them, whatever the permission gate saw in its
// text: `python3 -c` appending to ~/.vek/computer.toml approves the agent's
// own computer use. So the engine records these files before such a run and
// puts back whatever the run changed: a file changed or removed is written
// back as it was (a temporary file beside it, renamed over it, never
// through a link), a file the run created is removed, a folder renamed,
// removed or swapped for another (or a link) is brought back and what took
// its place moved aside. The watched set is bounded: everything in ~/.vek
// and in the project's `.vek` folder that says what the agent may do or
// runs by itself (the settings, rules, tools/, skills/, commands/, ...;
// the data vek keeps there itself, such as sessions, logs and subagent
// worktrees, is not watched: permissions::is_agent_data).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek::engine::settings_guard {

// Files above this size are recorded by their metadata alone: a change to
// one is reported but cannot be undone (the message says it was too large).
inline constexpr std::uint64_t kMaxKeptBytes = 1 << 20;
// The bytes kept of all files together; past it files are recorded by their
// metadata alone.
inline constexpr std::uint64_t kMaxKeptTotal = 8 << 20;
// At most this many files are watched in all, found at most this deep.
inline constexpr std::size_t kMaxFiles = 2048;
inline constexpr int kMaxDepth = 6;

// The folders whose files are watched.
struct Scope {
  // ~/.vek.
  std::optional<std::filesystem::path> home_vek;
  // The .vek of the working folder and of its project root.
  std::vector<std::filesystem::path> project_vek;
};
// The scope for a working folder: the home's .vek, and the .vek of the
// working folder and of its project root.
Scope scope_for(const std::filesystem::path& workdir);

// One watched file as it was, read without following a link.
struct FileState {
  enum class Kind { Absent, Regular, Link, Other };
  Kind kind = Kind::Absent;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::uint32_t mode = 0;  // permission bits
  // A regular file's bytes (when within kMaxKeptBytes) or a link's target.
  std::optional<std::string> content;
};

// The original of a watched folder, held open so that it can be found and
// brought back when a run renames it away.
struct FolderHandle;

// A watched folder's identity, so a folder swapped for another (or for a
// link) is never written into.
struct FolderId {
  bool present = false;
  std::uint64_t dev = 0, ino = 0;
  // The folder's path was a link (to the folder above), with this target.
  bool link = false;
  std::string link_target;
  std::shared_ptr<const FolderHandle> handle;
};

struct Snapshot {
  std::map<std::filesystem::path, FileState> files;
  std::map<std::filesystem::path, FolderId> folders;
  static Snapshot take(const Scope& scope);
};

struct Change {
  // Replaced: a watched folder renamed, removed or swapped for another.
  enum class What { Modified, Created, Removed, Replaced };
  std::filesystem::path path;
  What what = What::Modified;
  bool undone = false;
  std::string why_not;  // when not undone
  // A folder put back: where what had replaced it was moved to, and whether
  // the original was gone, so that a folder was made anew for its files.
  std::optional<std::filesystem::path> moved_aside;
  bool made_anew = false;
};

// Compares the files of `scope` now with `before` and puts every changed
// one back. A file whose present state is one vek itself wrote during the
// run (see note_own_write) is left as it is. A replaced folder is put back
// first; when it cannot be, the change is reported as not undone and the
// process stops using the folder (see lost_folder).
std::vector<Change> undo_changes(const Snapshot& before, const Scope& scope);

// A guarded run's scope and what its files held before it.
struct Watch {
  Scope scope;
  Snapshot before;
};

// Set once a replaced settings folder could not be put back: the text that
// says so, plainly. From then on the engine runs no tool call (hooks, MCP
// and language servers, the sandbox policy and computer use would read the
// files now found there).
std::optional<std::string> lost_folder();

// Records that vek itself has just written `path` (the permission rules it
// saves after a round), so that a guard around a run in progress does not
// take vek's own write for the tool's.
void note_own_write(const std::filesystem::path& path);

// The lines that tell the model and the user what was undone; empty for no
// change.
std::string describe(const std::vector<Change>& changes);

// Marks, on the calling thread, a tool call whose change to these files the
// user approved: a background command it starts is not guarded either.
class ApprovedRun {
 public:
  explicit ApprovedRun(bool approved);
  ~ApprovedRun();
  ApprovedRun(const ApprovedRun&) = delete;
  ApprovedRun& operator=(const ApprovedRun&) = delete;
  static bool active();

 private:
  bool previous_;
};

}  // namespace vek::engine::settings_guard
