#include "clients/openai_compat.hpp"

#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "clients/chat_render.hpp"
#include "clients/chat_stream.hpp"
#include "clients/json_read.hpp"
#include "clients/model_facts.hpp"
#include "clients/openai_compat_body.hpp"
#include "clients/stream_task.hpp"
#include "provider/message_json.hpp"
#include "provider/reasoning.hpp"
#include "provider/sampling.hpp"

namespace vek::clients {

using nlohmann::json;

namespace openai_compat {
namespace {

// A definition that refers to itself has no finite inlined form.
constexpr int kMaxRefDepth = 32;

Result<void> inline_refs_at(json& value, const json& defs, int depth) {
  if (value.is_array()) {
    for (auto& v : value) {
      if (auto r = inline_refs_at(v, defs, depth); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return {};
  auto ref = value.find("$ref");
  if (ref != value.end() && ref->is_string()) {
    std::string target = ref->get<std::string>();
    constexpr std::string_view kPrefix = "#/$defs/";
    if (!target.starts_with(kPrefix)) return Unexpected(Error::provider(fmt::format("unsupported $ref target: {}", target)));
    std::string name = target.substr(kPrefix.size());
    auto def = defs.is_object() ? defs.find(name) : defs.end();
    if (!defs.is_object() || def == defs.end()) {
      return Unexpected(Error::provider(fmt::format("unresolved $defs entry: {}", name)));
    }
    if (depth >= kMaxRefDepth) return Unexpected(Error::provider(fmt::format("recursive $defs entry: {}", name)));
    json copy = *def;
    if (auto r = inline_refs_at(copy, defs, depth + 1); !r) return r;
    value = std::move(copy);
    return {};
  }
  for (auto& [k, v] : value.items()) {
    if (auto r = inline_refs_at(v, defs, depth); !r) return r;
  }
  return {};
}

uint64_t max_tokens_for(const std::string& model) {
  auto limits = model_limits(model);
  uint64_t cap = (limits.max_output == 0 || limits.max_output > 4096) ? 4096 : limits.max_output;
  if (limits.ctx_window != 0 && limits.ctx_window < cap) return limits.ctx_window;
  return cap;
}

}  // namespace

bool is_reasoning_model(std::string_view model) {
  std::string lower;
  for (char c : model) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view p : {"o1", "o3", "o4", "gpt-5"}) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

std::string chat_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/chat/completions", base_url);
}

Result<void> inline_refs(json& value, const json& defs) { return inline_refs_at(value, defs, 0); }

Result<json> validate_tools(json list) {
  json out = json::array();
  for (auto& entry : list) {
    if (entry.is_null()) continue;
    json tool = std::move(entry);
    if (tool.is_object() && tool.contains("function") && tool["function"].is_object()) {
      json& fn = tool["function"];
      auto params = fn.find("parameters");
      if (params != fn.end() && params->is_object()) {
        auto type = params->find("type");
        if (type != params->end() && *type == "object" && !params->contains("properties")) {
          (*params)["properties"] = json::object();
        }
        if (auto defs = params->find("$defs"); defs != params->end()) {
          json table = *defs;
          if (auto r = inline_refs(*params, table); !r) return Unexpected(r.error());
        }
      }
    }
    out.push_back(std::move(tool));
  }
  return out;
}

namespace {

// Whether validate_tools would change these parameters.
bool needs_validation(const json& params) {
  if (!params.is_object()) return false;
  if (params.contains("$defs")) return true;
  auto type = params.find("type");
  return type != params.end() && *type == "object" && !params.contains("properties");
}

// Stands in for the tools in the body until their text is spliced in.
// Within dumped text a quote inside a string is always escaped, so the
// member below cannot come from a string; the body's own "tools" is the
// last one, since only "top_p" (a number) sorts after it.
constexpr std::string_view kToolsMarker = "\x01tools";
constexpr std::string_view kToolsKey = "\"tools\":";
constexpr std::string_view kToolsValue = "\"\\u0001tools\"";

// The compact text of a tool's schema. A schema the tool's copies share
// (Engine reads each tool's definition once) is dumped once, not for every
// request of a turn; the cache holds the schema itself, so its address
// stays unique while cached.
std::string schema_text(const provider::JsonValue& schema) {
  const auto& shared = schema.shared_value();
  if (!shared) return json_read::dump(schema.get());
  static std::mutex m;
  static auto* cache = new std::unordered_map<const json*, std::pair<std::shared_ptr<const json>, std::string>>();
  std::lock_guard l(m);
  if (auto it = cache->find(shared.get()); it != cache->end()) return it->second.second;
  if (cache->size() >= 512) cache->clear();
  return cache->emplace(shared.get(), std::pair(shared, json_read::dump(*shared))).first->second.second;
}

// What the tools' array takes as text, or a little more: the buffer it goes
// in is sized once, as the tools are most of a request and a text grown by
// doubling copies itself and leaves its old buffers behind.
size_t tools_text_size(const std::vector<provider::ToolDef>& tools) {
  size_t size = 2;
  for (const auto& t : tools) {
    const auto text = t.input_schema.text();
    size += 80 + t.description.size() + t.name.size() + (text ? text->size() : 0);
  }
  return size;
}

// Appends the tools' array (see body_text) to `out`.
Result<void> append_tools_text(std::string& out, const std::vector<provider::ToolDef>& tools) {
  out += '[';
  bool first = true;
  for (const auto& t : tools) {
    if (!first) out += ',';
    first = false;
    // A schema given as text is already the compact text, and needs no
    // validation (see tool::Tool::schema_text); it is not parsed here.
    const auto text = t.input_schema.text();
    const json* params = text ? nullptr : &t.input_schema.get();
    if (params && needs_validation(*params)) {
      auto one = validate_tools(provider::tool_functions({t}));
      if (!one) return Unexpected(one.error());
      out += json_read::dump((*one)[0]);
      continue;
    }
    // The members in the order the sorted JSON object dumps them.
    out += R"({"function":{"description":)";
    out += json_read::quoted(t.description);
    out += R"(,"name":)";
    out += json_read::quoted(t.name);
    out += R"(,"parameters":)";
    if (text) out += *text;
    else out += schema_text(t.input_schema);
    out += R"(},"type":"function"})";
  }
  out += ']';
  return {};
}

}  // namespace

Result<std::string> body_text(const std::string& model, json messages, const std::vector<provider::ToolDef>& tools,
                              const provider::ToolChoice& tool_choice) {
  if (tools.empty()) return json_read::dump(build_body(model, std::move(messages), json::array(), tool_choice));
  std::string text = json_read::dump(build_body(model, std::move(messages), json(kToolsMarker), tool_choice));
  std::string member = std::string(kToolsKey) + std::string(kToolsValue);
  auto at = text.rfind(member);
  if (at == std::string::npos) return text;
  // The body around the marker and the tools between, written into one
  // buffer (the tools' text is never a string of its own beside it).
  const size_t from = at + kToolsKey.size();
  std::string out;
  out.reserve(text.size() - kToolsValue.size() + tools_text_size(tools));
  out.append(text, 0, from);
  if (auto appended = append_tools_text(out, tools); !appended) return Unexpected(appended.error());
  out.append(text, from + kToolsValue.size());
  return out;
}

json build_body(const std::string& model, json messages, json tools, const provider::ToolChoice& tool_choice) {
  auto sampling = sampling::flags::snapshot();
  json body = json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = json{{"include_usage", true}};
  bool reasoning = is_reasoning_model(model);
  if (reasoning) {
    // Reasoning models refuse max_tokens and fixed sampling values; they
    // take the limit as max_completion_tokens and sample on their own.
    body["max_completion_tokens"] = max_tokens_for(model);
  } else {
    body["max_tokens"] = max_tokens_for(model);
    body["temperature"] = static_cast<double>(sampling.temperature);
    if (sampling.top_p) body["top_p"] = static_cast<double>(*sampling.top_p);
    if (sampling.presence_penalty) body["presence_penalty"] = static_cast<double>(*sampling.presence_penalty);
  }
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = tool_choice.openai_value().get();
  }
  if (reasoning) {
    if (auto effort = reasoning::openai_reasoning_effort(reasoning::flags::effort())) body["reasoning_effort"] = *effort;
  }
  if (auto format = provider::output_format::get().openai_response_format()) body["response_format"] = format->get();
  return body;
}

}  // namespace openai_compat

Result<std::unique_ptr<OpenAICompatProvider>> OpenAICompatProvider::create(std::string model, std::string base_url,
                                                                           std::string api_key, std::string name) {
  http::ClientOptions options{.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(600)};
  std::string auth = fmt::format("Bearer {}", api_key);
  // A key that cannot travel in a header is left out; the host's refusal
  // then tells the user.
  if (http::is_valid_header_value(auth)) options.default_headers.emplace_back("Authorization", std::move(auth));
  auto client = http::Client::create(std::move(options));
  if (!client) return Unexpected(Error::provider("failed to build openai-compat client"));
  return std::unique_ptr<OpenAICompatProvider>(
      new OpenAICompatProvider(std::move(model), std::move(base_url), std::move(*client), std::move(name)));
}

bool OpenAICompatProvider::supports_images() const { return catalog_supports_images(model_); }

void OpenAICompatProvider::connect_ahead() { client_->preconnect(openai_compat::chat_url(base_url_)); }

Result<provider::EventReceiver> OpenAICompatProvider::stream(std::string_view system,
                                                            const std::vector<provider::ApiMessage>& messages,
                                                            const std::vector<provider::ToolDef>& tools,
                                                            std::optional<std::string>, std::optional<uint32_t>) {
  json rendered = render_messages(system, messages, leave_images_out(model_, messages));
  http::ClientHandle client = client_;
  std::string url = openai_compat::chat_url(base_url_);
  provider::ToolChoice choice = provider::tool_choice::for_request();
  // The body is made here, once: the rendered messages move into it, and
  // the tools' text (most of a request) is written straight into it.
  auto body = openai_compat::body_text(model_, std::move(rendered), tools, choice);
  if (!body) return Unexpected(body.error());
  return spawn_stream_task(provider::kEventChannelCapacity,
                           [body = std::move(*body), url = std::move(url), client = std::move(client),
                            host = name_](provider::EventSender& tx) mutable {
                             chat_stream::run_text(client, url, std::move(body), tx, host);
                           });
}

}  // namespace vek::clients
