#include "local/mlx_native.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "clients/chat_render.hpp"
#include "clients/chat_stream.hpp"
#include "clients/model_facts.hpp"
#include "clients/stream_task.hpp"
#include "local/lifecycle.hpp"
#include "local/mlx_native_body.hpp"
#include "local/settings.hpp"
#include "provider/message_json.hpp"
#include "provider/sampling.hpp"
#include "provider/weight_stream.hpp"
#include "util/utf8.hpp"

namespace vek::local {
namespace {

using nlohmann::json;

constexpr std::uint32_t kDefaultMaxTokens = 2048;

std::atomic<ServedPathFn> g_served_path{nullptr};

}  // namespace

std::uint32_t max_tokens() { return env_u32("VEK_MLX_MAX_TOKENS", kDefaultMaxTokens); }

ServedPathFn set_served_path_source(ServedPathFn fn) { return g_served_path.exchange(fn); }

std::string resolve_model(std::string_view requested) {
  // A model asked for by name (`-m`) wins over the configured one: the
  // start-up bridge fills VEK_MLX_MODEL from the configuration on every run,
  // so that variable alone cannot tell what the user chose.
  if (!requested.empty() && requested != "auto" && !requested.starts_with("claude")) return std::string(requested);
  std::string configured = env_str("VEK_MLX_MODEL", "");
  if (!configured.empty()) return configured;
  if (auto source = g_served_path.load()) {
    if (auto path = source()) return util::utf8::lossy(path->string());
  }
  return default_local_model();
}

std::string chat_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/v1/chat/completions", base_url);
}

json build_request_body(const std::string& model, json messages, std::uint32_t limit, json tools,
                        const std::optional<std::string>& session_id, const provider::ToolChoice& tool_choice) {
  auto sampling = sampling::flags::snapshot();
  std::uint64_t cap = limit;
  auto limits = clients::model_limits(model);
  if (limits.max_output != 0 && limits.max_output < cap) cap = limits.max_output;
  if (limits.ctx_window != 0 && limits.ctx_window < cap) cap = limits.ctx_window;
  json body = json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["max_tokens"] = cap;
  body["temperature"] = static_cast<double>(sampling.temperature);
  body["stream_options"] = json{{"include_usage", true}};
  if (sampling.top_p) body["top_p"] = static_cast<double>(*sampling.top_p);
  if (session_id) body["session_id"] = *session_id;
  if (auto config = provider::weight_stream::flags::snapshot()) {
    if (auto value = provider::weight_stream::wire::wire_value_for(*config, {"mlx", model})) {
      body["weight_stream"] = value->get();
    }
  }
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = tool_choice.openai_value().get();
  }
  return body;
}

Result<std::unique_ptr<MlxNativeProvider>> MlxNativeProvider::new_with_base(std::string model, std::string base_url) {
  // Every request opens its own connection: a restarted server is never
  // met through a stale pooled one.
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(600);
  auto client = http::Client::create(std::move(options));
  if (!client) return Unexpected(Error::provider("failed to build mlx client"));
  return std::unique_ptr<MlxNativeProvider>(
      new MlxNativeProvider(std::move(model), std::move(base_url), std::move(*client)));
}

Result<provider::EventReceiver> MlxNativeProvider::stream(std::string_view system,
                                                         const std::vector<provider::ApiMessage>& messages,
                                                         const std::vector<provider::ToolDef>& tools,
                                                         std::optional<std::string> session_id,
                                                         std::optional<uint32_t> limit) {
  json rendered = clients::render_messages(system, messages, clients::leave_images_out(model_, messages));
  std::string model = model_;
  http::ClientHandle client = client_;
  std::string url = chat_url(base_url_);
  std::uint32_t cap = limit.value_or(max_tokens());
  json tool_list = provider::tool_functions(tools);
  provider::ToolChoice choice = provider::tool_choice::for_request();
  return clients::spawn_stream_task(
      provider::kEventChannelCapacity,
      [model = std::move(model), rendered = std::move(rendered), cap, tool_list = std::move(tool_list),
       session_id = std::move(session_id), choice = std::move(choice), url = std::move(url),
       client = std::move(client)](provider::EventSender& tx) mutable {
        // The server is made ready on the request's own task, so the engine
        // keeps watching for an interrupt while a server starts and loads;
        // the wait ends as soon as nobody reads the answer any more.
        Result<void> ready;
        try {
          ready = ensure_running(WaitTimes{}, EnsureOptions{model, [&tx] { return !tx.is_open(); }});
        } catch (const std::exception& e) {
          ready = Unexpected(Error::provider(fmt::format("mlx lifecycle: {}", e.what())));
        }
        if (!ready) {
          tx.send_error(std::move(ready.error()));
          return;
        }
        // The task runs once: the messages and tools move into the body.
        json body = build_request_body(model, std::move(rendered), cap, std::move(tool_list), session_id, choice);
        clients::chat_stream::run(client, url, body, tx, "MLX");
      });
}

}  // namespace vek::local
