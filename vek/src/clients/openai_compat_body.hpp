#pragma once

// The chat-completions request body. Include only from sources: it pulls
// in the full JSON library.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "provider/message.hpp"
#include "provider/request_controls.hpp"

namespace vek::clients::openai_compat {

// The body for a model, rendered messages, validated tools and the tool
// choice; reads the sampling, reasoning and output-format settings.
nlohmann::json build_body(const std::string& model, nlohmann::json messages, nlohmann::json tools,
                          const provider::ToolChoice& tool_choice);

// Drops null entries, gives object schemas without properties an empty
// "properties" and inlines "$ref"s into "$defs".
Result<nlohmann::json> validate_tools(nlohmann::json list);

// The dumped body of build_body with `tools` as its "tools" array: the text
// dumping validate_tools(tool_functions(tools)) gives, written without
// copying the schemas that need no change; the validation's error for a bad
// schema.
Result<std::string> body_text(const std::string& model, nlohmann::json messages,
                              const std::vector<provider::ToolDef>& tools, const provider::ToolChoice& tool_choice);

// Replaces every {"$ref": "#/$defs/<name>"} object by that definition.
Result<void> inline_refs(nlohmann::json& value, const nlohmann::json& defs);

}  // namespace vek::clients::openai_compat
