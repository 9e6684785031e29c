#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "provider/json_value.hpp"

// Two process-wide request controls that every later request honours: the
// tool choice and the output format. Neither is saved; a process starts
// with auto and text.
namespace vek::provider {

// May the model call tools, must it, must it call one named tool.
struct ToolChoice {
  enum class Kind { None, Auto, Required, Named };
  Kind kind = Kind::Auto;
  std::string name;  // Named only, exactly as written

  static ToolChoice none() { return {Kind::None, {}}; }
  static ToolChoice auto_choice() { return {Kind::Auto, {}}; }
  static ToolChoice required() { return {Kind::Required, {}}; }
  static ToolChoice named(std::string name) { return {Kind::Named, std::move(name)}; }

  // The chat-completions "tool_choice" member.
  JsonValue openai_value() const;
  // The Anthropic messages API "tool_choice" member.
  JsonValue anthropic_value() const;

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// Free text, any JSON object, or JSON that follows a schema.
struct OutputFormat {
  enum class Kind { Text, Json, Schema };
  Kind kind = Kind::Text;
  JsonValue schema;  // Schema only

  static OutputFormat text() { return {}; }
  static OutputFormat json() { return {Kind::Json, {}}; }
  static OutputFormat with_schema(JsonValue schema) { return {Kind::Schema, std::move(schema)}; }

  // The chat-completions "response_format" member; nothing for text.
  std::optional<JsonValue> openai_response_format() const;

  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

namespace tool_choice {

ToolChoice get();
void set(ToolChoice choice);
// "none", "auto", "required" (or "any"), else a named tool; the empty text
// and texts beginning with "/" are refused. No trimming.
std::expected<ToolChoice, std::string> parse(std::string_view text);

// The engine's first-round override. While an object of this class lives,
// requests built on the constructing thread use `choice` instead of the
// process-wide value, and only when that value is auto (a choice the user
// made is never replaced). Requests of other engines and later requests are
// not affected, and nothing has to be set back afterwards.
class RequestOverride {
 public:
  explicit RequestOverride(ToolChoice choice);
  ~RequestOverride();
  RequestOverride(const RequestOverride&) = delete;
  RequestOverride& operator=(const RequestOverride&) = delete;

 private:
  std::optional<ToolChoice> previous_;
  bool active_ = false;
};

// What a request builder sends: this thread's request override when one is
// active, else the process-wide choice. Builders call it while they build
// the body, inside the provider's stream call.
ToolChoice for_request();

}  // namespace tool_choice

namespace output_format {

OutputFormat get();
void set(OutputFormat format);
// "text", "json" / "json_object", or "schema" followed by one JSON document.
// Trims its input.
std::expected<OutputFormat, std::string> parse(std::string_view text);

}  // namespace output_format

}  // namespace vek::provider
