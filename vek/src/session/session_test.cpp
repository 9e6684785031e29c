/*
 * Checks how a Session held in memory changes: what each push stores, how the first prompt becomes
 * the title, how a snapshot is used up, and what the truncations leave behind. Each test starts
 * from Session::create and mostly drives the session through its own methods, then reads messages
 * directly. Tool results travel as messages with role "user", so several expectations turn on
 * telling them apart from real prompts.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vek::session {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;

ApiMessage assistant(std::string text) { return ApiMessage{"assistant", {ContentBlock::text(std::move(text))}}; }

TEST(Session, CreateGivesMillisecondIdAndEmptyState) {
  auto s = Session::create("/w");
  // Fatal on failure, because the checks below index past the two-character prefix.
  ASSERT_GT(s.id.size(), 2u);
  EXPECT_EQ(s.id.substr(0, 2), "s-");
  EXPECT_EQ(s.id.find_first_not_of("0123456789", 2), std::string::npos);
  EXPECT_NE(s.id[2], '0');
  EXPECT_EQ(s.workdir, "/w");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_FALSE(s.title || s.snapshot || s.archived);
  EXPECT_EQ(s.last_input_tokens + s.last_output_tokens, 0u);
}

TEST(Session, PushAssistantAndToolResults) {
  auto s = Session::create("/w");
  // With neither text nor calls there is no block to hold, so no message may be added.
  s.push_assistant("", {});
  EXPECT_TRUE(s.messages.empty()) << "nothing to store";

  // Empty text adds no block of its own: two calls give exactly two blocks. With text, as in the
  // next push, the text block comes first and the call second.
  s.push_assistant("", {{"a", "read", nlohmann::json{{"path", "x"}}}, {"b", "bash", nlohmann::json::object()}});
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].role, "assistant");
  ASSERT_EQ(s.messages[0].content.size(), 2u);
  EXPECT_EQ(s.messages[0].content[0].as<ContentBlock::ToolUse>()->name, "read");

  s.push_assistant("hi", {{"c", "glob", nlohmann::json::object()}});
  ASSERT_EQ(s.messages[1].content.size(), 2u);
  EXPECT_EQ(s.messages[1].content[0].as<ContentBlock::Text>()->text, "hi");

  s.push_tool_results({});
  EXPECT_EQ(s.messages.size(), 2u);
  s.push_tool_results({{"a", "ok", false}, {"b", "bad", true}});
  ASSERT_EQ(s.messages.size(), 3u);
  const auto& m = s.messages[2];
  EXPECT_EQ(m.role, "user");
  // A successful result leaves is_error absent rather than storing false; only a failure writes
  // the flag.
  EXPECT_EQ(m.content[0].as<ContentBlock::ToolResult>()->is_error, std::nullopt);
  EXPECT_EQ(m.content[1].as<ContentBlock::ToolResult>()->is_error, std::optional<bool>(true));
  EXPECT_FALSE(is_user_prompt(m));
}

TEST(Session, TitleFromFirstPrompt) {
  struct Case {
    std::string prompt;
    std::optional<std::string> title;
  };
  std::string a250(250, 'a'), a200(200, 'a');
  // 199 letters, a space and "cc" make 202 characters. The cut after 200 ends on the space, which
  // is trimmed before the ellipsis, so 199 letters remain.
  std::string space200 = std::string(199, 'b') + " " + "cc";
  const std::vector<Case> cases = {
      {"\n\nhello\n", "hello"},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {a250, a200 + "\u2026"},
      {a200, a200},
      {space200, std::string(199, 'b') + "\u2026"},
      // Characters, not bytes: 201 two-byte letters are cut after 200.
      {[] { std::string s; for (int i = 0; i < 201; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s + "\u2026"; }()},
      {"a\r\nb", "a\r b"},
  };
  for (const auto& c : cases) {
    auto s = Session::create("/w");
    s.push_user(c.prompt);
    EXPECT_EQ(s.title, c.title) << c.prompt;
    // A blank prompt yields no title but is still stored as a message.
    EXPECT_EQ(s.messages.size(), 1u);
  }
  auto s = Session::create("/w");
  s.push_user("first");
  s.push_user("second");
  EXPECT_EQ(s.title, "first");
  s.push_user_image("", provider::ImageSource{"base64", "image/png", "AAAA"});
  // The image push keeps its empty text as a block, so the image sits at index 1.
  ASSERT_EQ(s.messages.back().content.size(), 2u);
  EXPECT_EQ(s.messages.back().content[1].type(), "image");
}

TEST(Session, SnapshotRestoresOnce) {
  auto s = Session::create("/w");
  EXPECT_FALSE(s.restore_snapshot());
  s.push_user("one");
  s.take_snapshot();
  s.push_user("two");
  // Restoring drops "two" and uses the snapshot up, so a second restore reports false.
  EXPECT_TRUE(s.restore_snapshot());
  EXPECT_EQ(s.messages.size(), 1u);
  EXPECT_FALSE(s.restore_snapshot());
}

// Three prompt turns: prompt, answer with a call, tool results, answer.
Session three_turns() {
  auto s = Session::create("/w");
  for (int i = 1; i <= 3; ++i) {
    s.push_user("p" + std::to_string(i));
    s.push_assistant("", {{"id" + std::to_string(i), "read", nlohmann::json::object()}});
    s.push_tool_results({{"id" + std::to_string(i), "r", false}});
    s.messages.push_back(assistant("a" + std::to_string(i)));
  }
  return s;
}

TEST(Session, TruncationsKeepWholeTurns) {
  struct Case {
    size_t n;
    size_t remaining;
  };
  // Each turn is four messages, so three turns make 12. Asking for 5 turns keeps all 12, 1 keeps 4
  // and 0 empties the session.
  for (auto c : std::vector<Case>{{3, 12}, {5, 12}, {1, 4}, {0, 0}}) {
    auto s = three_turns();
    s.truncate_to_prompt_turns(c.n);
    EXPECT_EQ(s.messages.size(), c.remaining) << c.n;
  }

  auto one = Session::create("/w");
  one.push_user("only");
  // A lone prompt has nothing older to drop, so it must not gain the note either.
  one.truncate_oldest_distilled(4, "[4 turn(s) compacted]");
  EXPECT_EQ(one.messages.size(), 1u);
  EXPECT_EQ(one.messages[0].content.size(), 1u);

  auto s = three_turns();
  s.truncate_oldest_distilled(4, "[4 turn(s) compacted]");
  ASSERT_EQ(s.messages.size(), 4u);
  // The note joins the surviving prompt's message as its first block, which keeps the count at 4
  // and avoids a separate user message before "p3".
  ASSERT_EQ(s.messages[0].content.size(), 2u);
  EXPECT_EQ(s.messages[0].content[0].as<ContentBlock::Text>()->text, "[4 turn(s) compacted]");
  EXPECT_EQ(s.messages[0].content[1].as<ContentBlock::Text>()->text, "p3");
}

TEST(Session, LastUserTextAndTurns) {
  auto s = Session::create("/w");
  EXPECT_EQ(s.last_user_text(), "");
  s.messages.push_back(ApiMessage{"user", {ContentBlock::text("a"), ContentBlock::text("b")}});
  s.push_assistant("", {{"x", "read", nlohmann::json::object()}});
  s.push_tool_results({{"x", "out", false}});
  EXPECT_EQ(s.last_user_text(), "a b") << "tool results are skipped";
  // Three messages are stored here, so turns() is not simply the message count.
  EXPECT_EQ(s.turns(), 2u);
  metadata::stamp_provider_model(s, "fake", "m1");
  metadata::stamp_provider_model(s, "fake2", "m2");
  EXPECT_EQ(s.provider, "fake2");
  EXPECT_EQ(s.model, "m2");
}

}  // namespace
}  // namespace vek::session
