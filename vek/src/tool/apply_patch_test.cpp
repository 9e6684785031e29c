/*
 * Checks the patch tool at two levels: single hunks through hunk::apply_hunk, and whole patches
 * through ApplyPatchTool::call on temporary folders. Cases sit in tables, and folders are held as
 * Tree maps from relative path to text, written out by plant and read back by snapshot, so a
 * result is checked by comparing two maps. The later tests hand the same files and patch to `git
 * apply` and expect the same tree, or a refusal from both unless a case says otherwise. Tests that
 * count backups make a TempHome before they run the tool, so their counts start at zero. The last
 * test replays recent commits of this repository and is skipped unless an environment variable
 * asks for it.
 */
#include "tool/apply_patch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "tool/unified_diff.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace vek::tool::apply_patch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tree = std::map<std::string, std::string>;

// The first hunk of a one-file patch with the given hunk text.
Hunk hunk_of(std::string_view body) {
  // The two header lines are added here, so `body` must begin with its own @@ line and hold
  // exactly one hunk: the checks below fail on a second one, which the return value would drop.
  auto sections = parse::parse_unified_patch(fmt::format("--- a/f\n+++ b/f\n{}", body));
  EXPECT_TRUE(sections.has_value()) << body;
  EXPECT_EQ(sections->size(), 1u);
  EXPECT_EQ(sections->front().hunks.size(), 1u);
  return sections->front().hunks.front();
}

// Names may hold slashes ("dir/inner") and `dir` itself may not exist yet, so this relies on
// testing::write_file to make the folders above a file. It adds or overwrites files and never
// removes one; an empty tree leaves the disk as it was.
void plant(const fs::path& dir, const Tree& files) {
  for (const auto& [name, text] : files) testing::write_file(dir / name, text);
}

// Every regular file under `dir` (outside .git) with its content.
Tree snapshot(const fs::path& dir) {
  // A map keeps its entries sorted by path, so two snapshots compare equal whatever order the file
  // system lists the files in. Folders leave no entry of their own, so an empty folder left behind
  // does not show.
  Tree out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Disabling the recursion takes effect at the next ++it, which `continue` goes straight to, so
    // nothing git stores about its repository enters the comparison.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // The iterator does not descend into linked folders, and a dangling link is no regular file.
    // In the refusal test neither `out` nor `dangling` adds an entry, which is why the folder
    // outside needs a snapshot of its own.
    if (it->is_regular_file())
      out[fs::relative(it->path(), dir).string()] = testing::read_file(it->path());
  }
  return out;
}

