/*
 * Checks the export at two levels: the exact JSON text built from messages in memory, and whole
 * runs of run_export over sessions saved to disk. The whole runs set up a temporary home, because
 * the export looks for sessions under the home directory, and a temporary root for the config and
 * its lanes. Sessions must be saved under that home's .vek/sessions before run_export is called.
 */
#include "crucible/export.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/session_file.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible::exporter {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;

ApiMessage msg(std::string role, std::vector<ContentBlock> blocks) { return {std::move(role), std::move(blocks)}; }

TEST(CrucibleExport, FlattensMessagesIntoLines) {
  // Six messages go in and five come out: the whitespace-only user message vanishes, while the
  // system message with an empty text survives because its image adds "[image]". Blocks are joined
  // without a separator, hence "Done.[tool_call bash]".
  std::vector<ApiMessage> messages = {
      msg("user", {ContentBlock::text("Rename the file")}),
      msg("assistant", {ContentBlock::text("Done."), ContentBlock::tool_use("1", "bash", {})}),
      msg("assistant", {ContentBlock::text("Let me look"), ContentBlock::tool_use("2", "read", {}),
                        ContentBlock::text("Found it")}),
      msg("user", {ContentBlock::text("  \n")}),
      msg("system", {ContentBlock::text(""), ContentBlock::image({})}),
      msg("user", {ContentBlock::tool_result("1", "ünïcode \"q\"")}),
  };
  auto line = to_jsonl_line(messages);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"messages":[{"content":"Rename the file","role":"user"},{"content":"Done.[tool_call bash]","role":)"
            R"("assistant"},{"content":"Let me look[tool_call read]Found it","role":"assistant"},{"content":)"
            R"("[image]","role":"system"},{"content":"ünïcode \"q\"","role":"user"}]})");
  // A conversation left with no messages gives no line at all, not one with an empty list.
  EXPECT_FALSE(to_jsonl_line({msg("user", {ContentBlock::text(" ")})}));
}

TEST(CrucibleExport, SplitsByListingPositionAndWritesPrivateFiles) {
  testing::TempHome home;
  testing::TempDir root;
  auto config = config::load_at(root.path());
  ASSERT_TRUE(config);
  const fs::path sessions = home.path() / ".vek" / "sessions";
  for (int i = 0; i < 11; ++i) {
    auto s = session::Session::create(root.path());
    // Zero padding makes the order of the names match the order of the numbers; unpadded, s10
    // would sort between s1 and s2 and change which sessions validate.
    s.id = fmt::format("s{:02}", i);
    s.messages = {ApiMessage::user_text(fmt::format("hello {}", i))};
    if (i == 3) s.messages = {ApiMessage::user_text("   ")};  // no line, but counts its position
    ASSERT_TRUE(session::storage::save_to_dir(s, sessions));
  }
  // A readable earlier export must not stay readable by others.
  testing::write_file(config->lanes.test / "_data-oldchats" / "train.jsonl", "old\n");
  ::chmod((config->lanes.test / "_data-oldchats" / "train.jsonl").c_str(), 0644);
  // Of the 11 sessions, s03 sits at position 7 and is dropped as blank. Positions 0 and 10
  // validate, which leaves 11 - 1 - 2 = 8 for training.
  auto counts = run_export(*config);
  ASSERT_TRUE(counts) << counts.error().display();
  // Listed newest stem first: s10 (position 0) and s00 (position 10) validate.
  EXPECT_EQ(*counts, std::make_pair(size_t{8}, size_t{2}));
  std::string valid = testing::read_file(config->lanes.test / "_data-oldchats" / "valid.jsonl");
  EXPECT_NE(valid.find("hello 10"), std::string::npos);
  // The closing quote of the JSON string is part of the match, so the content has to end right
  // after the 0.
  EXPECT_NE(valid.find("hello 0\""), std::string::npos);
  for (const char* f : {"train.jsonl", "valid.jsonl"}) {
    struct stat st{};
    ASSERT_EQ(::stat((config->lanes.test / "_data-oldchats" / f).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(CrucibleExport, LeavesTheSmokeTestsOwnTurnsOut) {
  // One table serves twice: each case is first given to smoke_turn directly, then saved as a
  // session for a full export.
  struct Case {
    const char* name;
    std::vector<ApiMessage> messages;
    bool smoke;
  };
  const Case cases[] = {
      {"the smoke prompt and its answer",
       {ApiMessage::user_text("Reply with the single word: ok"), msg("assistant", {ContentBlock::text("ok")})}, true},
      {"the prompt with a line break", {ApiMessage::user_text("Reply with the single word: ok\n")}, true},
      {"a conversation that goes on",
       {ApiMessage::user_text("Reply with the single word: ok"), msg("assistant", {ContentBlock::text("ok")}),
        ApiMessage::user_text("and now a poem")},
       false},
      {"another prompt", {ApiMessage::user_text("Reply with the single word: yes")}, false},
      {"no user message", {msg("assistant", {ContentBlock::text("ok")})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(smoke_turn(c.messages), c.smoke) << c.name;

  testing::TempHome home;
  testing::TempDir root;
  auto config = config::load_at(root.path());
  ASSERT_TRUE(config);
  int i = 0;
  for (const auto& c : cases) {
    auto s = session::Session::create(root.path());
    s.id = fmt::format("s{:02}", i++);
    s.messages = c.messages;
    ASSERT_TRUE(session::storage::save_to_dir(s, home.path() / ".vek" / "sessions"));
  }
  auto counts = run_export(*config);
  ASSERT_TRUE(counts) << counts.error().display();
  // Five sessions are saved and the first two count as smoke turns, so three remain. The
  // conversation without a user message is among them. Only the sum is checked, since the split
  // does not matter here.
  EXPECT_EQ(counts->first + counts->second, 3u);
  const std::string all = testing::read_file(config->lanes.test / "_data-oldchats" / "train.jsonl") +
                          testing::read_file(config->lanes.test / "_data-oldchats" / "valid.jsonl");
  // The fragment ends with the brackets that close the conversation, so it matches only where the
  // answer is the last message. The longer conversation opens with the same two messages but goes
  // on, and so does not trip it.
  EXPECT_EQ(all.find(R"(ok","role":"user"},{"content":"ok","role":"assistant"}]})"), std::string::npos) << all;
  // In the raw string, \n is a backslash and an n, the way JSON writes the line break in the
  // output.
  EXPECT_EQ(all.find(R"(single word: ok\n")"), std::string::npos) << all;
}

}  // namespace
}  // namespace vek::crucible::exporter
