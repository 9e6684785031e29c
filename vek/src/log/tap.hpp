#pragma once

#include <string_view>

#include "log/embed_event.hpp"
#include "log/sink.hpp"

// The session tap: what the model streams in a session, appended to the
// session's event log.
namespace vek::log::tap {

// The session's log sink, its file opened at the first line or when the
// thread next waits on a peer (EventSink::open_deferred); nothing when the
// id or the home folder is refused.
sink::SharedSink open_for_session(std::string_view id);

// The log line for an engine event.
LogEvent to_log_event(const EmbedEvent& event);

// Appends the event when the tap is present; a write error is ignored.
void append(const sink::SharedSink& tap, const EmbedEvent& event);

}  // namespace vek::log::tap
