// Tips: discovery of tip files, the persisted history, the choice of the next
// tip and the catalogue.

#include "tips/tips.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::tips {
namespace {

using testing::read_file;
using testing::write_file;

// A home folder with fresh in-memory history.
struct World {
  vek::testing::TempHome home;
  World() { history::reset_for_tests(); }
  ~World() { history::reset_for_tests(); }
  void tip(const std::string& id, const std::string& body) { write_file(home.path() / ".vek/tips" / id, body); }
};

std::vector<std::string> ids(const std::vector<TipEntry>& tips) {
  std::vector<std::string> out;
  for (const auto& t : tips) out.push_back(t.id);
  return out;
}

TEST(Tips, DiscoversValidTomlFilesOnly) {
  World w;
  w.tip("b.toml", "text = \"B\"\ntags = [\"x\", \"y\"]\ncooldown_sessions = 5\n");
  w.tip("a.toml", "text = \"A\"\n");
  w.tip("blank.toml", "text = \"  \\n\"\n");
  w.tip("notext.toml", "tags = []\n");
  w.tip("bad.toml", "text = 5\n");
  w.tip("up.TOML", "text = \"U\"\n");
  w.tip("t.txt", "text = \"T\"\n");
  auto all = discover_all();
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[0].cooldown_sessions, 2u);
  EXPECT_EQ(all[1].cooldown_sessions, 5u);
  EXPECT_EQ(all[1].tags, (std::vector<std::string>{"x", "y"}));

  std::ostringstream out;
  w.tip("c.toml", "text = \"line1\\nline2\"\n");
  print_catalog(out);
  EXPECT_EQ(out.str(),
            "\x1b[1mVek Code Tips\x1b[0m (3 file(s))\nDrop more at ~/.vek/tips/*.toml \u2014 zero code edits "
            "needed.\n\n\x1b[33ma\x1b[0m\n  A\n\n\x1b[33mb\x1b[0m\n  tags: x, y\n  B\n\n\x1b[33mc\x1b[0m\n  line1\n  "
            "line2\n\n");
}

TEST(Tips, ShuffleShowsTheTipShownLongestAgoAndHonoursCooldowns) {
  World w;
  w.tip("a.toml", "text = \"A\"\n");
  w.tip("b.toml", "text = \"B\"\n");
  install_config(config::TipsConfig::defaults());
  EXPECT_EQ(on_session_start(), "Tip: A");  // start-up 1; ties keep the id order
  history::reset_for_tests();               // a new process reads the file
  EXPECT_EQ(on_session_start(), "Tip: B");  // start-up 2
  history::reset_for_tests();
  // Start-up 3: a (shown at 1) is eligible again, b (shown at 2) is not.
  EXPECT_EQ(on_session_start(), "Tip: A");
  auto s = history::snapshot();
  EXPECT_EQ(s.startup_count, 3u);
  EXPECT_EQ(s.shown_at.at("a"), 3u);
  EXPECT_EQ(s.shown_at.at("b"), 2u);
  // Every tip on cooldown: the one shown longest ago repeats.
  EXPECT_EQ(pick_next("shuffle", 3)->id, "b");
  // Turns: one tip every second completed turn.
  EXPECT_EQ(on_turn_complete(), std::nullopt);
  EXPECT_TRUE(on_turn_complete().has_value());
  EXPECT_EQ(history::snapshot().turns_since_tip, 0u);
  EXPECT_THAT(read_file(w.home.path() / ".vek/tips-state.toml"), ::testing::HasSubstr("startup_count = 3"));
}

TEST(Tips, SequentialModeAndAStateFileWithoutItsCount) {
  World w;
  for (auto id : {"a", "b", "c"}) w.tip(std::string(id) + ".toml", "text = \"T\"\ncooldown_sessions = 0\n");
  write_file(w.home.path() / ".vek/tips-state.toml", "startup_count = 9\nsequential_index = 7\n");
  EXPECT_EQ(pick_next("sequential", 9)->id, "b");
  EXPECT_EQ(history::snapshot().sequential_index, 8u);
  history::reset_for_tests();
  write_file(w.home.path() / ".vek/tips-state.toml", "sequential_index = 7\n");
  EXPECT_EQ(history::bump_startup(), 1u);
  EXPECT_EQ(history::sessions_since_shown("nope", 1), 0xffffffffu);
}

}  // namespace
}  // namespace vek::tips
