#pragma once

// The conversation in the chat-completions message shapes. Include only
// from sources: it pulls in the full JSON library.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/message.hpp"

namespace vek::clients {

// The chat messages for a system prompt and a conversation. With
// `leave_images_out` image blocks are not sent (images that tool results
// carry are always forwarded).
nlohmann::json render_messages(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                               bool leave_images_out);

// Whether images are left out of a request: "On" in VEK_VISION_INPUT sends
// them, "Off" never does, anything else follows the model's catalog flag.
bool resolve_vision_decision(bool model_supports_images);
// The decision for a request of `model` carrying `messages`; the catalog is
// asked only when a message holds an image block (without one there is
// nothing to leave out).
bool leave_images_out(std::string_view model, const std::vector<provider::ApiMessage>& messages);

namespace tool_results {
// Emits the "tool" message of every tool-result block (with its image
// follow-up message when the result carries an image); true when at least
// one block was handled.
bool render(const std::vector<provider::ContentBlock>& blocks, nlohmann::json& output);
}  // namespace tool_results

}  // namespace vek::clients
