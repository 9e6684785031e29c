/*
 * Maps a block's variant index to its tag, so the cases must follow the order of the variant's
 * alternatives, and builds plain user messages.
 */
#include "provider/message.hpp"

namespace vek::provider {

std::string_view ContentBlock::type() const {
  switch (value.index()) {
    case 0: return "text";
    case 1: return "tool_use";
    case 2: return "tool_result";
    default: return "image";
  }
}

ApiMessage ApiMessage::user_text(std::string text) {
  ApiMessage m;
  m.role = "user";
  m.content.push_back(ContentBlock::text(std::move(text)));
  return m;
}

}  // namespace vek::provider
