// Automatic distillation after a turn: when it starts, which turns it may
// cut from the session, its breaker, and one run against a scripted model.

#include "repl/auto_distill.hpp"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "memory/runtime.hpp"
#include "memory/store.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"

namespace vek::repl::auto_distill {
namespace {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;
using provider::FakeGate;
using provider::FakeProvider;
using provider::FakeReply;

TEST(AutoDistill, StartsOnlyPastTheThresholdWithMemoryOnAndNobodyTyping) {
  struct Case {
    Gate gate;
    bool starts;
    const char* why;
  };
  const Case cases[] = {
      {{true, false, true, true, 100, 100}, true, "at the threshold"},
      {{true, false, true, true, 99, 100}, false, "below the threshold"},
      {{false, false, true, true, 500, 100}, false, "memory off"},
      {{true, true, true, true, 500, 100}, false, "breaker tripped"},
      {{true, false, false, true, 500, 100}, false, "the composer holds text"},
      {{true, false, true, false, 500, 100}, false, "steer text waits"},
  };
  for (const auto& c : cases) EXPECT_EQ(should_start(c.gate), c.starts) << c.why;
}

// A session from a compact plan: "p" a prompt, "a" an answer, "c<id>" an
// answer that calls tool <id>, "r<id>" the results message of that call,
// "m<id>" a prompt message that carries the result of <id> and typed text.
session::Session plan(const std::vector<std::string>& steps) {
  auto s = session::Session::create("/w");
  int n = 0;
  for (const auto& step : steps) {
    std::string id = step.substr(1);
    switch (step[0]) {
      case 'p': s.push_user("p" + std::to_string(++n)); break;
      case 'a': s.push_assistant("answer", {}); break;
      case 'c': s.push_assistant("", {session::ToolCall{id, "read", provider::JsonValue()}}); break;
      case 'r': s.push_tool_results({session::ToolResult{id, "out"}}); break;
      case 'm':
        s.messages.push_back(ApiMessage{"user", {ContentBlock::tool_result(id, "out"), ContentBlock::text("steer")}});
        break;
    }
  }
  return s;
}

std::string first_text(const session::Session& s) {
  for (const auto& b : s.messages.front().content)
    if (const auto* t = b.as<ContentBlock::Text>()) return t->text;
  return {};
}

TEST(AutoDistill, TheWindowCutsWholeTurnsAndKeepsResultsWithTheirCalls) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::string> steps;
    std::uint64_t pressure, threshold, buffer;
    size_t count;
    size_t cut;
    const char* why;
  };
  const std::vector<std::string> three = {"p", "a", "p", "c1", "r1", "a", "p", "a"};
  const std::vector<Case> cases = {
      {three, 300, 100, 100, 2, 2, "two distilled turns go"},
      {three, 300, 100, 100, 9, 2, "the newest turn always stays"},
      {three, 199, 100, 100, 2, 0, "within the buffer nothing is cut"},
      {three, 300, 100, 100, 0, 0, "no turn of this session was distilled"},
      {three, 5, kMax, 2, 2, 0, "threshold plus buffer does not wrap around"},
      // The second turn's prompt carries the result of a call made in the
      // first: cutting one turn would part them, so nothing goes.
      {{"p", "c1", "m1", "a", "p", "a"}, 300, 100, 100, 1, 0, "a result in the prompt that follows its call"},
      {{"p", "a", "p", "c2", "m2", "a", "p", "a"}, 300, 100, 100, 2, 1, "widened back to the call's turn"},
      // A results message placed after the next prompt keeps its call.
      {{"p", "c1", "p", "r1", "a", "p", "a"}, 300, 100, 100, 1, 0, "a late result pins its call"},
  };
  for (const auto& c : cases) {
    auto s = plan(c.steps);
    size_t prompts_before = 0;
    for (const auto& m : s.messages) prompts_before += session::is_user_prompt(m);
    EXPECT_EQ(free_window(s, c.pressure, c.threshold, c.buffer, c.count), c.cut) << c.why;
    size_t prompts_after = 0;
    for (const auto& m : s.messages) prompts_after += session::is_user_prompt(m);
    EXPECT_EQ(prompts_before - prompts_after, c.cut) << c.why;
    if (c.cut) {
      EXPECT_EQ(first_text(s), "[" + std::to_string(c.cut) + " turn(s) compacted \u2192 memory]") << c.why;
    }
    // No kept result lost its call, and the session does not open with one.
    std::set<std::string> calls;
    for (const auto& m : s.messages)
      for (const auto& b : m.content) {
        if (const auto* u = b.as<ContentBlock::ToolUse>()) calls.insert(u->id);
        if (const auto* r = b.as<ContentBlock::ToolResult>()) {
          EXPECT_TRUE(calls.contains(r->tool_use_id)) << c.why;
        }
      }
  }
}

