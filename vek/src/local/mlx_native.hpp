#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/endpoint_provider.hpp"

// The chat client of the local inference server (provider "mlx"): the
// chat-completions protocol, with the server started on demand before
// every request and the members only the local server understands.
namespace vek::local {

class MlxNativeProvider : public clients::EndpointProvider {
 public:
  // Fails with "failed to build mlx client" when the HTTP client cannot be
  // built.
  static Result<std::unique_ptr<MlxNativeProvider>> new_with_base(std::string model, std::string base_url);

  // Starts the request on a task of its own, which first makes sure the
  // server runs and serves this client's model (which may take minutes when
  // it must be started). Start and readiness failures, like failures of the
  // request itself, arrive as the stream's error item.
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override;

 private:
  MlxNativeProvider(std::string model, std::string base_url, http::ClientHandle client)
      : EndpointProvider("mlx", /*tools=*/true, std::move(model), std::move(base_url), std::move(client)) {}
};

// VEK_MLX_MAX_TOKENS as an unsigned 32-bit decimal (optional "+"); 2048
// when absent or unreadable.
std::uint32_t max_tokens();

// The model the local client serves for a requested model: the request
// unless it is empty, "auto" or begins with "claude"; else VEK_MLX_MODEL
// when set; else the model the crucible wants served; else the default.
std::string resolve_model(std::string_view requested);

// The crucible's served model path, when it wants one served. Until the
// crucible installs its source there is none.
using ServedPathFn = std::optional<std::filesystem::path> (*)();
ServedPathFn set_served_path_source(ServedPathFn fn);

// The request URL: the base URL without trailing "/" plus
// "/v1/chat/completions".
std::string chat_url(std::string_view base_url);

}  // namespace vek::local
