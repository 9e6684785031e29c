#pragma once

// Stored sessions: one file per session in ~/.vek/sessions (archived ones in
// ~/.vek/sessions/archived). New files are TOML; YAML and JSON files written
// by earlier versions are still read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "provider/message.hpp"
#include "record/record.hpp"
#include "session/session.hpp"

namespace vek::session {

// Tool inputs are stored at most this deep (the input itself is level 1);
// deeper parts are replaced by the text "[cut: nested deeper than N levels]"
// when a session is saved or loaded, so the rest of the conversation is kept
// and every reader of the file stays within its nesting limit.
inline constexpr int kMaxToolInputDepth = 100;
// Session files larger than this are not read.
inline constexpr size_t kMaxSessionFileBytes = size_t{256} << 20;

// The on-disk record, fields in the order they are written.
struct SessionFile {
  uint32_t schema_version = 1;
  std::string id;
  std::string workdir;
  std::vector<provider::ApiMessage> messages;
  std::optional<std::string> title;
  std::optional<std::string> tag;
  bool archived = false;
  std::optional<std::string> forked_from;
  std::optional<std::string> branch;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> checkpoint_ref;
  std::optional<std::string> compaction_summary_path;

  // Schema version 1; paths as text (invalid UTF-8 replaced by U+FFFD); tool
  // inputs bounded to kMaxToolInputDepth.
  static SessionFile from_session(const Session& session);
  // The session the record describes: no snapshot, zero token counters; tool
  // inputs bounded to kMaxToolInputDepth.
  Session to_session() const;
};

const record::Codec<SessionFile>& session_file_codec();

namespace storage {

// Whether an id may name a session file: not empty, no path separator, no
// NUL, not "." or "..", no "..", so a session file never lands outside its
// folder.
bool is_valid_session_id(std::string_view id);

// ~/.vek/sessions and ~/.vek/sessions/archived; nothing when the home folder
// is unknown. Creates nothing.
std::optional<std::filesystem::path> sessions_dir();
std::optional<std::filesystem::path> archived_dir();

// The first of <dir>/<id>.toml, .yaml, .json that exists, else <dir>/<id>.toml.
std::filesystem::path session_path(const std::filesystem::path& dir, std::string_view id);
// The session's file in the sessions folder, else in the archive folder;
// nothing when neither exists, when the home folder is unknown or when the
// id is not a valid file name.
std::optional<std::filesystem::path> resolve_session_path(std::string_view id);

// Writes <dir>/<session id>.toml atomically (mode 0600 for a new file),
// creating the folder. A session whose id cannot name a file is refused.
Result<void> save_to_dir(const Session& session, const std::filesystem::path& dir);

// Reads a stored session; nothing when the file cannot be read or parsed.
std::optional<Session> load_from_file(const std::filesystem::path& path);
// A ".toml" file is read as TOML; any other as a legacy YAML/JSON document.
std::optional<SessionFile> parse_session_raw(const std::filesystem::path& path, std::string_view text);
// A JSON text with every escaped surrogate pair ("\ud83d\ude00") written as
// the one 8-digit escape of its character ("\U0001F600"), other text as it
// was; nothing when a surrogate stands alone.
std::optional<std::string> join_surrogate_escapes(std::string_view json);
// The legacy document's fields; nothing when a required one is missing or
// has the wrong type.
std::optional<SessionFile> parse_legacy_value(const record::Value& value);

}  // namespace storage
}  // namespace vek::session
