#pragma once

// The agent's own settings and rule files may change only when the user
// says so. A program a tool runs (a shell command, an MCP server's tool, a
// subagent) could rewrite them, whatever the permission gate saw in its
// text: `python3 -c` appending to ~/.vek/computer.toml approves the agent's
// own computer use. So the engine records these files before such a run and
// puts back whatever the run changed: a file changed or removed is written
// back as it was (a temporary file beside it, renamed over it, never
// through a link), a file the run created is removed. The watched set is
// small and bounded: the named files of ~/.vek, and the project's `.vek`
// folder (its own files and its commands and skills; the data vek keeps
// there itself, such as subagent worktrees, is not watched).

#include <cstdint>
#include <filesystem>
#include <map>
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
// At most this many files are watched in all.
inline constexpr std::size_t kMaxFiles = 512;

// The folders whose files are watched.
struct Scope {
  // ~/.vek: computer*.toml, permissions.json, sandbox.toml, hooks.toml,
  // mcp.toml.
  std::optional<std::filesystem::path> home_vek;
  // A project's .vek: every file in it, and below its commands and skills
  // folders.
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

// A watched folder's identity, so a folder swapped for another (or for a
// link) is never written into.
struct FolderId {
  bool present = false;
  std::uint64_t dev = 0, ino = 0;
};

struct Snapshot {
  std::map<std::filesystem::path, FileState> files;
  std::map<std::filesystem::path, FolderId> folders;
  static Snapshot take(const Scope& scope);
};

struct Change {
  enum class What { Modified, Created, Removed };
  std::filesystem::path path;
  What what = What::Modified;
  bool undone = false;
  std::string why_not;  // when not undone
};

// Compares the files of `scope` now with `before` and puts every changed
// one back. A file whose present state is one vek itself wrote during the
// run (see note_own_write) is left as it is.
std::vector<Change> undo_changes(const Snapshot& before, const Scope& scope);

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
