#pragma once

#include <cstddef>
#include <functional>

#include "provider/event.hpp"

namespace vek::clients {

// Creates an event channel and runs `body` with its sending end on a thread
// of its own; the stream closes when `body` returns. A streamed answer can
// take minutes of blocking reads, so it gets a thread rather than a slot of
// the shared worker pool. Under provider::ProduceOnReceiver it runs instead
// on the receiving thread, inside its waits. Returns the receiving end at
// once.
provider::EventReceiver spawn_stream_task(size_t capacity, std::function<void(provider::EventSender&)> body);

}  // namespace vek::clients
