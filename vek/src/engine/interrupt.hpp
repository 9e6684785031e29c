#pragma once

// The one process-wide interrupt request: the input side raises it with a key
// press, the engine takes it while a response streams. Every engine of the
// process (subagents included) reads the same flag.
namespace vek::engine::interrupt {

// Raises the request.
void request_interrupt();
// Drops any request; the engine does this when it starts streaming.
void clear_interrupt();
// Takes the request: true when one was raised since the last take, and
// clears it, so one request interrupts at most one round.
bool take_interrupt();
// Looks without taking.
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
