#pragma once

#include <string>
#include <string_view>

// The diff the file-changing tools show after a change: a line diff (Myers,
// minimal) rendered as a unified diff with three lines of context.
namespace vek::tool::edit::diff {

// The unified diff from `old_text` to `new_text`, with the header lines
// "--- a/<shown_path>" and "+++ b/<shown_path>" (the prefixes go in front of
// the path text unchanged, even an absolute one). Lines keep their own line
// ends ("\n" or "\r\n"); a last line without one is marked with
// "\ No newline at end of file". Equal texts give the empty text.
std::string unified_diff(std::string_view shown_path, std::string_view old_text,
                         std::string_view new_text);

}  // namespace vek::tool::edit::diff
