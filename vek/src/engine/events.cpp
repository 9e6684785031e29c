/*
 * Builds the channel to the full-screen loop and the events that report finished tool calls,
 * including their short summaries.
 */
#include "engine/events.hpp"

namespace vek::engine {

std::pair<EventSender, EventReceiver> make_event_channel() { return EventChannel::make(0); }

void send_event(const EventSender& sender, EngineEvent event) {
  // A copy of the handle: sending through an unbounded channel never waits.
  EventSender s = sender;
  s.try_send(std::move(event));
}

std::string tool_result_summary(std::string_view output) {
  std::string_view first = output.substr(0, output.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // Cut after 60 characters, never inside a UTF-8 sequence.
  size_t chars = 0, i = 0;
  // The lead byte gives the sequence length, and a stray byte counts as one character. With 59 x's
  // and a two-byte "é", i ends at 61 after 60 characters. A truncated last sequence can carry i
  // past the end, hence the min below.
  while (i < first.size() && chars < 60) {
    unsigned char c = static_cast<unsigned char>(first[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++chars;
  }
  return std::string(first.substr(0, std::min(i, first.size())));
}

EngineEvent tool_result_event(std::string name, std::string output, bool is_error) {
  // Computed before `output` is moved into the event.
  std::string summary = tool_result_summary(output);
  return EngineEvent{EngineEvent::ToolResult{std::move(name), std::move(summary),
                                             std::move(output), is_error}};
}

}  // namespace vek::engine
