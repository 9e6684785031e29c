/*
 * Tests the events sent to the full-screen loop, the reply handles some of them carry, and the
 * interrupt requests that stop a turn. The reply tests send a one-shot sender through the channel
 * and check what its receiver sees when the event is dropped or answered. The interrupt test works
 * on process-wide state, so its scopes matter: closing each one must leave nothing for the next.
 */
#include "engine/events.hpp"

#include <gtest/gtest.h>

#include "util/interrupt.hpp"

namespace vek::engine {
namespace {

// Pins each alternative to its number, so reordering or inserting a type in the variant fails
// here.
TEST(EngineEvents, TagsFollowDeclarationOrder) {
  struct Case {
    EngineEvent event;
    size_t tag;
  };
  const std::vector<Case> cases = {
      {{EngineEvent::TextDelta{"hi"}}, 0},
      {{EngineEvent::TokenProgress{5}}, 1},
      {{EngineEvent::Teaching{"t"}}, 2},
      {{EngineEvent::TurnComplete{}}, 3},
      {{EngineEvent::Error{"e"}}, 4},
      {{EngineEvent::DetectionProgress{1, 2, "p / m", true}}, 5},
      {{EngineEvent::DetectionSummary{2, 1}}, 6},
      {{EngineEvent::Usage{1, 2, 3, 4, 5}}, 7},
      {{EngineEvent::PermissionRequest{{}, "bash(ls)"}}, 8},
      {{EngineEvent::ToolResult{"read", "s", "o", false}}, 9},
      {{EngineEvent::NeedsInput{{}, "q"}}, 10},
      {{EngineEvent::AgentStatus{"1", "a", "m", 1}}, 11},
      {{EngineEvent::AgentResult{"1", "a", "t", false}}, 12},
      {{EngineEvent::ToolRunning{"c", "bash", "ls", false}}, 13},
      {{EngineEvent::ToolProgress{"c", "1/2"}}, 14},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.tag(), c.tag);
}

TEST(EngineEvents, ToolResultSummary) {
  struct Case {
    std::string output;
    std::string summary;
  };
  // Covers a plain line end, a CRLF whose '\r' must go too, empty output, and cuts at exactly 60
  // characters. In the last case the cut falls after byte 61, keeping "é" whole.
  const std::vector<Case> cases = {
      {"one\ntwo", "one"},
      {"crlf\r\nnext", "crlf"},
      {"", ""},
      {std::string(70, 'x'), std::string(60, 'x')},
      // Sixty characters, not bytes: "é" is two bytes.
      {std::string(59, 'x') + "\xC3\xA9" + "tail", std::string(59, 'x') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_summary(c.output), c.summary) << c.output;
  // Leading blanks and the tab belong to the line and stay in the summary, while the full output
  // is carried unchanged.
  auto ev = tool_result_event("read", "     1\ta\n     2\tb", false);
  auto* r = ev.as<EngineEvent::ToolResult>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->summary, "     1\ta");
  EXPECT_EQ(r->output, "     1\ta\n     2\tb");
}

TEST(EngineEvents, DroppedRequestClosesReplyAndLateEventsVanish) {
  auto [tx, rx] = make_event_channel();
  auto [reply_tx, reply_rx] = permissions::OneShot<permissions::PromptChoice>::make();
  send_event(tx, EngineEvent{EngineEvent::PermissionRequest{std::move(reply_tx), "bash(ls)"}});
  // Drops the test's own handle, so the sender inside the queued event is the one that keeps the
  // reply open.
  reply_tx = {};
  EXPECT_FALSE(reply_rx.closed());
  {
    auto ev = rx.try_recv();  // taken and dropped unanswered
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->tag(), 8u);
  }
  // The event died with the scope above and took the last sender with it, so recv returns empty
  // instead of waiting for an answer.
  EXPECT_EQ(reply_rx.recv(), std::nullopt);
  EXPECT_TRUE(reply_rx.closed());

  { auto gone = std::move(rx); }
  // The receiver was destroyed in the scope before; the send must neither fail nor block.
  send_event(tx, EngineEvent{EngineEvent::TurnComplete{}});  // nobody listens: no effect
}

TEST(EngineEvents, ReplyCarriesAnswer) {
  auto [tx, rx] = make_event_channel();
  auto [reply_tx, reply_rx] = permissions::OneShot<std::string>::make();
  // The sender is copied here, not moved, and both handles refer to the same reply.
  send_event(tx, EngineEvent{EngineEvent::NeedsInput{reply_tx, "which file?"}});
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* need = ev->as<EngineEvent::NeedsInput>();
  ASSERT_NE(need, nullptr);
  EXPECT_TRUE(need->reply.send("a.txt"));
  // A reply takes one answer: the second send reports false and the first text is what arrives.
  EXPECT_FALSE(need->reply.send("again"));
  EXPECT_EQ(reply_rx.recv(), "a.txt");
}

// The interrupt stops the open user turn and nothing else: a press with no
// turn open is dropped, one turn's stop never reaches the next, the first
// turn opened keeps the keys, and a press the signal handler marked reaches
// the open turn once it is delivered.
TEST(InterruptRequest, StopsTheOpenTurnOnly) {
  util::interrupt::request();  // no turn open: belongs to nothing
  {
    std::stop_source first;
    // Opening the turn registers its stop source for interrupts until `open` leaves scope. The
    // earlier request must not carry over into it.
    util::interrupt::OpenTurn open(first);
    EXPECT_TRUE(open.registered());
    EXPECT_FALSE(first.stop_requested()) << "the press before the turn stopped it";
    std::stop_source nested;
    util::interrupt::OpenTurn inner(nested);
    // The outer turn keeps the registration, so the presses below stop `first` and leave `nested`
    // alone.
    EXPECT_FALSE(inner.registered()) << "an engine inside a turn does not take the keys";
    util::interrupt::request();
    util::interrupt::request();  // two presses: still one stop
    EXPECT_TRUE(first.stop_requested());
    EXPECT_FALSE(nested.stop_requested());
    EXPECT_TRUE(util::interrupt::requested());
  }
  EXPECT_FALSE(util::interrupt::requested()) << "a closed turn leaves no request behind";
  {
    util::interrupt::raise_from_signal();  // pressed between turns
    std::stop_source next;
    util::interrupt::OpenTurn open(next);
    // The mark was set before this turn opened, so delivering it now must not stop the turn.
    util::interrupt::deliver_pending();
    EXPECT_FALSE(next.stop_requested()) << "a press before the turn opened stopped it";
    // Delivery has two steps: the handler sets a mark, and deliver_pending turns it into a stop
    // request. The checks around them show that the stop appears only after the second step.
    util::interrupt::raise_from_signal();
    EXPECT_FALSE(next.stop_requested()) << "the handler itself only marks the press";
    util::interrupt::deliver_pending();
    EXPECT_TRUE(next.stop_requested());
  }
  {
    std::stop_source s;
    // Bindings nest like scopes. The inner one binds an empty token, which can never be stopped,
    // and hides the outer one until it ends.
    util::interrupt::BindStop outer(s.get_token());
    {
      util::interrupt::BindStop inner(std::stop_token{});
      EXPECT_FALSE(util::interrupt::bound().stop_possible());
    }
    s.request_stop();
    EXPECT_TRUE(util::interrupt::bound().stop_requested()) << "the outer binding comes back";
  }
  // With both bindings gone, bound() is back to a token without a stop source.
  EXPECT_FALSE(util::interrupt::bound().stop_possible());
  util::interrupt::flush_stdin();  // not a terminal under the test runner: no effect
}

}  // namespace
}  // namespace vek::engine
