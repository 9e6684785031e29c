#pragma once

// The library of stored sessions: listing with sort and filter, and the
// operations that change a stored session by id. Everything works on the
// folders and files directly; nothing is cached between calls.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "session/session.hpp"

namespace vek::session {

// One row of the library.
struct SessionListing {
  std::string id;  // the id inside the file
  std::optional<std::string> title;
  std::optional<std::string> tag;
  std::string workdir;
  std::optional<std::string> forked_from;
  std::optional<std::filesystem::file_time_type> modified;
  bool archived = false;  // found in the archive folder
};

struct SessionFilter {
  std::optional<std::string> query;
  std::optional<std::string> tag;
  bool include_archived = false;
};

namespace storage {

// (file stem, path) of every .toml/.yaml/.json entry in `dir`, stems in
// descending byte order; empty when the folder cannot be read.
std::vector<std::pair<std::string, std::filesystem::path>> list_sessions(const std::filesystem::path& dir);
// The row for one file; nothing when it does not read.
std::optional<SessionListing> read_listing(const std::filesystem::path& path);
// The rows of the sessions folder (and the archive folder when asked),
// newest first, filtered by tag and query.
std::vector<SessionListing> list_sessions_filtered(const SessionFilter& filter);

// Changing operations; messages "session not found: {}", "cannot load
// session: {}", "invalid session path", "cannot determine home directory".
Result<void> tag_session(std::string_view id, std::optional<std::string> tag);
Result<void> rename_session(std::string_view id, std::string_view title);
// A copy under a fresh id in the sessions folder, naming its source.
Result<Session> fork_session(std::string_view id);
// Moves the session's file to the Trash.
Result<void> delete_session(std::string_view id);
// Moves the session into the archive folder, marked archived.
Result<void> archive_session(std::string_view id);

}  // namespace storage
}  // namespace vek::session
