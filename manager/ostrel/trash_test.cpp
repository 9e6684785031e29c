#include "ostrel/trash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/paths.hpp"
#include "ostrel/proc.hpp"
#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// What trash-cli, the reference reader of the Trash, lists.
std::string trash_list() {
  ProcOut r = run("/usr/bin/trash-list", {}, RunOptions{.limit = std::chrono::seconds(60)});
  return r.out;
}

TEST(Trash, MovesItemsAndTrashCliSeesThem) {
  TempDir d;
  write_file(d / "a file.txt", "x");
  fs::create_directories(d / "folder/sub");
  write_file(d / "folder/sub/f", "y");
  auto results = trash({d / "a file.txt", d / "folder"});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.trashed) << r.path << ": " << r.error.value_or("");
    EXPECT_FALSE(r.error);
  }
  EXPECT_FALSE(fs::exists(d / "a file.txt"));
  EXPECT_TRUE(fs::exists(home_trash() / "files" / "folder/sub/f"));
  const std::string listed = trash_list();
  EXPECT_NE(listed.find((d / "a file.txt").string()), std::string::npos) << listed;
  EXPECT_NE(listed.find((d / "folder").string()), std::string::npos) << listed;
  EXPECT_TRUE(home_trash_holds(d / "a file.txt"));
  struct stat st;
  ASSERT_EQ(::stat(home_trash().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Trash, MissingFirstDoesNotStopTheRest) {
  TempDir d;
  write_file(d / "second", "x");
  auto results = trash({d / "missing", d / "second"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].trashed);
  EXPECT_EQ(results[0].error.value_or(""), "No such file or directory");
  EXPECT_TRUE(results[1].trashed);
  EXPECT_TRUE(trash({}).empty());
}

TEST(Trash, LinksAreTrashedNotFollowed) {
  TempDir d;
  write_file(d / "target", "keep");
  fs::create_directory_symlink(d / "folder-target", d / "dangling");
  fs::create_symlink(d / "target", d / "link");
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "via");
  EXPECT_TRUE(trash_one(d / "link").trashed);
  EXPECT_TRUE(trash_one(d / "dangling").trashed);
  EXPECT_TRUE(trash_one(d / "via/").trashed);  // a trailing slash still names the link
  EXPECT_TRUE(fs::exists(d / "target"));
  EXPECT_TRUE(fs::is_directory(d / "real"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "via")));
}

TEST(Trash, NameCollisionsKeepBoth) {
  TempDir d;
  for (int i = 0; i < 3; ++i) {
    write_file(d / "same", std::to_string(i));
    TrashResult r = trash_one(d / "same");
    ASSERT_TRUE(r.trashed);
    EXPECT_EQ(testing::read_file(r.trashed_to), std::to_string(i));
    const std::string info = testing::read_file(r.info_file);
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (d / "same").string() + "\nDeletionDate=", 0), 0u) << info;
  }
  // An item already in files/ without an info file is never overwritten.
  write_file(home_trash() / "files" / "orphan", "old");
  write_file(d / "orphan", "new");
  TrashResult r = trash_one(d / "orphan");
  ASSERT_TRUE(r.trashed);
  EXPECT_EQ(testing::read_file(home_trash() / "files" / "orphan"), "old");
}

TEST(Trash, RefusesRootAndDots) {
  for (const char* p : {"/", ".", "..", ""}) EXPECT_FALSE(trash_one(p).trashed) << p;
}

// The home, the folders above it and above the Trash are never moved, nor
// another user's item; the refusal says so and the item stays.
TEST(Trash, RefusesProtectedFoldersAndOtherUsersItems) {
  TempDir d;
  const fs::path h = home_folder();
  struct Case {
    fs::path path;
    const char* why;
  };
  const std::vector<Case> cases = {
      {h, "the home folder"},
      {h / "", "the home folder"},
      {h.parent_path(), "an ancestor of the home folder"},
      {home_trash(), "the Trash"},
      {home_trash().parent_path(), "the Trash"},
  };
  fs::create_directories(home_trash() / "files");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const TrashResult r = trash_one(c.path);
    EXPECT_FALSE(r.trashed);
    EXPECT_NE(r.error.value_or("").find(std::string("refusing to move this path to the Trash: ") + c.why),
              std::string::npos)
        << r.error.value_or("");
  }
  EXPECT_TRUE(fs::is_directory(h));
  EXPECT_TRUE(fs::is_directory(home_trash() / "files"));
  EXPECT_NE(protected_reason("/etc"), "");
  EXPECT_NE(protected_reason("/usr"), "");
  fs::create_directory_symlink("/etc", d / "etc-link");
  EXPECT_EQ(protected_reason(d / "etc-link"), "a system folder (reached through a link)");
  EXPECT_EQ(protected_reason(d / "plain"), "");
  if (::getuid() == 0) {
    write_file(d / "theirs", "x");
    ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
    const TrashResult r = trash_one(d / "theirs");
    EXPECT_FALSE(r.trashed);
    EXPECT_EQ(r.error.value_or(""), "refusing to move this path to the Trash: it belongs to another user");
    EXPECT_TRUE(fs::exists(d / "theirs"));
  }
}

