#pragma once

// HTML pages as plain text for the model: script and style elements go with
// their contents, every other tag becomes a blank, six entities are decoded
// and white space collapses (a blank line in the source survives as one line
// break). Forgiving and single-pass; it never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vek::tool::html_reduce {

std::string html_to_text(std::string_view html);

// When a raw element `name` (script, style) opens at `position`, the index
// just past its end (the end of the input when it is never closed).
std::optional<size_t> skip_raw_element(std::string_view html, size_t position, std::string_view name);

// &amp; &lt; &gt; &quot; &#39; &nbsp;, in that order.
std::string decode_entities(std::string text);

// Runs of Unicode white space become one blank, or one line feed when the
// run held two or more; none at the start or the end.
std::string collapse_ws(std::string_view text);

}  // namespace vek::tool::html_reduce
