#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/endpoint_provider.hpp"

namespace vek::clients {

// A text-only client of Ollama's own chat API (newline-delimited JSON
// answers). Tool calls, results and images of the conversation are sent as
// text.
class OllamaNativeProvider : public EndpointProvider {
 public:
  // Fails only when the HTTP client cannot be built.
  static Result<std::unique_ptr<OllamaNativeProvider>> new_with_base(std::string model, std::string base_url);

  // Never fails: every failure arrives as an item of the stream.
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override;

 private:
  OllamaNativeProvider(std::string model, std::string base_url, http::ClientHandle client)
      : EndpointProvider("ollama", /*tools=*/false, std::move(model), std::move(base_url), std::move(client)) {}
};

// The models an Ollama server lists (the "name" of each entry of
// /api/tags, in order), asked through our own HTTP client within 3 seconds.
// Fails with "Ollama not running" when no answer comes, and with "bad
// Ollama response" when the answer is not JSON.
Result<std::vector<std::string>> ollama_installed_models(std::string_view base_url);

}  // namespace vek::clients
