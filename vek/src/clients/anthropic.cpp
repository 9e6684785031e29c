/*
 * Builds the JSON body of a messages request, posts it, and hands a successful answer to a task
 * that turns it into provider events. AnthropicProvider::stream runs build_body, sends the result
 * and checks the status before the task starts, so a refusal comes back as an error value and not
 * as an event. One ThinkingMemory links a request to the next: parse_stream fills it when an
 * answer calls tools, and build_body reads it to put the thinking blocks back. The provider and
 * its tasks share it, so it is locked and can outlive the provider.
 */
#include "clients/anthropic.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "clients/anthropic_internal.hpp"
#include "clients/json_read.hpp"
#include "clients/model_facts.hpp"
#include "clients/stream_task.hpp"
#include "provider/message_json.hpp"
#include "provider/reasoning.hpp"
#include "provider/request_controls.hpp"
#include "provider/sampling.hpp"
#include "util/interrupt.hpp"

namespace vek::clients {

using nlohmann::json;

namespace anthropic {
namespace {

// A limit of 0 does not count as a bound: 8192 with max_output 4096 and ctx_window 0 gives 4096,
// and with both 0 it stays 8192.
uint64_t capped(uint64_t limit, const ModelLimits& limits) {
  if (limits.max_output != 0 && limits.max_output < limit) limit = limits.max_output;
  if (limits.ctx_window != 0 && limits.ctx_window < limit) limit = limits.ctx_window;
  return limit;
}

// Saturates instead of wrapping: a plain cast would turn 4294967296 into 0.
uint32_t clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Puts the thinking blocks of earlier answers back in front of the
// assistant messages whose tool calls they led to.
void restore_thinking(json& messages, ThinkingMemory& memory) {
  for (auto& m : messages) {
    // Content that is a plain string holds no tool calls, so only arrays are searched.
    if (m.value("role", "") != "assistant" || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      if (block.value("type", "") != "tool_use" || !block.contains("id") || !block["id"].is_string()) continue;
      // Blocks are stored per answer, so the first known call id settles the whole message. The
      // break below is also needed for the loop itself, because the array it walks has just been
      // replaced.
      if (auto blocks = memory.blocks_for(block["id"].get<std::string>())) {
        json content = json::array();
        for (auto& b : *blocks) content.push_back(std::move(b));
        for (auto& b : m["content"]) content.push_back(b);
        m["content"] = std::move(content);
        break;
      }
    }
  }
}

}  // namespace

// Called from a stream's task while another request may be looking blocks up, hence the lock.
// Beyond kEntries answers the oldest one is forgotten, and its messages then go out without their
// thinking.
void ThinkingMemory::remember(std::vector<std::string> tool_ids, std::vector<json> blocks) {
  std::lock_guard l(m_);
  entries_.emplace_back(std::move(tool_ids), std::move(blocks));
  while (entries_.size() > kEntries) entries_.pop_front();
}

std::optional<std::vector<json>> ThinkingMemory::blocks_for(const std::string& tool_id) {
  std::lock_guard l(m_);
  // Newest first, so an id that occurs in two answers finds the later one. The result is a copy
  // made under the lock, which leaves the caller free to move the blocks out of it.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (std::find(it->first.begin(), it->first.end(), tool_id) != it->first.end()) return it->second;
  }
  return std::nullopt;
}

bool is_thinking_model(std::string_view model) {
  std::string lower;
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char c : model) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view p : {"claude-3-7", "claude-opus-4", "claude-sonnet-4", "claude-4"}) {
    // Matches anywhere in the id, so a prefix or suffix added by a host does not matter:
    // "vendor/Claude-Sonnet-4-x" counts through "claude-sonnet-4".
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

json build_body(const std::string& model, std::string_view system, const std::vector<provider::ApiMessage>& messages,
                const std::vector<provider::ToolDef>& tools, std::optional<uint32_t> max_tokens,
                ThinkingMemory* memory) {
  auto limits = model_limits(model);
  json body = json::object();
  body["model"] = model;
  // Holds only when the request does not think; a thinking plan below replaces it with its own
  // max_tokens.
  body["max_tokens"] = capped(max_tokens.value_or(8192), limits);
  body["stream"] = true;
  body["system"] = std::string(system);

  // Thinking: the budget stays below max_tokens after the model's limits,
  // and is dropped when the limits leave no room for the smallest budget.
  bool thinking = false;
  if (is_thinking_model(model)) {
    auto plan = reasoning::anthropic_thinking(reasoning::flags::effort(), clamp32(limits.max_output),
                                              clamp32(limits.ctx_window));
    if (plan) {
      body["thinking"] = json{{"type", "enabled"}, {"budget_tokens", plan->budget_tokens}};
      body["max_tokens"] = plan->max_tokens;
      thinking = true;
    }
  }

  json msgs = provider::to_json_value(messages);
  // Must run before the messages move into the body. Without thinking in this request the stored
  // blocks stay out of it.
  if (thinking && memory) restore_thinking(msgs, *memory);
  if (provider::output_format::get().kind != provider::OutputFormat::Kind::Text) {
    msgs.push_back(json{{"role", "assistant"}, {"content", "{"}});
  }
  body["messages"] = std::move(msgs);

  json tool_list = json::array();
  for (const auto& t : tools) {
    tool_list.push_back(json{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema.get()}});
  }
  body["tools"] = std::move(tool_list);

  // The API accepts a tool_choice only together with tools, so an empty list sends none.
  if (!tools.empty()) {
    auto choice = provider::tool_choice::for_request();
    // A thinking request may not force a tool.
    if (thinking && (choice.kind == provider::ToolChoice::Kind::Required ||
                     choice.kind == provider::ToolChoice::Kind::Named)) {
      choice = provider::ToolChoice::auto_choice();
    }
    body["tool_choice"] = choice.anthropic_value().get();
  }

  // Thinking restricts the sampling parameters a request may carry, so they are left out
  // altogether when it is on.
  if (!thinking) {
    auto s = sampling::flags::snapshot();
    // NaN is tested first because std::min would hand it through, and JSON has no such number. The
    // API's ceiling is 1, so 1.7 is sent as 1.0 while 0.3 stays.
    float t = std::isnan(s.temperature) ? 1.0f : std::min(s.temperature, 1.0f);
    body["temperature"] = static_cast<double>(t);
    if (s.top_p) body["top_p"] = static_cast<double>(*s.top_p);
    if (s.top_k) body["top_k"] = *s.top_k;
  }
  return body;
}

}  // namespace anthropic

