// The "metal" adapter against a scripted server on 127.0.0.1, and its
// pieces: URL joins, the lanes document and the free-memory reading.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "router/metal.hpp"
#include "testing/test_support.hpp"

namespace vek::router::metal {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;

// Besides plain joins, the rows try runs of trailing slashes and bases that merely resemble the
// API segment: "/v10" and "/xv1" do not end in "/v1", so nothing may be cut from them.
TEST(ProbeUrl, JoinsBaseAndPathWithoutDoublingTheApiSegment) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"http://h:1/v1", "/v1/models", "http://h:1/v1/models"},
      {"http://h:1/v1/", "/v1/models", "http://h:1/v1/models"},
      {"http://h:1/v1///", "/v1/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1", "/api/v1/models", "http://h:1/api/v1/models"},
      {"http://h:1/v1/", "/api/v1/models", "http://h:1/api/v1/models"},
      // A base without the API segment is taken as it stands.
      {"http://h:1", "/v1/models", "http://h:1/models"},
      {"http://h:1/", "/api/v1/models", "http://h:1/api/v1/models"},
      {"http://h:1/openai/v1", "/v1/models", "http://h:1/openai/v1/models"},
      {"http://h:1/v10", "/api/v1/models", "http://h:1/v10/api/v1/models"},
      {"http://h:1/xv1", "/api/v1/models", "http://h:1/xv1/api/v1/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_url(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(ParseLanes, CountsLoadedInstances) {
  // The first document adds 1 for the loaded state, 0 for the not-loaded model despite its two
  // instances, and 3 for the bare array, 4 in all. In the second, "loading" counts nothing, the
  // empty array overrides "loaded", and the number and the string are skipped.
  const std::pair<const char*, uint32_t> cases[] = {
      {R"({"data":[{"state":"loaded"},{"state":"not-loaded","loaded_instances":[1,2]},
                   {"loaded_instances":[{},{},{}]}]})",
       4},
      {R"({"data":[{"state":"loading"},{"state":"loaded","loaded_instances":[]},7,"x"]})", 0},
      {R"({"data":[{"state":"loaded","loaded_instances":[{},{}]}]})", 2},
      {R"({"data":{"state":"loaded"}})", 0},
      {R"([{"state":"loaded"}])", 0},
      {"<html>", 0},
      {"", 0},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(parse_lanes(body), want) << body;
}

TEST(FreeMem, ReadsMemAvailableInBytes) {
  testing::TempDir dir;
  // The two large values fail at different points: the one with twenty digits does not fit 64 bits
  // when read, while 18014398509481984 is 2^54 and overflows only when multiplied by 1024.
  const std::pair<const char*, uint64_t> cases[] = {
      {"MemTotal:       32000000 kB\nMemFree:         1000 kB\nMemAvailable:   12345 kB\n", 12345ull * 1024},
      {"MemAvailable:12345 kB", 12345ull * 1024},
      {"MemFree:         1000 kB\n", 0},
      {"MemAvailable:   lots kB\n", 0},
      {"MemAvailable:   12345 MB\n", 0},
      {"MemAvailable:   -5 kB\n", 0},
      {"MemAvailable:   99999999999999999999 kB\n", 0},
      {"MemAvailable:   18014398509481984 kB\n", 0},  // bytes beyond 64 bits
      {"", 0},
  };
  int i = 0;
  for (const auto& [text, want] : cases) {
    auto path = dir.path() / std::to_string(i++);
    testing::write_file(path, text);
    EXPECT_EQ(free_mem_bytes(path), want) << text;
  }
  EXPECT_EQ(free_mem_bytes(dir.path() / "missing"), 0u);
  // A directory in place of the file must also give 0 instead of an error.
  EXPECT_EQ(free_mem_bytes(dir.path()), 0u);
  // The default path is read here, so this line needs a system that provides /proc/meminfo.
  EXPECT_GT(free_mem_bytes(), 0u) << "this machine's own /proc/meminfo";
}

Script json_answer(const json& body, int status = 200) { return Script{status, "application/json", {body.dump()}}; }

