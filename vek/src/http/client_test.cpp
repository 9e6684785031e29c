#include "http/client.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/test_server.hpp"

namespace vek::http {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::TestServer;

ClientHandle make_client(ClientOptions o = {}) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c);
  return *c;
}

TEST(HttpClient, SendsHeadersAndBodyAndStreamsTheAnswer) {
  TestServer server;
  server.on("/v1/x", Script{.chunks = {"data: a\n", "data: b\n", "\n"}});
  auto client = make_client({.default_headers = {{"Authorization", "Bearer k"}}});
  auto res = client->send({.url = server.base_url() + "/v1/x",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = R"({"a":1})"});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status(), 200);
  auto body = res->read_to_end();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "data: a\ndata: b\n\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

TEST(HttpClient, ErrorStatusesAreAnswersWithTheirBody) {
  TestServer server;
  server.on("/e", Script{.status = 529, .content_type = "application/json", .chunks = {R"({"error":"busy"})"}});
  auto res = make_client()->send({.url = server.base_url() + "/e"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status(), 529);
  EXPECT_FALSE(res->is_success());
  EXPECT_EQ(res->read_to_end().value_or("?"), R"({"error":"busy"})");
}

TEST(HttpClient, FailuresAreClassified) {
  // A port that was just free: nothing listens there.
  int closed_port;
  {
    TestServer s;
    closed_port = s.port();
  }
  auto refused = make_client({.connect_timeout = 2s})->send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect);
  EXPECT_FALSE(refused.error().body);
  EXPECT_FALSE(refused.error().message.empty());

  TestServer server;
  server.on("/cut", Script{.chunks = {"data: partial"}, .cut = true});
  auto res = make_client()->send({.url = server.base_url() + "/cut"});
  ASSERT_TRUE(res);
  std::string got;
  Outcome<std::optional<std::string>> chunk;
  while ((chunk = res->read_chunk()) && *chunk) got += **chunk;
  EXPECT_EQ(got, "data: partial");
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().body);

  server.on("/slow", Script{.chunks = {"x"}, .hold = true});
  auto slow = make_client({.total_timeout = 300ms})->send({.url = server.base_url() + "/slow"});
  ASSERT_TRUE(slow);
  auto rest = slow->read_to_end();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().timeout);
}

TEST(HttpClient, TheConsumerCanStopAStreamThatNeverEnds) {
  TestServer server;
  server.on("/hold", Script{.chunks = {"data: 1\n"}, .hold = true});
  std::atomic<bool> stop{false};
  auto res = make_client()->send({.url = server.base_url() + "/hold", .cancelled = [&] { return stop.load(); }});
  ASSERT_TRUE(res);
  auto first = res->read_chunk();
  ASSERT_TRUE(first && *first);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  Outcome<std::optional<std::string>> chunk;
  while ((chunk = res->read_chunk()) && *chunk) {
  }
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().cancelled);
  EXPECT_EQ(chunk.error().message, "request cancelled");
}

TEST(HttpStatus, DisplayUsesTheStandardReasonPhrase) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{404, "404 Not Found"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {529, "529 <unknown status code>"},
               {200, "200 OK"}};
  for (const auto& c : cases) EXPECT_EQ(status_display(c.code), c.text);
}

TEST(HttpHeaders, ValidHeaderValues) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(is_valid_header_value("Bearer "));
  EXPECT_TRUE(is_valid_header_value("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7F"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace vek::http
