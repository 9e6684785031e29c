#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "provider/provider.hpp"
#include "provider/request_controls.hpp"

namespace vek::clients {

// A client of any host that offers the OpenAI chat-completions API with
// streamed answers (OpenAI, Groq, OpenRouter, LM Studio, ...).
class OpenAICompatProvider : public provider::Provider {
 public:
  // `name` is the provider id the client reports. Fails only when the HTTP
  // client cannot be built.
  static Result<std::unique_ptr<OpenAICompatProvider>> create(std::string model, std::string base_url,
                                                              std::string api_key, std::string name);

  std::string_view name() const override { return name_; }
  std::string effective_provider_id() const override { return name_; }
  std::string model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override;
  void connect_ahead() override;
  // Renders the conversation and checks the tools; the request itself runs
  // on the stream's task, so its failures arrive as items.
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override;

  const std::string& base_url() const { return base_url_; }

 private:
  OpenAICompatProvider(std::string model, std::string base_url, http::ClientHandle client, std::string name)
      : model_(std::move(model)), base_url_(std::move(base_url)), client_(std::move(client)), name_(std::move(name)) {}

  std::string model_;
  std::string base_url_;
  http::ClientHandle client_;
  std::string name_;
};

namespace openai_compat {

// o1, o3, o4 and gpt-5 models (any letter case).
bool is_reasoning_model(std::string_view model);

// The request URL: the base URL without trailing "/" plus the route.
std::string chat_url(std::string_view base_url);

}  // namespace openai_compat

}  // namespace vek::clients
