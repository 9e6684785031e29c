#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "permissions/answers.hpp"
#include "permissions/oneshot.hpp"
#include "util/channel.hpp"

namespace vek::engine {

// What runs beside the full-screen loop tells the loop through these events;
// producers never touch the screen state themselves.
struct EngineEvent {
  struct TextDelta {
    std::string text;
  };
  // The length of one streamed reasoning delta in characters (Unicode
  // scalar values), as the interface shows it; its text is not sent.
  struct TokenProgress {
    uint64_t chars = 0;
  };
  struct Teaching {
    std::string text;
  };
  struct TurnComplete {};
  // Declared and handled; turn failures travel in the turn's result instead.
  struct Error {
    std::string message;
  };
  struct DetectionProgress {
    uint64_t index = 0;
    uint64_t total = 0;
    std::string label;  // "<provider> / <model>"
    bool ok = false;
  };
  struct DetectionSummary {
    uint64_t total = 0;
    uint64_t working = 0;
  };
  // Token counts of one provider request, in the order the provider reports
  // them.
  struct Usage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_write_tokens = 0;
    uint64_t reasoning_tokens = 0;
  };
  // `prompt` is the one-line summary; `detail` everything the call will do
  // (the whole command, the path and the diff), raw; `always_rule` the rule
  // an "always" answer saves, when one is offered; `tool` the tool's name.
  struct PermissionRequest {
    permissions::ChoiceSender reply;
    std::string prompt;
    std::string detail;
    std::optional<std::string> always_rule;
    std::string tool;
  };
  struct ToolResult {
    std::string name;
    std::string summary;  // first output line, at most 60 characters
    std::string output;
    bool is_error = false;
  };
  struct NeedsInput {
    permissions::OneShot<std::string>::Sender reply;
    std::string question;
  };
  // `state` 0 or 1: the agent is live; 2 or more: it has ended.
  struct AgentStatus {
    std::string agent_id;
    std::string agent_name;
    std::string message;
    uint8_t state = 0;
  };
  struct AgentResult {
    std::string agent_id;
    std::string agent_name;
    std::string text;
    bool is_error = false;
  };
  // A tool call has started (`ended` false) or returned; `summary` is its
  // input in a few words, as the transcript heads the call.
  struct ToolRunning {
    std::string call_id;
    std::string name;
    std::string summary;
    bool ended = false;
  };
  // What a running call reported of its progress ("3/10 indexing").
  struct ToolProgress {
    std::string call_id;
    std::string text;
  };

  using Value = std::variant<TextDelta, TokenProgress, Teaching, TurnComplete, Error,
                             DetectionProgress, DetectionSummary, Usage, PermissionRequest,
                             ToolResult, NeedsInput, AgentStatus, AgentResult, ToolRunning, ToolProgress>;
  Value value;

  // The variant's position in declaration order (0 = TextDelta ... 14).
  size_t tag() const { return value.index(); }
  template <class T>
  const T* as() const { return std::get_if<T>(&value); }
};

using EventChannel = util::Channel<EngineEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

// One unbounded channel per run of the full-screen loop.
std::pair<EventSender, EventReceiver> make_event_channel();

// Sends without blocking; an event for a loop that has gone is dropped.
void send_event(const EventSender& sender, EngineEvent event);

// The summary of a finished tool call: the output's first line without its
// line end, cut to 60 characters.
std::string tool_result_summary(std::string_view output);

// A `ToolResult` event for a finished call.
EngineEvent tool_result_event(std::string name, std::string output, bool is_error);

}  // namespace vek::engine
