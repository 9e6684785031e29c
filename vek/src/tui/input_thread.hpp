#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tui/input_event.hpp"
#include "tui/input_parser.hpp"
#include "util/channel.hpp"

// The classic loop's keyboard reader: a thread that blocks on standard
// input and turns what it reads into `InputEvent`s on an unbounded channel.
// Two inputs it handles itself, so they work while the loop is busy with a
// turn: a lone Escape raises the interrupt request, and a typed answer goes
// straight to a waiting permission question (through the router the caller
// hands in, such as `permissions::route_typed_answer`).
//
// Each read (up to 4096 bytes) is handled in this order, while no sequence,
// paste or character is in progress:
//  1. a lone ESC byte: interrupt request, no event;
//  2. the answer router takes the read: consumed;
//  3. several bytes holding a line break, not starting with ESC: one Key
//     whose text is the whole read, decoded (the loop decides what the
//     line break means); a character cut at the read's end is completed by
//     the next read;
//  4. anything else goes byte by byte through the parser.
// While something is in progress every read goes to the parser, so a paste
// or a character split between reads is never broken up. End of input (or
// a read error) sends one Eof and closes the channel.
//
//   tui::InputThread input({});                 // standard input
//   while (auto ev = input.events().recv()) { ... }
namespace vek::tui {

// Hands a read to a waiting permission question; true when it was taken.
using AnswerRouter = std::function<bool(std::string_view read)>;

struct InputThreadOptions {
  int fd = 0;
  // Called for a lone ESC; by default asks the open user turn to stop
  // (util::interrupt::request).
  std::function<void()> on_escape;
  // Empty by default: nothing is routed.
  AnswerRouter route_answer;
};

// What the thread does with each read; separate so tests drive it
// without a thread.
class InputChunks {
 public:
  InputChunks(InputParser::Sink sink, std::function<void()> on_escape, AnswerRouter route);
  void chunk(std::string_view bytes);
  void end();  // sends Eof

 private:
  InputParser::Sink sink_;
  std::function<void()> on_escape_;
  AnswerRouter route_;
  InputParser parser_;
};

class InputThread {
 public:
  // Starts the thread.
  explicit InputThread(InputThreadOptions options = {});
  // Stops the thread (the descriptor stays open) and joins it.
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  util::Channel<InputEvent>::Receiver& events();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::tui
