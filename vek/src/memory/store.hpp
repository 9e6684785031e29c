#pragma once

// The memory folder: its layout and the three record kinds kept in it
// (notes, captured turns, compaction records), the privacy filter every
// captured turn passes and the default back-end manifest. Plain synchronous
// file operations on paths the caller hands in; every file is replaced
// atomically and is readable by its owner only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/error.hpp"

namespace vek::memory {

namespace paths {
// The four folders of a memory root, in the order they are made.
inline constexpr std::string_view kNotes = "notes";
inline constexpr std::string_view kTurns = "turns";
inline constexpr std::string_view kCompactions = "compactions";
inline constexpr std::string_view kBackends = "backends";

// Creates notes, turns, compactions and backends under `root` (with missing
// parents), each private to the user (0700) since they hold what the user
// said. An existing folder is no error and is left as it is. Stops at the
// first folder that cannot be made and returns its error.
Result<void> ensure_dirs(const std::filesystem::path& root);

// Creates `dir` and its missing parents with mode 0700.
Result<void> make_dirs(const std::filesystem::path& dir);
}  // namespace paths

// One remembered fact, one TOML file `<id>.toml` in the notes folder.
struct Note {
  std::string id;
  std::string scope;
  std::vector<std::string> tags;
  std::string created;
  std::string body;

  // The I/O error when the file cannot be read (missing, a folder, not
  // UTF-8, too large); text that is not a valid note reads as a note whose
  // fields are all empty.
  static Result<Note> read(const std::filesystem::path& path);
  // Writes `<dir>/<id>.toml`, replacing any file of that name. An id that
  // cannot stand as one file name is refused.
  static Result<void> write(const Note& note, const std::filesystem::path& dir);
  // The TOML text `write` stores.
  static std::string to_toml(const Note& note);
  friend bool operator==(const Note&, const Note&) = default;
};

namespace privacy {
// What stands in the place of a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// Replaces secrets by kRedacted: every value of at least 8 bytes that one
// of `env`'s secret-named variables (…KEY, …TOKEN, …SECRET, …PASSWORD)
// holds, and text of the common secret shapes: provider, GitHub, GitLab,
// Slack, Google, Hugging Face, Stripe and npm tokens, AWS access key ids
// and secret keys, JSON web tokens, private-key blocks, bearer tokens,
// Authorization header credentials, the password of a URL's user
// information, and the values of `password=`, `token: …`, `secret: "…"`
// and the like anywhere on a line, quoted values whole (a plain
// identifier after `password=` is code, not a secret).
std::string redact_secrets(std::string_view text, const std::map<std::string, std::string>& env);
// Secrets (against the process environment), then the user's home folder
// path replaced by "~".
std::string redact(std::string_view text);
// The same with the home folder given: nothing is replaced when `home` is
// absent, not UTF-8, or names the file-system root or nothing at all (a
// trailing slash is not part of the match).
std::string redact_home(std::string_view text, const std::optional<std::filesystem::path>& home);
}  // namespace privacy

namespace capture {
// The text of a captured turn file.
std::string turn_text(std::string_view session, std::uint64_t n, std::string_view redacted);
// Redacts `text` and writes `<dir>/<session>-<n>.toml` (0600). The folder is
// not created here; a session id that cannot stand in a file name is refused.
Result<void> capture_turn(const std::filesystem::path& dir, std::string_view session, std::uint64_t n,
                          std::string_view text);
}  // namespace capture

namespace compact {
// A record's stamp: an unsigned 128-bit number.
__extension__ typedef unsigned __int128 Stamp;
// A name inside a consumed list: quoted, with backslash, quote and control
// characters escaped.
std::string quote_name(std::string_view name);
// The text of a compaction record.
std::string record_text(Stamp stamp, std::string_view summary, const std::vector<std::string>& consumed);
std::string stamp_text(Stamp stamp);
// Writes `<dir>/<stamp>.toml` and returns its path.
Result<std::filesystem::path> write_compaction(const std::filesystem::path& dir, Stamp stamp,
                                               std::string_view summary, const std::vector<std::string>& consumed);
// Every name any record in `dir` lists as consumed. Never fails: unreadable
// or unparsable entries are skipped.
std::unordered_set<std::string> distilled_filenames(const std::filesystem::path& dir);
}  // namespace compact

namespace backends::manifest {
// The text of backends/local.toml.
inline constexpr std::string_view kDefaultManifest = "id = \"local\"\ntype = \"local\"\nenabled = true\n";
// Creates `<root>/backends` and, when local.toml is not there, writes the
// default manifest. An existing local.toml is never touched.
Result<void> ensure_default_manifests(const std::filesystem::path& root);
}  // namespace backends::manifest

// The bytes a memory reader takes from one file at most.
inline constexpr std::uint64_t kMaxMemoryFileBytes = 4ull * 1024 * 1024;
// The most entries one listing of a memory folder visits.
inline constexpr std::size_t kMaxFolderEntries = 10000;

// Reads the entries of `dir` that are regular files (links followed),
// skipping what cannot be listed, at most kMaxFolderEntries of them, in the
// order the listing gives them. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& dir);
// The whole file as UTF-8 text, bounded by kMaxMemoryFileBytes.
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace vek::memory
