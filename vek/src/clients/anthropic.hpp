#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "provider/provider.hpp"

namespace vek::clients {

namespace anthropic {
// The vendor's public endpoint, used when no base URL is given.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
// Thinking blocks (with their signatures) of recent answers that called
// tools; the next request of a tool loop must carry them back.
struct ThinkingMemory;
}  // namespace anthropic

// A client of the Anthropic messages API and of every host that offers it
// under its own base URL.
class AnthropicProvider : public provider::Provider {
 public:
  // Fails only when the HTTP client cannot be built.
  static Result<std::unique_ptr<AnthropicProvider>> create(std::string api_key, std::string model,
                                                           std::optional<std::string> base_url);
  ~AnthropicProvider() override;

  std::string_view name() const override { return "anthropic"; }
  std::string effective_provider_id() const override { return "anthropic"; }
  std::string model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return true; }
  // Sends the request and checks its status before returning: a request
  // that cannot be sent is an Http error, a refused one a Provider error
  // "API <status>: <body>". Only the answer is read on the stream's task.
  // The user's interrupt stops the wait for the answer's head
  // ("request interrupted").
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override;

  const std::string& base_url() const { return base_url_; }

 private:
  AnthropicProvider(std::string api_key, std::string model, std::string base_url, http::ClientHandle client);

  std::string api_key_;
  std::string model_;
  std::string base_url_;
  http::ClientHandle client_;
  std::shared_ptr<anthropic::ThinkingMemory> memory_;
};

namespace anthropic {
// Models that can think: ids holding claude-3-7, claude-opus-4,
// claude-sonnet-4 or claude-4 (any letter case).
bool is_thinking_model(std::string_view model);
}  // namespace anthropic

}  // namespace vek::clients
