#pragma once

// JSON forms of the conversation records. Include only where JSON is built
// or read: it pulls in the full JSON library.

#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "provider/message.hpp"

namespace vek::provider {

// Writers: the content-block and message shapes of the Anthropic messages
// API, members in ascending key order. They cannot fail.
nlohmann::json to_json_value(const ImageSource& source);
nlohmann::json to_json_value(const ContentBlock& block);
nlohmann::json to_json_value(const ApiMessage& message);
nlohmann::json to_json_value(const std::vector<ApiMessage>& messages);

void to_json(nlohmann::json& j, const ImageSource& source);
void to_json(nlohmann::json& j, const ContentBlock& block);
void to_json(nlohmann::json& j, const ApiMessage& message);

// Readers: accept the object form and the array form (tag or role first,
// then the fields in declaration order). Failures are Json errors whose
// message uses the usual reader texts ("missing field `type`", ...).
Result<ImageSource> image_source_from_json(const nlohmann::json& value);
Result<ContentBlock> content_block_from_json(const nlohmann::json& value);
Result<ApiMessage> message_from_json(const nlohmann::json& value);
Result<std::vector<ApiMessage>> messages_from_json(const nlohmann::json& value);

// The chat-completions "tools" list: one {"type":"function","function":
// {"name","description","parameters"}} object per definition, in order.
nlohmann::json tool_functions(const std::vector<ToolDef>& tools);

}  // namespace vek::provider
