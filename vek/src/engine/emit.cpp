/*
 * Turns the pieces of a streamed model turn into output, either as one JSON object per line or as
 * text for a terminal. The emit functions choose the form from their `json` argument and write
 * through the shared StreamingState, which also carries the spinner, the time of the first text
 * and the reasoning length from call to call. Visible text loses its template markers in both
 * forms, while only the terminal form goes through crlf().
 */
#include "engine/emit.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tui/text.hpp"

namespace vek::engine {

namespace {

constexpr std::array<std::string_view, 9> kMarkers = {
    "<turn|>", "<|turn>user", "<|turn>model", "<|tool>", "<|/tool>",
    "<|tool|>", "<|command|>", "<|result|>", "<|/result|>"};

// Line feeds inside strings are escaped by dump(), so the one added here is the only one and a
// reader can split the output by lines.
std::string line_of(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Model text for the terminal: control characters and escape sequences are
// shown, never executed; line breaks become CR LF.
std::string crlf(std::string_view text) {
  // A CR before an LF is dropped first, so visible() does not treat it as a stray control
  // character. "a\r\nb" becomes "a\nb" here and "a\r\nb" again in the second loop.
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::string out;
  for (char c : tui::visible(lf, true)) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string strip_internal_markers(std::string_view text) {
  std::string s(text);
  for (auto marker : kMarkers) {
    size_t pos = 0;
    while ((pos = s.find(marker, pos)) != std::string::npos) s.erase(pos, marker.size());
  }
  return s;
}

namespace json_lines {

std::string text(std::string_view content) {
  return line_of({{"content", content}, {"type", "text"}});
}
std::string thinking(std::string_view content) {
  return line_of({{"content", content}, {"type", "thinking"}});
}
// The input travels as a string holding JSON, not as a nested object: {"path":"a"} is written as
// "{\"path\":\"a\"}", and a reader has to parse it a second time.
std::string tool_call(std::string_view name, std::string_view input_json) {
  return line_of({{"tool_input", input_json}, {"tool_name", name}, {"type", "tool_call"}});
}
std::string tool_result(std::string_view name, std::string_view output, bool is_error) {
  return line_of({{"is_error", is_error}, {"tool_name", name}, {"tool_output", output}, {"type", "tool_result"}});
}
std::string usage(uint64_t tokens_in, uint64_t tokens_out, uint64_t context_window) {
  if (context_window == 0) return line_of({{"tokens_in", tokens_in}, {"tokens_out", tokens_out}, {"type", "usage"}});
  return line_of({{"context_window", context_window},
                  {"tokens_in", tokens_in},
                  {"tokens_out", tokens_out},
                  {"type", "usage"}});
}
std::string interrupted() { return line_of({{"type", "interrupted"}}); }
std::string error(std::string_view content) {
  return line_of({{"content", content}, {"type", "error"}});
}
std::string done() { return line_of({{"type", "done"}}); }

}  // namespace json_lines

void emit_text_delta(std::string_view text, bool json, StreamingState& line) {
  std::string shown = strip_internal_markers(text);
  // A chunk made up only of markers stops here, so it neither sets the first-text time nor clears
  // the spinner.
  if (shown.empty()) return;
  if (!line.first_text_at) line.first_text_at = line.now();
  if (json) {
    line.write(json_lines::text(shown));
  } else if (line.text_streaming) {
    line.write(crlf(shown));
  } else {
    // Only the first chunk clears the spinner and gets the indent; later ones continue the same
    // line, so "a" and then "b" show as "  ab".
    line.clear_spinner();
    line.text_streaming = true;
    line.write("  " + crlf(shown));
  }
}

void emit_thinking_delta(std::string_view text, bool json, StreamingState& line) {
  // Counts bytes in both forms. On a terminal the reasoning text itself is not written; the
  // spinner is shown instead.
  line.reasoning_len += text.size();
  if (json) line.write(json_lines::thinking(text));
  else line.show_thinking_spinner();
}

void emit_tool_call(std::string_view name, const nlohmann::json& input, bool json, StreamingState& line) {
  if (json) {
    line.write(json_lines::tool_call(name, input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  } else {
    line.show_tool_call(name, input);
  }
}

void emit_usage(uint64_t input_tokens, uint64_t output_tokens, bool json, StreamingState& line,
                uint64_t context_window) {
  if (json) line.write(json_lines::usage(input_tokens, output_tokens, context_window));
  else line.show_thinking_spinner();
}

void emit_interrupt_notice(bool json, StreamingState& line) {
  if (json) {
    line.write(json_lines::interrupted());
    return;
  }
  line.clear_spinner();
  // The silent flag holds back only this text: the spinner is cleared before it is checked, and
  // the JSON branch does not look at it.
  if (!line.silent) line.write("\r\n\x1b[2m  Interrupted · esc to steer the next turn\x1b[0m");
}

}  // namespace vek::engine
