#pragma once

// The Anthropic client's request body and event-stream reader. Include
// only from sources: it pulls in the full JSON library.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/anthropic.hpp"
#include "provider/message.hpp"

namespace vek::clients::anthropic {

struct ThinkingMemory {
  // Keeps the blocks that preceded the calls `tool_ids` of one answer.
  void remember(std::vector<std::string> tool_ids, std::vector<nlohmann::json> blocks);
  // The blocks of the answer that made the call `tool_id`.
  std::optional<std::vector<nlohmann::json>> blocks_for(const std::string& tool_id);

 private:
  static constexpr size_t kEntries = 32;
  std::mutex m_;
  std::deque<std::pair<std::vector<std::string>, std::vector<nlohmann::json>>> entries_;
};

// The request body. `memory` (may be null) gives back the thinking blocks
// of earlier answers when this request thinks too.
nlohmann::json build_body(const std::string& model, std::string_view system,
                          const std::vector<provider::ApiMessage>& messages,
                          const std::vector<provider::ToolDef>& tools, std::optional<uint32_t> max_tokens,
                          ThinkingMemory* memory);

// Reads the event stream of a successful answer into `tx`.
void parse_stream(http::Response& response, provider::EventSender& tx, const std::shared_ptr<ThinkingMemory>& memory);

}  // namespace vek::clients::anthropic
