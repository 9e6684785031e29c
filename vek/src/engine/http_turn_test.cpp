// Turns against a scripted chat-completions server on 127.0.0.1, through the
// real HTTP client, so the engine meets the wire protocol as in use.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "clients/anthropic.hpp"
#include "clients/openai_compat.hpp"
#include "engine/engine.hpp"
#include "util/interrupt.hpp"
#include "http/test_server.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"

namespace vek::engine {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;
using namespace std::chrono_literals;

// The blank line ends a server-sent event; without it the client would go on waiting for more
// lines of the same event.
std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }
// `inner` is pasted in unescaped, so it must already be the JSON text of an object.
std::string delta(const std::string& inner) { return data(R"({"choices":[{"delta":)" + inner + "}]}"); }
const std::string kDone = "data: [DONE]\n\n";

// The text goes through json::dump, so quotes and line breaks in it stay valid JSON. The token
// counts 7 and 2 are what JsonLinesFromAScriptedServer expects back in its usage line.
Script text_answer(const std::string& text) {
  return Script{200, "text/event-stream",
                {delta(json{{"content", text}}.dump()),
                 data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
                 kDone}};
}

// The Anthropic messages wire: one text answer.
std::string event(const std::string& name, const json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; }
// Here the input tokens arrive in the first event and the output tokens near the end, while the
// chat answer reports both in one chunk. The counts are the same 7 and 2.
Script anthropic_text(const std::string& text) {
  return Script{200, "text/event-stream",
                {event("message_start", {{"type", "message_start"}, {"message", {{"id", "m1"}, {"usage", {{"input_tokens", 7}}}}}}),
                 event("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                               {"content_block", {{"type", "text"}, {"text", ""}}}}),
                 event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                               {"delta", {{"type", "text_delta"}, {"text", text}}}}),
                 event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
                 event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
                                         {"usage", {{"output_tokens", 2}}}}),
                 event("message_stop", {{"type", "message_stop"}})}};
}

// Which real client a harness drives, with its route and a text answer.
struct Wire {
  const char* name;
  const char* path;
  // Builds a successful answer in this wire's own format, so one test body can run against both
  // clients.
  Script (*text)(const std::string&);
};
const Wire kChat{"chat completions", "/v1/chat/completions", text_answer};
const Wire kMessages{"anthropic messages", "/v1/messages", anthropic_text};

// One engine with a real client, a local server and captured output. The callbacks set in the
// constructor hold `this`, so a harness has to stay where it was built.
struct HttpHarness {
  testing::TempHome home;
  testing::TempDir work;
  // Declared before `engine`, so it is destroyed after the engine and the client that talks to it.
  TestServer server;
  std::unique_ptr<Engine> engine;
  session::Session session = session::Session::create(work.path());
  // Guards `out`, which a turn may write on one thread while the test polls it on another.
  // `delays` has no lock and is read only once the turn has ended.
  std::mutex m;
  std::string out;
  std::vector<std::chrono::milliseconds> delays;

  explicit HttpHarness(const Wire& wire = kChat) {
    provider::ProviderPtr client;
    // The choice goes by address, not by content: a copy of kMessages would get the chat client.
    if (&wire == &kMessages) {
      auto c = clients::AnthropicProvider::create("k", "claude-test", server.base_url());
      EXPECT_TRUE(c);
      client = std::move(*c);
    } else {
      // This client is given a base that includes /v1, the Anthropic one the bare address; the
      // requests of both end up on the paths named in their Wire.
      auto c = clients::OpenAICompatProvider::create("m", server.base_url() + "/v1", "k", "lmstudio");
      EXPECT_TRUE(c);
      client = std::move(*c);
    }
    config::IdentityConfig id;
    id.name = "vek";
    id.tagline = "a coding agent";
    engine = std::make_unique<Engine>(std::move(client), permissions::PermissionRules{}, work.path(), id);
    engine->set_console(Console{[this](std::string_view t) { std::lock_guard l(m); out += t; }, {}});
    engine->set_route_log([](std::string_view) {});
    // Records the wait and returns at once, so tests can compare the exact back-off without
    // spending it. Returning true lets the retry go ahead.
    engine->set_retry_sleep([this](std::chrono::milliseconds d, std::stop_token) {
      delays.push_back(d);
      return true;
    });
    // A fixed answer keeps the turns from depending on whether the tests are started from a
    // terminal.
    engine->set_stdin_is_terminal([] { return false; });
  }
  std::string output() {
    std::lock_guard l(m);
    return out;
  }
};

