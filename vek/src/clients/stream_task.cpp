#include "clients/stream_task.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "util/fiber.hpp"

namespace vek::clients {

namespace {

struct Task {
  provider::EventSender tx;
  std::function<void(provider::EventSender&)> body;
  void run() {
    try {
      body(tx);
    } catch (const std::exception& e) {
      // A fault in the task ends the stream with an error, never silently.
      tx.send_error(Error::provider(e.what()));
    }
    tx.close();
  }
};

}  // namespace

provider::EventReceiver spawn_stream_task(size_t capacity, std::function<void(provider::EventSender&)> body) {
  auto [tx, rx] = provider::make_event_channel(capacity);
  auto task = std::make_shared<Task>(Task{std::move(tx), std::move(body)});
  if (provider::produce_on_receiver()) {
    // The caller only waits for the events: the request runs on its thread,
    // on a stack of its own, each time the caller waits for the next event;
    // it hands back after every event and between its network waits, so the
    // caller still takes Ctrl-C and draws as the answer streams.
    auto fiber = std::make_shared<util::Fiber>([task] { task->run(); });
    util::Channel<provider::StreamItem>::drive_by_receiver(
        rx, [fiber] { return fiber->resume(); }, [f = fiber.get()] { f->yield(); },
        [f = fiber.get()] { return util::Fiber::current() == f; });
    return std::move(rx);
  }
  std::thread([task] { task->run(); }).detach();
  return std::move(rx);
}

}  // namespace vek::clients
