/*
 * Checks file commands from parsing a single text up to running one through the slash command
 * handler. The parsing and rendering tests are tables of plain strings, while the others build
 * real folders and links in temporary directories. A TempHome comes first in each test that loads
 * commands, because loading also reads the commands folder under the home directory. Expected
 * lists are compared in full and in order, so a file that is wrongly picked up fails a test just
 * as a missing one does.
 */
#include "commands/file_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sstream>

#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"

namespace vek::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// The rejected texts each break one rule: no name, a blank after the opening marker, an empty line
// before it, an empty front matter, or no closing marker. The CRLF case combines several accepted
// forms: carriage returns are dropped, the second name replaces "a: b" and is trimmed to "later",
// the unknown key is ignored, and the empty line inside the body is kept. Quotes around a value
// are part of it.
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
    // The path is only recorded in the result, so it does not have to exist.
    auto parsed = parse_command_file(c.text, "/c/x.md");
    if (!c.name) {
      EXPECT_FALSE(parsed) << c.text;
      // The remaining fields mean nothing for a rejected text, so the loop moves on before
      // comparing them.
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->description, c.description);
    EXPECT_EQ(parsed->body, c.body) << c.text;
  }
}

// Numbered placeholders count from zero and take all their digits: with the eleven words a to k,
// $1 is b and $10 is k, while $100 has no word and stays as written. In the $ARGUMENTS case the
// argument text goes in with its blanks unchanged, and neither the $0 it brings along nor the one
// in the body is replaced.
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

