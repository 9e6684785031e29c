// Turns against a scripted chat-completions server on 127.0.0.1, through the
// real HTTP client, so the engine meets the wire protocol as in use.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "clients/openai_compat.hpp"
#include "engine/engine.hpp"
#include "engine/interrupt.hpp"
#include "http/test_server.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"

namespace vek::engine {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;
using namespace std::chrono_literals;

std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }
std::string delta(const std::string& inner) { return data(R"({"choices":[{"delta":)" + inner + "}]}"); }
const std::string kDone = "data: [DONE]\n\n";

Script text_answer(const std::string& text) {
  return Script{200, "text/event-stream",
                {delta(json{{"content", text}}.dump()),
                 data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
                 kDone}};
}

struct HttpHarness {
  testing::TempHome home;
  testing::TempDir work;
  TestServer server;
  std::unique_ptr<Engine> engine;
  session::Session session = session::Session::create(work.path());
  std::mutex m;
  std::string out;
  std::vector<std::chrono::milliseconds> delays;

  HttpHarness() {
    auto client = clients::OpenAICompatProvider::create("m", server.base_url() + "/v1", "k", "lmstudio");
    EXPECT_TRUE(client);
    config::IdentityConfig id;
    id.name = "vek";
    id.tagline = "a coding agent";
    engine = std::make_unique<Engine>(std::move(*client), permissions::PermissionRules{}, work.path(), id);
    engine->set_console(Console{[this](std::string_view t) { std::lock_guard l(m); out += t; }, {}});
    engine->set_route_log([](std::string_view) {});
    engine->set_retry_sleep([this](std::chrono::milliseconds d, std::stop_token) {
      delays.push_back(d);
      return true;
    });
    engine->set_stdin_is_terminal([] { return false; });
  }
  std::string output() {
    std::lock_guard l(m);
    return out;
  }
};

TEST(HttpTurn, JsonLinesFromAScriptedServer) {
  HttpHarness h;
  h.server.on("/v1/chat/completions", std::vector<Script>{
                                           Script{503, "application/json", {R"({"error":"busy"})"}},
                                           text_answer("Hi there"),
                                       });
  h.session.push_user("hi");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  EXPECT_EQ(h.output(),
            "{\"content\":\"Hi there\",\"type\":\"text\"}\n"
            "{\"tokens_in\":7,\"tokens_out\":2,\"type\":\"usage\"}\n"
            "{\"type\":\"done\"}\n");
  EXPECT_EQ(h.delays, std::vector<std::chrono::milliseconds>{500ms}) << "the 503 answer was retried";
  auto seen = h.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto body = json::parse(seen[1].body);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"].back()["content"], "hi");
}

TEST(HttpTurn, ToolRoundSendsTheResultBack) {
  HttpHarness h;
  testing::write_file(h.work.path() / "notes.txt", "hello from the file\n");
  auto call = delta(R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"{\"path\":\"notes.txt\"}"}}]})");
  h.server.on("/v1/chat/completions",
              std::vector<Script>{
                  Script{200, "text/event-stream",
                         {call, data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), kDone}},
                  text_answer("It greets you."),
              });
  h.session.push_user("read notes.txt");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  auto seen = h.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto messages = json::parse(seen[1].body)["messages"];
  bool found = false;
  for (const auto& msg : messages)
    if (msg.value("role", "") == "tool") {
      EXPECT_EQ(msg["tool_call_id"], "call_1");
      EXPECT_NE(msg["content"].get<std::string>().find("hello from the file"), std::string::npos);
      found = true;
    }
  EXPECT_TRUE(found) << messages.dump();
  EXPECT_NE(h.output().find("\"type\":\"tool_result\""), std::string::npos);
  EXPECT_TRUE(h.output().ends_with("{\"type\":\"done\"}\n"));
}

TEST(HttpTurn, InterruptWhileTheServerHoldsTheStream) {
  HttpHarness h;
  h.server.on("/v1/chat/completions", Script{200, "text/event-stream", {delta(R"({"content":"thinking aloud"})")},
                                             false, true});
  h.session.push_user("hi");
  Result<void> result;
  std::thread turn([&] { result = h.engine->run_turn_json(h.session); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.output().find("thinking aloud") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  auto raised = std::chrono::steady_clock::now();
  interrupt::request_interrupt();
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 2s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(h.output().ends_with("{\"type\":\"interrupted\"}\n")) << h.output();
  ASSERT_EQ(h.session.messages.size(), 2u);
  for (int i = 0; i < 500 && !h.server.client_left(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(h.server.client_left()) << "dropping the stream closes the connection";
}

}  // namespace
}  // namespace vek::engine
