#include "classic/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "classic/key_parser.hpp"
#include "engine/interrupt.hpp"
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

void terminal_reader(int fd, Sender tx) {
  KeyParser parser([&tx](InputEvent e) { tx.send(std::move(e)); });
  char buf[kChunk];
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (chunk == "\x1b") {
      engine::interrupt::request_interrupt();
      continue;
    }
    // Text typed ahead in one piece with a line break: one key, which the
    // loop submits or inserts as a whole.
    if (chunk.size() > 1 && chunk.front() != '\x1b' && !parser.in_sequence() &&
        chunk.find_first_of("\r\n") != std::string_view::npos) {
      tx.send(InputEvent::key(util::utf8::lossy(chunk)));
      continue;
    }
    for (char c : chunk) parser.byte(static_cast<unsigned char>(c));
  }
  tx.send(InputEvent::eof());
}

void line_reader(int fd, Sender tx) {
  std::string line;
  char buf[kChunk];
  auto flush = [&] {
    std::string text;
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
  if (!line.empty()) flush();
  tx.send(InputEvent::eof());
}

InputReceiver start(void (*reader)(int, Sender), int fd) {
  auto [tx, rx] = util::Channel<InputEvent>::make();
  std::thread(reader, fd, std::move(tx)).detach();
  return std::move(rx);
}

}  // namespace

InputReceiver start_terminal_input(int fd) { return start(&terminal_reader, fd); }

InputReceiver start_line_input(int fd) { return start(&line_reader, fd); }

}  // namespace vek::classic
