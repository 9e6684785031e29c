#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The unified diff format as `diff -u` and `git diff` write it: a patch text
// becomes a list of file sections, each with its two header paths and its
// hunks. Only text is read; no file is touched.
namespace vek::tool::apply_patch {

enum class LineTag { Context, Remove, Add };

// One line of a hunk, without its first (tag) character.
struct HunkLine {
  LineTag tag = LineTag::Context;
  std::string text;
  // The patch line ended in "\r\n": the line carries a CRLF line end.
  bool crlf = false;
  // A "\ No newline at end of file" line followed it: it is the last line of
  // its side and has no line end there.
  bool no_newline = false;
  friend bool operator==(const HunkLine&, const HunkLine&) = default;
};

struct Hunk {
  // The ranges' starts as written in the header (1-based; 0 is possible).
  uint64_t old_start = 0;
  uint64_t new_start = 0;
  std::vector<HunkLine> lines;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

// One file section. A header path is absent when its line names nothing;
// "/dev/null" stands for a side without a file (a creation's old side, a
// deletion's new side). Paths have their side prefix ("a/", "b/", git's
// "c/", "i/", "w/", "o/") removed when the two sides show one.
struct FilePatch {
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::vector<Hunk> hunks;
  // Written by git ("diff --git" header).
  bool git = false;
  // git's "rename from/to" or "copy from/to": the new file is made from the
  // old one (which a rename removes).
  bool rename = false;
  bool copy = false;
  // File modes from git's extended headers (octal, e.g. 0100755).
  std::optional<uint32_t> old_mode;
  std::optional<uint32_t> new_mode;
  // A binary change ("Binary files ... differ" or "GIT binary patch"):
  // nothing in it can be applied as text.
  bool binary = false;
  friend bool operator==(const FilePatch&, const FilePatch&) = default;
};

inline constexpr std::string_view kDevNull = "/dev/null";

namespace parse {

// A line of the patch text without its line end.
struct PatchLine {
  std::string_view text;
  bool crlf = false;  // it ended in "\r\n"
};

// Splits at line feeds, dropping a carriage return directly before one; a
// final line feed makes no empty last line.
std::vector<PatchLine> split_patch_lines(std::string_view text);

// Every file section in patch order, or the first error text.
std::expected<std::vector<FilePatch>, std::string> parse_unified_patch(std::string_view text);

namespace section {
// Parses one section starting at the "--- " line at `pos`; `pos` moves past it.
std::expected<FilePatch, std::string> parse_file_section(std::span<const PatchLine> lines,
                                                         size_t& pos);
}  // namespace section

namespace path {
// The path of a "--- " or "+++ " line: trimmed, the tab-separated timestamp
// dropped, one "a/" or "b/" side prefix removed; nothing when empty.
std::optional<std::string> parse_path_header(std::string_view line);

// The name written on a "--- "/"+++ " line after its four characters: a
// C-style quoted name is unquoted; otherwise the text before a tab,
// trimmed. `epoch` tells whether the timestamp after the name is the Unix
// epoch, which `diff -N` writes for a side without a file.
struct HeaderName {
  std::optional<std::string> name;
  bool epoch = false;
};
std::expected<HeaderName, std::string> parse_header_name(std::string_view rest);

// A C-style quoted name ("a\tb\303\251"): its bytes, and how many
// characters of `text` the quoted name took. An error for an unterminated
// name, an unknown escape or a NUL byte.
std::expected<std::pair<std::string, size_t>, std::string> unquote_c_name(std::string_view text);
}  // namespace path

namespace hunk {
// The hunk starting at the "@@ " line `lines[0]`, and the number of lines it
// consumed (header included).
std::expected<std::pair<Hunk, size_t>, std::string> parse_hunk(std::span<const PatchLine> lines);
}  // namespace hunk

namespace header {
struct Range {
  uint64_t start = 0;
  uint64_t count = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
struct HunkHeader {
  Range old_range;
  Range new_range;
  friend bool operator==(const HunkHeader&, const HunkHeader&) = default;
};
// "@@ -a,b +c,d @@", optionally followed by git's section heading.
std::expected<HunkHeader, std::string> parse_hunk_header(std::string_view line);
// "-a,b" / "+c,d" (the count is 1 when omitted).
std::expected<Range, std::string> parse_range(std::string_view token, char sign);
}  // namespace header

}  // namespace parse

}  // namespace vek::tool::apply_patch
