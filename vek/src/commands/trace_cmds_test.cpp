// /trace and /events: their grammar and the lines they make of a session's
// event log in a temporary home, and the trace bundle.

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "commands/trace.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"

namespace vek::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
const std::string R = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", C = "\x1b[36m", X = "\x1b[0m";

TEST(TraceText, EventLinesCountsAndArguments) {
  const std::string long_text(130, 'a');
  const std::string exact(120, 'b');
  // "é" is two bytes; after one "x", byte 120 is the second byte of the 60th.
  std::string accents = "x";
  for (int i = 0; i < 61; ++i) accents += "\u00e9";
  struct Case {
    std::string json;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"seq":3,"ts":1700,"kind":"text","text":"hello"})", "#3 [1700] hello"},
      {R"({"seq":1,"ts":2,"kind":"text","text":")" + long_text + "\"}", "#1 [2] " + std::string(120, 'a') + "\u2026"},
      {R"({"seq":1,"ts":2,"kind":"text","text":")" + exact + "\"}", "#1 [2] " + exact},
      {R"({"seq":1,"ts":2,"kind":"text","text":")" + accents + "\"}",
       "#1 [2] " + accents.substr(0, 119) + "\u2026"},
      {R"({"seq":1,"ts":2,"kind":"text"})", "#1 [2] "},
      {R"({"seq":4,"ts":5,"kind":"thinking","text":"hmm"})", "#4 [5] thinking: hmm"},
      {R"({"seq":4,"ts":5,"kind":"thinking"})", "#4 [5] thinking"},
      {R"({"seq":6,"ts":7,"kind":"tool_call","name":"bash"})", "#6 [7] tool_call bash"},
      {R"({"seq":6,"ts":7,"kind":"tool_call"})", "#6 [7] tool_call ?"},
      {R"({"seq":8,"ts":9,"kind":"usage","tokens_in":10,"tokens_out":"x"})", "#8 [9] usage in=10 out=0"},
      {R"({"seq":1,"ts":1,"kind":"error","message":"boom"})", "#1 [1] error: boom"},
      {R"({"seq":1,"ts":1,"kind":"error"})", "#1 [1] error"},
      {R"({"seq":1,"ts":1,"kind":"done"})", "#1 [1] done"},
      {R"({"seq":1,"ts":1,"kind":""})", "#1 [1] "},
      {R"({"seq":1,"ts":1,"kind":"turn_start"})", "#1 [1] turn_start"},
      {R"({"kind":"done"})", "#0 [0] done"},
      {R"({"seq":-1,"ts":1.5,"kind":7})", "#0 [0] ?"},
      {R"([1,2])", "#0 [0] ?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trace::format_event(provider::JsonValue(nlohmann::json::parse(c.json))), c.line) << c.json;

  const std::vector<std::pair<std::string, std::optional<uint64_t>>> counts = {
      {"", std::nullopt}, {"abc", std::nullopt}, {"5 extra", 5}, {"+7", 7}, {"-1", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"  12  ", 12}};
  for (const auto& [text, n] : counts) EXPECT_EQ(trace::parse_n(text), n) << text;

  struct Args {
    std::string text;
    uint64_t count;
    std::optional<std::string> kind;
  };
  const std::vector<Args> args = {
      {"", 50, std::nullopt},
      {"--type=tool_call 10", 10, "tool_call"},
      {"10 --type tool_call", 10, "tool_call"},
      {"--type tool_call 10", 10, "tool_call"},
      {"--type=", 50, ""},
      {"5 --type", 5, std::nullopt},
      {"+ - x 3 4", 4, std::nullopt},
      {"--type=a --type=b", 50, "b"},
  };
  for (const auto& a : args) {
    auto r = trace::parse_events_args(a.text);
    EXPECT_EQ(r.count, a.count) << a.text;
    EXPECT_EQ(r.kind, a.kind) << a.text;
  }
}

TEST(TraceCommand, ReadsTheSessionLogAndBundlesIt) {
  testing::TempHome home;
  testing::TempDir work;
  engine::Engine engine(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                        permissions::PermissionRules{}, work.path(), config::IdentityConfig{});
  session::Session session = session::Session::create(work.path());
  session.id = "s-9";
  config::LoadedConfig loaded;
  Services services;
  auto run = [&](std::string_view l) {
    std::ostringstream out, err;
    CommandContext ctx{engine, session, loaded, services, out, err};
    EXPECT_TRUE(handle_cmd(ctx, l).value_or(true) == false);
    return out.str();
  };
  const fs::path log = home.path() / ".vek" / "logs" / "s-9.jsonl";
  EXPECT_EQ(run("/trace"), Y + "no log file yet: " + log.string() + X + "\n");
  EXPECT_EQ(run("/events"), Y + "no log file yet: " + log.string() + X + "\n");
  EXPECT_THAT(run("/trace bundle"), ::testing::StartsWith(R + "Bundle export failed: "));

  testing::write_file(log, "{\"seq\":1,\"ts\":10,\"kind\":\"text\",\"text\":\"hi\"}\n\nnot json\n"
                           "{\"seq\":2,\"ts\":11,\"kind\":\"tool_call\",\"name\":\"bash\"}\n"
                           "{\"seq\":3,\"ts\":12,\"kind\":\"done\"}\n");
  struct Case {
    std::string line, out;
  };
  const std::vector<Case> cases = {
      {"/trace", "#1 [10] hi\n#2 [11] tool_call bash\n#3 [12] done\n" + C + "3 event(s)" + X + "\n"},
      {"/trace 2 extra", "#2 [11] tool_call bash\n#3 [12] done\n" + C + "2 event(s)" + X + "\n"},
      {"/trace bundle now", "#1 [10] hi\n#2 [11] tool_call bash\n#3 [12] done\n" + C + "3 event(s)" + X + "\n"},
      {"/trace 0", C + "no events in log" + X + "\n"},
      {"/events 0", C + "no matching events" + X + "\n"},
      {"/events --type=tool_call", "{\"kind\":\"tool_call\",\"name\":\"bash\",\"seq\":2,\"ts\":11}\n" + C +
                                       "1 event(s)" + X + "\n"},
      {"/events 1", "{\"kind\":\"done\",\"seq\":3,\"ts\":12}\n" + C + "1 event(s)" + X + "\n"},
      {"/events --type nothing", C + "no matching events" + X + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.out) << c.line;

  const std::string bundled = run("/trace  bundle ");
  ASSERT_THAT(bundled, ::testing::StartsWith(G + "Debug bundle: " + (home.path() / ".vek" / "exports").string()));
  const std::string path = bundled.substr(G.size() + 14, bundled.size() - G.size() - 14 - X.size() - 1);
  EXPECT_TRUE(fs::exists(path)) << path;
}

}  // namespace
}  // namespace vek::commands