AnthropicProvider::AnthropicProvider(std::string api_key, std::string model, std::string base_url,
                                     http::ClientHandle client)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      memory_(std::make_shared<anthropic::ThinkingMemory>()) {}

AnthropicProvider::~AnthropicProvider() = default;

Result<std::unique_ptr<AnthropicProvider>> AnthropicProvider::create(std::string api_key, std::string model,
                                                                     std::optional<std::string> base_url) {
  // Trailing slashes are dropped since stream() appends a path that starts with one; a base ending
  // in "//" would otherwise give three in a row.
  std::string base = base_url ? std::move(*base_url) : std::string(anthropic::kDefaultBaseUrl);
  while (base.ends_with('/')) base.pop_back();
  auto client = http::Client::create({.default_headers = {{"anthropic-version", "2023-06-01"}}});
  if (!client) return Unexpected(Error::http(client.error().message));
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<AnthropicProvider>(
      new AnthropicProvider(std::move(api_key), std::move(model), std::move(base), std::move(*client)));
}

Result<provider::EventReceiver> AnthropicProvider::stream(std::string_view system,
                                                         const std::vector<provider::ApiMessage>& messages,
                                                         const std::vector<provider::ToolDef>& tools,
                                                         std::optional<std::string>,
                                                         std::optional<uint32_t> max_tokens) {
  // The body is complete before the send, so a later set_model affects only the next request.
  json body = anthropic::build_body(model_, system, messages, tools, max_tokens, memory_.get());
  std::string url = fmt::format("{}/v1/messages", base_url_);
  // A key that is not a valid header value would corrupt the request head.
  if (!http::is_valid_header_value(api_key_)) {
    return Unexpected(Error::http("failed to parse header value: the API key holds characters a header cannot carry"));
  }
  auto res = client_->send({.method = "POST",
                            .url = url,
                            .headers = {{"content-type", "application/json"}, {"x-api-key", api_key_}},
                            .body = json_read::dump(body),
                            // Nothing reads a stream yet while its head is awaited,
                            // so the user's interrupt is what stops a silent host.
                            .cancelled = [stop = util::interrupt::bound()] {
                              util::interrupt::deliver_pending();
                              return stop.stop_requested();
                            }});
  if (!res) {
    // An interrupted request is not a transport failure to be retried.
    if (res.error().cancelled) return Unexpected(Error::provider("request interrupted"));
    return Unexpected(Error::http(res.error().message));
  }
  if (!res->is_success()) {
    // If the error body cannot be read its text is left empty, and the status is still reported.
    std::string text = res->read_to_end().value_or("");
    return Unexpected(Error::provider(fmt::format("API {}: {}", http::status_display(res->status()), text))
                          .with_http_status(res->status()));
  }
  // The task runs on after this call returns, so it owns the response and a share of the memory.
  // It does not capture the provider, which may be destroyed in the meantime.
  auto response = std::make_shared<http::Response>(std::move(*res));
  return spawn_stream_task(provider::kAnthropicEventChannelCapacity,
                           [response, memory = memory_](provider::EventSender& tx) {
                             anthropic::parse_stream(*response, tx, memory);
                           });
}

}  // namespace vek::clients
