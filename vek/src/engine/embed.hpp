#pragma once

// The events an embedded engine (a subagent) reports. The event log stores
// them, so the type lives with the log; the engine names it here.
#include "log/embed_event.hpp"

namespace vek::engine {

using log::EmbedChannel;
using log::EmbedEvent;
using log::EmbedReceiver;
using log::EmbedSender;

}  // namespace vek::engine
