/*
 * Turns the engine events of a session into log events and appends them to the session's sink. A
 * refused id or home folder gives a null sink rather than an error, and append takes null to mean
 * that nothing is logged, so callers need no check.
 */
#include "log/tap.hpp"

namespace vek::log::tap {
namespace {

// std::visit needs a match for every alternative of the event, so a new kind needs an overload
// here.
struct Convert {
  LogEvent operator()(const EmbedEvent::Text& e) const { return {LogEvent::Text{e.text}}; }
  LogEvent operator()(const EmbedEvent::Thinking& e) const { return {LogEvent::Thinking{e.text}}; }
  LogEvent operator()(const EmbedEvent::ToolCall& e) const { return {LogEvent::ToolCall{e.name, e.input}}; }
  // Only these three counters are logged.
  LogEvent operator()(const EmbedEvent::Usage& e) const {
    return {LogEvent::Usage{e.input_tokens, e.output_tokens, e.reasoning_tokens}};
  }
  LogEvent operator()(const EmbedEvent::Error& e) const { return {LogEvent::Error{e.message}}; }
  LogEvent operator()(const EmbedEvent::Done&) const { return {LogEvent::Done{}}; }
};

}  // namespace

sink::SharedSink open_for_session(std::string_view id) {
  auto s = sink::EventSink::open_deferred(id);
  if (!s) return nullptr;
  return std::move(*s);
}

LogEvent to_log_event(const EmbedEvent& event) { return std::visit(Convert{}, event.value); }

void append(const sink::SharedSink& tap, const EmbedEvent& event) {
  if (!tap) return;
  (void)tap->append(to_log_event(event));
}

}  // namespace vek::log::tap
