// Saving into a hand-written config.toml: only the changed value's bytes
// change (and one line is added for a new key), whatever else the file holds.

#include <gtest/gtest.h>

#include "config/loaded_config.hpp"
#include "config/toml_edit.hpp"
#include "config/writers.hpp"
#include "record/record.hpp"
#include "testing/test_support.hpp"

namespace vek::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A user's file: comments, blank lines, other tables and a trailing comment.
const std::string kUserFile =
    "# my settings\n"
    "\n"
    "[identity]\n"
    "# how the agent calls itself\n"
    "name = \"Ada\"   # short\n"
    "tagline = \"\"\"\n"
    "model = \"not a key\"\n"
    "[provider]\n"
    "\"\"\"\n"
    "\n"
    "[provider]\n"
    "default = 'ollama' # local first\n"
    "\n"
    "# the last table\n"
    "[tips]\n"
    "mode = \"sequential\"\n";

// Drives the whole save path: `save_defaults` reads the scope's file into a record, sets the new
// values, and `write_overlay` asks `edit_toml` for an in-place edit, writing the full rendering
// only when that edit is declined or does not read back as the same record.
TEST(TomlEdit, SavingKeepsEveryOtherByteOfTheFile) {
  struct Case {
    const char* name;
    std::string file;
    // `nullopt` leaves that value as the file has it. The others land in `[provider]` as `default`
    // and `model`: with "p" and "b" the Windows row swaps `model` in place and adds `default` on a
    // line below, ended with CRLF like the rest.
    std::optional<std::string> provider, model;
    std::string expected;
  };
  // The rows built on `kUserFile` also check that text inside a multi-line string is not taken for
  // structure: its `tagline` holds a `model =` line and a `[provider]` line, and both must come
  // through unchanged.
  const std::vector<Case> cases = {
      {"an existing value is replaced where it stands, its comment kept", kUserFile, "openai", std::nullopt,
       "# my settings\n\n[identity]\n# how the agent calls itself\nname = \"Ada\"   # short\n"
       "tagline = \"\"\"\nmodel = \"not a key\"\n[provider]\n\"\"\"\n\n[provider]\n"
       "default = \"openai\" # local first\n\n# the last table\n[tips]\nmode = \"sequential\"\n"},
      {"a new key is one line after its table's last value", kUserFile, std::nullopt, "m2",
       "# my settings\n\n[identity]\n# how the agent calls itself\nname = \"Ada\"   # short\n"
       "tagline = \"\"\"\nmodel = \"not a key\"\n[provider]\n\"\"\"\n\n[provider]\n"
       "default = 'ollama' # local first\nmodel = \"m2\"\n\n# the last table\n[tips]\nmode = \"sequential\"\n"},
      {"a new table goes at the end", "# tips only\n[tips]\nenabled = false # quiet\n", std::nullopt, "m",
       "# tips only\n[tips]\nenabled = false # quiet\n\n[provider]\nmodel = \"m\"\n"},
      {"a dotted key at the top is edited there", "provider.model = \"a\" # top\n\n[tips]\nenabled = true\n",
       std::nullopt, "b", "provider.model = \"b\" # top\n\n[tips]\nenabled = true\n"},
      {"Windows line ends stay", "# c\r\n[provider]\r\nmodel = \"a\"\r\n", "p", "b",
       "# c\r\n[provider]\r\nmodel = \"b\"\r\ndefault = \"p\"\r\n"},
      {"a file without a final newline", "[provider]\nmodel = \"a\"", "p", std::nullopt,
       "[provider]\nmodel = \"a\"\ndefault = \"p\"\n"},
      {"the same value leaves the file as it is", "# keep\n[provider]\nmodel = 'a'  \n", std::nullopt, "a",
       "# keep\n[provider]\nmodel = 'a'  \n"},
      // An inline table cannot take a line of its own: the file is written
      // whole, which still holds every value.
      {"an inline table is written whole", "# gone\nprovider = { model = \"a\" }\n", "p", std::nullopt,
       "[provider]\ndefault = \"p\"\nmodel = \"a\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    testing::TempDir work;
    fs::create_directories(work.path() / ".git");
    const fs::path file = home.path() / ".vek" / "config.toml";
    write_file(file, c.file);
    // The save takes its values from the file on disk, not from this configuration, so no built-in
    // default may turn up in the expected text.
    LoadedConfig loaded{AppConfig::builtin(), {}, work.path()};
    // `false` names the home folder's file outright; `nullopt` would let the presence of a project
    // configuration file decide.
    auto saved = save_defaults(loaded, c.provider, c.model, false);
    ASSERT_TRUE(saved) << saved.error().display();
    // Bytes are compared, not parsed values, because a full rendering holds the same values and
    // differs only in lost comments and layout. The inline table row expects just that loss.
    EXPECT_EQ(read_file(file), c.expected);
  }
}

// edit_toml itself, on documents the configuration does not hold: the edit
// reads back as the wanted tree, or the edit is declined.
TEST(TomlEdit, EditsInPlaceOrDeclines) {
  struct Case {
    const char* name;
    // `after` supplies only a tree, so its spelling does not matter: `w = 'x'` there is written
    // into the text as `w = "x"`.
    std::string text, after;
    std::optional<std::string> expected;
  };
  // A new top-level key has to stand above the first header, since below `[a]` it would belong to
  // that table. A comment inside a replaced value goes with it, as `# one` does when the array
  // becomes `[3]`.
  const std::vector<Case> cases = {
      {"a top-level key goes above the first table and its comment",
       "# about a\n[a]\nx = 1\n", "top = [1, 2]\n[a]\nx = 1\n", "top = [\n    1,\n    2,\n]\n# about a\n[a]\nx = 1\n"},
      {"a key after the last top-level value", "v = 1\n\n[a]\nx = 1\n", "v = 1\nw = 'x'\n[a]\nx = 1\n",
       "v = 1\nw = \"x\"\n\n[a]\nx = 1\n"},
      {"quoted keys and a multi-line array", "[\"a b\"]\n'k' = [\n  1, # one\n  2,\n]\nz = 0\n",
       "[\"a b\"]\nk = [3]\nz = 0\n", "[\"a b\"]\n'k' = [3]\nz = 0\n"},
      {"a date-time value is skipped whole", "[a]\nd = 1979-05-27 07:32:00Z # when\nx = 1\n",
       "[a]\nd = 1979-05-27 07:32:00Z\nx = 2\n", "[a]\nd = 1979-05-27 07:32:00Z # when\nx = 2\n"},
      {"a table defined only by its sub-table gets a header", "[a.b]\nx = 1\n", "[a]\ny = 2\n[a.b]\nx = 1\n",
       "[a.b]\nx = 1\n\n[a]\ny = 2\n"},
      {"a removed value is declined", "[a]\nx = 1\ny = 2\n", "[a]\nx = 1\n", std::nullopt},
      {"a value in an array of tables is declined", "[[a]]\nx = 1\n", "[[a]]\nx = 2\n", std::nullopt},
      {"a value inside an inline table is declined", "a = { x = 1 }\n", "a = { x = 2 }\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = record::parse_toml(c.text);
    auto after = record::parse_toml(c.after);
    // Both results are dereferenced below, so a row that does not parse must stop here.
    ASSERT_TRUE(before && after);
    auto edited = edit_toml(c.text, *before, *after);
    EXPECT_EQ(edited, c.expected);
    if (edited) {
      auto back = record::parse_toml(*edited);
      ASSERT_TRUE(back) << *edited;
      // Rendering both trees evens out quoting and comments, leaving only the values to differ.
      EXPECT_EQ(record::emit_toml(*back), record::emit_toml(*after));
    }
  }
}

}  // namespace
}  // namespace vek::config
