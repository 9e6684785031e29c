#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "log/sink.hpp"

// Diagnostic trace lines from the provider clients, the tool executor and the
// back-end launchers. Process-wide switches decide where they go: the
// current trace sink (a session log) and/or the in-memory console buffer that
// the full-screen terminal loop drains.
//
// The switches are plain flags: a change takes effect for later calls, with
// no ordering promised between threads.
namespace vek::log::debug_flag {
inline std::atomic<bool> DEBUG{false};  // master switch of the trace sink
inline std::atomic<bool> PROVIDER{false};
inline std::atomic<bool> TOOLS{false};
inline std::atomic<bool> BACKEND{false};
}  // namespace vek::log::debug_flag

namespace vek::log::console {

// Copy trace lines to the console buffer.
inline std::atomic<bool> CONSOLE{false};

// The buffer holds at most this many lines; further lines are dropped until
// it is drained.
inline constexpr size_t kCapacity = 256;

// Adds a line unless the buffer is full.
void push(std::string line);
// Every buffered line in the order pushed; the buffer is left empty.
std::vector<std::string> drain();

}  // namespace vek::log::console

namespace vek::log {

enum class TraceCategory { Provider = 0, Tools = 1, Backend = 2 };

}  // namespace vek::log

namespace vek::log::trace {

// Replaces the sink trace lines are appended to (nullptr: nowhere).
void set_sink(sink::SharedSink sink);

// One trace line. Returns at once, before any formatting, when neither the
// sink path (DEBUG and the category's switch) nor the console is on.
// The console copy shortens the detail to 60 characters; the sink gets the
// whole detail.
void emit(TraceCategory category, std::string_view component, std::string_view event, std::string_view detail);

// The detail as the console shows it: unchanged up to 60 characters,
// otherwise its first 59 characters and "…" (characters, not bytes).
std::string console_detail(std::string_view detail);

}  // namespace vek::log::trace
