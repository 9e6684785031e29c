/*
 * Tests the edit and multi_edit tools on real files in temporary folders, from the exact answer
 * text down to the bytes left on disk. Table cases run through run_cases, which gives each its own
 * folder and active file; other tests cover staleness, backups, the active file and plan parsing.
 * The last part edits random texts and has the patch program rebuild the new file from the
 * returned diff, an independent check on the diff. Backup paths vary from run to run and are
 * masked before texts are compared.
 */
#include "tool/edit_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/file_state.hpp"
#include "tool/file_tools.hpp"
#include "tool/multi_edit_tool.hpp"
#include "tool/registry.hpp"
#include "util/process.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The backup's path holds a timestamp; tests see it as "B".
std::string mask_backup(std::string text) {
  size_t at = text.find(" (backup: ");
  size_t line_end = text.find('\n');
  // Only a note on the first line counts, so the same words inside the diff stay as they are. For
  // a one-line answer line_end is npos, which still compares as larger.
  if (at != std::string::npos && at < line_end) {
    // Searching backwards from the line end finds the parenthesis that closes the note, even if
    // the backup path contains one itself.
    size_t close = text.rfind(')', line_end);
    text.replace(at, close + 1 - at, " (backup: B)");
  }
  return text;
}

// A missing backup folder sets the error code and gives 0 instead of throwing, which is what the
// cases without a successful write rely on.
size_t backup_count(const fs::path& home) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(home / ".vek" / "backups", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Moves a file's modification time forward, as an outside change would.
void touch_later(const fs::path& p) {
  // Counted from the file's own time instead of the clock, so the change is certain even when the
  // file was written an instant ago.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

// Each test has its own home, working folder and active file.
class EditTest : public ::testing::Test {
 protected:
  // The order of these members matters: the binding refers to active, so it has to be built after
  // it and, since members are destroyed in reverse, goes away first.
  testing::TempHome home;
  testing::TempDir work;
  ActiveFile active;
  active_file::Binding binding{active};
  const fs::path& w() const { return work.path(); }
};

// One row of a table for run_cases. An error row leaves after empty, which makes the run check
// that the file kept its content.
struct Case {
  const char* name;
  std::optional<std::string> content;  // of f.txt; none: no file
  json input;
  std::string expected;                // masked output text
  bool is_error;
  std::optional<std::string> after;    // f.txt afterwards; none: unchanged
};

// Runs each case on a fresh f.txt and checks the answer, the file and the
// backups (one per successful write, none on failure). Each case has its own
// working folder and active file, since the tools remember the files they
// wrote.
void run_cases(const Tool& tool, const std::vector<Case>& cases, const fs::path& home) {
  // The binding made in here covers the fixture's own for the length of one case, so a file
  // touched by one case cannot become the active file of the next.
  for (const auto& c : cases) {
    testing::TempDir work;
    ActiveFile active;
    active_file::Binding binding(active);
    const fs::path& w = work.path();
    // The home is shared by all the cases, so old backups must go before the count below can
    // belong to this case alone.
    fs::remove_all(home / ".vek" / "backups");
    if (c.content) testing::write_file(w / "f.txt", *c.content);
    auto out = tool.call(c.input, w);
    EXPECT_EQ(mask_backup(out.text), c.expected) << c.name;
    EXPECT_EQ(out.is_error, c.is_error) << c.name;
    // Without content no f.txt was created, so there is nothing to compare and the backups are not
    // counted.
    if (c.content) {
      EXPECT_EQ(testing::read_file(w / "f.txt"), c.after.value_or(*c.content)) << c.name;
      // The count follows the error flag, not the content: replacing "a" by "a" changes nothing
      // and still leaves one backup.
      EXPECT_EQ(backup_count(home), c.is_error ? 0u : 1u) << c.name;
    }
  }
}

// Also the expected answer of multi_edit when neither a path nor an active file is there.
const std::string kMissingPath =
    "tool error [input]: missing 'path' \u2014 put the file path at the top level, e.g. "
    "{\"path\": \"file.txt\", \u2026}";

TEST_F(EditTest, Replacements) {
  const std::string head = "Update(f.txt) (backup: B)\n--- a/f.txt\n+++ b/f.txt\n";
  // Reading the hunk headers: turning one of three lines into two gives "-1,3 +1,4". A count of 1
  // is left out, as in "@@ -1 +1 @@", and an empty old file appears as "-0,0". In "aaa" the old
  // text "aa" counts once, at the start, so the result is "ba". Rows with several spellings give
  // the losing ones values that would fail, so a wrong choice cannot go unnoticed.
  const std::vector<Case> cases = {
      {"one occurrence", "a\nb\nc\n", {{"path", "f.txt"}, {"old_str", "b"}, {"new_str", "B"}},
       head + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", false, "a\nB\nc\n"},
      {"one line becomes several", "a\nb\nc\n",
       {{"path", "f.txt"}, {"old_str", "b\n"}, {"new_str", "b1\nb2\n"}},
       head + "@@ -1,3 +1,4 @@\n a\n-b\n+b1\n+b2\n c\n", false, "a\nb1\nb2\nc\n"},
      {"text removed", "a\nb\nc\n", {{"path", "f.txt"}, {"old_str", "b\n"}, {"new_str", ""}},
       head + "@@ -1,3 +1,2 @@\n a\n-b\n c\n", false, "a\nc\n"},
      {"other member names", "a\nb\n",
       {{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", "A"}},
       head + "@@ -1,2 +1,2 @@\n-a\n+A\n b\n", false, "A\nb\n"},
      {"first spelling wins", "a\nb\n",
       {{"path", "f.txt"},
        {"file_path", "other.txt"},
        {"old_str", "b"},
        {"old_string", "zz"},
        {"new_str", "B"},
        {"new_string", "zz"}},
       head + "@@ -1,2 +1,2 @@\n a\n-b\n+B\n", false, "a\nB\n"},
      {"a member of another type counts as absent", "a\n",
       {{"path", 3}, {"file_path", "f.txt"}, {"old_str", "a"}, {"new_str", "b"}},
       head + "@@ -1 +1 @@\n-a\n+b\n", false, "b\n"},
      {"overlapping candidates count once", "aaa",
       {{"path", "f.txt"}, {"old_str", "aa"}, {"new_str", "b"}},
       head + "@@ -1 +1 @@\n-aaa\n\\ No newline at end of file\n+ba\n\\ No newline at end of "
              "file\n",
       false, "ba"},
      {"last line without a line end", "a\nb",
       {{"path", "f.txt"}, {"old_str", "b"}, {"new_str", "c"}},
       head + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end "
              "of file\n",
       false, "a\nc"},
      {"CRLF ends outside the replaced text stay", "a\r\nb\r\nc\r\n",
       {{"path", "f.txt"}, {"old_str", "b"}, {"new_str", "B\r\nB2"}},
       head + "@@ -1,3 +1,4 @@\n a\r\n-b\r\n+B\r\n+B2\r\n c\r\n", false, "a\r\nB\r\nB2\r\nc\r\n"},
      {"same old and new text: backup, empty diff", "a\n",
       {{"path", "f.txt"}, {"old_str", "a"}, {"new_str", "a"}}, "Update(f.txt) (backup: B)\n",
       false, "a\n"},
      {"empty old text on an empty file", "",
       {{"path", "f.txt"}, {"old_str", ""}, {"new_str", "hello\n"}},
       head + "@@ -0,0 +1 @@\n+hello\n", false, "hello\n"},
      {"empty old text matches at each character boundary", "h\u00e9llo",
       {{"path", "f.txt"}, {"old_str", ""}, {"new_str", "x"}},
       "old_str appears 6 times in 'f.txt' - add more context to make it unique", true, {}},
      {"absent", "a\nb\n", {{"path", "f.txt"}, {"old_str", "c"}, {"new_str", "C"}},
       "old_str not found in 'f.txt'", true, {}},
      {"case and whitespace must match", "Foo  bar\n",
       {{"path", "f.txt"}, {"old_str", "foo bar"}, {"new_str", "x"}},
       "old_str not found in 'f.txt'", true, {}},
      {"twice", "x\ny\nx\n", {{"path", "f.txt"}, {"old_str", "x"}, {"new_str", "z"}},
       "old_str appears 2 times in 'f.txt' - add more context to make it unique", true, {}},
      {"no old text", "a\n", {{"path", "f.txt"}, {"new_str", "b"}},
       "tool error [input]: missing 'old_str' \u2014 put the file path at the top level, e.g. "
       "{\"old_str\": \"file.txt\", \u2026}",
       true, {}},
      {"no new text", "a\n", {{"path", "f.txt"}, {"old_str", "a"}, {"new_str", nullptr}},
       "tool error [input]: missing 'new_str' \u2014 put the file path at the top level, e.g. "
       "{\"new_str\": \"file.txt\", \u2026}",
       true, {}},
      {"no path and no active file", "a\n", {{"old_str", "a"}, {"new_str", "b"}}, kMissingPath,
       true, {}},
      {"missing file", {}, {{"path", "nope.txt"}, {"old_str", "a"}, {"new_str", "b"}},
       "cannot read 'nope.txt': No such file or directory (os error 2)", true, {}},
      {"not UTF-8", std::string("a\xff\n"), {{"path", "f.txt"}, {"old_str", "a"}, {"new_str", "b"}},
       "cannot read 'f.txt': stream did not contain valid UTF-8", true, {}},
  };
  run_cases(EditTool{}, cases, home.path());
}

// Staleness compares the file's modification time with the one remembered from the last read or
// write.
TEST_F(EditTest, RefusesAFileChangedSinceItWasRead) {
  testing::write_file(w() / "f.txt", "one\ntwo\n");
  // The read is what makes the tools remember the file's time; the change after it is then
  // noticed.
  ASSERT_FALSE(ReadTool{}.call({{"path", "f.txt"}}, w()).is_error);
  touch_later(w() / "f.txt");
  auto out = EditTool{}.call({{"path", "f.txt"}, {"old_str", "two"}, {"new_str", "2"}}, w());
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("file changed on disk after it was last read (mtime "))
      << out.text;
  // The message names the full path, although the call gave only "f.txt".
  EXPECT_TRUE(out.text.ends_with(fmt::format("re-read '{}' before editing", (w() / "f.txt").string())));
  EXPECT_EQ(testing::read_file(w() / "f.txt"), "one\ntwo\n");
  // The refusal comes ahead of the backup, so none is left behind.
  EXPECT_EQ(backup_count(home.path()), 0u);

  // Read again: the edit goes through, and its own write never makes the
  // file stale for the next one.
  ASSERT_FALSE(ReadTool{}.call({{"path", "f.txt"}}, w()).is_error);
  EXPECT_FALSE(EditTool{}.call({{"path", "f.txt"}, {"old_str", "two"}, {"new_str", "2"}}, w()).is_error);
  // The time remembered now is that of the edit's own write, so moving the file 5 seconds past it
  // makes the next edit fail.
  touch_later(w() / "f.txt");
  EXPECT_TRUE(EditTool{}.call({{"path", "f.txt"}, {"old_str", "2"}, {"new_str", "3"}}, w()).is_error);
  // Only a later time counts as a change. With T as the remembered time, T+5 was refused, and
  // moving back 60 seconds gives T-55, which is accepted.
  fs::last_write_time(w() / "f.txt", fs::last_write_time(w() / "f.txt") - std::chrono::seconds(60));
  EXPECT_FALSE(EditTool{}.call({{"path", "f.txt"}, {"old_str", "2"}, {"new_str", "3"}}, w()).is_error);
  EXPECT_EQ(testing::read_file(w() / "f.txt"), "one\n3\n");
}

TEST_F(EditTest, FailedBackupWritesNothing) {
  testing::write_file(w() / "f.txt", "a\n");
  // A plain file under the name of the backup folder makes the backup step fail.
  testing::write_file(home.path() / ".vek" / "backups", "not a folder");
  auto out = EditTool{}.call({{"path", "f.txt"}, {"old_str", "a"}, {"new_str", "b"}}, w());
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("backup failed for 'f.txt': ")) << out.text;
  // The old content proves that the backup is attempted before the write.
  EXPECT_EQ(testing::read_file(w() / "f.txt"), "a\n");
}

TEST_F(EditTest, NoPathEditsTheActiveFile) {
  testing::write_file(w() / "a.txt", "a\n");
  testing::write_file(w() / "b.txt", "b\n");
  // Both files are read in turn; the later read decides which one is active.
  ASSERT_FALSE(ReadTool{}.call({{"path", "a.txt"}}, w()).is_error);
  ASSERT_FALSE(ReadTool{}.call({{"path", "b.txt"}}, w()).is_error);
  auto out = EditTool{}.call({{"old_str", "b"}, {"new_str", "B"}}, w());
  // The active file is named by its full path in the summary and in the diff headers, since the
  // call gave no path text to show.
  const std::string shown = (w() / "b.txt").string();
  EXPECT_EQ(mask_backup(out.text),
            fmt::format("Update({}) (backup: B)\n--- a/{}\n+++ b/{}\n@@ -1 +1 @@\n-b\n+B\n", shown,
                        shown, shown));
  EXPECT_EQ(testing::read_file(w() / "b.txt"), "B\n");
  EXPECT_EQ(testing::read_file(w() / "a.txt"), "a\n");
}

// Each engine binds its own active file: what one engine's tools touched is
// not what another engine's path-less edit changes.
TEST_F(EditTest, ActiveFileBelongsToItsEngine) {
  // Both files hold the same text, so an edit that went to the wrong one would succeed and be
  // caught only by the contents checked further down.
  testing::write_file(w() / "parent.txt", "x\n");
  testing::write_file(w() / "child.txt", "x\n");
  ASSERT_FALSE(ReadTool{}.call({{"path", "parent.txt"}}, w()).is_error);
  // A second thread stands for another engine. It binds its own active file, which starts out
  // empty although the parent has already read one.
  std::thread child([&] {
    ActiveFile child_active;
    active_file::Binding bind(child_active);
    EXPECT_EQ(active_file::active_file(), std::nullopt);
    EXPECT_FALSE(ReadTool{}.call({{"path", "child.txt"}}, w()).is_error);
    EXPECT_FALSE(EditTool{}.call({{"old_str", "x"}, {"new_str", "child"}}, w()).is_error);
  });
  // Joined before the parent goes on, so the checks below see the state after the child has
  // finished its edits.
  child.join();
  EXPECT_EQ(active_file::active_file(), w() / "parent.txt");
  EXPECT_FALSE(EditTool{}.call({{"old_str", "x"}, {"new_str", "parent"}}, w()).is_error);
  EXPECT_EQ(testing::read_file(w() / "parent.txt"), "parent\n");
  EXPECT_EQ(testing::read_file(w() / "child.txt"), "child\n");
  {
    // Nested bindings restore the outer one.
    ActiveFile inner;
    // On the same thread a second binding hides the first; the end of the block brings it back.
    active_file::Binding bind(inner);
    EXPECT_EQ(active_file::active_file(), std::nullopt);
  }
  EXPECT_EQ(active_file::active_file(), w() / "parent.txt");
}

// Exercises the parser alone, without files: what it rejects with which message, and how it reads
// the hunks it accepts.
TEST_F(EditTest, PlanParsing) {
  using multi_edit::plan::parse::from_json;
  const std::string empty_text =
      "edits[0]: old_str is empty \u2014 an edit must name existing text to replace. To turn one "
      "line into several, use ONE hunk: old_str = the line to remove, new_str = all the "
      "replacement lines. Do not split into replace + empty-append.";
  struct ParseCase {
    const char* name;
    json input;
    std::string error;  // empty: parses
  };
  // In nlohmann's brace syntax a list made up only of pairs that start with a string becomes an
  // object and other lists become arrays, which is why the hunks need so many braces. The rows
  // also fix the order of checks: a hunk with an empty old_str and no new_str is reported for the
  // missing new_str. Messages count hunks from 0.
  const std::vector<ParseCase> errors = {
      {"no edits", json::object(), "missing field 'edits' (expected array)"},
      {"edits not an array", {{"edits", "x"}}, "missing field 'edits' (expected array)"},
      {"not an object", json::array(), "missing field 'edits' (expected array)"},
      {"no hunks", {{"edits", json::array()}}, "edits must contain at least one hunk"},
      {"hunk without old text", {{"edits", {{{"new_str", "a"}}}}}, "edits[0]: missing field 'old_str'"},
      {"hunk that is no object", {{"edits", {"x"}}}, "edits[0]: missing field 'old_str'"},
      {"second hunk without new text",
       {{"edits", {{{"old_str", "a"}, {"new_str", "b"}}, {{"old_str", "c"}}}}},
       "edits[1]: missing field 'new_str'"},
      {"missing new text reported before empty old text", {{"edits", {{{"old_str", ""}}}}},
       "edits[0]: missing field 'new_str'"},
      {"empty old text", {{"edits", {{{"old_str", ""}, {"new_str", "x"}}}}}, empty_text},
      {"old_str of another type hides old_string",
       {{"edits", {{{"old_str", 5}, {"old_string", "a"}, {"new_str", "b"}}}}},
       "edits[0]: missing field 'old_str'"},
  };
  for (const auto& c : errors) {
    auto plan = from_json(c.input);
    // Needed before the error is read, since error() may be used only when the plan holds no
    // value.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }

  // An empty old_str is an error, but an empty new_str is accepted and deletes the match.
  auto plan = from_json({{"edits",
                          {{{"old_string", "a"}, {"new_string", ""}},
                           {{"old_str", "b"}, {"new_str", "B"}, {"replace_all", true}},
                           {{"old_str", "c"}, {"new_str", "C"}, {"replace_all", "true"}},
                           {{"old_str", "d"}, {"new_str", "D"}, {"replace_all", 1}}}}});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Stops the test on a wrong count, as the lines below index into the hunks.
  ASSERT_EQ(plan->hunks.size(), 4u);
  EXPECT_EQ(plan->hunks[0].old_str, "a");
  EXPECT_EQ(plan->hunks[0].new_str, "");
  EXPECT_EQ(plan->hunks[1].old_str, "b");
  std::vector<bool> all;
  for (const auto& h : plan->hunks) all.push_back(h.replace_all);
  // Only the boolean true switches replace_all on; the text "true" and the number 1 leave it off
  // without an error.
  EXPECT_EQ(all, (std::vector<bool>{false, true, false, false}));
}

// Leaves replace_all out instead of writing false, so ordinary hunks also test the default.
json hunk(const char* old_str, const char* new_str, bool all = false) {
  json h = {{"old_str", old_str}, {"new_str", new_str}};
  if (all) h["replace_all"] = true;
  return h;
}

// Hunks work one after another on the text in memory, and the file is written once, after the last
// of them has succeeded.
TEST_F(EditTest, MultiEditHunks) {
  const std::string head = "--- a/f.txt\n+++ b/f.txt\n";
  auto multi = [](json edits) { return json{{"path", "f.txt"}, {"edits", std::move(edits)}}; };
  // Each hunk sees the result of the one before: "a" becomes "xyz", then "y" becomes "Y", giving
  // "xYz". With replace_all, "aa" in "aaaa" is taken twice without overlap and gives "bb"; the
  // summary still counts one hunk. When the second hunk fails, the change made by the first does
  // not reach the file either. A path may also come from a hunk, but the top-level one wins, and a
  // hunk whose path is no string is passed over in favour of the next hunk's.
  const std::vector<Case> cases = {
      {"hunks apply in order", "a\nb\nc\n", multi({hunk("b", "B"), hunk("c", "C")}),
       "MultiEdit(f.txt, 2 hunks) (backup: B)\n" + head +
           "@@ -1,3 +1,3 @@\n a\n-b\n-c\n+B\n+C\n",
       false, "a\nB\nC\n"},
      {"a later hunk matches what an earlier one inserted", "a\n",
       multi({hunk("a", "xyz"), hunk("y", "Y")}),
       "MultiEdit(f.txt, 2 hunks) (backup: B)\n" + head + "@@ -1 +1 @@\n-a\n+xYz\n", false,
       "xYz\n"},
      {"replace_all counts one hunk", "x x x x x\n", multi({hunk("x", "y", true)}),
       "MultiEdit(f.txt, 1 hunks) (backup: B)\n" + head + "@@ -1 +1 @@\n-x x x x x\n+y y y y y\n",
       false, "y y y y y\n"},
      {"replace_all is non-overlapping", "aaaa\n", multi({hunk("aa", "b", true)}),
       "MultiEdit(f.txt, 1 hunks) (backup: B)\n" + head + "@@ -1 +1 @@\n-aaaa\n+bb\n", false,
       "bb\n"},
      {"CRLF file", "a\r\nb\r\n", multi({hunk("a\r\n", "A\r\nA2\r\n")}),
       "MultiEdit(f.txt, 1 hunks) (backup: B)\n" + head + "@@ -1,2 +1,3 @@\n-a\r\n+A\r\n+A2\r\n b\r\n",
       false, "A\r\nA2\r\nb\r\n"},
      {"an earlier hunk removes what a later one needs", "a\nb\n",
       multi({hunk("b\n", ""), hunk("b", "B")}), "edits[1]: old_str not found in 'f.txt'", true,
       {}},
      {"second hunk ambiguous", "a\nb\nb\n", multi({hunk("a", "A"), hunk("b", "B")}),
       "edits[1]: old_str appears 2 times in 'f.txt' - add more context or set replace_all=true",
       true, {}},
      {"replace_all with nothing to replace", "a\n", multi({hunk("z", "Z", true)}),
       "edits[0]: old_str not found in 'f.txt'", true, {}},
      {"replace_all as text is false", "b b\n",
       multi({{{"old_str", "b"}, {"new_str", "B"}, {"replace_all", "true"}}}),
       "edits[0]: old_str appears 2 times in 'f.txt' - add more context or set replace_all=true",
       true, {}},
      {"plan error", "a\n", multi(json::array()), "edits must contain at least one hunk", true, {}},
      {"missing file", {}, {{"path", "nope.txt"}, {"edits", {hunk("a", "b")}}},
       "cannot read 'nope.txt': No such file or directory (os error 2)", true, {}},
      {"no path, no active file: path error first", "a\n", json::object(), kMissingPath, true,
       {}},
      {"path inside the first hunk", "a\n",
       {{"edits", {{{"path", "f.txt"}, {"old_str", "a"}, {"new_str", "b"}}}}},
       "MultiEdit(f.txt, 1 hunks) (backup: B)\n" + head + "@@ -1 +1 @@\n-a\n+b\n", false, "b\n"},
      {"top-level path wins over a hunk's", "a\n",
       {{"path", "f.txt"}, {"edits", {{{"path", "other.txt"}, {"old_str", "a"}, {"new_str", "b"}}}}},
       "MultiEdit(f.txt, 1 hunks) (backup: B)\n" + head + "@@ -1 +1 @@\n-a\n+b\n", false, "b\n"},
      {"a hunk's non-string path hides its file_path", "a\n",
       {{"edits",
         {{{"path", 3}, {"file_path", "other.txt"}, {"old_str", "a"}, {"new_str", "b"}},
          {{"file_path", "f.txt"}, {"old_str", "b"}, {"new_str", "c"}}}}},
       "MultiEdit(f.txt, 2 hunks) (backup: B)\n" + head + "@@ -1 +1 @@\n-a\n+c\n", false, "c\n"},
  };
  run_cases(MultiEditTool{}, cases, home.path());
}

TEST_F(EditTest, MultiEditFallsBackToTheActiveFile) {
  testing::write_file(w() / "f.txt", "a\n");
  // Reading makes the file the active one, so the call below can leave out the path.
  ASSERT_FALSE(ReadTool{}.call({{"path", "f.txt"}}, w()).is_error);
  // No staleness check before a multi-edit's read.
  touch_later(w() / "f.txt");
  // Succeeds although the file is newer than the read; the edit tool refuses in the same
  // situation.
  auto out = MultiEditTool{}.call({{"edits", {hunk("a", "b")}}}, w());
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with(fmt::format("MultiEdit({}, 1 hunks)", (w() / "f.txt").string())));
  EXPECT_EQ(testing::read_file(w() / "f.txt"), "b\n");
  // The write was recorded: an edit right after is not stale.
  EXPECT_FALSE(EditTool{}.call({{"old_str", "b"}, {"new_str", "c"}}, w()).is_error);
}

TEST(EditTools, Registered) {
  Registry reg;
  // dynamic_cast passes a null pointer through, so this check fails for an unregistered name as
  // well as for one that leads to another tool.
  for (const char* name : {"edit", "replace", "sed"})
    EXPECT_NE(dynamic_cast<const EditTool*>(reg.find(name)), nullptr) << name;
  for (const char* name : {"multi_edit", "multiedit", "multi_replace"})
    EXPECT_NE(dynamic_cast<const MultiEditTool*>(reg.find(name)), nullptr) << name;

  EditTool edit;
  // Both sides are parsed JSON, so the member order and line breaks used here are free.
  EXPECT_EQ(edit.input_schema(), json::parse(R"({"type":"object","required":["path","old_str","new_str"],"properties":{
      "path":{"type":"string","description":"File to edit."},
      "old_str":{"type":"string","description":"Exact text to find and replace."},
      "new_str":{"type":"string","description":"Replacement text."}}})"));
  EXPECT_EQ(edit.search_hint(),
            "string-replace editing \u2014 find and replace exactly one occurrence");
  EXPECT_FALSE(edit.is_concurrency_safe());

  MultiEditTool multi;
  EXPECT_EQ(multi.input_schema(), json::parse(R"({"type":"object","required":["path","edits"],"properties":{
      "path":{"type":"string","description":"File to edit."},
      "edits":{"type":"array","description":"Ordered list of search-replace hunks.","minItems":1,
        "items":{"type":"object","required":["old_str","new_str"],"properties":{
          "old_str":{"type":"string","description":"Exact text to find."},
          "new_str":{"type":"string","description":"Replacement text."},
          "replace_all":{"type":"boolean","description":"Replace every occurrence instead of exactly one.","default":false}}}}}})"));
  EXPECT_EQ(multi.search_hint(), "apply multiple exact-match replacements to one file atomically");
  EXPECT_FALSE(multi.is_concurrency_safe());
  // Only the opening of the description is fixed; the rest may change without touching this test.
  EXPECT_TRUE(multi.description().starts_with(
      "Apply multiple search-replace edits to a single file atomically. Requires a top-level "
      "\"path\" plus \"edits\": [{old_str,new_str}, \u2026]."));
}

// ---- the returned diff applied with patch -p1 -------------------------------

// Deterministic random text built from a few short lines, so that matches
// and line-diff choices are ambiguous; line ends and the final newline vary.
class TextGen {
 public:
  // The C++ standard fixes the number sequence of mt19937 for a given seed, so a failing round
  // fails again on the next run. A draw added or removed anywhere shifts all the later ones.
  explicit TextGen(uint32_t seed) : rng_(seed) {}
  // The plain remainder is used because the results of the standard distributions differ between
  // library implementations. n must not be 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string lines(uint32_t max_lines, bool crlf, bool final_newline) {
    static const char* const kWords[] = {"alpha", "beta", "", "  x = 1;", "}", "gamma delta", "{"};
    // Between 0 and max_lines lines, so empty texts occur as well.
    uint32_t n = below(max_lines + 1);
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
      // The 7 is the number of entries in kWords and has to follow the table.
      out += kWords[below(7)];
      // Without a final newline only the last line goes bare. If that line is the empty word, the
      // text still ends in the newline of the line before: "alpha" and "" give "alpha\n".
      if (i + 1 < n || final_newline) out += crlf ? "\r\n" : "\n";
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// A stretch of `text` that occurs exactly once, grown from a random start;
// nothing when none starting there is unique.
std::optional<std::string> unique_stretch(TextGen& gen, const std::string& text) {
  // Also keeps below from dividing by a size of 0.
  if (text.empty()) return std::nullopt;
  size_t start = gen.below(static_cast<uint32_t>(text.size()));
  // Starts with 1 to 6 bytes and grows up to the end of the text. The stretch may begin or end in
  // the middle of a line, or between the two bytes of a CRLF.
  for (size_t len = 1 + gen.below(6); start + len <= text.size(); ++len) {
    std::string s = text.substr(start, len);
    // Uses the tool's own way of counting, so a stretch returned here is one that the tool accepts
    // as unique.
    if (edit::count_occurrences(text, s) == 1) return s;
  }
  return std::nullopt;
}

// Applies the diff of a tool's answer to a copy of the old file with
// /usr/bin/patch and checks that it gives the new file.
void expect_patch_rebuilds(const ToolOutput& out, const std::string& old_text,
                           const std::string& new_text, const std::string& label) {
  // In a helper, ASSERT leaves only the helper; the calling test carries on with its next round.
  ASSERT_FALSE(out.is_error) << label << ": " << out.text;
  // Drops the summary line with its backup note, which is not part of the diff.
  std::string diff = out.text.substr(out.text.find('\n') + 1);
  // Equal texts must give no diff at all, and patch would have nothing to apply.
  if (old_text == new_text) {
    EXPECT_EQ(diff, "") << label;
    return;
  }
  testing::TempDir dir;
  testing::write_file(dir.path() / "f.txt", old_text);
  testing::write_file(dir.path() / "change.diff", diff);
  util::ProcessSpec spec;
  // -p1 strips the "a/" and "b/" from the header names. With --fuzz=0 every context line has to
  // match, so a diff with wrong context fails instead of being fitted in, and --batch keeps patch
  // from stopping to ask a question.
  spec.argv = {"/usr/bin/patch", "-p1", "--fuzz=0", "--no-backup-if-mismatch", "--batch",
               "-i", "change.diff"};
  spec.cwd = dir.path();
  spec.timeout = std::chrono::seconds(20);
  auto run = util::run_process(spec);
  // The result of the run may be read only if the program could be run, so this check comes first.
  ASSERT_TRUE(run.has_value()) << label;
  ASSERT_TRUE(run->success()) << label << "\n" << run->out << run->err << "\n" << diff;
  // A successful exit is not enough: patch may apply a hunk at another place in the file, and only
  // the content shows that.
  EXPECT_EQ(testing::read_file(dir.path() / "f.txt"), new_text) << label << "\n" << diff;
}

TEST_F(EditTest, EditDiffAppliesWithPatch) {
  TextGen gen(7);
  int applied = 0;
  for (int round = 0; round < 120; ++round) {
    // Rounds 1, 5, 9 and so on use CRLF, and rounds divisible by 3 lack the final newline; as 4
    // and 3 share no factor, the combinations all occur, both together first in round 9.
    bool crlf = round % 4 == 1;
    std::string old_text = gen.lines(12, crlf, round % 3 != 0);
    auto old_str = unique_stretch(gen, old_text);
    // No unique stretch was found, for instance because the text is empty; the round is skipped
    // and does not count as applied.
    if (!old_str) continue;
    // About one round in four deletes the stretch; the others insert up to 4 lines, with or
    // without a line end after the last.
    std::string new_str = gen.below(4) == 0 ? "" : gen.lines(4, crlf, gen.below(2) == 0);
    std::string expected = old_text;
    // The expected text is worked out here with a plain string replacement, apart from the tool's
    // own code. The stretch is unique, so the first find is the right one.
    expected.replace(expected.find(*old_str), old_str->size(), new_str);

    // A new folder each round means that no remembered time from an earlier round applies to this
    // file.
    testing::TempDir dir;
    testing::write_file(dir.path() / "f.txt", old_text);
    auto out = EditTool{}.call({{"path", "f.txt"}, {"old_str", *old_str}, {"new_str", new_str}},
                               dir.path());
    std::string label = fmt::format("round {}", round);
    EXPECT_EQ(testing::read_file(dir.path() / "f.txt"), expected) << label;
    expect_patch_rebuilds(out, old_text, expected, label);
    ++applied;
  }
  // Guards against a test that passes because nearly every round was skipped: more than half of
  // the 120 must have made an edit.
  EXPECT_GT(applied, 60);
}

// As above, but with up to 3 hunks per round, some of them with replace_all.
TEST_F(EditTest, MultiEditDiffAppliesWithPatch) {
  TextGen gen(11);
  int applied = 0;
  for (int round = 0; round < 80; ++round) {
    // CRLF falls on rounds 2, 6, 10 and so on, the missing final newline on 1, 4, 7, 10; round 10
    // is the first with both.
    bool crlf = round % 4 == 2;
    std::string old_text = gen.lines(16, crlf, round % 3 != 1);
    std::string expected = old_text;
    json edits = json::array();
    for (uint32_t h = 0, n = 1 + gen.below(3); h < n; ++h) {
      // Picked from the text as edited so far, not from the original, because a later hunk is
      // matched against the result of the earlier ones.
      auto old_str = unique_stretch(gen, expected);
      // Ends the list of hunks but keeps those already collected, which still make a valid edit.
      if (!old_str) break;
      std::string new_str = gen.below(3) == 0 ? "" : gen.lines(3, crlf, gen.below(2) == 0);
      if (gen.below(4) == 0 && !new_str.empty()) {
        // Replace every copy of a short piece of the current text.
        std::string piece = expected.substr(expected.find(*old_str), 1);
        size_t from = 0;
        std::string replaced;
        // Builds the result in a separate string while searching the unchanged one, so inserted
        // text is not searched again. With piece "b" and new text "beta", replacing in place and
        // starting over would find the new "b" for ever.
        for (size_t at = expected.find(piece); at != std::string::npos;
             at = expected.find(piece, from)) {
          replaced += expected.substr(from, at - from) + new_str;
          from = at + piece.size();
        }
        // Adds what follows the last match; from stands just behind it.
        expected = replaced + expected.substr(from);
        edits.push_back({{"old_str", piece}, {"new_str", new_str}, {"replace_all", true}});
      } else {
        expected.replace(expected.find(*old_str), old_str->size(), new_str);
        edits.push_back({{"old_str", *old_str}, {"new_str", new_str}});
      }
    }
    // A plan without hunks is refused by the tool, so such a round has nothing to test.
    if (edits.empty()) continue;
    testing::TempDir dir;
    testing::write_file(dir.path() / "f.txt", old_text);
    auto out = MultiEditTool{}.call({{"path", "f.txt"}, {"edits", edits}}, dir.path());
    // The hunks are part of the label, so a failing round can be replayed by hand from the
    // message.
    std::string label = fmt::format("round {}: {}", round, edits.dump());
    EXPECT_EQ(testing::read_file(dir.path() / "f.txt"), expected) << label;
    expect_patch_rebuilds(out, old_text, expected, label);
    ++applied;
  }
  EXPECT_GT(applied, 50);
}

}  // namespace
}  // namespace vek::tool
