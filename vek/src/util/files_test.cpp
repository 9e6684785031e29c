/*
 * Exercises the file helpers against a real file system: atomic replacement, access through a held
 * folder, backups and the trash. Tests that touch the disk work inside a TempDir, or a TempHome
 * under which the backup and trash code must place its .vek and .Trash folders. Checks tend to
 * come in pairs: one on the content that must have arrived, one on what must not appear, such as a
 * leftover temporary file or a file created behind a link.
 */
#include "util/files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::util {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The mask keeps the permission bits plus set-uid, set-gid and sticky, and drops the file type, so
// results compare directly with values such as 0755.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, NewFileInMissingFolderGets0600) {
  testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the write has to create both parents before it can place
  // the file.
  auto target = dir.path() / "a" / "b" / "new.txt";
  ASSERT_TRUE(atomic::atomic_write(target, "hello"));
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, KeepsModeBitsAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  auto target = dir.path() / "script.sh";
  write_file(target, "old");
  ::chmod(target.c_str(), 0755);
  ASSERT_TRUE(atomic::atomic_write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0755u);
  // A single entry means only script.sh is left; a temporary file that was not renamed or removed
  // would make it two.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, WritesThroughSymbolicLink) {
  testing::TempDir dir;
  auto real = dir.path() / "real.txt";
  auto link = dir.path() / "link.txt";
  write_file(real, "old");
  // The link text is relative, so it counts from the link's own folder. A write that resolved it
  // against the working directory would miss real.txt.
  fs::create_symlink("real.txt", link);
  ASSERT_TRUE(atomic::atomic_write(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
}

TEST(AtomicWrite, FailedWriteLeavesTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  auto target = dir.path() / "f";
  write_file(target, "old");
  // A child process whose file-size limit makes the write fail half-way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child because it applies to the whole process and would also hit later
  // tests. With SIGXFSZ ignored, an oversized write returns an error instead of killing the child,
  // so the error path can run.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 16 bytes are allowed and 4096 are written, so the content cannot fit. The child leaves
    // through _exit, never returning into the test runner, and reports by exit code: 0 only for an
    // Io error whose text names a path.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = atomic::atomic_write(target, std::string(4096, 'x'));
    ::_exit(!r && r.error().kind() == Error::Kind::Io &&
                    r.error().display().find(" at path \"") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(target), "old");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, ConcurrentReaderNeverSeesPartialContent) {
  testing::TempDir dir;
  auto target = dir.path() / "data";
  // The two texts differ in both letter and length, so a truncated or mixed read equals neither of
  // them.
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(atomic::atomic_write(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = read_file(target);
      if (s != a && s != b) ++bad;
    }
  });
  // Even rounds write b and odd rounds write a. As the file starts out as a, each round really
  // changes the content under the reader.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(atomic::atomic_write(target, i % 2 ? a : b));
  // The reader loops until this is set, so it must come before the join, which would otherwise
  // wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// A folder held open keeps receiving the write after its name is swapped for
// a link elsewhere; a link met while opening fails instead of being followed.
TEST(SafeFolder, HeldFolderIsNeverRedirected) {
  testing::TempDir dir;
  // Opening refuses links, so the temporary folder's own path is freed of them first; otherwise a
  // linked temp location would fail the test for the wrong reason.
  const fs::path d = fs::canonical(dir.path());
  fs::create_directories(d / "in");
  fs::create_directories(d / "out");
  auto folder = safe::open_folder(d / "in", false);
  ASSERT_TRUE(folder);
  // The rename keeps the same folder under a new name, so the held handle now means "moved", while
  // the name "in" leads to "out".
  fs::rename(d / "in", d / "moved");
  fs::create_directory_symlink(d / "out", d / "in");
  ASSERT_TRUE(atomic::atomic_write_in(*folder, "f.txt", "data"));
  EXPECT_EQ(read_file(d / "moved" / "f.txt"), "data");
  EXPECT_TRUE(fs::is_empty(d / "out"));
  // Opening through the link now fails, and creating below it too.
  EXPECT_FALSE(safe::open_folder(d / "in", false));
  EXPECT_FALSE(safe::open_folder(d / "in" / "new", true));
  EXPECT_FALSE(fs::exists(d / "out" / "new"));
  // A link at the name itself is refused, not replaced or followed.
  fs::create_symlink(d / "out" / "t", d / "moved" / "l.txt");
  // l.txt points at a file that does not exist, so a followed link would show itself by creating
  // out/t.
  EXPECT_FALSE(atomic::atomic_write_in(*folder, "l.txt", "x"));
  EXPECT_FALSE(fs::exists(d / "out" / "t"));
  // Reads and backups through the held folder never follow a link either.
  testing::write_file(d / "out" / "secret", "s");
  fs::create_symlink(d / "out" / "secret", d / "moved" / "s.txt");
  // The limit of 100 is far above the one byte stored, so the refusal comes from the link and not
  // from the size.
  EXPECT_FALSE(safe::read_in(*folder, "s.txt", 100));
  testing::TempHome home;
  EXPECT_FALSE(backup::backup_in(*folder, "s.txt"));
  EXPECT_EQ(read_file(d / "moved" / "f.txt"), "data");
  // f.txt holds the 4 bytes of "data", which is over the limit of 2; the read must fail rather
  // than return a shortened text.
  auto too_big = safe::read_in(*folder, "f.txt", 2);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("file is too large")) << too_big.error();
}