// Counts the entries directly inside the backups folder. A missing folder counts as zero, since a
// run that had nothing to back up need not have made it.
size_t backup_count() {
  fs::path dir = util::backup::backups_dir();
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Goes in through the tool's JSON input, as a real call does, so the tests see the final text and
// the error flag rather than the planner's results. The tool object carries no state from one call
// to the next, so a new one for each run is enough.
ToolOutput run_tool(const std::string& patch, const fs::path& workdir) {
  return ApplyPatchTool().call(json{{"patch", patch}}, workdir);
}

// Text goes in and comes out as a string without touching a disk, so a failing case points at
// where a hunk was placed or at which line ends it wrote, not at paths or backups.
TEST(ApplyHunk, LocatesAndReplaces) {
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += fmt::format("filler {}\n", i);
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view hunk;
    std::string expected;  // the new text, or the error text
    bool error = false;
  };
  const Case cases[] = {
      {"at the stated line", "a\nb\nc\n", "@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n"},
      {"context moved 40 lines down", forty + "x\ny\nz\n", "@@ -2,3 +2,3 @@\n x\n-y\n+Y\n z\n",
       forty + "x\nY\nz\n"},
      {"equal distance: the later candidate wins", "k\nhint\nk\n", "@@ -2 +2 @@\n-k\n+K\n",
       "k\nhint\nK\n"},
      {"hint past the end is lowered", "a\nb\n", "@@ -90 +90 @@\n-b\n+c\n", "a\nc\n"},
      {"no match", "a\nb\n", "@@ -1 +1 @@\n-x\n+y\n", "could not locate hunk context in file",
       true},
      {"more old lines than the file", "a\n", "@@ -1,2 +1 @@\n-a\n-b\n+c\n",
       "could not locate hunk context in file", true},
      {"lines are compared byte for byte", "a \n", "@@ -1 +1 @@\n-a\n+b\n",
       "could not locate hunk context in file", true},
      {"insertion at the top", "a\nb\n", "@@ -0,0 +1 @@\n+top\n", "top\na\nb\n"},
      {"insertion after line N of an empty old range", "a\nb\nc\n", "@@ -2,0 +3 @@\n+new\n",
       "a\nb\nnew\nc\n"},
      {"insertion past the end is clamped", "a\n", "@@ -7,0 +8 @@\n+z\n", "a\nz\n"},
      {"insertion into an empty text", "", "@@ -0,0 +1,2 @@\n+one\n+two\n", "one\ntwo\n"},
      {"a hunk without lines changes nothing", "a\r\nb", "@@ -1,0 +1,0 @@\n", "a\r\nb"},
      {"removing every line leaves nothing", "a\nb\n", "@@ -1,2 +0,0 @@\n-a\n-b\n", ""},
      {"an empty patch line is an unchanged empty line", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n",
       "a\n\nc\n"},
      // Line ends.
      {"CRLF lines stay CRLF, added lines follow the file", "a\r\nb\r\nc\r\n",
       "@@ -1,3 +1,4 @@\n a\n-b\n+B\n+B2\n c\n", "a\r\nB\r\nB2\r\nc\r\n"},
      {"a CRLF patch on a CRLF file", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n",
       "a\r\nc\r\n"},
      {"untouched lines keep their own ends", "a\nb\r\nc\n", "@@ -3 +3 @@\n-c\n+C\n",
       "a\nb\r\nC\n"},
      {"no final newline away from the hunk stays so", "a\nb\nc", "@@ -1 +1 @@\n-a\n+A\n",
       "A\nb\nc"},
      {"marked last line stays without newline", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+B\n\\ No newline at end of file\n",
       "a\nB"},
      {"newline added at the end", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n"},
      {"newline removed at the end", "a\nb\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n", "a\nb"},
      {"shared last line without newline", "a\nb", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n",
       "A\nb"},
      {"removing the unterminated last line", "a\nb", "@@ -1,2 +1 @@\n a\n-b\n\\ No newline at end of file\n",
       "a\n"},
      {"appending after an unterminated last line", "a", "@@ -1,0 +2 @@\n+b\n", "a\nb\n"},
      {"appending to an unterminated CRLF file", "a\r\nb", "@@ -2,0 +3 @@\n+c\n", "a\r\nb\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    // The zero-context flag is derived from the hunk as for a patch with this one section. "-b +B"
    // has no unchanged line and gives true; " x -y +Y  z" has two and gives false, and the
    // placement rules differ between the two.
    Hunk h = hunk_of(c.hunk);
    auto r = hunk::apply_hunk(c.text, h, without_context({FilePatch{{}, {}, {h}}}));
    // This check is fatal and comes first, because `expected` holds either the new text or the
    // error text: comparing them means something only once it is known which of the two came back.
    ASSERT_EQ(!r.has_value(), c.error) << c.name;
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name;
  }
}

// The members are built in the order written and destroyed in reverse, so the temporary home is in
// place before the working folder is made and outlives it.
struct Fixture {
  testing::TempHome home;
  testing::TempDir work;
  testing::TempDir outside;
  const fs::path& w() const { return work.path(); }
};

// A refusal must leave no trace, whether it comes from the parser, from planning a late section or
// from the check on where a path leads. Besides the exact message, each case checks the working
// folder, the folder outside it and the number of backups.
TEST(ApplyPatchTool, RefusalsTouchNothing) {
  struct Case {
    std::string_view name;
    std::string patch;
    std::string error;  // "{w}" is the working folder
  };
  const std::string outside_name = "../outside";
  // The sections before a failing one would apply by themselves, so an unchanged tree shows that
  // nothing is written until the whole patch has been planned. The outside paths reach the same
  // folder by different routes: "sub/../../outside/x" enters sub, steps back to the working folder
  // and then to its parent; "a/..\057outside/x" hides a slash as octal 57 (47 in decimal), so it
  // becomes "../outside/x" only after the name is unquoted and its prefix removed. The check
  // therefore has to work on the decoded and resolved name.
  const Case cases[] = {
      {"no sections", "just text\n", "patch contains no file sections"},
      {"parse error", "--- a/f\nnope\n", "expected +++ header after ---"},
      {"bad hunk header", "--- a/f\n+++ b/f\n@@ -1 +1 @@x\n", "invalid hunk header: @@ -1 +1 @@x"},
      {"update of a missing file", "--- a/missing\n+++ b/missing\n@@ -1 +1 @@\n-a\n+b\n",
       "patch targets missing file 'missing' (not a create patch)"},
      {"file not UTF-8", "--- a/bin\n+++ b/bin\n@@ -1 +1 @@\n-a\n+b\n",
       "cannot read '{w}/bin': stream did not contain valid UTF-8"},
      {"a folder as target", "--- a/dir\n+++ b/dir\n@@ -1 +1 @@\n-a\n+b\n",
       "cannot read '{w}/dir': Is a directory (os error 21)"},
      {"last of three sections fails",
       "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+one\n--- /dev/null\n+++ b/two\n@@ -0,0 +1 @@\n+2\n"
       "--- a/three\n+++ b/three\n@@ -1 +1 @@\n-no such line\n+3\n",
       "hunk 1 for 'three': could not locate hunk context in file"},
      {"second hunk fails", "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+one\n@@ -1 +1 @@\n-1\n+uno\n",
       "hunk 2 for 'one': could not locate hunk context in file"},
      {"creation over a folder, found before the first write",
       "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+one\n--- /dev/null\n+++ b/dir\n@@ -0,0 +1 @@\n+x\n",
       "write failed for 'dir': Is a directory (os error 21)"},
      {"creation below a file",
       "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+one\n--- /dev/null\n+++ b/three/deeper/x\n"
       "@@ -0,0 +1 @@\n+x\n",
       "cannot create directories for 'three/deeper/x': Not a directory (os error 20)"},
      {"creation below a file an earlier section creates",
       "--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+n\n--- /dev/null\n+++ b/n/x\n@@ -0,0 +1 @@\n+x\n",
       "cannot create directories for 'n/x': Not a directory (os error 20)"},
      {"creation where an earlier section makes a folder",
       "--- /dev/null\n+++ b/n/x\n@@ -0,0 +1 @@\n+x\n--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+n\n",
       "write failed for 'n': Is a directory (os error 21)"},
      {"deletion of a missing file", "--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "patch deletes missing file 'gone'"},
      {"deletion without a name", "--- /dev/null\n+++ /dev/null\n",
       "patch section names no file (its paths are /dev/null or missing)"},
      {"creation without a new name", "--- /dev/null\n+++ \n@@ -0,0 +1 @@\n+x\n",
       "patch section names no file (its paths are /dev/null or missing)"},
      {"update after the file's deletion",
       "--- a/one\n+++ /dev/null\n@@ -1 +0,0 @@\n-1\n--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+2\n",
       "patch targets missing file 'one' (not a create patch)"},
      // Paths that lead out of the working folder.
      {"parent folder", "--- a/../outside/x\n+++ b/../outside/x\n@@ -1 +1 @@\n-x\n+y\n",
       "refusing '../outside/x': the path leads outside the working folder"},
      {"inner parent steps", "--- a/sub/../../outside/x\n+++ b/sub/../../outside/x\n@@ -1 +1 @@\n-x\n+y\n",
       "refusing 'sub/../../outside/x': the path leads outside the working folder"},
      {"absolute path", "--- {o}/x\n+++ {o}/x\n@@ -1 +1 @@\n-x\n+y\n",
       "refusing '{o}/x': the path leads outside the working folder"},
      {"home folder", "--- /dev/null\n+++ ~/new\n@@ -0,0 +1 @@\n+y\n",
       "refusing '~/new': the path leads outside the working folder"},
      {"creation through a linked folder", "--- /dev/null\n+++ b/out/new\n@@ -0,0 +1 @@\n+y\n",
       "refusing 'out/new': the path leads outside the working folder"},
      {"creation in a new folder below a linked one",
       "--- /dev/null\n+++ b/out/deep/er/new\n@@ -0,0 +1 @@\n+y\n",
       "refusing 'out/deep/er/new': the path leads outside the working folder"},
      {"update through a linked folder", "--- a/out/x\n+++ b/out/x\n@@ -1 +1 @@\n-x\n+y\n",
       "refusing 'out/x': the path leads outside the working folder"},
      {"creation through a dangling link", "--- /dev/null\n+++ b/dangling\n@@ -0,0 +1 @@\n+y\n",
       "refusing 'dangling': the path leads outside the working folder"},
      {"deletion through a linked folder", "--- a/out/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "refusing 'out/x': the path leads outside the working folder"},
      {"deletion outside", "--- a/../outside/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "refusing '../outside/x': the path leads outside the working folder"},
      {"rename out of the folder",
       "diff --git a/one b/../outside/y\nsimilarity index 100%\nrename from one\nrename to ../outside/y\n",
       "refusing '../outside/y': the path leads outside the working folder"},
      {"rename from outside the folder",
       "diff --git a/../outside/x b/stolen\nsimilarity index 100%\nrename from ../outside/x\n"
       "rename to stolen\n",
       "refusing '../outside/x': the path leads outside the working folder"},
      {"copy from a linked folder",
       "diff --git a/out/x b/y\nsimilarity index 100%\ncopy from out/x\ncopy to y\n",
       "refusing 'out/x': the path leads outside the working folder"},
      {"mode change through a linked folder",
       "diff --git a/out/x b/out/x\nold mode 100644\nnew mode 100755\n",
       "refusing 'out/x': the path leads outside the working folder"},
      {"quoted name hiding a parent step",
       "--- \"a/..\\057outside/x\"\n+++ \"b/..\\057outside/x\"\n@@ -1 +1 @@\n-x\n+y\n",
       "refusing '../outside/x': the path leads outside the working folder"},
      {"rename below a file",
       "diff --git a/one b/three/x\nsimilarity index 100%\nrename from one\nrename to three/x\n",
       "cannot create directories for 'three/x': Not a directory (os error 20)"},
      {"binary change", "diff --git a/one b/one\nindex 1..2 100644\nBinary files a/one and b/one differ\n",
       "binary patch for 'one' cannot be applied (only text hunks can)"},
      {"symbolic link", "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n"
       "@@ -0,0 +1 @@\n+/etc\n",
       "patch for 'l' changes a symbolic link or submodule (mode 120000); only regular files are "
       "patched"},
      {"deletion whose hunks do not match", "--- a/one\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "hunk 1 for 'one': could not locate hunk context in file"},
      {"deletion without hunks of a file with text", "diff --git a/one b/one\ndeleted file mode 100644\n",
       "deletion of 'one' would leave file contents"},
      {"an outside section refuses the whole patch",
       "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+one\n--- /dev/null\n+++ b/../outside/new\n"
       "@@ -0,0 +1 @@\n+n\n",
       "refusing '../outside/new': the path leads outside the working folder"},
  };
  for (const auto& c : cases) {
    // Each case gets its own home and parent folder, so neither files nor backups carry over from
    // the case before.
    testing::TempHome home;
    testing::TempDir parent;
    // The two folders are siblings, so "../outside/x" names a file that really exists and whose
    // text fits the hunks. Without that, a refusal could come from a missing file or a failed
    // match and prove nothing about the path check.
    const fs::path w = parent.path() / "work";
    const fs::path o = parent.path() / "outside";
    // 0xff never occurs in UTF-8, so `bin` exists but cannot be read as text. `dir` comes into
    // being through the file inside it and serves as the folder some patches name as a file.
    plant(w, {{"one", "1\n"}, {"three", "3\n"}, {"bin", std::string("\xff\xfe\n", 3)},
              {"dir/inner", "i\n"}});
    plant(o, {{"x", "x\n"}});
    // By its spelling "out/x" stays inside the working folder; only following the link shows that
    // it does not. The second link points at a file that does not exist, so plainly opening it for
    // writing would create that file outside, which the check on missing.txt below would notice.
    fs::create_directory_symlink(o, w / "out");
    fs::create_symlink(o / "missing.txt", w / "dangling");
    const Tree work_before = snapshot(w);
    const Tree outside_before = snapshot(o);

    std::string patch = c.patch;
    // The temporary paths are known only at run time, so the table carries placeholders. Each pass
    // replaces the first one left and the loop ends when none is found, which needs the inserted
    // path to contain no placeholder itself.
    for (size_t p; (p = patch.find("{o}")) != std::string::npos;) patch.replace(p, 3, o.string());
    std::string expected = c.error;
    for (size_t p; (p = expected.find("{w}")) != std::string::npos;)
      expected.replace(p, 3, w.string());
    for (size_t p; (p = expected.find("{o}")) != std::string::npos;)
      expected.replace(p, 3, o.string());

    // The backup count belongs to the checks too: existing targets are backed up only after
    // planning has succeeded, so a refused patch must leave none, even when its first section was
    // fine.
    auto out = run_tool(patch, w);
    EXPECT_TRUE(out.is_error) << c.name;
    EXPECT_EQ(out.text, expected) << c.name;
    EXPECT_EQ(snapshot(w), work_before) << c.name;
    EXPECT_EQ(snapshot(o), outside_before) << c.name;
    EXPECT_FALSE(fs::exists(o / "missing.txt")) << c.name;
    EXPECT_EQ(backup_count(), 0u) << c.name;
  }
}

// The expected text is taken from the same helper with an empty object, so this pins down that the
// tool passes the helper's error on unchanged, not how that error is worded.
TEST(ApplyPatchTool, MissingPatchMember) {
  testing::TempDir work;
  auto out = ApplyPatchTool().call(json{{"diff", "x"}}, work.path());
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, helpers::get_str(json::object(), "patch").error().display());
}

// One patch mixes an update, a creation in folders that do not exist, a deletion and an update of
// a CRLF file, to show that sections of different kinds work together and are reported in patch
// order.
TEST(ApplyPatchTool, CreatesUpdatesAndDeletes) {
  Fixture f;
  plant(f.w(), {{"keep.txt", "a\nb\nc\n"}, {"old.txt", "x\ny\n"}, {"crlf.txt", "p\r\nq\r\n"}});
  // The last section is written with plain newlines while its file uses CRLF: "-q" still matches
  // "q\r\n", and the added Q and R both get "\r\n". The first section has git header lines and the
  // others do not, so both styles meet in one patch.
  const std::string patch =
      "diff --git a/keep.txt b/keep.txt\nindex 1..2 100644\n--- a/keep.txt\n+++ b/keep.txt\n"
      "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
      "--- /dev/null\n+++ b/sub/dir/new.txt\n@@ -0,0 +1,2 @@\n+n1\n+n2\n"
      "--- a/old.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n"
      "--- a/crlf.txt\n+++ b/crlf.txt\n@@ -2 +2,2 @@\n-q\n+Q\n+R\n";
  auto out = run_tool(patch, f.w());
  ASSERT_FALSE(out.is_error) << out.text;
  // The summary line comes first, then one diff per section in the same order, built from the full
  // old and new text. A creation is diffed against an empty old text and a deletion against an
  // empty new one.
  const std::string expected = fmt::format(
      "ApplyPatch(4 file(s)) (backups created): Update(keep.txt), Create(sub/dir/new.txt), "
      "Delete(old.txt), Update(crlf.txt)\n{}\n{}\n{}\n{}",
      edit::diff::unified_diff("keep.txt", "a\nb\nc\n", "a\nB\nc\n"),
      edit::diff::unified_diff("sub/dir/new.txt", "", "n1\nn2\n"),
      edit::diff::unified_diff("old.txt", "x\ny\n", ""),
      edit::diff::unified_diff("crlf.txt", "p\r\nq\r\n", "p\r\nQ\r\nR\r\n"));
  EXPECT_EQ(out.text, expected);
  // Comparing the whole tree also shows that old.txt is gone and that no temporary or backup file
  // was left in the working folder.
  EXPECT_EQ(snapshot(f.w()), (Tree{{"keep.txt", "a\nB\nc\n"},
                                   {"sub/dir/new.txt", "n1\nn2\n"},
                                   {"crlf.txt", "p\r\nQ\r\nR\r\n"}}));
  // One copy for each file that existed.
  EXPECT_EQ(backup_count(), 3u);
}

// The words "(backups created)" depend on whether something was saved, not on the kind of section:
// the first creation finds no file and leaves them out, while the second is also reported as
// Create but has an old text to keep.
TEST(ApplyPatchTool, SummaryWithoutBackups) {
  Fixture f;
  auto out = run_tool("--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+hello\n", f.w());
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text, "ApplyPatch(1 file(s)): Create(new.txt)\n" +
                          edit::diff::unified_diff("new.txt", "", "hello\n"));
  EXPECT_EQ(backup_count(), 0u);

  // A creation over an existing file replaces it after a backup.
  out = run_tool("--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+again\n", f.w());
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with("ApplyPatch(1 file(s)) (backups created): Create(new.txt)\n"));
  EXPECT_EQ(testing::read_file(f.w() / "new.txt"), "again\n");
  EXPECT_EQ(backup_count(), 1u);
}

// Every section reports what was done to its file, and only that.
TEST(ApplyPatchTool, SummariesOfGitOperations) {
  struct Case {
    std::string_view name;
    std::string patch;
    std::string first_line;
  };
  // The mode appears in a summary only where the patch sets one. In the second case f is the
  // source of the copy and is then changed in mode alone, which still backs it up. The new empty
  // executable has no older file, so its line speaks of no backups.
  const Case cases[] = {
      {"rename", "diff --git a/f b/g\nsimilarity index 100%\nrename from f\nrename to g\n",
       "ApplyPatch(1 file(s)) (backups created): Rename(f => g)"},
      {"copy and mode", "diff --git a/f b/g\nsimilarity index 100%\ncopy from f\ncopy to g\n"
       "diff --git a/f b/f\nold mode 100644\nnew mode 100755\n",
       "ApplyPatch(2 file(s)) (backups created): Copy(f => g), Update(f, mode 100755)"},
      {"new empty executable", "diff --git a/e b/e\nnew file mode 100755\n",
       "ApplyPatch(1 file(s)): Create(e, mode 100755)"},
  };
  // Each case starts from a single file f in a fresh home, so the mention of backups in the first
  // line depends on this patch alone.
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir work;
    plant(work.path(), {{"f", "1\n"}});
    auto out = run_tool(c.patch, work.path());
    ASSERT_FALSE(out.is_error) << c.name << ": " << out.text;
    // The diffs follow the first line and are not compared here. When the text has no line break,
    // find returns npos and substr gives all of it.
    EXPECT_EQ(out.text.substr(0, out.text.find('\n')), c.first_line) << c.name;
  }
}

// Sections for the same file build on each other in memory, and the disk is written afterwards.
// The backup count shows that what gets saved is the file as it stood before the patch, once, and
// not the states in between.
TEST(ApplyPatchTool, SectionsForOneFileApplyInOrder) {
  struct Case {
    std::string_view name;
    Tree before;
    std::string patch;
    Tree after;
    size_t backups;
  };
  // In the second case f goes from 1 to 2 to 3: the second section removes a 2 that was never on
  // disk when planning began, and one backup is made for two sections. "d/../d/./f" resolves to
  // d/f, so it has to find the text the first section left under that path. A file that is created
  // and then deleted by the same patch ends as nothing, with no backup, because it did not exist
  // before.
  const Case cases[] = {
      {"two updates", {{"f", "1\n2\n3\n"}},
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-1\n+one\n--- a/f\n+++ b/f\n@@ -3 +3 @@\n-3\n+three\n",
       {{"f", "one\n2\nthree\n"}}, 1},
      {"the second sees the first's change", {{"f", "1\n"}},
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-1\n+2\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-2\n+3\n",
       {{"f", "3\n"}}, 1},
      {"paths that name the same file", {{"d/f", "1\n"}},
       "--- a/d/f\n+++ b/d/f\n@@ -1 +1 @@\n-1\n+2\n--- a/d/../d/./f\n+++ b/d/../d/./f\n"
       "@@ -1 +1 @@\n-2\n+3\n",
       {{"d/f", "3\n"}}, 1},
      {"creation then update", {},
       "--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+1\n--- a/n\n+++ b/n\n@@ -1 +1,2 @@\n 1\n+2\n",
       {{"n", "1\n2\n"}}, 0},
      {"deletion then creation", {{"f", "old\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-old\n--- /dev/null\n+++ b/f\n@@ -0,0 +1 @@\n+new\n",
       {{"f", "new\n"}}, 1},
      {"a file deleted to make room for a folder", {{"d", "file\n"}},
       "--- a/d\n+++ /dev/null\n@@ -1 +0,0 @@\n-file\n--- /dev/null\n+++ b/d/inner\n@@ -0,0 +1 @@\n+in\n",
       {{"d/inner", "in\n"}}, 1},
      {"creation then deletion", {{"g", "g\n"}},
       "--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+1\n--- a/n\n+++ /dev/null\n@@ -1 +0,0 @@\n-1\n",
       {{"g", "g\n"}}, 0},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir work;
    plant(work.path(), c.before);
    auto out = run_tool(c.patch, work.path());
    ASSERT_FALSE(out.is_error) << c.name << ": " << out.text;
    EXPECT_EQ(snapshot(work.path()), c.after) << c.name;
    EXPECT_EQ(backup_count(), c.backups) << c.name;
  }
}

// A link is not refused for being one; what counts is where the target really lies. Here alias
// leads to a folder that is still inside, so the change goes through and is read back by the real
// path.
TEST(ApplyPatchTool, LinksInsideTheFolderAreFollowed) {
  Fixture f;
  plant(f.w(), {{"real/f", "1\n"}});
  fs::create_directory_symlink(f.w() / "real", f.w() / "alias");
  auto out = run_tool("--- a/alias/f\n+++ b/alias/f\n@@ -1 +1 @@\n-1\n+2\n", f.w());
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(testing::read_file(f.w() / "real" / "f"), "2\n");
}

// Both names must lead to this tool, which the cast checks by type. The schema can be compared as
// text because nlohmann::json keeps object keys sorted, so dump() gives the same string each time.
// The tool reports itself as not safe to run beside others.
TEST(ApplyPatchTool, RegisteredUnderNameAndAlias) {
  Registry reg;
  for (const char* name : {"apply_patch", "patch"}) {
    const Tool* t = reg.find(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_NE(dynamic_cast<const ApplyPatchTool*>(t), nullptr) << name;
  }
  ApplyPatchTool t;
  EXPECT_EQ(t.input_schema().dump(),
            R"({"properties":{"patch":{"description":"Unified diff / patch text to apply.",)"
            R"("type":"string"}},"required":["patch"],"type":"object"})");
  EXPECT_FALSE(t.is_concurrency_safe());
}

// ---- against git apply ----------------------------------------------------------

// Runs a program to its end; an empty output when it could not start.
util::ProcessOutput run(const std::vector<std::string>& argv, const fs::path& cwd,
                        std::optional<std::string> input = std::nullopt,
                        std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  // A program that cannot be started fails the test but lets the caller go on with an empty
  // result. The exit status is left to the caller, because a refusal by git is a proper outcome in
  // many cases.
  util::ProcessSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  spec.env = std::move(env);
  spec.stdin_data = std::move(input);
  spec.timeout = std::chrono::seconds(60);
  auto r = util::run_process(spec);
  EXPECT_TRUE(r.has_value()) << argv[0];
  return r ? *r : util::ProcessOutput{};
}

// Returns what the program printed and does not check its exit status: diff ends with status 1
// whenever two files differ, which is the usual case here.
std::string run_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
  return run(argv, cwd).out;
}

// Looks in three fixed folders instead of searching PATH, so a program installed elsewhere counts
// as absent and the tests that need it are skipped.
bool have(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (fs::exists(fs::path(dir) / program)) return true;
  return false;
}

// Applies `patch` to `before` once with the tool and once with `git apply`
// and expects the same tree from both.
void expect_same_as_git_apply(const Tree& before, const std::string& patch, const Tree& after) {
  // Git runs first and has to reach `after`, which proves that the expected tree itself is right
  // before the tool is held to it. The ASSERT lines leave this helper but not the calling test.
  // Whitespace warnings are turned off because some patches carry CRLF lines on purpose.
  testing::TempDir ours, theirs;
  plant(ours.path(), before);
  plant(theirs.path(), before);
  auto git = run({"git", "apply", "--whitespace=nowarn", "-"}, theirs.path(), patch);
  ASSERT_TRUE(git.success()) << git.status_text() << " " << git.err << "\n" << patch;
  auto out = run_tool(patch, ours.path());
  ASSERT_FALSE(out.is_error) << out.text << "\n" << patch;
  EXPECT_EQ(snapshot(theirs.path()), after) << patch;
  EXPECT_EQ(snapshot(ours.path()), snapshot(theirs.path())) << patch;
}

// A later hunk never matches lines an earlier hunk wrote: in a file that
// moved on since the patch was made, the line the first hunk adds must not
// be taken for the equal line the second hunk removes.
TEST(ApplyPatchAgainstGit, LaterHunksSkipLinesEarlierHunksWrote) {
  if (!have("git")) GTEST_SKIP() << "git is not installed";
  testing::TempHome home;
  const std::string patch = "--- a/f\n+++ b/f\n@@ -1,0 +2 @@\n+X\n@@ -4 +4,0 @@\n-X\n";
  const std::string before = "m1\nm2\nm3\na\nb\nc\nX\nd\n";
  const std::string after = "m1\nX\nm2\nm3\na\nb\nc\nd\n";
  testing::TempDir ours, theirs;
  testing::write_file(ours.path() / "f", before);
  testing::write_file(theirs.path() / "f", before);
  // Git has to be told that the patch carries no context; the tool is given no such option and
  // works it out from the hunks.
  auto git = run({"git", "apply", "--unidiff-zero", "-"}, theirs.path(), patch);
  ASSERT_TRUE(git.success()) << git.err;
  EXPECT_EQ(testing::read_file(theirs.path() / "f"), after);
  auto out = run_tool(patch, ours.path());
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(testing::read_file(ours.path() / "f"), after);
}

// Hunks land where `git apply` lands them, or are refused where it refuses
// them: each case runs through both.
TEST(ApplyPatchAgainstGit, HunkPlacement) {
  if (!have("git")) GTEST_SKIP() << "git is not installed";
  testing::TempHome home;
  // Ten lines that all differ, so a hunk has just one place where its old lines match, and a
  // refusal comes from the placement rules, not from an ambiguous match.
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view hunk;
    bool zero_context;       // the patch has no unchanged line anywhere
    std::string expected;    // the new text; empty when refused
  };
  const Case cases[] = {
      {"equal distance: the later match", "k\nx\nk\nh\nk\ny\nk\n", "@@ -4 +4 @@\n-k\n+K\n", true,
       "k\nx\nk\nh\nK\ny\nk\n"},
      {"searched from the new start, which counts earlier hunks' lines",
       "a\nb\nk\nc\nd\ne\nk\nf\n", "@@ -3 +7 @@\n-k\n+K\n", true, "a\nb\nk\nc\nd\ne\nK\nf\n"},
      {"insertion at the new start", ten, "@@ -4,0 +7 @@\n+new\n", true,
       "1\n2\n3\n4\n5\n6\nnew\n7\n8\n9\n10\n"},
      {"zero context: old start 1 is not tied to the beginning", ten, "@@ -1 +1 @@\n-5\n+F\n", true,
       "1\n2\n3\n4\nF\n6\n7\n8\n9\n10\n"},
      {"zero context: old start 0 inserts at the top", ten, "@@ -0,0 +1 @@\n+top\n", true,
       "top\n" + ten},
      {"no context after the change: tied to the end of the file", "x\ny\nz\nmore\nother\n",
       "@@ -4,3 +4,3 @@\n x\n y\n-z\n+Z\n", false, ""},
      {"no context after the change, at the end", "q\nx\ny\nz\n", "@@ -4,3 +4,3 @@\n x\n y\n-z\n+Z\n",
       false, "q\nx\ny\nZ\n"},
      {"old start 1: tied to the beginning", ten, "@@ -1,2 +1,2 @@\n-5\n+F\n 6\n", false, ""},
      {"old start 2: free to move", ten, "@@ -2,2 +2,2 @@\n-5\n+F\n 6\n", false,
       "1\n2\n3\n4\nF\n6\n7\n8\n9\n10\n"},
      {"a lone zero-context hunk among context hunks is tied to the end", ten,
       "@@ -5 +5 @@\n-5\n+F\n", false, ""},
      {"creation hunk on a file with text", ten, "@@ -0,0 +1 @@\n+new\n", false, ""},
      {"found far from the stated line", "x\ny\n" + ten, "@@ -2,2 +2,2 @@\n-9\n+N\n 10\n", false,
       "x\ny\n1\n2\n3\n4\n5\n6\n7\n8\nN\n10\n"},
  };
  for (const auto& c : cases) {
    Hunk h = hunk_of(c.hunk);
    // A refusal is turned into an empty string. No accepted case here expects an empty text, so
    // the two cannot be mixed up.
    auto ours = hunk::apply_hunk(c.text, h, c.zero_context);
    EXPECT_EQ(ours ? *ours : std::string(), c.expected) << c.name;

    testing::TempDir dir;
    testing::write_file(dir.path() / "f", c.text);
    std::vector<std::string> argv = {"git", "apply"};
    // The flag given to apply_hunk and the option given to git come from the same field, so both
    // sides follow the same placement rules.
    if (c.zero_context) argv.push_back("--unidiff-zero");
    argv.push_back("-");
    auto git = run(argv, dir.path(), fmt::format("--- a/f\n+++ b/f\n{}", c.hunk));
    EXPECT_EQ(git.success() ? testing::read_file(dir.path() / "f") : std::string(), c.expected)
        << c.name << ": git apply says " << git.err;
  }
}

// Files with their text; a name ending in "*" is an executable file.
void plant_with_modes(const fs::path& dir, const Tree& files) {
  // The star travels in the name, so a Tree can state modes without another type: "run.sh*" is
  // written as run.sh with mode 0755, other names with 0644. The modes are replaced outright, so
  // the umask of the test run has no influence on them.
  for (const auto& [name, text] : files) {
    bool exec = name.ends_with('*');
    fs::path p = dir / (exec ? name.substr(0, name.size() - 1) : name);
    testing::write_file(p, text);
    fs::permissions(p, exec ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
  }
}

// The reverse of plant_with_modes. It looks at the owner's execute bit alone, so a wrong mode
// shows up as a different name, while differences in the group and other bits pass unnoticed.
Tree snapshot_with_modes(const fs::path& dir) {
  Tree out;
  for (auto& [name, text] : snapshot(dir)) {
    bool exec = (fs::status(dir / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
    out[exec ? name + "*" : name] = text;
  }
  return out;
}

// What git's extended header lines say (renames, copies, modes, empty files),
// side prefixes, quoted names and plain `diff -N` creations and deletions are
// applied as `git apply` applies them; what git refuses is refused, leaving
// the tree untouched.
TEST(ApplyPatchAgainstGit, FileOperations) {
  if (!have("git")) GTEST_SKIP() << "git is not installed";
  struct Case {
    std::string_view name;
    Tree before;
    std::string patch;
    std::vector<std::string> git_args;  // besides "apply"
    std::optional<Tree> after;          // nothing: refused
    // Refused although git applies it: git skips a lone "Binary files"
    // line of `diff -r` silently, and makes symbolic links a patch names.
    bool only_we_refuse = false;
  };
  // `diff -N` gives the side that does not exist the date 1970-01-01. That date is what separates
  // a deletion from an update that empties a file: in the cases below "gone" has it on its new
  // side and disappears, while the plain diff with an ordinary date leaves f behind with no text.
  const std::string epoch = "\t1970-01-01 00:00:00.000000000 +0000";
  const std::string stamp = "\t2024-05-01 10:00:00.000000000 +0200";
  const Case cases[] = {
      {"rename without changes", {{"old.txt", "1\n"}, {"keep", "k\n"}},
       "diff --git a/old.txt b/sub/new.txt\nsimilarity index 100%\nrename from old.txt\n"
       "rename to sub/new.txt\n",
       {}, Tree{{"sub/new.txt", "1\n"}, {"keep", "k\n"}}},
      {"rename with changes", {{"old.txt", "1\n2\n3\n"}},
       "diff --git a/old.txt b/new.txt\nsimilarity index 60%\nrename from old.txt\n"
       "rename to new.txt\nindex 1..2 100644\n--- a/old.txt\n+++ b/new.txt\n"
       "@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n",
       {}, Tree{{"new.txt", "1\ntwo\n3\n"}}},
      {"copy with changes", {{"a.txt", "1\n2\n"}},
       "diff --git a/a.txt b/b.txt\nsimilarity index 50%\ncopy from a.txt\ncopy to b.txt\n"
       "--- a/a.txt\n+++ b/b.txt\n@@ -1,2 +1,2 @@\n 1\n-2\n+3\n",
       {}, Tree{{"a.txt", "1\n2\n"}, {"b.txt", "1\n3\n"}}},
      {"new empty file", {},
       "diff --git a/empty b/empty\nnew file mode 100644\nindex 0000000..e69de29\n", {},
       Tree{{"empty", ""}}},
      {"deleted empty file", {{"empty", ""}, {"keep", "k\n"}},
       "diff --git a/empty b/empty\ndeleted file mode 100644\nindex e69de29..0000000\n", {},
       Tree{{"keep", "k\n"}}},
      {"mode change only", {{"run.sh", "echo\n"}},
       "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n", {},
       Tree{{"run.sh*", "echo\n"}}},
      {"mode change back with a change", {{"run.sh*", "echo\n"}},
       "diff --git a/run.sh b/run.sh\nold mode 100755\nnew mode 100644\nindex 1..2\n"
       "--- a/run.sh\n+++ b/run.sh\n@@ -1 +1 @@\n-echo\n+echo hi\n",
       {}, Tree{{"run.sh", "echo hi\n"}}},
      {"new executable file", {},
       "diff --git a/tool b/tool\nnew file mode 100755\nindex 0000000..1\n--- /dev/null\n"
       "+++ b/tool\n@@ -0,0 +1 @@\n+#!/bin/sh\n",
       {}, Tree{{"tool*", "#!/bin/sh\n"}}},
      {"quoted names with octal escapes", {{"t\xc3\xa9st file\t.txt", "1\n"}},
       "diff --git \"a/t\\303\\251st file\\t.txt\" \"b/t\\303\\251st file\\t.txt\"\nindex 1..2 100644\n"
       "--- \"a/t\\303\\251st file\\t.txt\"\n+++ \"b/t\\303\\251st file\\t.txt\"\n"
       "@@ -1 +1 @@\n-1\n+2\n",
       {}, Tree{{"t\xc3\xa9st file\t.txt", "2\n"}}},
      {"quoted rename", {{"a b", "1\n"}},
       "diff --git a/a b b/\"q\\\"d\"\nsimilarity index 100%\nrename from a b\nrename to \"q\\\"d\"\n",
       {}, Tree{{"q\"d", "1\n"}}},
      {"names with spaces", {{"my dir/my file", "1\n"}},
       "diff --git a/my dir/my file b/my dir/my file\nindex 1..2 100644\n--- a/my dir/my file\n"
       "+++ b/my dir/my file\n@@ -1 +1 @@\n-1\n+2\n",
       {}, Tree{{"my dir/my file", "2\n"}}},
      {"mnemonic prefixes c/ and w/", {{"d/f", "1\n"}},
       "diff --git c/d/f w/d/f\nindex 1..2 100644\n--- c/d/f\n+++ w/d/f\n@@ -1 +1 @@\n-1\n+2\n", {},
       Tree{{"d/f", "2\n"}}},
      {"mnemonic prefixes i/ and w/ on a creation", {},
       "diff --git i/d/n w/d/n\nnew file mode 100644\nindex 0..1\n--- /dev/null\n+++ w/d/n\n"
       "@@ -0,0 +1 @@\n+n\n",
       {}, Tree{{"d/n", "n\n"}}},
      {"mnemonic prefixes o/ and w/", {{"f", "1\n"}},
       "diff --git o/f w/f\nindex 1..2 100644\n--- o/f\n+++ w/f\n@@ -1 +1 @@\n-1\n+2\n", {},
       Tree{{"f", "2\n"}}},
      {"no prefixes (git apply -p0)", {{"a/x", "1\n"}, {"top", "t\n"}},
       "diff --git a/x a/x\nindex 1..2 100644\n--- a/x\n+++ a/x\n@@ -1 +1 @@\n-1\n+2\n"
       "diff --git top top\nindex 1..2 100644\n--- top\n+++ top\n@@ -1 +1 @@\n-t\n+T\n",
       {"-p0"}, Tree{{"a/x", "2\n"}, {"top", "T\n"}}},
      {"diff -ruN between two trees", {{"gone", "1\n2\n"}, {"sub/keep", "x\n"}},
       "diff -ruN old/gone new/gone\n--- old/gone" + stamp + "\n+++ new/gone" + epoch +
           "\n@@ -1,2 +0,0 @@\n-1\n-2\ndiff -ruN old/sub/keep new/sub/keep\n--- old/sub/keep" +
           stamp + "\n+++ new/sub/keep" + stamp + "\n@@ -1 +1 @@\n-x\n+y\n" +
           "diff -ruN old/sub/new new/sub/new\n--- old/sub/new" + epoch + "\n+++ new/sub/new" +
           stamp + "\n@@ -0,0 +1 @@\n+n\n",
       {}, Tree{{"sub/keep", "y\n"}, {"sub/new", "n\n"}}},
      {"plain diff emptying a file keeps it", {{"f", "1\n"}},
       "--- a/f" + stamp + "\n+++ b/f" + stamp + "\n@@ -1 +0,0 @@\n-1\n", {}, Tree{{"f", ""}}},
      {"plain diff adding to a missing file creates it", {},
       "--- a/n\n+++ b/n\n@@ -0,0 +1 @@\n+n\n", {}, Tree{{"n", "n\n"}}},
      // Refused by both.
      {"binary change", {{"img", "1\n"}},
       "diff --git a/img b/img\nindex 1..2 100644\nBinary files a/img and b/img differ\n", {},
       std::nullopt},
      {"binary patch data", {{"img", "1\n"}},
       "diff --git a/img b/img\nindex 1..2 100644\nGIT binary patch\nliteral 1\nIcmZpU001=;0RR91\n\n"
       "literal 1\nIcmZpU001=;0RR91\n\n",
       {}, std::nullopt},
      {"binary change beside a text change", {{"img", "1\n"}, {"t", "1\n"}},
       "--- a/t\n+++ b/t\n@@ -1 +1 @@\n-1\n+2\nBinary files a/img and b/img differ\n", {},
       std::nullopt, true},
      {"deletion whose hunks miss lines", {{"f", "1\n2\n"}},
       "diff --git a/f b/f\ndeleted file mode 100644\n--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-1\n",
       {}, std::nullopt},
      {"deleting a file with text without hunks", {{"f", "1\n"}},
       "diff --git a/f b/f\ndeleted file mode 100644\n", {}, std::nullopt},
      {"rename onto an existing file", {{"a", "1\n"}, {"b", "2\n"}},
       "diff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n", {}, std::nullopt},
      {"rename of a missing file", {},
       "diff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n", {}, std::nullopt},
      {"symbolic link", {},
       "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 @@\n+/etc/passwd\n"
       "\\ No newline at end of file\n",
       {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir ours, theirs;
    plant_with_modes(ours.path(), c.before);
    plant_with_modes(theirs.path(), c.before);
    // The extra arguments go before the "-", which makes git read the patch from its standard
    // input.
    std::vector<std::string> argv = {"git", "apply"};
    argv.insert(argv.end(), c.git_args.begin(), c.git_args.end());
    argv.push_back("-");
    auto git = run(argv, theirs.path(), c.patch);
    auto out = run_tool(c.patch, ours.path());
    // Both trees are held against the stated result rather than just against each other, so a
    // mistake shared by the two would still be noticed.
    if (c.after) {
      EXPECT_TRUE(git.success()) << c.name << ": " << git.err;
      EXPECT_FALSE(out.is_error) << c.name << ": " << out.text;
      EXPECT_EQ(snapshot_with_modes(theirs.path()), *c.after) << c.name;
      EXPECT_EQ(snapshot_with_modes(ours.path()), *c.after) << c.name;
    } else {
      // Git's own answer is checked here too: it must refuse as well, unless the case is marked as
      // one that only the tool refuses. A git that behaves differently thus shows up as a failure
      // instead of passing silently.
      EXPECT_EQ(git.success(), c.only_we_refuse) << c.name << ": " << git.err;
      EXPECT_TRUE(out.is_error) << c.name << ": " << out.text;
      // A third folder planted in the same way shows what an untouched tree looks like, modes
      // included.
      testing::TempDir fresh;
      plant_with_modes(fresh.path(), c.before);
      EXPECT_EQ(snapshot_with_modes(ours.path()), snapshot_with_modes(fresh.path())) << c.name;
    }
  }
}

// Takes a patch git itself wrote for a commit that adds, changes and deletes files, instead of one
// typed by hand, and applies it to the files as they were before.
TEST(ApplyPatchAgainstGit, GitDiffOfAddModifyDelete) {
  if (!have("git")) GTEST_SKIP() << "git is not installed";
  testing::TempHome home;
  std::string long_text;
  for (int i = 1; i <= 30; ++i) long_text += fmt::format("line {}\n", i);
  const Tree before = {
      {"src/main.c", "int helper(void)\n{\n  return 1;\n}\n\nint main(void)\n{\n  return "
                     "helper();\n}\n"},
      {"notes.txt", long_text},
      {"schema.sql", "-- users table\ncreate table users (id int);\n-- end\n"},
      {"gone.txt", "bye\nnow\n"},
  };
  Tree after = before;
  after.erase("gone.txt");
  after["src/main.c"] =
      "int helper(void)\n{\n  return 2;\n}\n\nint main(void)\n{\n  /* call it */\n  return "
      "helper();\n}\n";
  std::string notes = long_text;
  notes.replace(notes.find("line 3\n"), 7, "line three\n\n");
  notes.replace(notes.find("line 25\n"), 8, "");
  after["notes.txt"] = notes;
  after["schema.sql"] = "-- people table\ncreate table users (id int);\n";
  after["docs/added.md"] = "# Added\n\ntext\n";

  testing::TempDir repo;
  const fs::path r = repo.path();
  plant(r, before);
  // The identity is passed on the command line because a commit needs one and the temporary home
  // has no settings to take it from. With autocrlf off, git stores the bytes as planted.
  const std::vector<std::string> git = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com",
                                        "-c", "core.autocrlf=false"};
  auto g = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_ok(argv, r);
  };
  g({"init", "-q"});
  g({"add", "-A"});
  g({"commit", "-q", "-m", "base"});
  // plant only writes files, so a deletion needs its own step. `add -A` then stages the removal
  // along with the new and changed files, and `diff --cached` compares that with the base commit.
  fs::remove_all(r / "src");
  fs::remove(r / "gone.txt");
  plant(r, after);
  g({"add", "-A"});
  const std::string patch = g({"diff", "--cached"});
  // These checks make sure the patch really contains the forms this test is about; without them a
  // change in git's output could leave it testing less than it seems to.
  ASSERT_NE(patch.find("deleted file mode"), std::string::npos) << patch;
  ASSERT_NE(patch.find("new file mode"), std::string::npos) << patch;
  // The removed SQL comments appear as lines beginning "--- ".
  ASSERT_NE(patch.find("\n--- users table\n"), std::string::npos) << patch;
  expect_same_as_git_apply(before, patch, after);
}

// Compares line-end handling with git on patches from plain `diff -u`: CRLF files, and files that
// gain, lose or lack a final newline on one side or both.
TEST(ApplyPatchAgainstGit, DiffUWithCrlfAndMissingNewlines) {
  if (!have("git") || !have("diff")) GTEST_SKIP() << "git or diff is not installed";
  testing::TempHome home;
  const Tree before = {
      {"crlf.txt", "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\n"},
      {"nonl.txt", "alpha\nbeta\ngamma"},
      {"addnl.txt", "x\ny"},
      {"dropnl.txt", "x\ny\n"},
      {"crlf_nonl.txt", "a\r\nb\r\nc"},
      {"blank.txt", "first\n\nlast\n"},
  };
  const Tree after = {
      {"crlf.txt", "one\r\nTWO\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\nten\r\n"},
      {"nonl.txt", "alpha\nbeta\nGAMMA"},
      {"addnl.txt", "x\ny\n"},
      {"dropnl.txt", "x\nY"},
      {"crlf_nonl.txt", "a\r\nB\r\nc"},
      {"blank.txt", "first\n\nLAST\n"},
      {"created.txt", "made\r\nhere"},
  };
  testing::TempDir tree;
  // The two trees are named a and b so that diff's header lines carry the prefixes that are
  // stripped when the patch is applied.
  plant(tree.path() / "a", before);
  plant(tree.path() / "b", after);
  std::string patch;
  // Going through `after` covers every file, because each name in `before` is there as well; none
  // is deleted. created.txt has no old side, so it is compared with /dev/null, which makes its
  // section a creation.
  for (const auto& [name, _] : after) {
    std::string old_side = before.contains(name) ? "a/" + name : "/dev/null";
    patch += run_ok({"diff", "-u", old_side, "b/" + name}, tree.path());
  }
  ASSERT_NE(patch.find("\\ No newline at end of file"), std::string::npos) << patch;
  ASSERT_NE(patch.find("\r\n"), std::string::npos) << patch;
  expect_same_as_git_apply(before, patch, after);

  // Editors strip the space of an empty unchanged line; git reads such a
  // line as unchanged and empty, and so does the tool.
  std::string stripped = patch;
  // Each pass deletes the lone space between two newlines, so a patch line " " becomes an empty
  // line and the text gets shorter until no such place is left. The check after it makes sure that
  // at least one line was changed.
  for (size_t p; (p = stripped.find("\n \n")) != std::string::npos;) stripped.erase(p + 1, 1);
  ASSERT_NE(stripped, patch);
  expect_same_as_git_apply(before, stripped, after);
}

// ---- this repository's history, replayed -------------------------------------

// One changed file of a commit, from `git diff-tree --raw`.
struct Change {
  // A mode of 0 means that the file does not exist on that side: old_mode is 0 for an addition and
  // new_mode for a deletion. The blob id of such a side names no content and must not be looked
  // up.
  uint32_t old_mode = 0, new_mode = 0;
  std::string old_blob, new_blob;
  std::string path;
};

// Reads git's mode strings: "100644" gives 0100644, which is 33188. A character outside 0 to 7
// gives nothing, and an empty string gives 0. Git's six digits need 18 bits, so they fit well
// within 32.
std::optional<uint32_t> octal(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// The records of `git diff-tree -r -z --raw --no-abbrev --no-renames`.
std::vector<Change> parse_raw(std::string_view raw) {
  // A record reads ":100644 100755 <old id> <new id> M", a NUL, the path and another NUL. Paths
  // come unquoted in this form, so the NUL is the only safe place to end one.
  std::vector<Change> out;
  size_t i = 0;
  // Returns the text up to `end` and moves `i` past that character. When it is not found the rest
  // is taken and `i` stops at the end, so cut-off input gives empty fields instead of a read out
  // of range.
  auto field = [&](char end) {
    size_t e = raw.find(end, i);
    if (e == std::string_view::npos) e = raw.size();
    std::string_view f = raw.substr(i, e - i);
    i = std::min(raw.size(), e + 1);
    return f;
  };
  while (i < raw.size() && raw[i] == ':') {
    ++i;
    Change c;
    c.old_mode = octal(field(' ')).value_or(0);
    c.new_mode = octal(field(' ')).value_or(0);
    c.old_blob = std::string(field(' '));
    c.new_blob = std::string(field(' '));
    // The status is read just to step over it, since the two modes already tell additions from
    // deletions. A record has a single path because renames are turned off; a rename record would
    // have two, and the loop would lose its place.
    field('\0');  // status
    c.path = std::string(field('\0'));
    out.push_back(std::move(c));
  }
  return out;
}

// The contents of blobs by id, from one `git cat-file --batch`.
std::map<std::string, std::string> read_blobs(const fs::path& repo, const std::set<std::string>& ids,
                                              const std::map<std::string, std::string>& env) {
  // The ids come from a set, so content shared by several commits is asked for once, and a single
  // git process answers all the requests.
  std::string request;
  for (const auto& id : ids) request += id + "\n";
  auto out = run({"git", "-C", repo.string(), "cat-file", "--batch"}, repo, request, env);
  std::map<std::string, std::string> blobs;
  std::string_view rest = out.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view head = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // A header reads "<id> blob <size>". An id that git does not know is answered with "<id>
    // missing" and no content, so the loop goes straight on to the next header, and that id stays
    // out of the map.
    size_t sp1 = head.find(' '), sp2 = head.rfind(' ');
    if (sp1 == std::string_view::npos || head.substr(sp1 + 1, 4) != "blob") continue;
    size_t size = std::stoul(std::string(head.substr(sp2 + 1)));
    // The content may hold newlines, so it is cut by its size and not by searching. Git adds one
    // newline after it, hence size + 1: for "abc" the size is 3 and 4 bytes are taken off. Output
    // that ends too early stops the loop.
    if (size + 1 > rest.size()) break;
    blobs[std::string(head.substr(0, sp1))] = std::string(rest.substr(0, size));
    rest.remove_prefix(size + 1);
  }
  return blobs;
}

// What `git log --format=%x01%H ...` says of each commit, by commit id, in
// the log's order.
std::vector<std::pair<std::string, std::string>> split_log(std::string_view log, char id_end) {
  // `id_end` is the character git puts after the commit line: a NUL when the log was asked for
  // with -z, a newline otherwise. The \x01 from the format marks where a commit begins.
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = log.find('\x01');
  while (at != std::string_view::npos) {
    size_t end = log.find(id_end, at);
    if (end == std::string_view::npos) break;
    std::string id(log.substr(at + 1, end - at - 1));
    size_t body = end + 1;
    // Git may put an empty line between the commit line and the body; it is dropped so that the
    // body starts with the first record or diff line.
    if (body < log.size() && log[body] == '\n') ++body;
    // The body runs to the mark of the next commit or, for the last one, to the end of the log;
    // `at` then becomes npos and the loop stops.
    size_t next = log.find('\x01', body);
    out.emplace_back(std::move(id), std::string(log.substr(
                                        body, next == std::string_view::npos ? next : next - body)));
    at = next;
  }
  return out;
}

// Every commit of this repository's recent history, written as a patch by
// `git log -p` with three, one and no lines of context and by `diff -ruN`
// between the two trees, goes through the tool and through `git apply` on
// the files the commit changes, as its parent had them. Both must leave the
// same files, or both must refuse. It takes a while (hundreds of programs
// run), so it runs under the "slow" label only.
TEST(ApplyPatchAgainstGit, ReplaysThisRepositorysHistory) {
#ifndef VEK_SOURCE_DIR
  GTEST_SKIP() << "the source folder is unknown";
#else
  if (!util::env::get("VEK_SLOW_TESTS")) GTEST_SKIP() << "runs with the slow tests";
  const fs::path repo = VEK_SOURCE_DIR;
  if (!have("git") || !have("diff")) GTEST_SKIP() << "git or diff is not installed";
  if (!fs::exists(repo / ".git")) GTEST_SKIP() << "the source folder is no git checkout";
  testing::TempHome home;
  testing::TempDir scratch;
  // Git without the developer's settings, and without a repository above
  // the scratch folder to apply patches relative to.
  const std::map<std::string, std::string> env = {
      {"PATH", util::env::get("PATH").value_or("/usr/bin:/bin")},
      {"HOME", home.path().string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CEILING_DIRECTORIES", scratch.path().string()},
      {"LC_ALL", "C"},
      {"TZ", "UTC"}};
  // Runs git on the source folder with the fixed environment, so the developer's own settings
  // cannot change the form of the patches. With quotePath on, names with bytes outside ASCII come
  // quoted, so unquoting is covered by the replay too.
  auto git_out = [&](std::vector<std::string> args, std::optional<std::string> input = {}) {
    std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "core.quotePath=true"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, repo, std::move(input), env);
    EXPECT_TRUE(r.success()) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.err;
    return r.out;
  };
  // Every log run shares these options and so lists the same commits, which lets the patches be
  // matched to the file lists by commit id. External diff programs and text conversion are off
  // because their output could not be applied as a patch.
  const std::vector<std::string> log = {"log", "--no-merges", "--max-count=150", "--no-color",
                                        "--no-ext-diff", "--no-textconv", "--format=%x01%H"};
  auto log_with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), log.begin(), log.end());
    return git_out(args);
  };

  // The files each commit changes (a commit at the edge of a shallow clone
  // shows as adding every file, as its patches do).
  const auto raw = split_log(log_with({"--raw", "-z", "--no-abbrev", "--no-renames"}), '\0');
  if (raw.empty()) GTEST_SKIP() << "no history";
  std::vector<std::pair<std::string, std::vector<Change>>> commits;
  std::set<std::string> blobs;
  size_t skipped = 0;
  for (const auto& [id, text] : raw) {
    std::vector<Change> changes = parse_raw(text);
    // Links and submodules are outside what the tool patches.
    if (std::any_of(changes.begin(), changes.end(), [](const Change& c) {
          // The mask keeps the file type bits of a mode: 0100644 and 0100755 both give 0100000, a
          // regular file, while a link (0120000) or a submodule (0160000) does not. A mode of 0 is
          // an absent side and is let through.
          return (c.old_mode != 0 && (c.old_mode & 0170000) != 0100000) ||
                 (c.new_mode != 0 && (c.new_mode & 0170000) != 0100000);
        })) {
      ++skipped;
      continue;
    }
    for (const auto& c : changes) {
      // Only sides that exist are asked for, since the id on the other side stands for no content.
      if (c.old_mode) blobs.insert(c.old_blob);
      if (c.new_mode) blobs.insert(c.new_blob);
    }
    commits.emplace_back(id, std::move(changes));
  }
  const auto contents = read_blobs(repo, blobs, env);
  // So are binary files (test images, say): the tool patches text only.
  std::erase_if(commits, [&](const auto& commit) {
    // A NUL byte anywhere in either side marks the whole commit as binary. An id that is not in
    // the map, like that of an absent side, is passed over.
    const bool binary = std::any_of(commit.second.begin(), commit.second.end(), [&](const Change& c) {
      for (const auto* blob : {&c.old_blob, &c.new_blob}) {
        auto it = contents.find(*blob);
        if (it != contents.end() && it->second.find('\0') != std::string::npos) return true;
      }
      return false;
    });
    // The count can be kept inside the condition because erase_if calls it exactly once for each
    // commit.
    if (binary) ++skipped;
    return binary;
  });

  // One way to write a commit as a patch and apply it, together with the patches by commit id and
  // the tally of results. The form without log arguments leaves `patches` empty, as its patch is
  // made for each commit from the two planted trees.
  struct Form {
    std::string name;
    std::vector<std::string> log_args;  // empty: diff -ruN between the trees
    bool unidiff_zero = false;
    // Applied to files that moved on since: lines added at the top, and the
    // first lines repeated at the end, so hunks must be searched for and
    // some can land in two places.
    bool drifted = false;
    std::map<std::string, std::string> patches;
    size_t applied = 0, refused = 0;
  };
  // -M makes git write renames as such, while the file lists were read with renames off. A renamed
  // file is therefore listed as one deletion and one addition, and its old path gets planted for
  // the patch to find.
  std::vector<Form> forms = {
      {"-U3", {"-p", "-M", "-U3"}}, {"-U1", {"-p", "-M", "-U1"}}, {"-U0", {"-p", "-M", "-U0"}, true},
      {"diff -ruN", {}}, {"-U3 on moved files", {"-p", "-M", "-U3"}, false, true},
      {"-U0 on moved files", {"-p", "-M", "-U0"}, true, true}};
  // One log run gives the patches of all commits for a form, which saves starting git once per
  // commit.
  for (auto& f : forms)
    if (!f.log_args.empty())
      for (auto& [id, patch] : split_log(log_with(f.log_args), '\n')) f.patches[id] = patch;

  for (const auto& [id, changes] : commits) {
    // Writes the commit's files as its parent had them, or as the commit left them. A missing blob
    // ends this lambda but not the test, so the case goes on after the failure has been recorded.
    auto plant_side = [&](const fs::path& dir, bool old_side, bool drifted = false) {
      Tree files;
      for (const auto& c : changes) {
        uint32_t mode = old_side ? c.old_mode : c.new_mode;
        if (mode == 0) continue;
        auto it = contents.find(old_side ? c.old_blob : c.new_blob);
        ASSERT_NE(it, contents.end()) << c.path;
        std::string text = it->second;
        if (drifted) {
          size_t end = 0;
          for (int n = 0; n < 30 && end < text.size(); ++n) {
            size_t nl = text.find('\n', end);
            end = nl == std::string::npos ? text.size() : nl + 1;
          }
          std::string repeat = text.substr(0, end);
          text = "moved 1\nmoved 2\nmoved 3\nmoved 4\nmoved 5\n" + text + repeat;
        }
        // Any execute bit adds the star, in the notation plant_with_modes reads.
        files[(mode & 0111) ? c.path + "*" : c.path] = std::move(text);
      }
      // The folder is made even when this side has no files, as with a commit that only adds some:
      // diff needs both folders, and both programs need a working folder to run in.
      fs::create_directories(dir);
      plant_with_modes(dir, files);
    };
    for (auto& f : forms) {
      const std::string where = fmt::format("{} of commit {}", f.name, id);
      std::string patch;
      const fs::path base = scratch.path() / "case";
      // The same path serves every case, so it is cleared first; a file left from the last commit
      // would otherwise show up in diff's output.
      fs::remove_all(base);
      if (f.log_args.empty()) {
        plant_side(base / "a", true);
        plant_side(base / "b", false);
        // Running from `base` with the bare names a and b gives headers with one leading part to
        // strip. TZ is set to UTC in the environment, so the date of a missing side reads
        // 1970-01-01 00:00:00 +0000 wherever the test runs.
        patch = run({"diff", "-ruN", "a", "b"}, base, std::nullopt, env).out;
      } else {
        auto it = f.patches.find(id);
        ASSERT_NE(it, f.patches.end()) << where;
        patch = it->second;
      }
      plant_side(base / "ours", true, f.drifted);
      plant_side(base / "theirs", true, f.drifted);
      std::vector<std::string> argv = {"git", "apply"};
      if (f.unidiff_zero) argv.push_back("--unidiff-zero");
      argv.push_back("-");
      auto theirs = run(argv, base / "theirs", patch, env);
      auto ours = ApplyPatchTool().call(json{{"patch", patch}}, base / "ours");
      // Git decides what counts as right. Where it refuses, the tool must report an error too, and
      // the trees are not compared.
      if (!theirs.success()) {
        EXPECT_TRUE(ours.is_error) << where << ": git apply refused (" << theirs.err
                                   << "), the tool did not";
        ++f.refused;
        continue;
      }
      EXPECT_FALSE(ours.is_error) << where << ": " << ours.text.substr(0, 500);
      EXPECT_EQ(snapshot_with_modes(base / "ours"), snapshot_with_modes(base / "theirs")) << where;
      ++f.applied;
    }
  }
  // A plain form needs more than two applied commits for each one refused: of 150, 101 against 49
  // passes and 100 against 50 does not. On drifted files the left side counts three times, so 61
  // against 89 is enough (183 > 178).
  for (const auto& f : forms) {
    // The replay means something only when most commits apply (on moved
    // files, when many do).
    EXPECT_GT(f.drifted ? 3 * f.applied : f.applied, 2 * f.refused) << f.name;
    std::cout << fmt::format("{}: {} commits applied alike, {} refused by both\n", f.name,
                             f.applied, f.refused);
  }
  // Skipped commits are printed as well, so that a replay that left out much of the history can be
  // recognised from its output.
  std::cout << fmt::format("{} commits with links, submodules or binary files skipped\n", skipped);
#endif
}

}  // namespace
}  // namespace vek::tool::apply_patch
