#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "clients/endpoint_provider.hpp"

namespace vek::clients {

namespace responses {
// The id of the last completed response together with the conversation it
// answered, so a later request can continue from it.
struct ResponseSlot;
}  // namespace responses

// A plain text client of the OpenAI Responses API: it offers no tools and
// sends the conversation as text.
class ResponsesProvider : public EndpointProvider {
 public:
  ResponsesProvider(std::string model, std::string base_url, std::string api_key);
  ~ResponsesProvider() override;

  // Never fails: every failure arrives as an item of the stream.
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override;

 private:
  std::shared_ptr<responses::ResponseSlot> slot_;
};

}  // namespace vek::clients
