#pragma once

// /trace and /events: the current session's event log, as short lines or as
// raw JSON lines, and the trace bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/json_value.hpp"

namespace vek::commands::trace {

// At most 120 bytes of the text, cut at a character boundary, "…" after a cut.
std::string truncate(std::string_view text);
// The first word as an unsigned decimal count; nothing otherwise.
std::optional<uint64_t> parse_n(std::string_view text);
// "#<seq> [<ts>] <detail>" for one event.
std::string format_event(const provider::JsonValue& event);

struct EventsRequest {
  uint64_t count = 50;
  std::optional<std::string> kind;
};
// "/events [N] [--type=<kind> | --type <kind>]" in any order; later words win.
EventsRequest parse_events_args(std::string_view text);

}  // namespace vek::commands::trace
