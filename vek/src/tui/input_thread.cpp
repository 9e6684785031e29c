/*
 * Reads a descriptor on its own thread and sends the resulting events over a channel. `run` waits
 * on the input and on a wake pipe; `InputChunks` decides whether a read is an interrupt, an
 * answer, a line of text or parser input. Its parser keeps unfinished input between reads, so
 * reads must arrive in order. `stop` only wakes the thread, and the destructor also joins it.
 */
#include "tui/input_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/interrupt.hpp"
#include "util/utf8.hpp"

namespace vek::tui {

// `sink_` is declared before `parser_`, so the copy is made before the sink is moved away.
InputChunks::InputChunks(InputParser::Sink sink, std::function<void()> on_escape, AnswerRouter route)
    : sink_(sink), on_escape_(std::move(on_escape)), route_(std::move(route)), parser_(std::move(sink)) {}

void InputChunks::chunk(std::string_view bytes) {
  if (bytes.empty()) return;
  if (parser_.idle()) {
    if (bytes.size() == 1 && bytes[0] == '\x1b') {
      if (on_escape_) on_escape_();
      return;
    }
    if (route_ && route_(bytes)) return;
  }
  // Asks for `ground` and not `idle`, so a character left over from the previous read can still be
  // completed by `decode_text`.
  if (parser_.ground() && bytes.size() > 1 && bytes[0] != '\x1b' &&
      bytes.find_first_of("\r\n") != std::string_view::npos) {
    std::string text = parser_.decode_text(bytes);
    if (!text.empty()) sink_(InputEvent::key(std::move(text)));
    return;
  }
  parser_.feed(bytes);
}

void InputChunks::end() { sink_(InputEvent::eof()); }

struct InputThread::Impl {
  util::Channel<InputEvent>::Sender tx;
  util::Channel<InputEvent>::Receiver rx;
  InputThreadOptions opt;
  int wake[2] = {-1, -1};
  std::thread thread;

  void run() {
    // A send to a channel nobody reads any more is dropped; reading goes on.
    InputChunks chunks([this](InputEvent e) { tx.send(std::move(e)); },
                       opt.on_escape ? opt.on_escape : std::function<void()>(util::interrupt::request),
                       opt.route_answer);
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{opt.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        chunks.end();
        break;
      }
      // Looked at before the input, so a stop wins over bytes already waiting. The channel then
      // closes without an Eof event.
      if (fds[1].revents) break;
      const ssize_t n = ::read(opt.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        chunks.end();
        break;
      }
      chunks.chunk(std::string_view(buf, size_t(n)));
    }
    tx.close();
  }
};

InputThread::InputThread(InputThreadOptions options) : impl_(std::make_unique<Impl>()) {
  auto [tx, rx] = util::Channel<InputEvent>::make();
  impl_->tx = std::move(tx);
  impl_->rx = std::move(rx);
  impl_->opt = std::move(options);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  // The thread holds a plain pointer to the `Impl`, which stays valid because the destructor joins
  // before releasing it.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

InputThread::~InputThread() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Closed only after the join, since the thread polls the read end until it leaves its loop.
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

util::Channel<InputEvent>::Receiver& InputThread::events() { return impl_->rx; }

void InputThread::stop() {
  if (impl_->wake[1] >= 0) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &c, 1);
  }
}

}  // namespace vek::tui
