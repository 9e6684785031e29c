/*
 * Checks glob matching and ignore rules with tables of inputs and expected results. The glob tests
 * and the first ignore test work on strings alone, while the last one writes ignore files into a
 * temporary folder and asks about paths there. Most rows sit next to a near miss, so a change that
 * makes a rule too loose or too strict shows up.
 */
#include "tool/glob_match.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "tool/ignore_rules.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;

TEST(GlobMatch, Components) {
  struct Case {
    const char* pattern;
    const char* name;
    bool expected;
  };
  // `?` must take both bytes of the accented letter as one character. That literal is split in two
  // because "c" is a hex digit and would otherwise extend the `\xA9` escape. The unclosed "[a-"
  // matches itself, and `\*` without escapes demands a real backslash in the name.
  const Case cases[] = {
      {"*.rs", "main.rs", true},       {"*.rs", ".hidden.rs", true},   {"*.rs", "main.rc", false},
      {"a?c", "abc", true},            {"a?c", "ac", false},           {"a?c", "a\xC3\xA9" "c", true},
      {"[ab]x", "bx", true},           {"[!ab]x", "bx", false},        {"[^ab]x", "cx", true},
      {"[a-c]", "b", true},            {"[a-c]", "d", false},          {"[]]", "]", true},
      {"*", "", true},                 {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXbY", false},
      {"*.RS", "x.rs", false},         {"[a-", "[a-", true},           {"\\*", "*", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob::match_component(c.pattern, c.name), c.expected) << c.pattern << " " << c.name;
  // With escapes on, the star is an ordinary character and no longer matches "x".
  EXPECT_TRUE(glob::match_component("\\*", "*", true));
  EXPECT_FALSE(glob::match_component("\\*", "x", true));
}

TEST(GlobMatch, CompileErrors) {
  struct Case {
    const char* pattern;
    bool ok;
  };
  const Case cases[] = {{"src/**/*.rs", true}, {"**", true},   {"src/[", false},
                        {"a**/b", false},      {"**b", false}, {"[a-z]/x", true}};
  for (const auto& c : cases) {
    auto p = glob::compile(c.pattern);
    EXPECT_EQ(p.has_value(), c.ok) << c.pattern;
  }
  // Positions count bytes from zero: the bracket in "src/[" is at 4, the first star in "a**" at 1.
  EXPECT_EQ(glob::compile("src/[").error(), "Pattern syntax error near position 4: invalid range pattern");
  EXPECT_EQ(glob::compile("a**").error(),
            "Pattern syntax error near position 1: recursive wildcards must form a single path component");
}

TEST(GlobMatch, PathsWithAnyDepth) {
  auto p = glob::compile("src/**/*.rs");
  // Stops the test here on failure, since `p->components` below needs a value.
  ASSERT_TRUE(p);
  struct Case {
    std::vector<std::string> path;
    bool expected;
  };
  // The first two rows have `**` span zero and two folders; the others fail on the literal first
  // component and on the extension.
  const std::vector<Case> cases = {{{"src", "a.rs"}, true},
                                   {{"src", "x", "y", "a.rs"}, true},
                                   {{"lib", "a.rs"}, false},
                                   {{"src", "x", "a.txt"}, false}};
  for (const auto& c : cases) EXPECT_EQ(glob::match_components(p->components, c.path), c.expected);
}

TEST(IgnoreRules, GitSyntax) {
  const fs::path base = "/proj";
  // The text opens with a UTF-8 byte order mark. "!keep.log" has to follow "*.log", because the
  // later rule is the one expected to win.
  auto rules = GitignoreRules::compile(base,
                                       "\xEF\xBB\xBF# comment\n"
                                       "\n"
                                       "*.log\n"
                                       "!keep.log\n"
                                       "build/\n"
                                       "/root_only.txt\n"
                                       "docs/**/*.tmp\n"
                                       "trailing.txt   \n"
                                       "\\#hash\n");
  ASSERT_TRUE(rules);
  using M = GitignoreRules::Match;
  // `is_dir` is supplied by the row, so these paths need not exist on disk.
  struct Case {
    const char* path;
    bool is_dir;
    M expected;
  };
  const Case cases[] = {
      {"/proj/a.log", false, M::Ignore},
      {"/proj/sub/a.log", false, M::Ignore},
      {"/proj/keep.log", false, M::Whitelist},
      {"/proj/build", true, M::Ignore},
      {"/proj/build", false, M::None},  // a file named build
      {"/proj/root_only.txt", false, M::Ignore},
      {"/proj/sub/root_only.txt", false, M::None},
      {"/proj/docs/a/b/x.tmp", false, M::Ignore},
      {"/proj/docs/x.tmp", false, M::Ignore},
      {"/proj/trailing.txt", false, M::Ignore},
      {"/proj/#hash", false, M::Ignore},
      {"/proj/# comment", false, M::None},
      {"/other/a.log", false, M::None},
  };
  for (const auto& c : cases) EXPECT_EQ(rules->matched(c.path, c.is_dir), c.expected) << c.path;
  // One unclosed class makes the whole rule set fail to compile.
  EXPECT_FALSE(GitignoreRules::compile(base, "src/[\n").has_value());
}

TEST(IgnoreRules, AncestorsAndFileKinds) {
  testing::TempDir work;
  const fs::path w = work.path();
  testing::write_file(w / ".gitignore", "build/\n*.log\n!keep.log\n");
  testing::write_file(w / ".vekignore", "private\n");
  testing::write_file(w / "build/keep.log", "");
  testing::write_file(w / "src/keep.log", "");
  testing::write_file(w / "src/x.log", "");
  testing::write_file(w / "private/notes.md", "");
  RootIgnoreFiles files(w);
  struct Case {
    const char* rel;
    std::optional<std::string> expected;
  };
  // "!keep.log" rescues the file in "src" but not the one in "build", because an excluded folder
  // takes its contents with it. The message names the ignore file responsible, so both files are
  // covered.
  const Case cases[] = {
      {"build/keep.log", "path excluded by .gitignore"},  // its folder is excluded
      {"src/keep.log", std::nullopt},
      {"src/x.log", "path excluded by .gitignore"},
      {"private/notes.md", "path excluded by .vekignore"},
      {"src", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(files.check_path(w / c.rel), c.expected) << c.rel;
}

}  // namespace
}  // namespace vek::tool
