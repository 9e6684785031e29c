// Slash-palette matching, the command palette's rows and placement, and the
// completion providers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/completion.hpp"
#include "commands/palette.hpp"
#include "commands/registry.hpp"
#include "testing/test_support.hpp"

namespace vek::commands::palette {
namespace {

std::vector<std::string> names(const std::vector<CommandMatch>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}
std::vector<std::string> names(const std::vector<PaletteEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

SkillSource skills_of(std::vector<SkillEntry> list) {
  SkillSource s;
  // The lambda holds its own copy of the entries, so the source outlives the argument it was built
  // from.
  s.list = [list] { return list; };
  return s;
}

// In byte order, where "-" sorts before letters. Both builtins() and candidates("") are compared
// with this list, so a command added to the registry must be added here at its sorted place.
const std::vector<std::string> kAllNames = {
    "/add-dir",  "/advisor",  "/agents",     "/auto-route", "/bughunter",  "/clear",       "/commit",    "/compact",
    "/computer", "/config",   "/context",    "/copy",       "/defaults",   "/detect",      "/diff",      "/distill",
    "/doctor",   "/events",   "/exit",       "/export",     "/format",     "/help",        "/insights",  "/login",
    "/mcp",      "/memory",   "/mode",       "/model",      "/monitor",    "/orchestrator", "/permissions", "/plan",
    "/preset",   "/providers", "/reasoning", "/recap",      "/remote-vek", "/request",     "/review",    "/rewind",
    "/sampling", "/session",  "/settings",   "/skills",     "/switch",     "/toolchoice",  "/tools",     "/trace",
    "/undo",     "/why-model"};

TEST(Palette, BuiltinsAreEveryCommandByName) {
  std::vector<std::string> got;
  for (const auto& b : builtins()) got.emplace_back(b.name);
  EXPECT_EQ(got, kAllNames);
  EXPECT_EQ(describe("/help"), "Show help information");
  // "/h" is an alias of /help, and describe() compares primary names only.
  EXPECT_EQ(describe("/h"), std::nullopt);
}

TEST(Palette, SlashMatches) {
  // "model" and "help" share their names with built-ins to exercise the duplicate check, and
  // "Mixer" has a capital to show that skills match without regard to case.
  auto skills = skills_of({{"model", "shadowed", ""}, {"mskill", "an m skill", ""}, {"Mixer", "mixes", ""},
                           {"help", "help skill", ""}});
  struct M {
    std::string query;
    std::vector<std::string> rows;
  };
  // "/m" finds five built-ins, which leaves one place: the skill "model" is dropped as a
  // duplicate, "mskill" takes the sixth row and "Mixer" no longer fits. "/M" finds no built-in,
  // since those are matched case-sensitively, so the three skills show up in list order.
  for (const auto& m : std::vector<M>{
           {"/", {"/help", "/remote-vek", "/model", "/session", "/skills", "/exit"}},
           {"/m", {"/mcp", "/memory", "/mode", "/model", "/monitor", "/mskill"}},
           {"/M", {"/model", "/mskill", "/Mixer"}},
           {"/mo", {"/mode", "/model", "/monitor"}},
           {"/he", {"/help"}},
           {"/zz", {}},
       }) {
    SCOPED_TRACE(m.query);
    EXPECT_EQ(names(matches(m.query, skills)), m.rows);
  }
  auto pinned = matches("/", skills);
  // The built-in's text is expected although a skill named "help" exists, because a pin is looked
  // up among the built-ins first.
  EXPECT_EQ(pinned[0].description, "Show help information");
  // With no built-in row for "/M", the skill "model" is no duplicate and brings its own
  // description.
  EXPECT_EQ(matches("/M", skills)[0].description, "shadowed");
  // A default SkillSource has no list function and counts as having no skills; the pins are
  // built-ins, so they still fill six rows.
  EXPECT_EQ(matches("/", {}).size(), 6u);
}

TEST(Palette, CommandPaletteScoresAndOrders) {
  EXPECT_EQ(score("/model", ""), 1);
  EXPECT_EQ(score("/model", "/MODEL"), 1000);
  EXPECT_EQ(score("/model", "/mo"), 500);
  EXPECT_EQ(score("/model", "ode"), 200);
  EXPECT_EQ(score("/why-model", "/model"), 100);
  EXPECT_EQ(score("/model", "xyz"), 0);
  // The substring test runs on bytes, and both bytes of the accented letter stand together in the
  // name.
  EXPECT_EQ(score("/caf\u00e9", "\u00e9"), 200);
  // The "c" between slash and accented letter rules out a substring, so the match comes from the
  // in-order walk over characters.
  EXPECT_EQ(score("/c\u00e9x", "/\u00e9x"), 100);

  EXPECT_EQ(names(candidates("")), kAllNames);
  EXPECT_EQ(names(candidates("/model")), (std::vector<std::string>{"/model", "/why-model"}));
  EXPECT_EQ(names(candidates("model")), (std::vector<std::string>{"/model", "/why-model"}));
  EXPECT_EQ(names(candidates("MODEL")), (std::vector<std::string>{"/model", "/why-model"}));
  EXPECT_TRUE(candidates("qqqq").empty());
  // Names such as "/remote-vek" also contain "/", "m" and "o" in order and follow with 100, so
  // just the three prefix matches at the front are compared.
  auto mo = names(candidates("/mo"));
  EXPECT_EQ(std::vector<std::string>(mo.begin(), mo.begin() + 3), (std::vector<std::string>{"/mode", "/model", "/monitor"}));
}

TEST(Palette, ModalPlacementAndSelection) {
  // Width is min(76, 64) = 64 and height min(20, 55) = 20, which centre at x = 16 / 2 = 8 and y =
  // 4 / 2 = 2.
  Rect modal = modal_rect({0, 0, 80, 24}, 50);
  EXPECT_EQ(modal, (Rect{8, 2, 64, 20}));
  Rect list = modal_list_area(modal);
  EXPECT_EQ(list.height, 16);
  EXPECT_EQ(first_visible_row(30, 50, 16), 22u);
  // Row 7 is still above the middle (16 / 2 = 8), so the list has not begun to scroll.
  EXPECT_EQ(first_visible_row(7, 50, 16), 0u);
  EXPECT_EQ(first_visible_row(3, 4, 16), 0u);
  // Without rows the wanted height is 5, raised to the floor of 6, and y becomes (24 - 6) / 2 = 9.
  EXPECT_EQ(modal_rect({0, 0, 80, 24}, 0), (Rect{8, 9, 64, 6}));
  // A 3x2 frame leaves a width of 0 and the floor height of 6; the saturating subtraction turns 2
  // - 6 into 0, so y stays at the frame's top.
  EXPECT_EQ(modal_rect({0, 0, 3, 2}, 10), (Rect{1, 0, 0, 6}));
  EXPECT_EQ(clamp_selected(99, 5), 4u);
  EXPECT_EQ(clamp_selected(3, 0), 0u);
  EXPECT_EQ(filler_width("/model"), 16u);
  EXPECT_EQ(filler_width("/abcd"), 17u);
  EXPECT_EQ(filler_width(std::string(20, 'x')), 2u);
  EXPECT_EQ(filler_width(std::string(21, 'x')), 2u);

  CommandPalette p;
  EXPECT_FALSE(p.is_open());
  p.open();
  // Three names contain "mod" and score 200 alike, so they come in name order: /mode, /model,
  // /why-model. The moves below step through these and stop at both ends.
  p.push_text("mod");
  EXPECT_EQ(p.selected_entry()->name, "/mode");
  p.move(1);
  EXPECT_EQ(p.selected_entry()->name, "/model");
  p.move(10);
  EXPECT_EQ(p.selected_entry()->name, "/why-model");
  p.move(-10);
  EXPECT_EQ(p.selected_entry()->name, "/mode");
  p.pop_char();
  EXPECT_EQ(p.query(), "mo");
  // The accented letter is two bytes; one pop must remove both to bring back "mo".
  p.push_text("\u00e9");
  p.pop_char();
  EXPECT_EQ(p.query(), "mo");
  p.set_query("zzzz");
  EXPECT_EQ(p.selected_entry(), std::nullopt);
  p.close();
  EXPECT_FALSE(p.is_open());
}

}  // namespace
}  // namespace vek::commands::palette

namespace vek::commands::completion {
namespace {

std::vector<std::string> rows_of(std::string_view input, const SkillSource& skills, const std::filesystem::path& work) {
  std::string w = work.string();
  std::vector<std::string> out;
  // Name and description are joined with "|" so that one string comparison covers both.
  for (const auto& r : complete({input, skills, w})) out.push_back(r.name + "|" + r.description);
  return out;
}

TEST(Completion, ProvidersAnswerInTheirOrder) {
  testing::TempHome home;
  testing::TempDir work;
  std::filesystem::create_directories(work.path() / "src" / "main_dir");
  testing::write_file(work.path() / "src" / "main.cpp", "");
  testing::write_file(work.path() / "src" / "other.cpp", "");
  testing::write_file(work.path() / ".hidden", "");
  testing::write_file(work.path() / "b.txt", "");
  std::filesystem::create_directories(home.path() / "Documents");
  std::filesystem::create_directories(home.path() / "Downloads");
  std::filesystem::create_directories(home.path() / "Desktop");
  // A link to a folder is expected to be listed as a folder.
  std::filesystem::create_symlink(work.path() / "src", work.path() / "link");
  SkillSource skills;
  skills.list = [] {
    return std::vector<SkillEntry>{{"Review", "reviews", ""}, {"refactor", "refactors", ""}, {"other", "", ""}};
  };

  struct C {
    std::string input;
    std::vector<std::string> rows;
  };
  // Skills keep the order of their source, which is why "other" comes last for "$". "~/Do" leaves
  // out Desktop, and "~" or ".." without a slash give no rows.
  for (const auto& c : std::vector<C>{
           {"./", {"./.hidden|file", "./b.txt|file", "./link|dir", "./src|dir"}},
           {"./src/ma", {"./src/main.cpp|file", "./src/main_dir|dir"}},
           {"~/Do", {"~/Documents|dir", "~/Downloads|dir"}},
           {"./nope/", {}},
           {"..", {}},
           {"~", {}},
           {"$re", {"$Review|reviews", "$refactor|refactors"}},
           {"$", {"$Review|reviews", "$refactor|refactors", "$other|"}},
           {"/mo", {"/mode|Cycle or set agent mode (ask/build/plan-readonly/debug/review/fast-local/yolo)",
                    "/model|Switch AI model", "/monitor|List background monitors (or: /monitor cancel <id>)"}},
           {"/tmp/", {}},
           {"plain", {}},
           {"", {}},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rows_of(c.input, skills, work.path()), c.rows);
  }
  // "../" reads the parent of the working folder.
  auto up = rows_of("../", skills, work.path() / "src");
  // The parent also holds .hidden, link and src, so the check asks for one row among several.
  EXPECT_THAT(up, ::testing::Contains("../b.txt|file"));
}

TEST(Completion, PathRowsStopAtSix) {
  testing::TempDir work;
  // Nine files match the prefix, three more than the six rows allowed.
  for (int i = 0; i < 9; ++i) testing::write_file(work.path() / fmt::format("f{}", i), "");
  std::string w = work.path().string();
  SkillSource none;
  auto rows = complete({"./f", none, w});
  ASSERT_EQ(rows.size(), 6u);
  // Directory iteration has no set order, so sorted rows show that the provider orders them
  // itself.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; }));
}

TEST(Completion, PathHelpers) {
  testing::TempHome home;
  EXPECT_EQ(path_util::expand("~/x"), home.path().string() + "/x");
  EXPECT_EQ(path_util::expand("./x"), "./x");
  // The last slash parts folder from name prefix. "./src/" is kept whole with an empty prefix, and
  // a final ".." is not taken as a prefix either.
  EXPECT_EQ(path_util::split("./src/ma", false), (std::pair<std::string, std::string>{"./src", "ma"}));
  EXPECT_EQ(path_util::split("./src/", true), (std::pair<std::string, std::string>{"./src/", ""}));
  EXPECT_EQ(path_util::split("./..", false), (std::pair<std::string, std::string>{".", ""}));
  // The parent keeps its slash and the "~" as typed; a token without a slash has an empty parent.
  EXPECT_EQ(path_util::parent_token("~/Do"), "~/");
  EXPECT_EQ(path_util::parent_token("x"), "");
}

}  // namespace
}  // namespace vek::commands::completion
