#pragma once

// Lenient reading of tool calls that models write as text: JSON with raw
// line breaks in strings, prose around it, or XML-style closings in place
// of the closing quote and braces. Include only from sources: it pulls in
// the full JSON library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vek::clients::parse {

using nlohmann::json;

// The argument text of a structured tool call as a JSON value; never fails
// (text that cannot be read becomes a JSON string holding it).
json parse_tool_arguments(std::string_view text);

// The first JSON value found in the text after the repairs below.
std::optional<json> parse_embedded_json_value(std::string_view text);

// The text itself, then (only when it holds "</arguments>" or
// "</parameters>") three repaired versions.
std::vector<std::string> repair_xml_json_closings(std::string_view text);

// Raw line feeds, carriage returns and tabs inside JSON strings escaped.
std::string escape_raw_newlines_in_json_strings(std::string_view text);

// The JSON object from the first "{" to the last "}" that makes it parse.
std::optional<json> brace_walk_parse(std::string_view text);

}  // namespace vek::clients::parse

namespace vek::clients::parse_text_tool {

using ToolCall = std::pair<std::string, nlohmann::json>;  // name, arguments

std::vector<ToolCall> parse_all(std::string_view text);
std::optional<ToolCall> parse_one(std::string_view text);
std::optional<ToolCall> parse_object(std::string_view text);
// A call only when the whole text (white space aside) is one complete JSON
// object naming a tool: what can be taken from a block still streaming.
std::optional<ToolCall> parse_complete(std::string_view text);

// The id of a tool call read from text: "text_call_<tag>_<n>", with a tag
// drawn at random once per process and n counting every such call of the
// process, so ids stay unique across a whole conversation (also one that
// a later process resumes), not only within one answer.
std::string next_call_id();

}  // namespace vek::clients::parse_text_tool
