#pragma once

// Where the router's messages go: standard error, unless a front end that
// owns the terminal installs a sink of its own (the full-screen REPL shows
// them in its transcript).

#include <functional>
#include <string_view>

namespace vek::router {

using ReportSink = std::function<void(std::string_view line)>;

// Installs `sink` for every later message; an empty one restores standard
// error. Returns the sink it replaces.
ReportSink set_report_sink(ReportSink sink);

// One message, given without its line end. Control characters from declared
// values are shown as '?' so a descriptor cannot drive the terminal.
void report(std::string_view line);

}  // namespace vek::router
