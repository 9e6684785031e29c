#pragma once

// What a running tool call reports of its progress (an MCP server's
// progress notifications), passed to whoever shows the call while it runs.
// The engine binds a sink around each call on the thread that runs it; code
// deep in a tool reports without knowing who listens.

#include <string_view>

namespace vek::util::tool_progress {

using Sink = void (*)(void* context, std::string_view text);

// Makes `sink` this thread's receiver of reports for the object's lifetime.
class Bind {
 public:
  Bind(Sink sink, void* context);
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

 private:
  Sink previous_sink_;
  void* previous_context_;
};

// Passes `text` to the sink bound on this thread; nothing without one.
void report(std::string_view text);

}  // namespace vek::util::tool_progress