// Whoever runs it (these tests run as root, the home a temporary folder),
// nothing inside a system folder or above the home is moved: the path is
// judged where it really lies, not by its exact name.
TEST(Trash, RefusesWhatLiesInsideSystemFoldersWhoeverAsks) {
  TempDir d;
  // A real item inside /var that the test owns, to see that it stays.
  const fs::path var_item = fs::path("/var/tmp") / ("ostrel-trash-test-" + std::to_string(::getpid()));
  write_file(var_item, "x");
  fs::create_directory_symlink("/etc", d / "etc-link");
  fs::create_directory_symlink("/usr/bin", d / "bin-link");
  struct Case {
    fs::path path;
    std::string why;  // empty: moved
  };
  // The test's own item in /var comes first: a broken judge stops the test
  // there, before it could reach a real system file.
  const std::vector<Case> cases = {
      {var_item, "it lies inside the system folder /var"},
      {"/usr/bin/x", "it lies inside the system folder /usr"},
      {"/var/x", "it lies inside the system folder /var"},
      {"/etc/hostname", "it lies inside the system folder /etc"},
      {"/", "the root folder"},
      {"/etc", "a system folder"},
      {"/etc/../usr/lib", "it lies inside the system folder /usr"},
      {d / "etc-link/hostname", "it lies inside the system folder /etc"},   // reached through a linked folder
      {d / "bin-link/../../etc/passwd", "it lies inside the system folder /etc"},
      {home_folder().parent_path(), "an ancestor of the home folder"},
      {d / "etc-link", ""},                                                    // the link itself is the user's own
      {d / "mine", ""},
      {home_folder() / "tmp/in-temp", ""},
  };
  write_file(d / "mine", "m");
  write_file(home_folder() / "tmp/in-temp", "t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    ASSERT_EQ(trash_refusal(c.path), c.why);
    const bool existed = fs::exists(fs::symlink_status(c.path));
    const TrashResult r = trash_one(c.path);
    if (c.why.empty()) {
      EXPECT_TRUE(r.trashed) << r.error.value_or("");
    } else {
      ASSERT_FALSE(r.trashed);
      EXPECT_EQ(r.error.value_or(""), "refusing to move this path to the Trash: " + c.why);
      EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), existed) << "a refused item moved";
    }
  }
  EXPECT_TRUE(fs::is_regular_file("/etc/hostname"));
  EXPECT_TRUE(fs::is_directory("/etc"));
  EXPECT_EQ(testing::read_file(var_item), "x");
  EXPECT_FALSE(home_trash_holds("/etc/hostname"));
  EXPECT_FALSE(home_trash_holds(var_item));
  fs::remove(var_item);
}

