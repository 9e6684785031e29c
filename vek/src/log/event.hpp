#pragma once

#include <cstdint>
#include <string>
#include <variant>

// One line of a session's event log. Every line also carries "seq" (the
// sink's counter), "ts" (milliseconds since the Unix epoch) and "kind".
namespace vek::log {

struct LogEvent {
  struct Text {
    std::string text;
  };
  struct Thinking {
    std::string text;
  };
  // `input` is the tool input as JSON text.
  struct ToolCall {
    std::string name;
    std::string input;
  };
  struct Usage {
    uint64_t tokens_in = 0;
    uint64_t tokens_out = 0;
    uint64_t reasoning_tokens = 0;
  };
  struct Error {
    std::string message;
  };
  struct Done {};
  struct Trace {
    std::string component;
    std::string event;
    std::string detail;
  };
  struct Teaching {
    std::string text;
  };
  struct MonitorStart {
    uint64_t id = 0;
    std::string label;
    std::string command;
  };
  struct MonitorDone {
    uint64_t id = 0;
    int32_t code = 0;
    uint64_t bytes = 0;
  };
  struct MonitorCancel {
    uint64_t id = 0;
  };

  std::variant<Text, Thinking, ToolCall, Usage, Error, Done, Trace, Teaching, MonitorStart, MonitorDone,
               MonitorCancel>
      value;

  // The line's "kind": "text", "tool_call", "monitor_done", ...
  std::string_view kind() const;
};

}  // namespace vek::log