TEST(AutoDistill, TheBreakerTripsOnceAtTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::vector<bool> line_after_each;
  };
  const Case cases[] = {
      {3, {false, false, true, false, false}},
      {1, {true, false}},
      {0, {true, false}},  // a limit of 0 does not retry forever
  };
  for (const auto& c : cases) {
    memory::MemoryRuntime rt;
    rt.max_distill_failures = c.limit;
    for (size_t i = 0; i < c.line_after_each.size(); ++i) {
      auto line = record_failure(rt);
      EXPECT_EQ(line.has_value(), c.line_after_each[i]) << "limit " << c.limit << " failure " << i + 1;
      if (line) {
        EXPECT_EQ(*line, "! auto-distill disabled after " + std::to_string(i + 1) +
                             " failures \u2014 run /distill manually to re-enable");
      }
    }
    EXPECT_TRUE(rt.auto_distill_disabled) << c.limit;
  }
}

TEST(AutoDistill, CountsOnlyTheTurnFilesOfTheSession) {
  struct Case {
    std::vector<std::string> names;
    size_t count;
  };
  const Case cases[] = {
      {{"s-12-1.toml", "s-12-2.toml"}, 2},
      {{"s-123-1.toml", "s-1-1.toml", "s-12-x.toml", "s-12-.toml", "s-12-1.md"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(turns_of_session(c.names, "s-12"), c.count) << c.names.size();
}

struct DistillRun {
  testing::TempDir home;
  std::shared_ptr<memory::MemoryRuntime> rt;
  session::Session session = plan({"p", "a", "p", "a", "p", "a", "p", "a"});

  explicit DistillRun(std::uint64_t max_failures) {
    config::MemoryConfig c = config::AppConfig::builtin().memory;
    c.enabled = c.capture = c.inject = true;
    c.paths.root = home.path() / "memory";
    c.distill_threshold = 10;
    c.truncate_buffer = 0;
    c.max_distill_failures = max_failures;
    auto opened = memory::MemoryRuntime::open(c);
    EXPECT_TRUE(opened && *opened);
    rt = *opened;
    session.id = "s-7";
    rt->capture_turn_now("s-7", 1, "User: p1\nAssistant: answer");
    rt->capture_turn_now("s-7", 2, "User: p2\nAssistant: answer");
    rt->capture_turn_now("s-other", 1, "User: elsewhere\nAssistant: ok");
  }
  size_t notes() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(rt->root() / "notes", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST(AutoDistill, ADistillWritesTheNoteThenCutsThisSessionsTurns) {
  DistillRun run(3);
  run.rt->distill_failures = 2;
  FakeProvider model({FakeReply::text({"  The build uses ", "ninja.  "})});
  auto out = distill(*run.rt, model, run.session, 1000, [] { return true; });
  EXPECT_EQ(out.kind, Outcome::Kind::Done);
  EXPECT_EQ(out.distilled, 3u);
  EXPECT_EQ(out.cut, 2u) << "two turns of this session were distilled";
  EXPECT_EQ(first_text(run.session), "[2 turn(s) compacted \u2192 memory]");
  EXPECT_EQ(run.notes(), 1u);
  EXPECT_EQ(run.rt->distill_failures, 0u);
  ASSERT_EQ(model.calls().size(), 1u);
  EXPECT_TRUE(model.calls()[0].tools.empty());
  EXPECT_EQ(model.calls()[0].system, "");
  // Nothing new is left: the next check asks no model.
  auto again = distill(*run.rt, model, run.session, 1000, [] { return true; });
  EXPECT_EQ(again.kind, Outcome::Kind::Skipped);
  EXPECT_EQ(model.calls().size(), 1u);
}

TEST(AutoDistill, FailuresTripTheBreakerAndAnAbandonedWaitIsNoFailure) {
  DistillRun run(3);
  auto never = std::make_shared<FakeGate>();
  FakeReply silent, partial;
  silent.then_gate(never);
  partial.then(provider::Event::text("partial")).then_gate(never);
  FakeProvider model({FakeReply::text({" \n "}), FakeReply::failure(Error::io_errno(ECONNREFUSED)), silent,
                      partial});
  // Whitespace, then a refused call: two failures, no line yet.
  for (int i = 0; i < 2; ++i) {
    auto out = distill(*run.rt, model, run.session, 1000, [] { return true; });
    EXPECT_EQ(out.kind, Outcome::Kind::Failed) << i;
    EXPECT_FALSE(out.breaker_line) << i;
  }
  // The user leaves while the model is silent: the wait ends, no failure.
  auto left = distill(*run.rt, model, run.session, 1000, [] { return false; });
  EXPECT_EQ(left.kind, Outcome::Kind::Abandoned);
  EXPECT_EQ(run.rt->distill_failures, 2u);
  // A model that never finishes runs into the time limit: the third failure.
  auto slow = distill(*run.rt, model, run.session, 1000, [] { return true; }, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.kind, Outcome::Kind::Failed);
  ASSERT_TRUE(slow.breaker_line);
  EXPECT_TRUE(run.rt->auto_distill_disabled);
  EXPECT_EQ(run.notes(), 0u);
  EXPECT_EQ(run.session.messages.size(), 8u) << "a failed distill cuts nothing";
}

}  // namespace
}  // namespace vek::repl::auto_distill
