// The one tool-calling convention: tools listed in a tagged system block,
// calls written as JSON between <tool_call> tags.
#pragma once

#include <string>
#include <vector>

#include "server/json/json.h"

namespace vnxp {

struct PromptText;

struct ToolCall {
  std::string id;         // "call_" + index within the answer
  std::string name;       // never empty
  std::string arguments;  // compact JSON text, or "{}"
};

struct ToolChoiceResult {
  std::vector<ToolCall> calls;
  bool violated = false;
};

std::string tools_header(const json::Value& messages, const json::Value& tools, const std::string& tool_choice,
                         const std::string& forced_tool);
// The same block with the request's texts marked as untrusted.
PromptText tools_header_prompt(const json::Value& messages, const json::Value& tools, const std::string& tool_choice,
                               const std::string& forced_tool);
std::string tool_choice_directive(const std::string& tool_choice, const std::string& forced_tool);
ToolChoiceResult enforce_tool_choice(std::vector<ToolCall> calls, const std::string& tool_choice,
                                     const std::string& forced_tool);
// Why an answer that `tool_choice` obliged to call a function ended without
// the call: it reached its token limit (`length`) or stopped otherwise.
// Such an answer is an error, never a finished answer without its call.
std::string missing_call_message(bool length);
std::vector<ToolCall> extract_tool_calls(const std::string& text);
// The text without its tool-call blocks (an unclosed one runs to the end),
// trimmed of white space at both ends.
std::string strip_tool_call_blocks(std::string text);
// The same without the trimming: for the last part of a streamed answer,
// whose leading white space separates it from what was already sent.
std::string remove_tool_call_blocks(std::string text);
std::string message_tool_calls_json(const std::vector<ToolCall>& calls);

// JSON as Python's json.dumps writes it (", " and ": " separators, text kept
// as UTF-8), the form chat templates give tool definitions and arguments in.
std::string template_json(const json::Value& v);

}  // namespace vnxp