TEST(HttpTurn, JsonLinesFromAScriptedServer) {
  HttpHarness h;
  // The scripts are served in order, one for each request: the first attempt gets the 503, the
  // second the answer.
  h.server.on("/v1/chat/completions", std::vector<Script>{
                                           Script{503, "application/json", {R"({"error":"busy"})"}},
                                           text_answer("Hi there"),
                                       });
  h.session.push_user("hi");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  // The whole output is compared, so any line left by the refused attempt would fail the test.
  EXPECT_EQ(h.output(),
            "{\"content\":\"Hi there\",\"type\":\"text\"}\n"
            "{\"tokens_in\":7,\"tokens_out\":2,\"type\":\"usage\"}\n"
            "{\"type\":\"done\"}\n");
  EXPECT_EQ(h.delays, std::vector<std::chrono::milliseconds>{500ms}) << "the 503 answer was retried";
  auto seen = h.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Index 1 is the repeated request; it must still carry the system prompt first and the user's
  // text last.
  auto body = json::parse(seen[1].body);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"].back()["content"], "hi");
}

TEST(HttpTurn, ToolRoundSendsTheResultBack) {
  HttpHarness h;
  // The file lies in the directory the engine was given as its working directory, which is how the
  // relative path in the call below finds it.
  testing::write_file(h.work.path() / "notes.txt", "hello from the file\n");
  // `arguments` is a string that itself holds JSON, hence the second level of escaping.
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
  // The first request went out before the tool ran, so only the second can hold its result.
  auto messages = json::parse(seen[1].body)["messages"];
  bool found = false;
  for (const auto& msg : messages)
    if (msg.value("role", "") == "tool") {
      EXPECT_EQ(msg["tool_call_id"], "call_1");
      EXPECT_NE(msg["content"].get<std::string>().find("hello from the file"), std::string::npos);
      found = true;
    }
  // Without this flag the loop would pass on a request that has no tool message at all.
  EXPECT_TRUE(found) << messages.dump();
  EXPECT_NE(h.output().find("\"type\":\"tool_result\""), std::string::npos);
  EXPECT_TRUE(h.output().ends_with("{\"type\":\"done\"}\n"));
}

