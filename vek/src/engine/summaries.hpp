#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vek::engine {

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character (the cut moves back to the character's start).
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// The lines of a tool result: split at "\n", a trailing "\r" removed from
// each, no empty last line after a final line feed.
std::vector<std::string_view> result_lines(std::string_view content);

// One short text for a tool call, from the name as the model wrote it and
// its input: the command of `bash`, the path of the file tools, the pattern
// of the search tools, else the input member whose key sorts first.
std::string tool_call_summary(std::string_view name, const nlohmann::json& input);

// One short text for a tool result.
std::string make_result_summary(std::string_view name, const std::vector<std::string_view>& lines);

// "Searched for 2 patterns, read 1 file, ran 3 commands" over the names of
// one round's calls; "Running tools…" for none.
std::string group_tool_calls(const std::vector<std::string>& names);

// A path inside HOME shown as "~/...".
std::string abbreviate_path(std::string_view path);

// "5s", "1m 15s", "2m" from whole seconds.
std::string elapsed_text(uint64_t seconds);

}  // namespace vek::engine
