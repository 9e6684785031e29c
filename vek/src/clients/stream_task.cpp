#include "clients/stream_task.hpp"

#include <exception>
#include <thread>

namespace vek::clients {

provider::EventReceiver spawn_stream_task(size_t capacity, std::function<void(provider::EventSender&)> body) {
  auto [tx, rx] = provider::make_event_channel(capacity);
  std::thread([tx = std::move(tx), body = std::move(body)]() mutable {
    try {
      body(tx);
    } catch (const std::exception& e) {
      // A fault in the task ends the stream with an error, never silently.
      tx.send_error(Error::provider(e.what()));
    }
    tx.close();
  }).detach();
  return std::move(rx);
}

}  // namespace vek::clients
