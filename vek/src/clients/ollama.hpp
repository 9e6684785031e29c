#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "provider/provider.hpp"

namespace vek::clients {

// A text-only client of Ollama's own chat API (newline-delimited JSON
// answers). Tool calls, results and images of the conversation are sent as
// text.
class OllamaNativeProvider : public provider::Provider {
 public:
  // Fails only when the HTTP client cannot be built.
  static Result<std::unique_ptr<OllamaNativeProvider>> new_with_base(std::string model, std::string base_url);

  std::string_view name() const override { return "ollama"; }
  std::string effective_provider_id() const override { return "ollama"; }
  std::string model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return false; }
  bool supports_images() const override;
  // Never fails: every failure arrives as an item of the stream.
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override;

  const std::string& base_url() const { return base_url_; }

 private:
  OllamaNativeProvider(std::string model, std::string base_url, http::ClientHandle client)
      : model_(std::move(model)), base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string model_;
  std::string base_url_;
  http::ClientHandle client_;
};

// The models an Ollama server lists (the "name" of each entry of
// /api/tags, in order), asked through our own HTTP client within 3 seconds.
// Fails with "Ollama not running" when no answer comes, and with "bad
// Ollama response" when the answer is not JSON.
Result<std::vector<std::string>> ollama_installed_models(std::string_view base_url);

}  // namespace vek::clients