// Items the test makes (and owns) in each of the trees that hold other
// people's or the system's files, and one outside every own folder, stay
// where they are whoever runs this, root included.
TEST(Trash, RefusesItemsInTheSharedTreesAndOutsideTheOwnFolders) {
  const std::string tag = "ostrel-trash-test-" + std::to_string(::getpid());
  struct Case {
    fs::path folder;  // made for the test when missing, removed after
    std::string why;
  };
  const std::vector<Case> cases = {
      {"/opt", "it lies inside the system folder /opt"},
      {"/srv", "it lies inside the system folder /srv"},
      {"/mnt", "it lies inside the system folder /mnt"},
      {"/media", "it lies inside the system folder /media"},
      {"/root", "it lies inside the system folder /root"},
      {"/home/other-" + tag, "it lies inside the system folder /home"},
      {"/" + tag, "it lies outside the user's own folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    std::error_code ec;
    const bool made = fs::create_directories(c.folder, ec);
    if (ec || ::access(c.folder.c_str(), W_OK) != 0) {
      std::printf("skipped %s: not writable here\n", c.folder.c_str());
      continue;
    }
    const fs::path item = c.folder / (tag + "-item");
    write_file(item, "x");
    EXPECT_EQ(trash_refusal(item), c.why);
    const TrashResult r = trash_one(item);
    EXPECT_FALSE(r.trashed);
    EXPECT_EQ(r.error.value_or(""), "refusing to move this path to the Trash: " + c.why);
    EXPECT_EQ(testing::read_file(item), "x");
    EXPECT_FALSE(home_trash_holds(item));
    fs::remove(item);
    if (made) fs::remove(c.folder);
  }
}

// A HOME, TMPDIR or runtime folder naming a whole system folder (or the
// root) does not make what lies inside it the user's own.
TEST(Trash, OwnFoldersOpenNoSystemFolder) {
  for (const char* wide : {"/", "/var", "/usr"}) {
    SCOPED_TRACE(wide);
    testing::ScopedEnv tmp("TMPDIR", wide);
    testing::ScopedEnv run("XDG_RUNTIME_DIR", wide);
    EXPECT_EQ(system_tree_reason("/var/lib/x"), "it lies inside the system folder /var");
    EXPECT_EQ(system_tree_reason("/usr/bin/x"), "it lies inside the system folder /usr");
  }
  testing::ScopedEnv run("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(system_tree_reason("/run/user/4242/vek.sock"), "");
  EXPECT_EQ(system_tree_reason("/run/user/4243/vek.sock"), "it lies inside the system folder /run");
}

// A name near the 255-byte limit leaves no room for ".trashinfo": the name
// inside the Trash is shortened, the info file keeps the whole path, and
// trash-cli still lists it.
TEST(Trash, LongNamesAreShortenedInsideTheTrash) {
  TempDir d;
  for (size_t length : {246u, 250u, 255u}) {
    SCOPED_TRACE(length);
    // Multi-byte letters, so the cut must fall between characters.
    std::string name = "long-";
    while (name.size() + 2 <= length) name += "\xc3\xa9";
    while (name.size() < length) name += 'x';
    write_file(d / name, "x");
    for (int copy = 0; copy < 2; ++copy) {
      if (copy == 1) write_file(d / name, "y");
      const TrashResult r = trash_one(d / name);
      ASSERT_TRUE(r.trashed) << r.error.value_or("");
      EXPECT_LE(fs::path(r.info_file).filename().string().size(), 255u);
      EXPECT_TRUE(valid_utf8(fs::path(r.trashed_to).filename().string()));
      EXPECT_TRUE(home_trash_holds(d / name));
      EXPECT_FALSE(fs::exists(d / name));
    }
  }
}

TEST(Trash, UntrashPutsItBack) {
  TempDir d;
  write_file(d / "x", "1");
  TrashResult r = trash_one(d / "x");
  ASSERT_TRUE(r.trashed);
  ASSERT_TRUE(untrash(r));
  EXPECT_EQ(testing::read_file(d / "x"), "1");
  EXPECT_FALSE(fs::exists(r.info_file));
}

TEST(Trash, OtherFileSystemUsesItsOwnTrash) {
  struct stat shm, home;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home_trash().parent_path().c_str(), &home) != 0 ||
      shm.st_dev == home.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable second file system at /dev/shm";
  // The item lies in a runtime folder of the user's own on that file system
  // (outside one, /dev is a system folder and nothing in it is moved).
  const fs::path runtime = fs::path("/dev/shm") / ("ostrel-trash-test-" + std::to_string(::getpid()));
  const fs::path item = runtime / "item";
  const fs::path trash_dir = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
  const bool had_trash = fs::exists(fs::symlink_status(trash_dir));
  write_file(item, "x");
  EXPECT_EQ(trash_refusal(item), "it lies inside the system folder /dev");
  testing::ScopedEnv own_runtime("XDG_RUNTIME_DIR", runtime.string());
  TrashResult r = trash_one(item);
  ASSERT_TRUE(r.trashed) << r.error.value_or("");
  EXPECT_EQ(fs::path(r.trashed_to).parent_path().parent_path(), trash_dir);
  EXPECT_NE(testing::read_file(r.info_file).find("Path=" + runtime.filename().string() + "/item"), std::string::npos);
  fs::remove(r.trashed_to);
  fs::remove(r.info_file);
  fs::remove(runtime);
  // Only what this test made goes: the folders are removed when empty, so
  // what another process trashed there meanwhile stays.
  if (!had_trash) {
    std::error_code ec;
    fs::remove(trash_dir / "files", ec);
    fs::remove(trash_dir / "info", ec);
    fs::remove(trash_dir, ec);
  }
}

TEST(Size, AllocatedSizes) {
  TempDir d;
  EXPECT_EQ(size_of(d / "missing"), 0);
  fs::create_directories(d / "empty");
  EXPECT_EQ(size_of(d / "empty"), 0);
  fs::create_directories(d / "one");
  write_file(d / "one/f", std::string(10000, 'x'));
  struct stat st;
  ASSERT_EQ(::stat((d / "one/f").c_str(), &st), 0);
  EXPECT_EQ(size_of(d / "one/f"), st.st_blocks * 512);
  EXPECT_EQ(size_of(d / "one"), st.st_blocks * 512);
}

TEST(Size, Tally) {
  TempDir d;
  write_file(d / "t/a", "12345");
  fs::create_symlink("a", d / "t/l");
  fs::create_directories(d / "t/sub");
  const TreeTally t = tally(d / "t");
  EXPECT_EQ(t.bytes, 6);  // five bytes and the one-byte link text
  EXPECT_EQ(t.entries, 3);
  EXPECT_TRUE(t.complete);
}

TEST(Size, Human) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 KB"},           {999, "1 KB"},          {1, "1 KB"},       {1'500'000, "1.5 MB"},
      {3'000'000'000, "3 GB"}, {123'456, "123 KB"}, {999'999, "1 MB"}, {2'345'678'901, "2.35 GB"},
      {5'000'000'000'000, "5000 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(human_size(bytes), want) << bytes;
}

}  // namespace
}  // namespace ostrel
