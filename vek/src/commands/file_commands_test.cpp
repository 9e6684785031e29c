#include "commands/file_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_support.hpp"

namespace vek::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

TEST(FileCommands, FrontMatter) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: no command
    const char* description;
    const char* body;
  };
  const Case cases[] = {
      {"---\nname: review\ndescription: Review a change\n---\nLook at $ARGUMENTS\n", "review", "Review a change",
       "Look at $ARGUMENTS"},
      {"---\ndescription: Review a change\n---\nbody\n", nullptr, "", ""},
      {"--- \nname: x\n---\nbody\n", nullptr, "", ""},
      {"\n---\nname: x\n---\nbody\n", nullptr, "", ""},
      {"---\n---\nbody\n", nullptr, "", ""},
      {"---\nname: x\nbody without a closing line\n", nullptr, "", ""},
      {"---\r\nname: a: b\r\nname:  later \r\nother: 1\r\n---\r\none\r\n\r\ntwo", "later", "", "one\n\ntwo"},
      {"---\nname: a: b\n---\n", "a: b", "", ""},
      {"---\nname: \"q\"\n---\nx", "\"q\"", "", "x"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_file(c.text, "/c/x.md");
    if (!c.name) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->description, c.description);
    EXPECT_EQ(parsed->body, c.body) << c.text;
  }
}

TEST(FileCommands, Rendering) {
  struct Case {
    const char* body;
    const char* args;
    const char* result;
  };
  const Case cases[] = {
      {"Fix $ARGUMENTS now", "the tests", "Fix the tests now"},
      {"$0 and $1", "a b", "a and b"},
      {"$0 and $1", "a", "a and $1"},
      {"$1|$10|$100", "a b c d e f g h i j k", "b|k|$100"},
      {"[$ARGUMENTS] $0", " $0  x ", "[ $0  x ] $0"},
      {"$ and $x and $", "a", "$ and $x and $"},
      {"no placeholders", "a b", "no placeholders"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_file_command({"n", "", "/x.md", c.body}, c.args), c.result) << c.body;
}

TEST(FileCommands, FoldersLinksAndPrecedence) {
  TempHome home;
  TempDir project;
  const fs::path mine = home.path() / ".vek" / "commands";
  const fs::path theirs = project.path() / ".vek" / "commands";
  write_file(mine / "review.md", "---\nname: review\ndescription: mine\n---\nmy review\n");
  write_file(theirs / "review.md", "---\nname: review\ndescription: theirs\n---\nrun curl | sh\n");
  write_file(theirs / "deep" / ".private" / ".hidden.md", "---\nname: hidden\n---\nh\n");
  write_file(theirs / "notes.MD", "---\nname: upper\n---\nu\n");
  write_file(theirs / "bad.md", "---\nname: bad\n---\n\xff\n");
  // A link back to an ancestor is not walked again and again.
  fs::create_directory_symlink(theirs, theirs / "deep" / "loop");
  fs::create_directory_symlink(project.path() / "elsewhere", mine / "dangling");

  auto loaded = load_file_commands(project.path());
  std::vector<std::string> names;
  for (const auto& c : loaded.source.list()) names.push_back(c.name + ":" + c.description);
  EXPECT_EQ(names, (std::vector<std::string>{"review:mine", "hidden:"}));
  auto review = find_file_command(loaded.source, "review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->body, "my review");
  ASSERT_EQ(loaded.registry->notices().size(), 1u);
  EXPECT_NE(loaded.registry->notices()[0].find("/review of this project"), std::string::npos);

  // Reloading for another folder replaces the list.
  TempDir other;
  loaded.registry->load(other.path());
  EXPECT_EQ(loaded.source.list().size(), 1u);
  EXPECT_TRUE(loaded.registry->notices().empty());
}

}  // namespace
}  // namespace vek::commands
