#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

namespace fs = std::filesystem;

// The user's home folder ($HOME, else the password database), looked up once.
const fs::path& home_folder();

// The value of an environment variable through expand_tilde; none when the
// variable is absent or empty.
std::optional<fs::path> env_path(const char* name);

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder.
fs::path xdg_dir(const char* variable, const char* fallback_under_home);

// Something exists at the path, links followed (a dangling link does not).
bool path_exists(const fs::path& p);

// The destination text of a symbolic link, or none when the item is not a
// link or cannot be read.
std::optional<std::string> read_link(const fs::path& p);

// A link's destination: absolute text as is, relative text joined to the
// folder holding the link; not normalised.
fs::path link_destination(const fs::path& link, const std::string& text);

// One level of link resolution; anything else is returned unchanged.
fs::path follow_link_once(const fs::path& p);

// The parent folder with its links resolved (as far as it exists) and
// normalised, then the last component as written.
std::string canonical_path(const fs::path& p);

// The path of `of` relative to `under` when it lies strictly inside it.
std::optional<std::string> relative_path(const fs::path& of, const fs::path& under);

// Every link along the path resolved as far as it exists, then normalised.
std::string resolved_path(const fs::path& p);

// The path text without a trailing slash (the root stays "/").
std::string path_text(const fs::path& p);

// Reads a whole regular file (links followed) of at most `limit` bytes.
std::optional<std::string> read_text_file(const fs::path& p, size_t limit = 8 << 20);

// Valid UTF-8 (overlong forms and surrogates refused).
bool valid_utf8(std::string_view s);

// Invalid sequences replaced with U+FFFD.
std::string repair_utf8(std::string_view s);

// A plain file name: not empty, not "." or "..", and without '/', NUL or
// control characters. Names taken from identity files must be plain, so a
// name can never lead out of the folder it is joined to.
bool plain_name(std::string_view name);

// Text safe to print on a terminal: invalid UTF-8 repaired, control
// characters (C0, DEL, C1) and backslashes written as escapes ("\n",
// "\x1b", "\\"), and the invisible format characters that make text read
// other than it is (a right-to-left override) shown by their code
// ("<U+202E>"), so a file name can neither drive the terminal nor forge or
// disguise a line of output.
std::string visible_text(std::string_view s);

// A value quoted inside a message: invalid UTF-8 repaired, and control and
// invisible format characters shown by their code ("<U+000A>"), nothing
// else changed. Printing the message through visible_text leaves it as it
// is, so a value is never escaped twice ("x\\ny" for a line feed).
std::string coded_text(std::string_view s);

}  // namespace ostrel
