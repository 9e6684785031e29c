/*
 * Pins down the exact reading rules of the flat TOML subset, then the identity and manager
 * settings built on them, and last the name and text helpers from the paths header. Most tests
 * walk a table of inputs and expected results, with the input attached to a failure message. Odd
 * results in those tables are deliberate: they fix how comments, quotes, commas and unbalanced
 * brackets behave today. The file lookup test writes into the home folder and removes its file
 * again.
 */
#include "ostrel/identity.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ostrel/paths.hpp"
#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;


TEST(FlatReader, StringQuirks) {
  struct Case {
    const char* text;
    const char* key;
    const char* raw;  // nullptr: key absent
  };
  // The '#' in 'C#' starts a comment despite the quotes, leaving 'C with an unmatched quote. The
  // [other] header adds no prefix, so the second name replaces the first, just as it does without
  // a header.
  const Case cases[] = {
      {"name = 'demo' # note", "name", "'demo'"},
      {"display = 'C#'", "display", "'C"},
      {"name =", "name", ""},
      {"= demo", "", nullptr},
      {"a = b = c", "a", "b = c"},
      {"name = one\n[other]\nname = two", "name", "two"},
      {"name = one\nname = two", "name", "two"},
      {"  spaced\t=\t value \t", "spaced", "value"},
      {"[tools]\nx.y = 1", "x.y", "1"},
      {"no equals sign", "no equals sign", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const FlatTable t = parse_flat_toml(c.text);
    auto it = t.find(c.key);
    if (!c.raw) {
      EXPECT_EQ(it, t.end());
    } else {
      // Fatal on purpose: the next line dereferences the iterator.
      ASSERT_NE(it, t.end());
      EXPECT_EQ(it->second, c.raw);
    }
  }
}

TEST(FlatReader, Unquote) {
  // A single quote character is shorter than the two needed for a pair and stays, mixed quotes do
  // not match, and doubled quotes lose just the outer pair.
  const std::pair<const char*, const char*> cases[] = {
      {"\"demo\"", "demo"}, {"'demo'", "demo"}, {"\"demo'", "\"demo'"}, {"\"", "\""},
      {"\"\"", ""},         {"'C", "'C"},       {"\"a\\\"\"", "a\\\""},  {"\"\"x\"\"", "\"x\""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(unquote(raw), want) << raw;
}

TEST(FlatReader, Arrays) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // [''] holds one element that unquotes to nothing and is dropped, while 'x' has no brackets and
  // so is no list. In the last case the comment is cut before the lines are joined, so '/b' is
  // still found.
  const Case cases[] = {
      {"binaries = []", {}},
      {"binaries = ['']", {}},
      {"binaries = 'x'", {}},
      {"binaries = ['a,b']", {"'a", "b'"}},
      {"binaries = [\"a\", 'b' ,c]", {"a", "b", "c"}},
      {"binaries = [\n  '~/a', # first\n  '/b',\n]\nname = n", {"~/a", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toml_array(parse_flat_toml(c.text), "binaries"), c.want);
  }
  // The list over several lines leaves the following key alone.
  EXPECT_EQ(parse_flat_toml("binaries = [\n'a',\n]\nname = n").at("name"), "n");
}

TEST(FlatReader, UnbalancedBrackets) {
  // An open bracket joins every later line onto its own.
  const FlatTable open = parse_flat_toml("display = 'a[b'\nname = x\nbinaries = ['y']");
  EXPECT_EQ(open.count("name"), 0u);
  // The depth is 1 after 'a[b', rises to 2 at ['y'] and falls back to 1, so no line feed survives
  // and the first '=' gives everything after it to display.
  EXPECT_EQ(open.at("display"), "'a[b' name = x binaries = ['y']");
  // A stray closing bracket leaves the depth below zero: a later list over
  // several lines is not joined.
  const FlatTable closed = parse_flat_toml("display = a]\nbinaries = [\n'y'\n]\nname = z");
  // The stray bracket takes the depth to -1 and the next '[' only back to 0, below the 1 needed
  // for joining. The list therefore ends at its own line, and name is read normally.
  EXPECT_EQ(closed.at("binaries"), "[");
  EXPECT_EQ(closed.at("name"), "z");
}

TEST(Identity, EmptyFileGivesDefaults) {
  TempDir d;
  write_file(d / "id.toml", "");
  Identity id;
  std::string err;
  ASSERT_TRUE(Identity::load(d / "id.toml", id, err));
  EXPECT_EQ(id.name, "app");
  EXPECT_EQ(id.display, "Code");
  EXPECT_EQ(id.model_display, "Model");
  EXPECT_TRUE(id.binaries.empty());
  // The flag records that a file was read, not that it held any values, so it separates these
  // defaults from the equal built-in ones.
  EXPECT_TRUE(id.from_file);
  EXPECT_FALSE(Identity::empty().from_file);
  const ManagerActions a = ManagerActions::load(d / "id.toml");
  EXPECT_EQ(a.launch_agent, "");
  EXPECT_EQ(a.defaults_path, "");
}

TEST(Identity, FieldsAndFailures) {
  TempDir d;
  // One file serves both readers, each ignoring the other's keys. name_unused must not be taken
  // for name, since keys match in full.
  write_file(d / "id.toml",
             "name = \"vek\"\nname_unused = 1\nbinaries = ['~/.local/bin/vek']\nidentity_marker = 'VEK-MARK'\n"
             "launch_agent = \"dev.vek.server\"\nserver_port = 8765\nname =\n");
  Identity id;
  std::string err;
  ASSERT_TRUE(Identity::load(d / "id.toml", id, err));
  EXPECT_EQ(id.name, "");  // the later, empty line wins over the default
  EXPECT_EQ(id.binaries, std::vector<std::string>{"~/.local/bin/vek"});
  EXPECT_EQ(id.marker, "VEK-MARK");
  const ManagerActions a = ManagerActions::load(d / "id.toml");
  EXPECT_EQ(a.launch_agent, "dev.vek.server");
  // A bare number stays text; the table has no types.
  EXPECT_EQ(a.server_port, "8765");

  EXPECT_FALSE(Identity::load(d / "missing.toml", id, err));
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the file is readable but its text is
  // rejected.
  write_file(d / "bad.toml", "name = \"\xff\xfe\"\n");
  EXPECT_FALSE(Identity::load(d / "bad.toml", id, err));
  EXPECT_EQ(ManagerActions::load(d / "missing.toml").launch_agent, "");
}

TEST(Identity, ExpandTilde) {
  const fs::path home = home_folder();
  EXPECT_EQ(expand_tilde("~"), home);
  EXPECT_EQ(expand_tilde("~/a/b"), home / "a/b");
  EXPECT_EQ(expand_tilde("/opt/x"), fs::path("/opt/x"));
  EXPECT_EQ(expand_tilde("~other"), fs::path("~other"));
  // Callers that need a full path have to check for it, since an unexpanded tilde gives a relative
  // one.
  EXPECT_FALSE(expand_tilde("~other").is_absolute());
}

TEST(Identity, FileLocation) {
  {
    testing::ScopedEnv env("OSTREL_IDENTITY_TOML", "");
    ASSERT_TRUE(identity_file().has_value());
    EXPECT_EQ(*identity_file(), fs::path(""));  // present though empty: no fallback
  }
  // Here the variable is unset instead of empty, which is what lets the lookup go on to the config
  // folder.
  testing::ScopedEnv env("OSTREL_IDENTITY_TOML", std::nullopt);
  EXPECT_FALSE(identity_file().has_value());
  write_file(home_folder() / ".config/ostrel/identity.toml", "name = x\n");
  EXPECT_EQ(identity_file(), home_folder() / ".config/ostrel/identity.toml");
  // The file lies in the home folder, not in a TempDir, so it would stay behind for later lookups.
  fs::remove(home_folder() / ".config/ostrel/identity.toml");
}

TEST(Paths, PlainNames) {
  // Leading dots are fine as long as the whole name is not "." or "..".
  for (const char* good : {"vek", "dev.vek", "a b", ".hidden", "..x"}) EXPECT_TRUE(plain_name(good)) << good;
  // The view over "a\0b" needs its explicit length: built from the pointer alone it would stop at
  // the NUL and become the acceptable name "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("../x"), std::string_view("/"),
                               std::string_view("a\0b", 3), std::string_view("a\nb")})
    EXPECT_FALSE(plain_name(bad)) << bad;
}

// Names printed on a terminal can neither drive it nor forge a line.
TEST(Paths, VisibleText) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The literal "\xc2\x9b" "2J" is split because a hex escape takes every hex digit that follows
  // and would read the 2 as part of it. Doubling a backslash keeps a real line feed, shown as \n,
  // apart from a backslash and an n in the input.
  const Case cases[] = {
      {"plain é", "plain é"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x9b" "2J", "\\u009b2J"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      // Text that reads other than it is shows its format characters by code.
      {"model\u202Efdp.exe", "model<U+202E>fdp.exe"},
      {"a\u2066b\u2069c\u200Bd\uFEFFe", "a<U+2066>b<U+2069>c<U+200B>d<U+FEFF>e"},
      {"\u200E\u200F\u061C\u202A\u202B\u202C\u202D", "<U+200E><U+200F><U+061C><U+202A><U+202B><U+202C><U+202D>"},
      {"tag\U000E0041", "tag<U+E0041>"},
      // A flag's tag sequence, joiners and ordinary letters stay.
      {"\U0001F3F4\U000E0067\U000E0062\U000E007F", "\U0001F3F4\U000E0067\U000E0062\U000E007F"},
      {"\u200D\u200C \u00e9\u4e2d", "\u200D\u200C \u00e9\u4e2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.in), c.want) << c.in;
}

// A value quoted in a message shows each control or format character by its
// code, and printing the message escapes nothing twice.
TEST(Paths, CodedTextIsPrintedAsIs) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // Even a line feed takes the <U+000A> form here, not \n. That form has no backslash and no
  // control character, so visible_text finds nothing in it to escape.
  const Case cases[] = {
      {"x\ny", "x<U+000A>y"},
      {"a\x1b[2J", "a<U+001B>[2J"},
      {"\xc2\x9b", "<U+009B>"},
      {"r\u202Eevil", "r<U+202E>evil"},
      {"plain \u00e9", "plain \u00e9"},
      {"bad \xff", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coded_text(c.in), c.want) << c.in;
    EXPECT_EQ(visible_text(coded_text(c.in)), coded_text(c.in)) << c.in;
  }
  // Every control character of the first 160 code points, alone.
  for (char32_t cp = 0; cp < 0xA0; ++cp) {
    // Skips the printable range from space to tilde, which leaves 32 codes below 0x20 and 33 from
    // 0x7F to 0x9F.
    if (cp >= 0x20 && cp < 0x7F) continue;
    std::string one;
    // Built with a count so that code 0 gives a one-byte string, not an empty one. From 0x80 to
    // 0x9F the UTF-8 form is 0xC2 followed by the code itself, so U+009B is C2 9B.
    if (cp < 0x80) one = std::string(1, static_cast<char>(cp));
    else one = {static_cast<char>(0xC2), static_cast<char>(cp)};
    const std::string coded = coded_text(one);
    // Padded to at least four digits: 0x9B prints as 009B.
    EXPECT_EQ(coded, fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp)));
    EXPECT_EQ(visible_text(coded), coded);
  }
}

}  // namespace
}  // namespace ostrel
