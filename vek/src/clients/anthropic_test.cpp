#include "clients/anthropic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/test_util.hpp"
#include "util/interrupt.hpp"
#include "http/test_server.hpp"

namespace vek::clients {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;
using provider::ApiMessage;
using provider::ContentBlock;
using provider::Event;

std::unique_ptr<AnthropicProvider> client_for(const TestServer& server, std::string model, std::string suffix = "") {
  auto p = AnthropicProvider::create("key-1", std::move(model), server.base_url() + suffix);
  EXPECT_TRUE(p);
  return std::move(*p);
}

std::string block(const std::string& event, const std::string& data) { return "event: " + event + "\ndata: " + data + "\n\n"; }
std::string start(int input = 10, int cache_read = 7) {
  return block("message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":)" + std::to_string(input) +
                                    R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) + "}}}");
}
std::string text_delta(int index, const std::string& text) {
  return block("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                          R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})");
}
std::string block_start(int index, const std::string& content_block) {
  return block("content_block_start",
               R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" + content_block + "}");
}
std::string input_delta(int index, const std::string& partial) {
  return block("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                          R"(,"delta":{"type":"input_json_delta","partial_json":)" + json(partial).dump() + "}}");
}
std::string block_stop(int index) {
  return block("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
std::string message_delta(const std::string& inner) { return block("message_delta", R"({"type":"message_delta",)" + inner + "}"); }
const std::string kStop = block("message_stop", R"({"type":"message_stop"})");
Event usage(uint64_t in, uint64_t out, uint64_t read = 0, uint64_t created = 0) {
  return Event::usage({.input_tokens = in, .output_tokens = out, .cache_read_tokens = read, .cache_creation_tokens = created});
}

std::vector<provider::StreamItem> ask(AnthropicProvider& p, std::vector<ApiMessage> messages = {ApiMessage::user_text("hi")},
                                      std::vector<provider::ToolDef> tools = {}) {
  auto rx = p.stream("sys", messages, tools, std::nullopt, std::nullopt);
  EXPECT_TRUE(rx) << rx.error().display();
  if (!rx) return {};
  return testing::drain(*rx);
}

TEST(AnthropicStream, TurnsEventBlocksIntoEvents) {
  testing::Settings settings;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<Event> events;
    std::string error = "<no error>";
  } cases[] = {
      {"text, interleaved tool calls and usage",
       {start(), block_start(0, R"({"type":"text","text":""})"), text_delta(0, "Hel"), text_delta(0, ""), text_delta(0, "lo"),
        block_stop(0), block_start(1, R"({"type":"tool_use","id":"t1","name":"read"})"),
        block_start(2, R"({"type":"tool_use","id":"t2","name":"ls"})"), input_delta(2, "{\"d\":"), input_delta(1, "{\"p\":"),
        input_delta(2, "2}"), input_delta(1, "1}"), block_stop(2), block_stop(1),
        message_delta(R"("delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42})"), kStop},
       {Event::text("Hel"), Event::text(""), Event::text("lo"), Event::tool_call("t2", "ls", json{{"d", 2}}),
        Event::tool_call("t1", "read", json{{"p", 1}}), usage(10, 42, 7), Event::done("tool_use")}},
      {"a call without input gets an empty object; no stop reason means end_turn",
       {start(1, 0), block_start(0, R"({"type":"tool_use","id":"t","name":"x"})"), block_stop(0), message_delta(R"("delta":{})")},
       {Event::tool_call("t", "x", json::object()), usage(1, 0), Event::done("end_turn")}},
      {"blocks cut by CRLF blank lines",
       {"event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\r\n\r\n",
        "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\r\n\r\n",
        "event: message_delta\r\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\r\n\r\n"},
       {Event::text("a"), usage(0, 0), Event::done("end_turn")}},
      {"data lines without the blank are ignored; message_stop ends the answer",
       {"event: content_block_delta\ndata:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n",
        kStop},
       {Event::done("end_turn")}},
      {"unknown payloads and thinking starts without a signature are skipped; thinking deltas still count",
       {start(), block("future", R"({"type":"future_kind"})"), block_start(0, R"({"type":"thinking","thinking":""})"),
        block("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
        block("ping", R"({"type":"ping"})"), message_delta(R"("delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1,"cache_creation_input_tokens":3})")},
       {Event::thinking("hm"), usage(10, 1, 7, 3), Event::done("end_turn")}},
      {"an error payload is the one last item",
       {start(), text_delta(0, "x"), block("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
        text_delta(0, "late")},
       {Event::text("x")},
       "provider error: Overloaded"},
      {"a character split across pieces is decoded whole",
       {start(), "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xE2\x82",
        "\xAC\"}}\n\n", message_delta(R"("delta":{"stop_reason":"end_turn"})")},
       {Event::text("\xE2\x82\xAC"), usage(10, 0, 7), Event::done("end_turn")}},
      {"a body that ends before the answer is complete is an error",
       {start(), text_delta(0, "partial")},
       {Event::text("partial")},
       "provider error: anthropic stream ended before the answer was complete"},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.on("/v1/messages", Script{.chunks = c.chunks});
    auto p = client_for(server, "claude-3-5-haiku");
    auto items = ask(*p);
    std::vector<Event> events;
    for (auto& i : items) {
      if (i) events.push_back(*i);
    }
    EXPECT_EQ(events, c.events) << c.what;
    EXPECT_EQ(testing::final_error(items), c.error) << c.what;
  }
}

TEST(AnthropicStream, RefusalsAndBreaksAreErrors) {
  testing::Settings settings;
  TestServer server;
  server.on("/v1/messages", std::vector<Script>{
                                Script{.status = 529, .content_type = "application/json", .chunks = {R"({"error":"busy"})"}},
                                Script{.status = 503, .content_type = "text/plain", .chunks = {"later"}},
                                Script{.chunks = {start(), text_delta(0, "a")}, .cut = true},
                            });
  auto p = client_for(server, "claude-3-5-haiku");
  auto first = p->stream("", {ApiMessage::user_text("hi")}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), R"(provider error: API 529 <unknown status code>: {"error":"busy"})");
  auto second = p->stream("", {ApiMessage::user_text("hi")}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "provider error: API 503 Service Unavailable: later");
  auto cut = ask(*p);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].error().kind(), Error::Kind::Http);

  auto bad_key = AnthropicProvider::create("a\nb", "m", server.base_url());
  ASSERT_TRUE(bad_key);
  auto refused = (*bad_key)->stream("", {}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Http);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(AnthropicRequest, SendsTheExactBodyAndHeaders) {
  testing::Settings settings;
  TestServer server;
  server.on("/anthropic/v1/messages", Script{.chunks = {kStop}});
  auto p = client_for(server, "claude-3-5-haiku", "/anthropic///");
  EXPECT_EQ(p->name(), "anthropic");
  ask(*p);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/anthropic/v1/messages");
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-3-5-haiku","stream":true,"system":"sys","temperature":0.699999988079071,"tools":[]})");
  EXPECT_EQ(seen[0].header("x-api-key"), "key-1");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST(AnthropicRequest, BodyFollowsThinkingToolChoiceAndSampling) {
  testing::Settings settings;
  testing::Settings::catalog({{"claude-sonnet-4-small", {.max_output = 4096}}, {"ctx-model", {.ctx_window = 2048}}});
  TestServer server;
  server.on("/v1/messages", Script{.chunks = {kStop}});
  std::vector<provider::ToolDef> tools{{"ls", "list", json{{"type", "object"}}}};
  auto body_for = [&](const std::string& model, std::vector<provider::ToolDef> t = {}, std::optional<uint32_t> limit = std::nullopt) {
    auto p = client_for(server, model);
    auto rx = p->stream("", {ApiMessage::user_text("hi")}, t, std::nullopt, limit);
    EXPECT_TRUE(rx);
    if (rx) testing::drain(*rx);
    return json::parse(server.requests().back().body);
  };

  reasoning::flags::set_effort("high");
  provider::tool_choice::set(provider::ToolChoice::required());
  sampling::flags::set({.temperature = 0.2f, .top_p = 0.5f, .top_k = 7});
  json thinking = body_for("Claude-Sonnet-4-5", tools);
  EXPECT_EQ(thinking["thinking"].dump(), R"({"budget_tokens":16000,"type":"enabled"})");
  EXPECT_EQ(thinking["max_tokens"], 24192);
  EXPECT_EQ(thinking["tool_choice"].dump(), R"({"type":"auto"})");
  EXPECT_EQ(thinking["tools"].dump(), R"([{"description":"list","input_schema":{"type":"object"},"name":"ls"}])");
  for (const char* k : {"temperature", "top_p", "top_k"}) EXPECT_FALSE(thinking.contains(k)) << k;

  // The model's limits keep max_tokens above the budget.
  json capped = body_for("claude-sonnet-4-small");
  EXPECT_EQ(capped["max_tokens"], 4096);
  EXPECT_LT(capped["thinking"]["budget_tokens"].get<int>(), 4096);

  for (const char* effort : {"none", "High"}) {
    reasoning::flags::set_effort(effort);
    json plain = body_for("claude-sonnet-4-5", tools, 1000);
    EXPECT_FALSE(plain.contains("thinking")) << effort;
    EXPECT_EQ(plain["max_tokens"], 1000);
    EXPECT_EQ(plain["tool_choice"].dump(), R"({"type":"any"})");
    EXPECT_EQ(plain["temperature"].dump(), "0.20000000298023224");
    EXPECT_EQ(plain["top_k"], 7);
  }
  reasoning::flags::set_effort("max");
  EXPECT_FALSE(body_for("glm-4.7").contains("thinking"));
  EXPECT_EQ(body_for("ctx-model")["max_tokens"], 2048);

  sampling::flags::set({.temperature = 1.4f});
  provider::output_format::set(provider::OutputFormat::json());
  json hot = body_for("glm-4.7");
  EXPECT_EQ(hot["temperature"].dump(), "1.0");
  EXPECT_EQ(hot["messages"].back().dump(), R"({"content":"{","role":"assistant"})");
}

TEST(AnthropicRequest, ThinkingBlocksGoBackWithTheToolLoop) {
  testing::Settings settings;
  reasoning::flags::set_effort("low");
  TestServer server;
  server.on("/v1/messages",
            std::vector<Script>{
                Script{.chunks = {start(), block_start(0, R"({"type":"thinking","thinking":"","signature":""})"),
                                  block("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})"),
                                  block("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})"),
                                  block_stop(0), block_start(1, R"({"type":"tool_use","id":"call-1","name":"ls"})"), block_stop(1),
                                  message_delta(R"("delta":{"stop_reason":"tool_use"})")}},
                Script{.chunks = {kStop}},
            });
  auto p = client_for(server, "claude-opus-4-1");
  auto first = testing::events_of(ask(*p));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], Event::thinking("plan"));

  std::vector<ApiMessage> loop{ApiMessage::user_text("hi"),
                               {"assistant", {ContentBlock::tool_use("call-1", "ls", json::object())}},
                               {"user", {ContentBlock::tool_result("call-1", "a b")}}};
  ask(*p, loop);
  json body = json::parse(server.requests().back().body);
  EXPECT_EQ(body["messages"][1]["content"].dump(),
            R"([{"signature":"SIG","thinking":"plan","type":"thinking"},{"id":"call-1","input":{},"name":"ls","type":"tool_use"}])");
}

}  // namespace
}  // namespace vek::clients

namespace vek::clients {
namespace {

TEST(AnthropicRequest, AnInterruptStopsTheWaitForASilentHost) {
  testing::Settings settings;
  // A listener that accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto p = AnthropicProvider::create("k", "m", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(p);
  // The turn's stop token, bound on the thread that sends the request.
  std::stop_source turn;
  util::interrupt::BindStop bound(turn.get_token());
  std::jthread interrupter([&turn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    turn.request_stop();
  });
  auto rx = (*p)->stream("", {provider::ApiMessage::user_text("hi")}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().display(), "provider error: request interrupted");
  ::close(fd);
}

}  // namespace
}  // namespace vek::clients
