/*
 * Checks the two file readers and leads_inside against real files, links and a fifo in a temporary
 * folder. A table pairs a function that creates each path with the error text expected from
 * reading it. The loop reads every path through the folder-bound reader with a 64-byte cap, and
 * the paths that should succeed through the plain reader too.
 */
#include "util/text_file.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::util {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Reading settings files: capped, never blocking on a special file, every
// error naming the file; a file that must stay inside a folder is judged by
// its real path, links (dangling ones too) resolved.
TEST(TextFile, ReadsOnlyWhatIsSafe) {
  testing::TempDir dir;
  const fs::path base = dir.path();
  const fs::path project = base / "project";
  fs::create_directories(project / ".vek");
  // Lies beside `project`, not in it; its value is the marker that no error text may contain.
  write_file(base / "secret.env", "KEY=sk-1\n");
  write_file(project / "inside.toml", "a = 1\n");
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // returns the path to read inside `project`
    const char* error;               // nullptr: reads
  };
  const Case cases[] = {
      {"plain file", [&] { return project / "inside.toml"; }, nullptr},
      {"link inside", [&] {
         // A relative target counts from the link's own folder, so this goes from `.vek` up to
         // `project/inside.toml`.
         fs::create_symlink("../inside.toml", project / ".vek" / "in.toml");
         return project / ".vek" / "in.toml";
       }, nullptr},
      {"link out", [&] {
         fs::create_symlink(base / "secret.env", project / ".vek" / "out.toml");
         return project / ".vek" / "out.toml";
       }, "it is a link leading out of"},
      {"relative link out", [&] {
         // One level further up: the first `..` reaches `project`, the second `base`, where the
         // secret lies.
         fs::create_symlink("../../secret.env", project / ".vek" / "rel.toml");
         return project / ".vek" / "rel.toml";
       }, "it is a link leading out of"},
      {"dangling link out", [&] {
         // The target does not exist, yet the expected error is the refusal, not a missing file:
         // containment is judged before opening.
         fs::create_symlink(base / "nothing-yet", project / ".vek" / "dangling.toml");
         return project / ".vek" / "dangling.toml";
       }, "it is a link leading out of"},
      {"dot-dot in the path", [&] { return project / ".vek" / ".." / ".." / "secret.env"; },
       "it is a link leading out of"},
      {"folder link out", [&] {
         // Here the link is a folder in the middle of the path, so checking only the last
         // component would miss it.
         fs::create_symlink(base, project / "up");
         return project / "up" / "secret.env";
       }, "it is a link leading out of"},
      {"dangling link inside", [&] {
         // Resolves to `.vek/later.toml`, which is inside, so the check passes and the open
         // reports the missing file.
         fs::create_symlink("later.toml", project / ".vek" / "soon.toml");
         return project / ".vek" / "soon.toml";
       }, "No such file or directory"},
      {"link chain out through a dangling folder link", [&] {
         // Two hops: `chain.toml` leads to `project/gone/x.toml`, and `project/gone` leads to
         // `base/gone`, outside although nothing exists there.
         fs::create_symlink(base / "gone", project / "gone");
         fs::create_symlink("../gone/x.toml", project / ".vek" / "chain.toml");
         return project / ".vek" / "chain.toml";
       }, "it is a link leading out of"},
      {"a folder", [&] { return project / ".vek"; }, "Is a directory"},
      {"a fifo", [&] {
         ::mkfifo((project / "fifo.toml").c_str(), 0600);
         // Opening a fifo for reading would normally wait for a writer; the reader opens it
         // non-blocking, then refuses it by type.
         return project / "fifo.toml";
       }, "not a regular file"},
      {"missing", [&] { return project / "none.toml"; }, "No such file or directory"},
      {"not UTF-8", [&] {
         write_file(project / "bad.toml", "a = \"\xff\"\n");
         return project / "bad.toml";
       }, "stream did not contain valid UTF-8"},
      {"too large", [&] {
         // One byte over the cap of 64.
         write_file(project / "big.toml", std::string(65, '#'));
         return project / "big.toml";
       }, "larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    fs::path path = c.make();
    auto within = read_text_file_within(path, project, 64);
    if (!c.error) {
      EXPECT_TRUE(within) << c.name << ": " << within.error().display();
      EXPECT_TRUE(read_text_file(path, 64)) << c.name;
      continue;
    }
    ASSERT_FALSE(within) << c.name;
    // The error must show the path as the caller gave it, not the resolved one.
    EXPECT_NE(within.error().display().find(path.string()), std::string::npos) << within.error().display();
    EXPECT_NE(within.error().display().find(c.error), std::string::npos) << within.error().display();
    EXPECT_EQ(within.error().display().find("sk-1"), std::string::npos);
  }
  // `x` does not exist; the `..` after it simply drops it again, leaving `project` itself, which
  // counts as inside.
  EXPECT_TRUE(leads_inside(project / "x" / "..", project));
  EXPECT_TRUE(leads_inside(project, project.string() + "/"));
  // Whole components are compared, so sharing the leading text `project` is not enough.
  EXPECT_FALSE(leads_inside(base / "project-other", project));
}

}  // namespace
}  // namespace vek::util
