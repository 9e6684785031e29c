#pragma once

// The engine's side of the user's interrupt. The interrupt itself is a stop
// request on the open user turn (util/interrupt.hpp); this header keeps the
// notice a front end installs before blocking work.
namespace vek::engine::interrupt {

// Asks the open user turn to stop (util::interrupt::request); nothing when
// no turn is open.
void request_interrupt();
// True when the open user turn was asked to stop.
bool interrupt_requested();

// Work that may hold the calling thread for long (a tool round, with its
// hooks and permission questions) is about to start: runs the notice a
// front end installed (nullptr: none), so that what watches for a second
// Ctrl-C is started only when something can block. Any thread may call it.
using BlockingNotice = void (*)();
void set_blocking_notice(BlockingNotice notice);
void before_blocking_work();

// Discards what the terminal received on standard input and nobody read.
// Does nothing when standard input is not a terminal.
void flush_stdin();

}  // namespace vek::engine::interrupt
