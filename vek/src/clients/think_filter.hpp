#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/event.hpp"

// Turns streamed answer text that carries "<think>...</think>" reasoning and
// "<tool_call>...</tool_call>" JSON calls (as local models write them) back
// into text, reasoning and tool-use events. Pieces may cut the text, and a
// tag, anywhere: a possible start of a tag is held until the next piece.
namespace vek::clients {

class ThinkFilter {
 public:
  enum class State { Normal, InThink, InToolCall, PendingClose };

  // The events completed by this piece of answer text, in order.
  std::vector<provider::Event> process(std::string_view piece);
  // The events for what is still held; the buffer is left empty and the
  // state unchanged.
  std::vector<provider::Event> flush();

  State state() const { return state_; }
  // The reader marks reasoning that arrived in its own field: a "</think>"
  // closing it may still follow in the answer text.
  void set_state(State s) { state_ = s; }
  const std::string& buffer() const { return buf_; }

 private:
  bool handle_normal(std::vector<provider::Event>& out);
  bool handle_in_think(std::vector<provider::Event>& out);
  bool handle_in_tool_call(std::vector<provider::Event>& out);
  bool handle_pending_close();
  // Appends one tool-use event per call found in `text`.
  void emit_parsed(std::vector<provider::Event>& out, std::string_view text);

  std::string buf_;
  State state_ = State::Normal;
};

// Whether `text` ends with a proper prefix of `tag` (one character up to
// all but the last).
bool ends_with_partial_tag(std::string_view text, std::string_view tag);

}  // namespace vek::clients
