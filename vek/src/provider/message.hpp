#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider/json_value.hpp"

namespace vek::provider {

// Where an image block's bytes come from. Every source the program builds
// is "base64" with the file's MIME type and its bytes in standard base64.
struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;

  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// One piece of a conversation message: text, a tool call the model made, the
// result of such a call, or an image.
struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    JsonValue input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };

  std::variant<Text, ToolUse, ToolResult, Image> value;

  static ContentBlock text(std::string text) { return {Text{std::move(text)}}; }
  static ContentBlock tool_use(std::string id, std::string name, JsonValue input) {
    return {ToolUse{std::move(id), std::move(name), std::move(input)}};
  }
  static ContentBlock tool_result(std::string tool_use_id, std::string content,
                                  std::optional<bool> is_error = std::nullopt) {
    return {ToolResult{std::move(tool_use_id), std::move(content), is_error}};
  }
  static ContentBlock image(ImageSource source) { return {Image{std::move(source)}}; }

  // The variant's tag: "text", "tool_use", "tool_result" or "image".
  std::string_view type() const;

  template <class T>
  const T* as() const { return std::get_if<T>(&value); }
  template <class T>
  T* as() { return std::get_if<T>(&value); }

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// One message of a conversation: "user" (prompts and tool results) or
// "assistant" (model answers); other roles are carried unchanged.
struct ApiMessage {
  std::string role;
  std::vector<ContentBlock> content;

  // A user message holding exactly one text block (also when empty).
  static ApiMessage user_text(std::string text);
  static ApiMessage user_text(std::string_view text) { return user_text(std::string(text)); }
  static ApiMessage user_text(const char* text) { return user_text(std::string(text)); }

  friend bool operator==(const ApiMessage&, const ApiMessage&) = default;
};

// One tool as the model sees it in a request.
struct ToolDef {
  std::string name;
  std::string description;
  JsonValue input_schema;

  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

}  // namespace vek::provider