TEST(HttpTurn, InterruptWhileTheServerHoldsTheStream) {
  HttpHarness h;
  // The stream sends one delta and neither a finish reason nor the closing [DONE], so the turn
  // cannot end as a normal answer.
  h.server.on("/v1/chat/completions", Script{200, "text/event-stream", {delta(R"({"content":"thinking aloud"})")},
                                             false, true});
  h.session.push_user("hi");
  Result<void> result;
  // The turn blocks, so it runs on its own thread while this one raises the interrupt. `result` is
  // read only after join(), which makes the unlocked write visible here.
  std::thread turn([&] { result = h.engine->run_turn_json(h.session); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waiting for the text to reach the console puts the interrupt in the middle of the stream. The
  // deadline ends the loop if the text never comes.
  while (h.output().find("thinking aloud") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  auto raised = std::chrono::steady_clock::now();
  util::interrupt::request();
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 2s);
  // An interrupted turn is a success, not an error; the last output line is what tells it apart.
  ASSERT_TRUE(result);
  EXPECT_TRUE(h.output().ends_with("{\"type\":\"interrupted\"}\n")) << h.output();
  // The user's prompt and one message added by the interrupted turn.
  ASSERT_EQ(h.session.messages.size(), 2u);
  // The server may notice the closed connection a little later, so this polls for up to 500 × 10
  // ms = 5 s.
  for (int i = 0; i < 500 && !h.server.client_left(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(h.server.client_left()) << "dropping the stream closes the connection";
}

// What the real clients report for refused requests decides the retries:
// bad gateway, unavailable, gateway time-out and overloaded are tried again
// (500 ms, 1 s, ...); a rate limit or a server fault is the turn's error at once.
TEST(HttpTurn, RetriesFollowTheStatusTheHostAnswered) {
  struct Case {
    int status;
    bool retried;
  };
  const Case cases[] = {{502, true}, {503, true}, {504, true}, {529, true}, {429, false}, {500, false}};
  for (const Wire* wire : {&kChat, &kMessages}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << wire->name << " " << c.status);
      HttpHarness h(*wire);
      // The body is the same for each status and on both wires, so only the status can account for
      // a different outcome.
      Script refused{c.status, "application/json", {R"({"type":"error","error":{"type":"x","message":"no"}})"}};
      // Two refusals before the answer show the wait growing: a retried status takes three
      // requests with waits of 500 ms and 1000 ms, while the others stop after the first script.
      h.server.on(wire->path, std::vector<Script>{refused, refused, wire->text("Hi there")});
      h.session.push_user("hi");
      auto result = h.engine->run_turn_json(h.session);
      if (c.retried) {
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(h.delays, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
        EXPECT_EQ(h.server.requests().size(), 3u);
        EXPECT_NE(h.output().find("Hi there"), std::string::npos);
      } else {
        ASSERT_FALSE(result);
        // The error shown to the user has to name the status, for example 429.
        EXPECT_NE(result.error().display().find(std::to_string(c.status)), std::string::npos)
            << result.error().display();
        EXPECT_TRUE(h.delays.empty());
        EXPECT_EQ(h.server.requests().size(), 1u);
      }
    }
  }
}

// An overload reported after the answer's head, as the first event, is
// retried like the status that means the same.
TEST(HttpTurn, OverloadEventBeforeTheAnswerIsRetried) {
  HttpHarness h(kMessages);
  // The status is 200, so the retry has to come from reading the event and not from the response
  // head.
  Script overloaded{200, "text/event-stream",
                    {event("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})}};
  h.server.on("/v1/messages", std::vector<Script>{overloaded, anthropic_text("ok")});
  h.session.push_user("hi");
  auto result = h.engine->run_turn_json(h.session);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(h.delays, std::vector<std::chrono::milliseconds>{500ms});
}

// Ctrl-C pressed before a turn (after the last one ended) belongs to no
// moment of the next turn: its request goes out and is answered. Ctrl-C
// while the request waits for the answer's head ends the turn as
// interrupted on every client.
TEST(HttpTurn, InterruptsBeforeAndDuringTheRequest) {
  for (const Wire* wire : {&kChat, &kMessages}) {
    SCOPED_TRACE(wire->name);
    {
      HttpHarness h(*wire);
      h.server.on(wire->path, wire->text("fresh"));
      // Raised while no turn is open; the turn started below must not pick it up.
      util::interrupt::request();
      h.session.push_user("hi");
      auto result = h.engine->run_turn_json(h.session);
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_NE(h.output().find("fresh"), std::string::npos) << h.output();
      EXPECT_FALSE(h.engine->interrupted());
    }
    {
      HttpHarness h(*wire);
      // A head that never comes: the server holds the answer unsent.
      h.server.on(wire->path, Script{200, "text/event-stream", {}, false, true});
      // Set before the turn starts, so the request cannot be answered ahead of the interrupt.
      h.server.hold_head(true);
      h.session.push_user("hi");
      Result<void> result;
      std::thread turn([&] { result = h.engine->run_turn_json(h.session); });
      // Waits up to 1000 × 5 ms = 5 s for the server to have the request; an interrupt raised
      // earlier could fall before the request instead of during it.
      for (int i = 0; i < 1000 && h.server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
      // The server can record the request before the client has settled into waiting for the head;
      // the pause gives it time to get there.
      std::this_thread::sleep_for(50ms);
      util::interrupt::request();
      turn.join();
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(h.output().ends_with("{\"type\":\"interrupted\"}\n")) << h.output();
      // The broken-off request must not be taken for a failed connection and tried again.
      EXPECT_TRUE(h.delays.empty());
    }
  }
}

}  // namespace
}  // namespace vek::engine
