#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/text.hpp"

// Unified-diff output of tools shown as a coloured diff with a line-number
// gutter, and the diff zone: the hunks of a tool result, one of them
// selected, each marked pending, accepted or rejected from the keyboard.
// Everything works on the output's lines (split at "\n", a "\r" before it
// removed; see split_output_lines).
namespace vek::render {

enum class HunkMark : uint8_t { Pending = 0, Accepted = 1, Rejected = 2 };

struct Hunk {
  size_t start = 0;  // index of its "@@" header line among the output lines
  size_t end = 0;    // the next hunk's header line, or the number of lines
  uint64_t old_start = 0;
  uint64_t new_start = 0;
  HunkMark mark = HunkMark::Pending;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

struct DiffZone {
  std::vector<Hunk> hunks;
  size_t selected = 0;

  // "hunks:" then " {marker}{number}{mark}" per hunk ("▶" marks the
  // selected one, a blank the others; "·" pending, "✓" accepted, "✗"
  // rejected). Empty without hunks.
  std::string status_line() const;
  // Selection moves, stopping at the first and the last hunk.
  void select_next();
  void select_previous();
  // Marks the selected hunk (nothing without hunks).
  void mark_selected(HunkMark mark);
  friend bool operator==(const DiffZone&, const DiffZone&) = default;
};

// A text split into lines at "\n" with a "\r" before it removed; a final
// line feed does not start an empty last line; an empty text has no lines.
std::vector<std::string_view> split_output_lines(std::string_view text);

// (old start, new start) of a "@@ -a,b +c,d @@" header line, or nothing.
std::optional<std::pair<uint64_t, uint64_t>> parse_hunk_header(std::string_view line);

// The hunks of the lines (the zone may have none).
DiffZone parse_diff_zone(const std::vector<std::string_view>& lines);

// A line that makes a tool body look like a diff: not empty and a lone "+"
// or "-", or starting with "@@", or starting with "+"/"-" while being two
// bytes long or not a "+++"/"---" file header.
bool is_diff_like(std::string_view line);

struct DiffMeasure {
  uint64_t largest = 1;  // the largest line number the body prints
  size_t added = 0;
  size_t removed = 0;
};
DiffMeasure measure_diff(const std::vector<std::string_view>& lines);

// "  └ Added N lines, removed M lines" (or "Added ...", "Removed ...",
// "No changes"), dark gray and dim.
tui::Line diff_summary(size_t added, size_t removed);

// One line per shown diff line: gutter, sign and text spans. Headers, file
// header lines and "\ No newline" lines are not shown.
std::vector<tui::Line> diff_body(const std::vector<std::string_view>& lines, uint64_t largest);

// The summary line followed by the body.
std::vector<tui::Line> render_diff(const std::vector<std::string_view>& lines);

}  // namespace vek::render