TEST(Backup, MissingFileGivesNothingAndCreatesNoFolder) {
  testing::TempHome home;
  auto r = backup::backup_file(home.path() / "nope.txt");
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // there was a file to back up.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(home.path() / ".vek"));
}

TEST(Backup, SameSecondBackupsDoNotOverwriteEachOther) {
  testing::TempHome home;
  auto src = home.path() / "notes.md";
  std::vector<fs::path> made;
  // The rounds run back to back, so their backups will usually share a timestamp; different
  // contents make a lost one visible.
  for (int i = 0; i < 3; ++i) {
    write_file(src, "v" + std::to_string(i));
    auto r = backup::backup_file(src);
    ASSERT_TRUE(r && r->has_value());
    made.push_back(**r);
  }
  EXPECT_EQ(made[0].parent_path(), home.path() / ".vek" / "backups");
  EXPECT_TRUE(made[0].filename().string().starts_with("notes.md."));
  EXPECT_TRUE(made[0].filename().string().ends_with(".bak"));
  // Whatever second each fell in, all three contents survive.
  std::set<std::string> contents;
  // Had one backup overwritten another, two paths would read the same text and the set would hold
  // fewer than three.
  for (const auto& p : made) contents.insert(read_file(p));
  EXPECT_EQ(contents, (std::set<std::string>{"v0", "v1", "v2"}));
}

TEST(Trash, MovesAndNeverReplacesAnEarlierItem) {
  testing::TempHome home;
  std::vector<std::string> texts = {"one", "two", "three"};
  for (const auto& t : texts) {
    // The same name is created anew each round, so three items with one original name meet in the
    // trash.
    write_file(home.path() / "notes.md", t);
    ASSERT_TRUE(trash::move_to_trash(home.path() / "notes.md"));
    EXPECT_FALSE(fs::exists(home.path() / "notes.md"));
  }
  std::set<std::string> found;
  for (auto& e : fs::directory_iterator(home.path() / ".Trash")) {
    // The final dot matters: an item stored under the bare name "notes.md" would not match.
    EXPECT_TRUE(e.path().filename().string().starts_with("notes.md."));
    found.insert(read_file(e.path()));
  }
  EXPECT_EQ(found, (std::set<std::string>{"one", "two", "three"}));
}

TEST(Trash, MissingPathIsSuccessAndFoldersMove) {
  testing::TempHome home;
  EXPECT_TRUE(trash::move_to_trash(home.path() / "missing"));
  write_file(home.path() / "dir" / "inner.txt", "x");
  ASSERT_TRUE(trash::move_to_trash(home.path() / "dir"));
  // The count keeps the test from passing on an empty trash, where the loop body would not run at
  // all.
  int n = 0;
  for (auto& e : fs::directory_iterator(home.path() / ".Trash")) {
    ++n;
    EXPECT_EQ(read_file(e.path() / "inner.txt"), "x");
  }
  EXPECT_EQ(n, 1);
}

TEST(FileName, FallbackForPathsWithoutName) {
  EXPECT_EQ(file_name_or("/", "file"), "file");
  // The standard library gives ".." as the file name here, so testing for an empty name alone
  // would not reach the fallback.
  EXPECT_EQ(file_name_or("/a/..", "item"), "item");
  EXPECT_EQ(file_name_or("/a/b.txt", "file"), "b.txt");
}

}  // namespace
}  // namespace vek::util