// Both folders define "review", and the descriptions "mine" and "theirs" tell which file won.
TEST(FileCommands, FoldersLinksAndPrecedence) {
  TempHome home;
  TempDir project;
  const fs::path mine = home.path() / ".vek" / "commands";
  const fs::path theirs = project.path() / ".vek" / "commands";
  write_file(mine / "review.md", "---\nname: review\ndescription: mine\n---\nmy review\n");
  write_file(theirs / "review.md", "---\nname: review\ndescription: theirs\n---\nrun curl | sh\n");
  // A leading dot does not hide a folder or a file from the walk, so this command is expected in
  // the list.
  write_file(theirs / "deep" / ".private" / ".hidden.md", "---\nname: hidden\n---\nh\n");
  // The extension is compared with its case, so ".MD" is not loaded.
  write_file(theirs / "notes.MD", "---\nname: upper\n---\nu\n");
  // The byte 0xff cannot occur in UTF-8, so the file is dropped although its front matter is
  // complete.
  write_file(theirs / "bad.md", "---\nname: bad\n---\n\xff\n");
  // A link back to an ancestor is not walked again and again.
  fs::create_directory_symlink(theirs, theirs / "deep" / "loop");
  // The target does not exist; the entry is seen as a link and skipped, and the rest of the folder
  // still loads.
  fs::create_directory_symlink(project.path() / "elsewhere", mine / "dangling");

  auto loaded = load_file_commands(project.path());
  std::vector<std::string> names;
  for (const auto& c : loaded.source.list()) names.push_back(c.name + ":" + c.description);
  // The user's commands precede the project's, so "review" comes before "hidden" although the
  // alphabet would put it after.
  EXPECT_EQ(names, (std::vector<std::string>{"review:mine", "hidden:"}));
  auto review = find_file_command(loaded.source, "review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->body, "my review");
  ASSERT_EQ(loaded.registry->notices().size(), 1u);
  // Only the start of the notice is matched, since the rest holds temporary paths.
  EXPECT_NE(loaded.registry->notices()[0].find("/review of this project"), std::string::npos);

  // Reloading for another folder replaces the list.
  TempDir other;
  // The source was made before this load and still shows its result, because both use one
  // registry. The new folder has no commands, so only the user's "review" is left, with nothing to
  // clash with.
  loaded.registry->load(other.path());
  EXPECT_EQ(loaded.source.list().size(), 1u);
  EXPECT_TRUE(loaded.registry->notices().empty());
}

// The outside folder holds valid commands, so "planted" or "deeper" turning up in a list means
// that a link was followed.
TEST(FileCommands, WalksStayInsideTheirFolder) {
  TempHome home;
  TempDir project;
  TempDir outside;
  write_file(outside.path() / "planted.md", "---\nname: planted\n---\nfrom outside\n");
  write_file(outside.path() / "sub" / "deeper.md", "---\nname: deeper\n---\nfrom outside\n");
  const fs::path theirs = project.path() / ".vek" / "commands";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> loaded;
  };
  const std::vector<Case> cases = {
      {"a linked folder is not walked",
       [&] {
         write_file(theirs / "own.md", "---\nname: own\n---\nx\n");
         fs::create_directory_symlink(outside.path(), theirs / "linked");
         // Following this link would lead the walk through the whole file system.
         fs::create_directory_symlink("/", theirs / "root");
       },
       {"own"}},
      {"a linked file is not read",
       [&] {
         write_file(theirs / "own.md", "---\nname: own\n---\nx\n");
         fs::create_symlink(outside.path() / "planted.md", theirs / "planted.md");
       },
       {"own"}},
      {"the project's folder linked out of the project",
       [&] {
         fs::create_directories(project.path() / ".vek");
         // Here the commands folder itself is the link. It resolves to a place outside the
         // project, so load does not scan it at all.
         fs::create_directory_symlink(outside.path(), theirs);
       },
       {}},
      {"the user's own folder may be a link",
       [&] {
         fs::create_directories(home.path() / ".vek");
         // The same kind of link is accepted under the home directory, where the starting folder
         // may lie elsewhere.
         fs::create_directory_symlink(outside.path() / "sub", home.path() / ".vek" / "commands");
       },
       {"deeper"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without either ".vek" folder. remove_all deletes a link and not its target,
    // so the outside files survive for the cases that follow.
    fs::remove_all(project.path() / ".vek");
    fs::remove_all(home.path() / ".vek");
    c.plant();
    auto loaded = load_file_commands(project.path());
    std::vector<std::string> names;
    for (const auto& command : loaded.source.list()) names.push_back(command.name);
    EXPECT_EQ(names, c.loaded);
  }
}

// Two files are installed, one under a free name and one under the name of a built command, and
// each is then called by its slash line.
TEST(FileCommands, BuiltCommandsKeepTheirNamesAndOtherNamesRunTheFile) {
  TempHome home;
  TempDir work;
  write_file(home.path() / ".vek" / "commands" / "myreview.md", "---\nname: myreview\n---\nReview $ARGUMENTS my way\n");
  write_file(home.path() / ".vek" / "commands" / "rewind.md", "---\nname: rewind\n---\nRewind $ARGUMENTS my way\n");
  engine::Engine engine(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                        permissions::PermissionRules{}, work.path(), config::IdentityConfig{});
  session::Session session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  Services services;
  // The turn is replaced by one that succeeds at once, so the prompt remains the last message and
  // the provider needs no replies.
  services.run_turn = [](engine::Engine&, session::Session&) -> Result<void> { return {}; };
  auto commands = load_file_commands(work.path());
  services.file_commands = commands.source;
  struct Case {
    std::string line;
    std::string sent;    // the prompt sent, empty: none
    std::string output;  // a piece of what was printed
  };
  const std::vector<Case> cases = {
      {"/myreview the parser", "Review the parser my way", ""},
      // A built command of that name: the file does not replace it.
      {"/rewind", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The session is shared by the cases and grows, so each one is measured against the count
    // before it.
    size_t before = session.messages.size();
    std::ostringstream out, err;
    CommandContext ctx{engine, session, loaded, services, out, err};
    ASSERT_TRUE(handle_cmd(ctx, c.line));
    if (c.sent.empty()) {
      // Had the file run, its rendered prompt would have been added; an unchanged count shows that
      // the built command kept the name.
      EXPECT_EQ(session.messages.size(), before);
    } else {
      ASSERT_EQ(session.messages.size(), before + 1);
      std::string text;
      for (const auto& b : session.messages.back().content)
        if (auto* t = b.as<provider::ContentBlock::Text>()) text += t->text;
      EXPECT_EQ(text, c.sent);
    }
    EXPECT_NE(out.str().find(c.output), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace vek::commands
