#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "serve/core.hpp"

namespace vek::serve {
namespace {

TEST(ServeCore, EnvelopeAnswers) {
  init(config::LoadedConfig{});
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"method":"ping"})", R"({"id":null,"result":"pong"})"},
      {R"({"id":7,"method":"nope"})", R"({"id":7,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"id":"a","method":"PING"})", R"({"id":"a","error":{"code":-32601,"message":"method not found: PING"}})"},
      {R"({"id":{"x":[1]},"jsonrpc":"2.0","method":"ping"})", R"({"id":{"x":[1]},"result":"pong"})"},
      {R"({"id":1,"method":"session.prompt","params":{"prompt":3}})",
       R"({"id":1,"error":{"code":-32602,"message":"missing string param: prompt"}})"},
      {R"({"id":1,"method":"session.interrupt","params":{"request_id":"gone"}})",
       R"({"id":1,"result":{"interrupted":false,"reason":"no in-flight turn for request_id"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_line(c.line).value_or("<none>"), c.answer) << c.line;

  for (const char* blank : {"", "   ", "\r"}) EXPECT_FALSE(answer_line(blank)) << blank;
  auto bad = nlohmann::json::parse(*answer_line("plain words"));
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_EQ(bad["error"]["code"], -32700);
  auto no_method = nlohmann::json::parse(*answer_line(R"({"id":3})"));
  EXPECT_EQ(no_method["error"]["code"], -32700);
  EXPECT_TRUE(no_method["id"].is_null());
}

TEST(ServeCore, MethodNamesSorted) {
  EXPECT_EQ(method_names(), (std::vector<std::string>{"files.list", "files.read", "initialize", "methods.list",
                                                      "models.list", "ping", "session.interrupt", "session.prompt",
                                                      "session.queue", "session.state", "tools.list"}));
}

TEST(ServeCore, QueueIsBounded) {
  init(config::LoadedConfig{});
  std::string last;
  for (size_t i = 0; i <= kQueueLimit; ++i)
    last = *answer_line(R"({"id":1,"method":"session.queue","params":{"text":"t"}})");
  EXPECT_NE(last.find("queue full"), std::string::npos) << last;
  core().queue.clear();
}

TEST(ServeBroadcast, LateSubscriberAndSlowReader) {
  Broadcast b(3);
  b.send("before");
  uint64_t next = b.subscribe();
  for (const char* t : {"1", "2", "3", "4", "5"}) b.send(t);
  // Fell behind by two: the oldest held record comes next.
  EXPECT_EQ(b.next(next, std::chrono::milliseconds(0)), "3");
  EXPECT_EQ(b.next(next, std::chrono::milliseconds(0)), "4");
  EXPECT_EQ(b.next(next, std::chrono::milliseconds(0)), "5");
  EXPECT_FALSE(b.next(next, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vek::serve