// The counts are json values and not integers, so that a test can also send a count of the wrong
// type, such as 200.5.
json usage(json prompt, json completion) {
  return json{{"choices", json::array({{{"message", {{"content", "1 2 3"}}}}})},
              {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

// The tags and the cost of 0.5 are expected back unchanged in the caps. The adapter name plays no
// part, as these tests construct MetalAdapter directly.
Declared at(const std::string& url) {
  return Declared{"box", url, "metal", "mlx", {"worker", "planner"}, 0.5f, false};
}

class Probe : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Must stay below dir, since members are initialized in order and this one uses its path.
  std::filesystem::path meminfo = dir.path() / "meminfo";
  // A fixed reading keeps the results independent of the machine: 2048 kB is 2097152 bytes.
  void SetUp() override { testing::write_file(meminfo, "MemAvailable:   2048 kB\n"); }
  MetalAdapter adapter(Limits limits = {}) { return MetalAdapter(limits, meminfo); }
};

TEST_F(Probe, ReportsWhatTheServerServesAndTheLanesComeFromTheServersRoot) {
  TestServer server;
  // Only two of the four entries have a string id, so the model list must come out as alpha and
  // beta, in that order.
  server.on("/v1/models", json_answer({{"data", {{{"id", "alpha"}}, {{"object", "no id"}}, {{"id", 7}}, {{"id", "beta"}}}}}));
  json tool_answer{{"choices", {{{"message", {{"tool_calls", {{{"id", "c"}}}}}}}}}};
  // One loaded model and one with two instances make 3 lanes. The document sits at the server's
  // root, so a probe that kept the "/v1" of its base would miss it.
  server.on("/api/v1/models", json_answer({{"data", {{{"state", "loaded"}}, {{"loaded_instances", {1, 2}}}}}}));

  // Both spellings of the base must lead to the same requests.
  for (std::string base : {server.base_url() + "/v1", server.base_url() + "/v1//"}) {
    SCOPED_TRACE(base);
    // The answers stand in the order probe asks: decoding, prefill, tool call. They are set again
    // for each base because every probe needs all three.
    server.on("/v1/chat/completions",
              {json_answer(usage(12, 64)), json_answer(usage(200, 1)), json_answer(tool_answer)});
    auto caps = adapter().probe(at(base));
    ASSERT_TRUE(caps) << caps.error().display();
    EXPECT_TRUE(caps->online);
    EXPECT_EQ(caps->models, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_GT(caps->decode_tps, 0.0f);
    EXPECT_GT(caps->prefill_tps, 0.0f);
    EXPECT_TRUE(caps->tools);
    EXPECT_EQ(caps->lanes, 3u);
    EXPECT_EQ(caps->free_mem_bytes, 2048u * 1024);
    EXPECT_EQ(caps->tags, (std::vector<std::string>{"worker", "planner"}));
    EXPECT_EQ(caps->cost_per_mtok, 0.5f);
    EXPECT_EQ(caps->floor_limit, 0u);
    // The default limit for the model list is 3000 ms, and an answer that arrived took less.
    EXPECT_LT(caps->latency_ms, 3000u);
  }

  auto seen = server.requests();
  // Five requests per probe, for two bases; the checks below look at the first probe only.
  ASSERT_EQ(seen.size(), 10u);
  std::vector<std::string> paths;
  for (size_t i = 0; i < 5; ++i) paths.push_back(seen[i].method + " " + seen[i].path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions",
                                             "POST /v1/chat/completions", "POST /v1/chat/completions",
                                             "GET /api/v1/models"}));
  json decode = json::parse(seen[1].body);
  EXPECT_EQ(decode["model"], "alpha");
  EXPECT_EQ(decode["max_tokens"], 64);
  EXPECT_EQ(decode["stream"], false);
  EXPECT_EQ(decode["messages"][0]["content"], "Count from one to fifty, digits only.");
  json prefill = json::parse(seen[2].body);
  EXPECT_EQ(prefill["max_tokens"], 1);
  // 20 repeats of a 45-byte sentence.
  EXPECT_EQ(prefill["messages"][0]["content"].get<std::string>().size(), 900u);
  json tools = json::parse(seen[3].body);
  EXPECT_EQ(tools["tools"][0]["function"]["name"], "get_time");
}

// Gives every step after the model list a different kind of bad answer; the probe must still
// succeed, with zeros and false in place of the values.
TEST_F(Probe, LaterStepsDegradeToZeroWithoutFailingTheProbe) {
  TestServer server;
  server.on("/v1/models", json_answer({{"error", "no models here"}}));
  // Counts missing, a float count, and an answer without tool calls.
  server.on("/v1/chat/completions",
            {json_answer({{"choices", json::array()}}), json_answer(usage(200.5, 1)),
             json_answer({{"choices", {{{"message", {{"content", "it is noon"}, {"tool_calls", json::array()}}}}}}})});
  // The document alone would count one lane; the 404 has to turn it into 0.
  server.on("/api/v1/models", json_answer({{"data", {{{"state", "loaded"}}}}}, 404));
  // Replaces what SetUp wrote with text that lacks the MemAvailable line.
  testing::write_file(meminfo, "nothing useful\n");
  auto caps = adapter().probe(at(server.base_url() + "/v1"));
  ASSERT_TRUE(caps) << caps.error().display();
  EXPECT_TRUE(caps->online);
  EXPECT_TRUE(caps->models.empty());
  EXPECT_EQ(caps->decode_tps, 0.0f);
  EXPECT_EQ(caps->prefill_tps, 0.0f);
  EXPECT_FALSE(caps->tools);
  EXPECT_EQ(caps->lanes, 0u);
  EXPECT_EQ(caps->free_mem_bytes, 0u);
  auto seen = server.requests();
  // An assertion and not an expectation, because the next check indexes the second request.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[1].body)["model"], "") << "no model listed: an empty model is sent";
}

TEST_F(Probe, FailsOnlyWhenTheModelListCannotBeHad) {
  TestServer server;
  // The probe fails because HTML is not JSON, not because of the 404. The escape sequence in the
  // body stands for content that must not reach the error text.
  server.on("/v1/models", Script{404, "text/html", {"<html><body>Not Found \x1b[2J</body></html>"}});
  auto html = adapter().probe(at(server.base_url() + "/v1"));
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().display().starts_with("provider error: router/metal: models json: "))
      << html.error().display();
  EXPECT_EQ(html.error().display().find("html"), std::string::npos) << "the body is not echoed";
  // The model list is the first request, and its failure ends the probe before any completion is
  // sent.
  EXPECT_EQ(server.requests().size(), 1u) << "nothing else is asked";

  // A port nobody listens on.
  int port = 0;
  {
    // Lives only for this block: its port number is kept, and by the time of the probe the server
    // has been destroyed.
    TestServer gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto refused = adapter().probe(at(base));
  ASSERT_FALSE(refused);
  // The URL in the message is the joined one, with "/v1" appearing once.
  EXPECT_TRUE(refused.error().display().starts_with("provider error: router/metal: " + base + "/models: "))
      << refused.error().display();
}

TEST_F(Probe, ASilentServerIsGivenUpAtTheTimeLimit) {
  TestServer server;
  server.on("/v1/models", json_answer({{"data", json::array()}}));
  server.hold_head(true);
  Limits quick;
  // Shortens the wait from the default 3 seconds.
  quick.list = std::chrono::milliseconds(300);
  auto caps = adapter(quick).probe(at(server.base_url() + "/v1"));
  ASSERT_FALSE(caps);
  // The URL right after the adapter's name marks a failed send; an error while reading the body
  // would say "models json" there.
  EXPECT_TRUE(caps.error().display().starts_with("provider error: router/metal: " + server.base_url() + "/v1/models: "))
      << caps.error().display();
}

TEST_F(Probe, ASilentCalibrationIsCutAndTheProbeGoesOn) {
  TestServer server;
  server.on("/v1/models", json_answer({{"data", {{{"id", "m"}}}}}));
  // The text breaks off inside the object, so it could not be parsed even if the body ended here.
  server.on("/v1/chat/completions", Script{200, "application/json", {"{\"usage\":"}, false, true});
  server.on("/api/v1/models", json_answer({{"data", {{{"state", "loaded"}}}}}));
  Limits quick;
  // With the default limits the two timed requests and the tool request could take up to 150
  // seconds together.
  quick.calibrate = std::chrono::milliseconds(300);
  quick.tools = std::chrono::milliseconds(300);
  auto caps = adapter(quick).probe(at(server.base_url() + "/v1"));
  ASSERT_TRUE(caps) << caps.error().display();
  EXPECT_EQ(caps->decode_tps, 0.0f);
  EXPECT_FALSE(caps->tools);
  // The lanes request comes after the three that were cut, so this value shows that the probe went
  // on.
  EXPECT_EQ(caps->lanes, 1u);
}

}  // namespace
}  // namespace vek::router::metal
