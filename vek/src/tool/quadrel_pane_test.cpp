/*
 * Tests the pane tool at three levels: through a registry lookup as a caller would reach it,
 * through dispatch_pane_start directly, and through the id generator alone. A fake sink records
 * the broadcast lines and reports a chosen client count, so the tests can tell a refused command
 * from one that was sent but found no listener.
 */
#include "tool/quadrel_pane.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool/registry.hpp"

namespace vek::tool::quadrel {
namespace {

using nlohmann::json;

// Stands in for the orchestrator server: records the lines it would write
// and says how many clients took each.
class FakeSink : public PaneSink {
 public:
  bool run = true;
  // Returned from broadcast as is; 0 plays a running server with nobody connected.
  size_t clients = 1;
  std::vector<std::string> lines;
  bool running() const override { return run; }
  size_t broadcast(const std::string& line) override {
    lines.push_back(line);
    return clients;
  }
};

const std::string kNotActive = "Orchestrator not active. Run /orchestrator first, or start vek with --orchestrator.";

// Looks the tool up in a fresh registry, so its load-time registration and its name are tested
// along with the call.
ToolOutput call_tool(const json& input) {
  Registry reg;
  const Tool* t = reg.find("quadrel_pane");
  EXPECT_NE(t, nullptr);
  return t->call(input, ".");
}

TEST(QuadrelPane, CallsAnswerByInputAndOrchestratorState) {
  struct Case {
    const char* input;
    bool installed, running;
    size_t clients;
    std::string want;  // the text; the prefix for "queued" answers
    bool is_error;
    bool sent;
  };
  // Rows with two bad values expect the complaint about the target, which pins the order of the
  // checks. The last row is an error although a line was sent: the sink got the command, but no
  // client took it.
  const Case cases[] = {
      {R"({"provider":"vek"})", true, true, 1, "tool error [input]: missing field 'target'", true, false},
      {R"({"target":1,"provider":2})", true, true, 1, "tool error [input]: missing field 'target'", true, false},
      {R"({"target":"top_left"})", true, true, 1, "tool error [input]: missing field 'provider'", true, false},
      {R"({"target":"top_left","provider":"vek"})", false, false, 1, kNotActive, true, false},
      {R"({"target":"top_left","provider":"vek"})", true, false, 1, kNotActive, true, false},
      {R"({"target":"TOP_LEFT","provider":"vek"})", true, true, 1, "Invalid pane target: TOP_LEFT", true, false},
      {R"({"target":"middle","provider":"emacs"})", true, true, 1, "Invalid pane target: middle", true, false},
      {R"({"target":"top_left","provider":"Vek"})", true, true, 1, "Invalid provider: Vek", true, false},
      {R"({"target":"bottom_right","provider":"kilo"})", true, true, 2, "Quadrel command queued: orch-", false, true},
      {R"({"target":"bottom_right","provider":"kilo"})", true, true, 0, "No Quadrel workspace is connected", true,
       true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<FakeSink>();
    sink->run = c.running;
    sink->clients = c.clients;
    set_pane_sink(c.installed ? sink : nullptr);
    auto out = call_tool(json::parse(c.input));
    // The slot is process-wide, so it is emptied before the checks and no sink leaks into the next
    // case.
    set_pane_sink(nullptr);
    EXPECT_EQ(out.is_error, c.is_error) << c.input;
    // Finding the text at position 0 is a prefix match, needed because the id after "orch-"
    // differs on each run.
    EXPECT_EQ(out.text.rfind(c.want, 0), 0u) << c.input << ": " << out.text;
    EXPECT_EQ(sink->lines.size(), c.sent ? 1u : 0u) << c.input;
  }
}

TEST(QuadrelPane, QueuedCommandLineAndAnswerShareTheId) {
  FakeSink sink;
  auto out = dispatch_pane_start(sink, "top_right", "codex");
  ASSERT_FALSE(out.is_error) << out.text;
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string prefix = "Quadrel command queued: ";
  // The id runs from the end of the prefix to the next space. The prefix has 24 characters, so
  // with "orch-5" the space is at 30 and 6 characters are cut out.
  std::string id = out.text.substr(prefix.size(), out.text.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(out.text, prefix + id + " top_right -> codex");
  EXPECT_EQ(sink.lines[0], "quadrel: {version: 1, command_id: " + id +
                               ", action: pane.start, target: top_right, provider: codex}");

  // Reaches the dispatcher's own check for a stopped server; through the tool, the earlier check
  // would answer first with another text.
  sink.run = false;
  EXPECT_EQ(dispatch_pane_start(sink, "top_right", "codex"),
            ToolOutput::error("Orchestrator inactive. Run /orch first."));
}

TEST(QuadrelPane, CommandIdsAreDecimalAndAlwaysGrow) {
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    std::string id = next_command_id();
    ASSERT_EQ(id.rfind("orch-", 0), 0u);
    std::string digits = id.substr(5);
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
    if (!last.empty()) {
      // Compared as numbers, because as text "9" would sort after "10". A tight loop makes equal
      // clock readings likely, which is where the step to prev + 1 matters.
      ASSERT_GT(std::stoull(digits), std::stoull(last.substr(5))) << "ids repeat: " << last << " " << id;
    }
    last = id;
  }
}

}  // namespace
}  // namespace vek::tool::quadrel
