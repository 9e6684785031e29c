#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/streaming_ui.hpp"

namespace vek::engine {

// Removes the chat-template markers that some local models leak into their
// visible text.
std::string strip_internal_markers(std::string_view text);

// The JSON lines of a one-shot turn: compact objects, keys in ascending
// order, each ending with a line feed. Invalid UTF-8 is replaced, never
// thrown on.
namespace json_lines {
std::string text(std::string_view content);
std::string thinking(std::string_view content);
std::string tool_call(std::string_view name, std::string_view input_json);
std::string tool_result(std::string_view name, std::string_view output, bool is_error);
// The model's context window joins the line when it is known (non-zero).
std::string usage(uint64_t tokens_in, uint64_t tokens_out, uint64_t context_window = 0);
std::string interrupted();
std::string error(std::string_view content);
std::string done();
}  // namespace json_lines

// The stream handlers' output, as JSON lines (`json`) or line-mode text,
// written through the line state's console.
void emit_text_delta(std::string_view text, bool json, StreamingState& line);
void emit_thinking_delta(std::string_view text, bool json, StreamingState& line);
void emit_tool_call(std::string_view name, const nlohmann::json& input, bool json, StreamingState& line);
void emit_usage(uint64_t input_tokens, uint64_t output_tokens, bool json, StreamingState& line,
                uint64_t context_window = 0);
void emit_interrupt_notice(bool json, StreamingState& line);

}  // namespace vek::engine
