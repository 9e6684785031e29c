#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "util/channel.hpp"

namespace vek::log {

// What an engine running inside a parent (a subagent) reports, one value per
// step in the order the steps happen. The tag numbers double as the kinds the
// event log stores them under.
struct EmbedEvent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    std::string text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  // `input` is the call's input as compact JSON text.
  struct ToolCall {
    std::string name;
    std::string input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct Usage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_write_tokens = 0;
    uint64_t reasoning_tokens = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };

  std::variant<Text, Thinking, ToolCall, Usage, Error, Done> value;

  // 0 Text, 1 Thinking, 2 ToolCall, 3 Usage, 4 Error, 5 Done.
  size_t tag() const { return value.index(); }
  template <class T>
  const T* as() const { return std::get_if<T>(&value); }

  friend bool operator==(const EmbedEvent&, const EmbedEvent&) = default;
};

using EmbedChannel = util::Channel<EmbedEvent>;
using EmbedSender = EmbedChannel::Sender;
using EmbedReceiver = EmbedChannel::Receiver;

}  // namespace vek::log
