/*
 * Turns the lines of a descriptor into key events on a channel. The receiving end is returned at
 * once, while a detached thread reads until the end of input or an error, sends Eof and closes its
 * end.
 */
#include "classic/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/utf8.hpp"

namespace vek::classic {

namespace {

using tui::InputEvent;
using Sender = util::Channel<InputEvent>::Sender;

constexpr size_t kChunk = 4096;
// A line longer than this is handed on in pieces.
constexpr size_t kMaxLine = 1 << 20;

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void line_reader(int fd, Sender tx) {
  std::string line;
  char buf[kChunk];
  auto flush = [&] {
    std::string text;
    // Every carriage return is dropped, so the one added below is the only one in the event.
    for (char c : line)
      if (c != '\r') text += c;
    line.clear();
    tx.send(InputEvent::key(util::utf8::lossy(text) + "\r"));
  };
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        flush();
      } else {
        line += buf[i];
        if (line.size() >= kMaxLine) flush();
      }
    }
  }
  // A last line without a line end is still submitted.
  if (!line.empty()) flush();
  tx.send(InputEvent::eof());
  tx.close();
}

}  // namespace

InputReceiver start_line_input(int fd) {
  auto [tx, rx] = util::Channel<InputEvent>::make();
  // Nobody joins this thread, so fd must stay open until Eof arrives.
  std::thread(line_reader, fd, std::move(tx)).detach();
  return std::move(rx);
}

}  // namespace vek::classic
