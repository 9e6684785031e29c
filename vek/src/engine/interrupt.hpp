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

// Discards what the terminal received on standard input and nobody read.
// Does nothing when standard input is not a terminal.
void flush_stdin();

}  // namespace vek::engine::interrupt
