/*
 * Converts conversation records to JSON through hand-built objects and reads them back through the
 * record codecs. Writing nests from message to block to image source; reading turns the JSON into
 * a record tree first, so one set of rules serves JSON and TOML input. Key order comes from the
 * library's default object type, which sorts keys, and not from the order of the assignments here.
 */
#include "provider/message_json.hpp"

#include <fmt/format.h>

#include "provider/message_record.hpp"

namespace vek::provider {
namespace {

using nlohmann::json;

// Runs one codec over a JSON value. The value is copied into a JsonValue, rebuilt as a record tree
// and then read, and only the message text of a failure is carried into the Json error.
template <class T>
Result<T> read_with(const record::Codec<T>& codec, const json& value) {
  auto out = record::read(codec, json_to_tree(JsonValue(value)), record::Source::Json);
  if (!out) return Unexpected(Error::json(out.error().message));
  return std::move(*out);
}

}  // namespace

json to_json_value(const ImageSource& s) {
  return json{{"data", s.data}, {"media_type", s.media_type}, {"type", s.type}};
}

json to_json_value(const ContentBlock& block) {
  json j = json::object();
  j["type"] = std::string(block.type());
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ContentBlock::Text>) {
          j["text"] = b.text;
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
          j["id"] = b.id;
          j["name"] = b.name;
          j["input"] = b.input.get();
        } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
          j["tool_use_id"] = b.tool_use_id;
          j["content"] = b.content;
          // An unset flag leaves the key out, while false is written, so the two stay distinct
          // when read back.
          if (b.is_error) j["is_error"] = *b.is_error;
        } else {
          j["source"] = to_json_value(b.source);
        }
      },
      block.value);
  return j;
}

json to_json_value(const ApiMessage& m) {
  json content = json::array();
  for (const auto& b : m.content) content.push_back(to_json_value(b));
  return json{{"content", std::move(content)}, {"role", m.role}};
}

json to_json_value(const std::vector<ApiMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(to_json_value(m));
  return out;
}

// The JSON library finds these overloads by argument-dependent lookup, so a record can be assigned
// to a json directly.
void to_json(json& j, const ImageSource& s) { j = to_json_value(s); }
void to_json(json& j, const ContentBlock& b) { j = to_json_value(b); }
void to_json(json& j, const ApiMessage& m) { j = to_json_value(m); }

Result<ImageSource> image_source_from_json(const json& v) { return read_with(image_source_codec(), v); }
Result<ContentBlock> content_block_from_json(const json& v) { return read_with(content_block_codec(), v); }
Result<ApiMessage> message_from_json(const json& v) { return read_with(message_codec(), v); }
Result<std::vector<ApiMessage>> messages_from_json(const json& v) { return read_with(messages_codec(), v); }

json tool_functions(const std::vector<ToolDef>& tools) {
  json out = json::array();
  for (const auto& t : tools) {
    out.push_back(json{{"type", "function"},
                       {"function", json{{"name", t.name},
                                         {"description", t.description},
                                         {"parameters", t.input_schema.get()}}}});
  }
  return out;
}

}  // namespace vek::provider
