/*
 * Checks how permission documents are read, bounded, merged and written back. The tests that touch
 * disk make a temporary home and, where it matters, a temporary project, place documents at
 * rules_path_in of each, and then go through load_with_source, save_global or mode_at_start. The
 * rules found under the temporary home are the user's, so both folders must exist before the first
 * load. Most cases sit in tables whose label or text is printed with a failure. Several
 * expectations compare whole documents as text, so a change of layout or member order in the
 * writer shows up here.
 */
#include "permissions/rules.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testing/test_support.hpp"

namespace vek::permissions {
namespace {

namespace fs = std::filesystem;

// A row with ok false has no rules to compare, so its mode and lists are only fillers.
TEST(PermissionRulesFile, ParseDocuments) {
  struct Case {
    const char* text;
    bool ok;
    PermissionMode mode;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
  };
  // An array is read as mode, allow, deny: ["auto", ["a"]] leaves deny empty, [] leaves every
  // default, and a fourth element is an error. The spelling "acceptEdits" fails because the
  // written name is "accept-edits", and a null list is refused rather than taken as absent.
  const std::vector<Case> cases = {
      {R"({"allow": ["Read"]})", true, PermissionMode::AcceptEdits, {"Read"}, {}},
      {R"({"mode": "ask", "deny": ["Bash"], "other": 1})", true, PermissionMode::Ask, {}, {"Bash"}},
      {R"(["auto", ["a"]])", true, PermissionMode::Auto, {"a"}, {}},
      {R"([])", true, PermissionMode::AcceptEdits, {}, {}},
      {R"({"mode": "acceptEdits"})", false, {}, {}, {}},
      {R"({"mode": "ask", "mode": "bypass"})", false, {}, {}, {}},
      {R"({"allow": [1]})", false, {}, {}, {}},
      {R"({"allow": null})", false, {}, {}, {}},
      {R"("ask")", false, {}, {}, {}},
      {R"({"allow": [)", false, {}, {}, {}},
      {R"(["ask", [], [], 4])", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = PermissionRules::parse(c.text);
    // ASSERT stops the test here on a mismatch, because the checks below dereference the result
    // and that is valid only when it holds rules.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->mode, c.mode) << c.text;
    EXPECT_EQ(r->allow, c.allow) << c.text;
    EXPECT_EQ(r->deny, c.deny) << c.text;
  }
}

// The three steps share one home and one project and build on each other: no document, then a
// usable user document beside an unreadable project one, then both usable.
TEST(PermissionRulesFile, LoadSources) {
  testing::TempHome home;
  testing::TempDir project;
  auto none = PermissionRules::load_with_source(project.path());
  EXPECT_FALSE(none.source);
  EXPECT_EQ(none.rules, PermissionRules{});

  // Text that is not JSON makes the project document unusable, so loading falls through to the
  // user's.
  testing::write_file(rules_path_in(home.path()), R"({"mode": "auto", "allow": ["Grep"]})");
  testing::write_file(rules_path_in(project.path()), "not json");
  auto user = PermissionRules::load_with_source(project.path());
  EXPECT_EQ(user.source, rules_path_in(home.path()));
  EXPECT_EQ(user.rules.mode, PermissionMode::Auto);

  // Replaces only the project document. The user's from the step above stays in place and supplies
  // the bounds checked below.
  testing::write_file(rules_path_in(project.path()), R"({"allow": ["Read", "Grep"]})");
  auto proj = PermissionRules::load_with_source(project.path());
  EXPECT_EQ(proj.source, rules_path_in(project.path()));
  // The project's allow list hides the user's, but keeps only what the user
  // allows too; the project's default mode is stricter than the user's auto.
  EXPECT_EQ(proj.rules.allow, std::vector<std::string>{"Grep"});
  EXPECT_EQ(proj.rules.mode, PermissionMode::AcceptEdits);
}

// A project document (for example one shipped in a cloned repository) can
// narrow what the user allows but never widen it.
TEST(PermissionRulesFile, ProjectDocumentCannotAllowWhatTheUserDoesNot) {
  struct Case {
    const char* label;
    std::optional<const char*> user_doc;
    const char* project_doc;
    std::vector<std::string> allow;
    PermissionMode mode;
  };
  // The surviving patterns keep the project's order: Bash(*), Grep, Read(*) against the user's
  // Read(*), Grep gives Grep, Read(*). Patterns are compared as exact text, so neither "Bash(ls
  // *)" nor "bash(ls)" counts as the user's "Bash(ls)". With no user document nothing is allowed,
  // and bypass drops to the default accept-edits.
  const std::vector<Case> cases = {
      {"no user document", std::nullopt, R"J({"mode": "bypass", "allow": ["Bash(*)", "Read(*)"]})J", {},
       PermissionMode::AcceptEdits},
      {"user allows some", R"J({"mode": "auto", "allow": ["Read(*)", "Grep"]})J",
       R"J({"mode": "auto", "allow": ["Bash(*)", "Grep", "Read(*)"]})J", {"Grep", "Read(*)"}, PermissionMode::Auto},
      {"near misses are not the same pattern", R"J({"allow": ["Bash(ls)"]})J", R"J({"allow": ["Bash(ls *)", "bash(ls)"]})J",
       {}, PermissionMode::AcceptEdits},
  };
  for (const auto& c : cases) {
    // Fresh folders for each row, so a row without a user document cannot pick up the one before
    // it.
    testing::TempHome home;
    testing::TempDir project;
    if (c.user_doc) testing::write_file(rules_path_in(home.path()), *c.user_doc);
    testing::write_file(rules_path_in(project.path()), c.project_doc);
    auto loaded = PermissionRules::load_with_source(project.path());
    // The project stays the source even when the bounds leave none of its allow patterns.
    EXPECT_EQ(loaded.source, rules_path_in(project.path())) << c.label;
    EXPECT_EQ(loaded.rules.allow, c.allow) << c.label;
    EXPECT_EQ(loaded.rules.mode, c.mode) << c.label;
  }
}

// A repeated pattern is dropped and the first one keeps its place.
TEST(PermissionRulesFile, AddKeepsOrderWithoutDuplicates) {
  PermissionRules r;
  r.add_allow("Bash(*)");
  r.add_allow("Read");
  r.add_allow("Bash(*)");
  r.add_deny("x");
  r.add_deny("x");
  EXPECT_EQ(r.allow, (std::vector<std::string>{"Bash(*)", "Read"}));
  EXPECT_EQ(r.deny, std::vector<std::string>{"x"});
}

// An empty list is written as [] on its member's line, a filled one with a pattern per line, and
// quotes inside a pattern are escaped.
TEST(PermissionRulesFile, WrittenForm) {
  PermissionRules r;
  EXPECT_EQ(r.to_text(), "{\n  \"mode\": \"accept-edits\",\n  \"allow\": [],\n  \"deny\": []\n}");
  r.mode = PermissionMode::Bypass;
  r.allow = {"Bash(*)", "Read \"x\""};
  r.deny = {"Bash(rm *"};
  EXPECT_EQ(r.to_text(),
            "{\n  \"mode\": \"bypass\",\n  \"allow\": [\n    \"Bash(*)\",\n    \"Read \\\"x\\\"\"\n"
            "  ],\n  \"deny\": [\n    \"Bash(rm *\"\n  ]\n}");
  // Reading the text back must give equal rules; equality covers mode, allow and deny, not the
  // private record of what was added.
  auto back = PermissionRules::parse(r.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// An "always" answer for a shell call, remembered and saved.
TEST(PermissionRulesFile, AlwaysAnswerWritesExactDocument) {
  testing::TempHome home;
  testing::TempDir project;
  auto loaded = PermissionRules::load_with_source(project.path());
  // Going through add_allow matters: only patterns added that way are saved, not ones put straight
  // into the list.
  loaded.rules.add_allow("Bash(*)");
  auto path = loaded.rules.save_global();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, home.path() / ".vek" / "permissions.json");
  // A new document records no mode: the configured one keeps holding.
  EXPECT_EQ(testing::read_file(*path), "{\n  \"allow\": [\n    \"Bash(*)\"\n  ],\n  \"deny\": []\n}");
  // Saving again after a round without new answers does not touch the file.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path->c_str(), &before), 0);
  ASSERT_TRUE(loaded.rules.save_global());
  ASSERT_EQ(::stat(path->c_str(), &after), 0);
  // An atomic replacement would put a new file, with another inode, at this path; the same inode
  // shows that the second save replaced nothing.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(testing::read_file(*path), "{\n  \"allow\": [\n    \"Bash(*)\"\n  ],\n  \"deny\": []\n}");
}

TEST(PermissionRulesFile, SaveNeverCopiesProjectRulesOrMode) {
  testing::TempHome home;
  testing::TempDir project;
  testing::write_file(rules_path_in(home.path()),
                      R"({"mode": "ask", "allow": ["Grep"], "deny": ["Bash(rm *"]})");
  testing::write_file(rules_path_in(project.path()),
                      R"({"mode": "bypass", "allow": ["Bash"], "deny": []})");
  auto loaded = PermissionRules::load_with_source(project.path());
  // Set directly and not through choose_mode, so it must not reach the user's document.
  loaded.rules.mode = PermissionMode::Bypass;  // e.g. a command-line choice
  loaded.rules.add_allow("Read(*)");
  ASSERT_TRUE(loaded.rules.save_global());
  auto saved = PermissionRules::parse(testing::read_file(rules_path_in(home.path())));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->mode, PermissionMode::Ask);
  // The user's own pattern comes first and the added one after it; the project's "Bash" must not
  // appear.
  EXPECT_EQ(saved->allow, (std::vector<std::string>{"Grep", "Read(*)"}));
  EXPECT_EQ(saved->deny, std::vector<std::string>{"Bash(rm *"});
}

// The user's document is written only for a new pattern, and then changed in
// place of its members: unknown ones stay, the mode stays as written.
TEST(PermissionRulesFile, SaveWritesOnlyNewPatternsAndKeepsOtherMembers) {
  // The text in `after` is compared byte for byte, spacing included.
  struct Case {
    const char* label;
    std::optional<std::string> before;  // the user's document, if any
    std::vector<std::string> added;
    std::optional<std::string> after;   // nothing: no file at all
  };
  // The known-pattern row keeps its compact one-line form, which a rewrite would have turned into
  // indented JSON. Where something is written, a missing deny list is added as [], and a
  // positional document becomes an object with named members.
  const std::vector<Case> cases = {
      {"a mode change alone creates nothing", std::nullopt, {}, std::nullopt},
      {"unknown members kept", R"({"mode": "ask", "theme": {"x": [1, 2]}, "allow": ["Grep"]})", {"Read(*)"},
       "{\n  \"mode\": \"ask\",\n  \"theme\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n"
       "  \"allow\": [\n    \"Grep\",\n    \"Read(*)\"\n  ],\n  \"deny\": []\n}"},
      {"a known pattern changes nothing", R"J({"allow": ["Read(*)"], "note": "mine"})J", {"Read(*)"},
       R"J({"allow": ["Read(*)"], "note": "mine"})J"},
      {"positional document", R"(["auto", ["Grep"]])", {"Bash(*)"},
       "{\n  \"mode\": \"auto\",\n  \"allow\": [\n    \"Grep\",\n    \"Bash(*)\"\n  ],\n  \"deny\": []\n}"},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path file = rules_path_in(home.path());
    if (c.before) testing::write_file(file, *c.before);
    PermissionRules r;
    // Every row carries this mode, and no expected document shows it; in the first row it is the
    // only change.
    r.mode = PermissionMode::Bypass;
    for (const auto& p : c.added) r.add_allow(p);
    ASSERT_TRUE(r.save_global()) << c.label;
    if (!c.after) {
      EXPECT_FALSE(fs::exists(file)) << c.label;
      // The .vek folder must not be left behind either.
      EXPECT_FALSE(fs::exists(file.parent_path())) << c.label;
    } else {
      EXPECT_EQ(testing::read_file(file), *c.after) << c.label;
    }
  }
}

// A project's document may tighten the configured mode, never loosen it; the
// user's own document still chooses freely, and the command line wins.
TEST(PermissionRulesFile, ProjectModeNeverLoosensTheConfiguredOne) {
  struct Case {
    const char* label;
    std::optional<std::string> project, user;
    std::string configured;
    std::optional<std::string> cli;
    PermissionMode want;
  };
  using M = PermissionMode;
  // A project is held to the configured mode even when the user's document says bypass, as the
  // second row shows. A project document without a mode counts as accept-edits and so tightens
  // auto, whereas a user document without one leaves the configured ask in force.
  const std::vector<Case> cases = {
      {"project auto, configured ask", R"({"mode": "auto"})", std::nullopt, "ask", std::nullopt, M::Ask},
      {"project bypass, user bypass, configured accept-edits", R"({"mode": "bypass"})", R"({"mode": "bypass"})",
       "accept-edits", std::nullopt, M::AcceptEdits},
      {"project ask tightens", R"({"mode": "ask"})", std::nullopt, "bypass", std::nullopt, M::Ask},
      {"project without mode has the default", R"({"allow": []})", std::nullopt, "auto", std::nullopt, M::AcceptEdits},
      {"user document chooses", std::nullopt, R"({"mode": "bypass"})", "ask", std::nullopt, M::Bypass},
      {"user document without mode", std::nullopt, R"({"allow": ["Grep"]})", "ask", std::nullopt, M::Ask},
      {"command line wins", R"({"mode": "auto"})", std::nullopt, "ask", "bypass", M::Bypass},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir project;
    if (c.project) testing::write_file(rules_path_in(project.path()), *c.project);
    if (c.user) testing::write_file(rules_path_in(home.path()), *c.user);
    auto loaded = PermissionRules::load_with_source(project.path());
    // Compared by name, so a failure prints readable modes.
    EXPECT_EQ(to_string(mode_at_start(loaded, c.configured, c.cli)), to_string(c.want)) << c.label;
  }
}

TEST(PermissionRulesFile, SaveRefusesToReplaceBrokenUserDocument) {
  testing::TempHome home;
  // Well-formed JSON, but "sometimes" is no mode, so the document does not parse. Saving over it
  // would lose the deny pattern.
  const std::string broken = R"({"deny": ["Bash(rm *"], "mode": "sometimes"})";
  testing::write_file(rules_path_in(home.path()), broken);
  PermissionRules r;
  // Gives the save something new to write, so that it has a reason to replace the document.
  r.add_allow("Bash(*)");
  auto saved = r.save_global();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("not a valid permissions document"), std::string::npos);
  EXPECT_EQ(testing::read_file(rules_path_in(home.path())), broken);
}

}  // namespace
}  // namespace vek::permissions
