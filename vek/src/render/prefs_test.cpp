/*
 * Runs the preferences, key combination and theme functions against small TOML texts and checks
 * the results to the byte. A file case makes a temporary home, writes the file, calls the readers
 * or set_key, and then compares the returned value or the file itself. The home object has to come
 * first, because the functions under test take no path and find the file through the home folder.
 * Key parsing and the override cases work on strings in memory.
 */
#include "render/prefs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "render/theme.hpp"
#include "testing/test_support.hpp"

namespace vek::render::prefs {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

std::filesystem::path file(const TempHome& home) { return home.path() / ".vek" / "tui.toml"; }

TEST(Prefs, NoFileReadsAsAbsentAndAToggleCreatesIt) {
  TempHome home;
  EXPECT_EQ(get_str("render_mode"), std::nullopt);
  EXPECT_EQ(problem(), std::nullopt);
  EXPECT_TRUE(auto_scroll());
  EXPECT_FALSE(render_raw());
  ASSERT_TRUE(set_key("render_mode", std::string("raw")));
  EXPECT_EQ(read_file(file(home)), "[tui]\nrender_mode = \"raw\"\n");
  EXPECT_TRUE(render_raw());
  struct stat st{};
  ASSERT_EQ(::stat(file(home).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
  // and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Prefs, TypedReadersAndDefaults) {
  TempHome home;
  // render_mode is a number where its reader wants a string, and docks_visible lies outside
  // 0..255. 300 has to give 0, not the 44 that a cut to eight bits would leave.
  write_file(file(home),
             "[tui]\nauto_scroll = false\nrender_mode = 3\nlayout_mode = \"focus\"\ndocks_visible = 300\n"
             "status_refresh_ms = 3\n");
  EXPECT_FALSE(auto_scroll());
  EXPECT_EQ(get_str("render_mode"), std::nullopt);  // wrong type counts as absent
  EXPECT_EQ(get_int("render_mode"), 3);
  EXPECT_FALSE(render_raw());
  EXPECT_TRUE(layout_focus());
  EXPECT_EQ(docks_visible(), 0);
  EXPECT_EQ(ui_tick_ms(), 8u);
  EXPECT_EQ(get_bool("missing"), std::nullopt);

  struct Tick {
    std::optional<int64_t> in;
    uint32_t out;
  } ticks[] = {{std::nullopt, 16}, {0, 16}, {-5, 16}, {1, 8}, {8, 8}, {9, 9}, {250, 250}};
  for (auto t : ticks) EXPECT_EQ(tick_from(t.in), t.out);
  EXPECT_EQ(docks_from(15), 15);
  EXPECT_EQ(docks_from(-1), 0);
  EXPECT_EQ(docks_from(256), 0);
}

TEST(Prefs, SetKeyKeepsOtherTablesAndSortsKeys) {
  TempHome home;
  // The tables and keys are out of order, and revert is an integer although dock keys are strings.
  // It must survive as an integer: a rewrite does not judge entries it was not asked to set.
  write_file(file(home),
             "# comment\n[theme]\ndim = [1, 2, 3]\n[tui]\nzeta = 1\nrender_mode = \"rich\"\n"
             "[tui.keybindings]\nhistory_search = \"ctrl+r\"\n[tui.docks]\nrevert = 4\n");
  ASSERT_TRUE(set_key("render_mode", std::string("raw")));
  ASSERT_TRUE(set_key("docks_visible", int64_t{5}));
  EXPECT_EQ(read_file(file(home)),
            "[theme]\ndim = [\n    1,\n    2,\n    3,\n]\n\n[tui]\ndocks_visible = 5\nrender_mode = \"raw\"\nzeta = 1\n\n"
            "[tui.docks]\nrevert = 4\n\n[tui.keybindings]\nhistory_search = \"ctrl+r\"\n");
  // The rewrite spreads the array over several lines, so the theme reader is run on the new text
  // to show that the colour survives.
  EXPECT_EQ(parse_theme_overrides(read_file(file(home))), (ThemeMap{{"dim", {1, 2, 3}}}));
}

TEST(Prefs, AnInvalidFileIsReportedAndNeverRewritten) {
  TempHome home;
  // The third line lacks its closing bracket. render_mode stands before the error and is well
  // formed, yet it must read as absent: a broken file yields no partial values.
  const std::string broken = "[tui]\nrender_mode = \"raw\"\n[theme\ndim = [1,2,3]\n";
  write_file(file(home), broken);
  auto p = problem();
  ASSERT_TRUE(p);
  EXPECT_NE(p->find("~/.vek/tui.toml is not valid TOML (line 3"), std::string::npos) << *p;
  EXPECT_EQ(get_str("render_mode"), std::nullopt);
  auto r = set_key("layout_mode", std::string("focus"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("left unchanged"), std::string::npos);
  EXPECT_EQ(read_file(file(home)), broken);

  // A `tui` entry that is not a table is not replaced either.
  write_file(file(home), "tui = 5\n");
  // This text is valid TOML, so the refusal comes from the type of the entry and not from the
  // parser.
  EXPECT_FALSE(set_key("layout_mode", std::string("focus")));
  EXPECT_EQ(read_file(file(home)), "tui = 5\n");

  // Text that is not UTF-8 is unreadable, and left alone too.
  write_file(file(home), "[tui]\nx = \"\xff\"\n");
  EXPECT_TRUE(problem());
  EXPECT_FALSE(set_key("layout_mode", std::string("focus")));
  EXPECT_EQ(read_file(file(home)), "[tui]\nx = \"\xff\"\n");
}

TEST(Prefs, ErrorsNeverQuoteTheFile) {
  TempHome home;
  // The bad line itself holds the word searched for, so a message that echoed the source line
  // would fail here.
  write_file(file(home), "secret-token-value = = =\n");
  auto p = problem();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->find("secret"), std::string::npos) << *p;
}

TEST(Prefs, KeyBindingsAndDockKeys) {
  TempHome home;
  EXPECT_EQ(load_keybinding("command_palette", "ctrl+p"), "ctrl+p");
  auto docks = load_dock_keys();
  ASSERT_EQ(docks.size(), 4u);
  EXPECT_EQ(docks[3], (std::pair<std::string, std::string>{"revert", "alt+4"}));
  // A binding comes back as written, spaces and capitals included; parse_keycombo is what trims
  // and folds it. The numbers 7 and 4 are not strings, so both entries give their defaults.
  write_file(file(home),
             "[tui.keybindings]\ncommand_palette = \" CTRL + K \"\nhistory_search = 7\n"
             "[tui.docks]\ntodo = \"ctrl+t\"\nrevert = 4\n");
  EXPECT_EQ(load_keybinding("command_palette", "ctrl+p"), " CTRL + K ");
  EXPECT_EQ(load_keybinding("history_search", "ctrl+r"), "ctrl+r");
  docks = load_dock_keys();
  EXPECT_EQ(docks[0].second, "ctrl+t");
  EXPECT_EQ(docks[1].second, "alt+2");
  EXPECT_EQ(docks[3].second, "alt+4");
}

TEST(Prefs, KeyCombinations) {
  using tui::KeyEvent;
  // The expected values are character, function number and modifier bits. "f" alone is a letter
  // while "f5" is a function key, "f256" is past the last number, and "ctrl++" fails because
  // splitting at each plus leaves empty pieces.
  struct Case {
    std::string text;
    std::optional<KeyCombo> combo;
  } cases[] = {
      {" CTRL + K ", KeyCombo{U'k', -1, tui::kControl}},
      {"ctrl+shift+r", KeyCombo{U'r', -1, tui::kControl | tui::kShift}},
      {"option+control+1", KeyCombo{U'1', -1, tui::kAlt | tui::kControl}},
      {"f5", KeyCombo{0, 5, 0}},
      {"alt+F255", KeyCombo{0, 255, tui::kAlt}},
      {"f", KeyCombo{U'f', -1, 0}},
      {"ctrl+é", KeyCombo{U'é', -1, tui::kControl}},
      {"ctrl+enter", std::nullopt},
      {"f256", std::nullopt},
      {"ctrl", std::nullopt},
      {"", std::nullopt},
      {"ctrl++", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_keycombo(c.text), c.combo) << c.text;

  auto k = *parse_keycombo("ctrl+k");
  EXPECT_TRUE(k.matches(KeyEvent::chr(U'k', tui::kControl)));
  EXPECT_FALSE(k.matches(KeyEvent::chr(U'k', tui::kControl | tui::kShift)));
  EXPECT_FALSE(k.matches(KeyEvent::chr(U'k')));
  auto r = *parse_keycombo("ctrl+shift+r");
  EXPECT_TRUE(r.matches(KeyEvent::chr(U'R', tui::kControl | tui::kShift)));
  EXPECT_FALSE(r.matches(KeyEvent::chr(U'r', tui::kControl)));
  auto f = *parse_keycombo("f5");
  // The two events differ only in their kind: releasing the key must not trigger the binding
  // again.
  EXPECT_TRUE(f.matches(KeyEvent{tui::KeyCode::F, 0, 5, 0, tui::KeyKind::Press}));
  EXPECT_FALSE(f.matches(KeyEvent{tui::KeyCode::F, 0, 5, 0, tui::KeyKind::Release}));
}

TEST(Theme, OverridesLaidOverTheBuiltInTheme) {
  ThemeMap builtin = build_palette(std::nullopt);
  EXPECT_EQ(builtin.size(), 10u);
  EXPECT_EQ(role_rgb(builtin, "dim"), (Rgb{70, 70, 70}));
  EXPECT_EQ(role_rgb(builtin, "success"), (Rgb{44, 122, 57}));
  EXPECT_EQ(role_rgb(builtin, "Dim"), kFallbackRgb);
  EXPECT_EQ(role_rgb(ThemeMap{}, "dim"), kFallbackRgb);

  auto pal = build_palette(parse_theme_overrides("[theme]\ndim = [150, 150, 150]\nnew_role = [1, 2, 3]\n"));
  EXPECT_EQ(role_rgb(pal, "dim"), (Rgb{150, 150, 150}));
  EXPECT_EQ(role_rgb(pal, "verb"), (Rgb{220, 30, 30}));
  EXPECT_EQ(role_rgb(pal, "new_role"), (Rgb{1, 2, 3}));

  // One bad entry discards the whole table: in the first text verb is valid, yet it is dropped
  // along with dim.
  for (const char* bad : {"[theme]\ndim = [300, 1, 1]\nverb = [1, 1, 1]\n", "[theme]\ndim = [1, 1]\n",
                          "[theme]\ndim = [-1, 1, 1]\n", "[theme]\ndim = \"gray\"\n", "theme = 3\n", "[theme\n"})
    EXPECT_EQ(parse_theme_overrides(bad), std::nullopt) << bad;
  // The [theme] table of the document's top level, not one inside [tui].
  EXPECT_EQ(parse_theme_overrides("[tui.theme]\ndim = [1, 1, 1]\n"), std::nullopt);
}

TEST(Theme, PackedColourHasRedInTheLowestByte) {
  // Red 44 is 0x2C, green 122 is 0x7A and blue 57 is 0x39, which packs to 0x397A2C.
  EXPECT_EQ(theme_rgb("success"), 44u | 122u << 8 | 57u << 16);
  EXPECT_EQ(theme_rgb("no such role"), 175u | 175u << 8 | 175u << 16);
  EXPECT_EQ(role_color("dim"), tui::Color::rgb(70, 70, 70));
}

}  // namespace
}  // namespace vek::render::prefs
