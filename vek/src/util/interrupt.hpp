#pragma once

// The user's interrupt as a stop request on the running user turn. A front
// end (or the top-level engine) opens the turn with a stop source of its
// own; a key press or a signal asks that turn to stop, and every engine,
// tool and child process of the turn watches the one token handed down.
// A request made while no turn is open belongs to no turn and is dropped.

#include <stop_token>

namespace vek::util::interrupt {

// Makes `source` the turn the user's interrupt stops, for the object's
// lifetime. While another turn is open this one is not registered (the
// first one opened keeps the keys); `registered()` tells which.
class OpenTurn {
 public:
  explicit OpenTurn(std::stop_source source);
  ~OpenTurn();
  OpenTurn(const OpenTurn&) = delete;
  OpenTurn& operator=(const OpenTurn&) = delete;
  bool registered() const { return registered_; }

 private:
  bool registered_ = false;
};

// Asks the open turn to stop; nothing when no turn is open. Not for signal
// handlers (use raise_from_signal there).
void request();
// True when the open turn was asked to stop (false with none open).
bool requested();

// For a SIGINT handler: only marks a press as pending (async-signal-safe).
// deliver_pending() turns it into request() from an ordinary thread; the
// engine's polls and the process runner's wait call it.
void raise_from_signal();
void deliver_pending();

// The stop token of the work running on this thread (the turn's, bound by
// the engine around its turn and each tool call); an empty token elsewhere.
std::stop_token bound();

// Binds `token` as this thread's bound() for the object's lifetime.
class BindStop {
 public:
  explicit BindStop(std::stop_token token);
  ~BindStop();
  BindStop(const BindStop&) = delete;
  BindStop& operator=(const BindStop&) = delete;

 private:
  std::stop_token previous_;
};

// Discards what the terminal received on standard input and nobody read.
// Does nothing when standard input is not a terminal.
void flush_stdin();

}  // namespace vek::util::interrupt
