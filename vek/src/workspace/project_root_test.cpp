#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "workspace/project_root.hpp"

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/process.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.email=t@t", "-c",
                             "user.name=t", "-c", "init.defaultBranch=main"});
  auto r = util::run_process({.argv = args});
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().display());
}

TEST(ProjectRoot, MarkersAndHomeBoundary) {
  testing::TempHome home;
  auto src = home.path() / "work" / "app" / "src";
  fs::create_directories(src);
  fs::create_directories(home.path() / ".vek");
  // No marker below home: the start folder itself, even though home has .vek.
  EXPECT_EQ(workspace::find_project_root(src), src);
  write_file(home.path() / "work" / "app" / "Cargo.toml", "");
  EXPECT_EQ(workspace::find_project_root(src), home.path() / "work" / "app");
  // An empty Makefile counts; a .git file does not.
  auto other = home.path() / "other" / "deep";
  fs::create_directories(other);
  write_file(other / ".git", "gitdir: /nowhere\n");
  EXPECT_EQ(workspace::find_project_root(other), other);
  write_file(home.path() / "other" / "Makefile", "");
  EXPECT_EQ(workspace::find_project_root(other), home.path() / "other");
  // Started at home, home itself is examined.
  EXPECT_EQ(workspace::find_project_root(home.path()), home.path());
  // A marker that is a dangling link counts; a ".git" link to a folder
  // counts as the folder.
  auto linked = home.path() / "linked" / "in";
  fs::create_directories(linked);
  fs::create_symlink(home.path() / "nowhere", home.path() / "linked" / "go.mod");
  EXPECT_EQ(workspace::find_project_root(linked), home.path() / "linked");
  fs::create_directories(home.path() / "repo-git");
  fs::create_symlink(home.path() / "repo-git", linked / ".git");
  EXPECT_EQ(workspace::find_project_root(linked), linked);
}

// A folder too big to be listed at once (a shared /tmp) is asked about each
// name: it answers as a small one does, for a marker, a ".git" folder, a
// ".git" file and nothing.
TEST(ProjectRoot, BigFoldersAnswerAsSmallOnes) {
  testing::TempHome home;
  struct Case {
    const char* label;
    const char* entry;  // made in the folder above the start; nullptr: none
    bool folder;        // the entry is a folder
    bool marks;
  } cases[] = {
      {"marker", "pom.xml", false, true},
      {"git folder", ".git", true, true},
      {"git file", ".git", false, false},
      {"nothing", nullptr, false, false},
  };
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (big ? " in a big folder" : " in a small one"));
      auto top = home.path() / (std::string(big ? "big-" : "small-") + c.label);
      auto start = top / "start";
      fs::create_directories(start);
      if (big) {
        for (int i = 0; i < 600; ++i) write_file(top / ("file-with-a-long-name-" + std::to_string(i)), "");
        struct stat st{};
        ASSERT_EQ(::stat(top.c_str(), &st), 0);
        ASSERT_GT(st.st_size, 4096);
      }
      if (c.entry && c.folder) fs::create_directories(top / c.entry);
      if (c.entry && !c.folder) write_file(top / c.entry, "");
      EXPECT_EQ(workspace::find_project_root(start), c.marks ? top : start);
    }
  }
}

// The walk stops below the home folder however HOME spells it: a marker
// above the home folder never makes a project of a folder inside it.
TEST(ProjectRoot, HomeBoundaryComparesRealPaths) {
  testing::TempDir base;
  testing::EnvGuard env;
  fs::path home = base.path() / "home";
  fs::path src = home / "work" / "src";
  fs::create_directories(src);
  write_file(base.path() / "Makefile", "");
  fs::create_symlink(home, base.path() / "home-link");
  for (std::string spelling : {home.string(), home.string() + "/", home.string() + "/.", home.string() + "//",
                               (base.path() / "home-link").string(), (base.path() / "home-link").string() + "/",
                               (home / "work" / "..").string()}) {
    env.set("HOME", spelling);
    EXPECT_EQ(workspace::find_project_root(src), src) << "HOME=" << spelling;
  }
}

TEST(ProjectRoot, SymlinkIsResolvedFirst) {
  testing::TempHome home;
  auto real = home.path() / "real";
  write_file(real / "package.json", "{}");
  fs::create_symlink(real, home.path() / "alias");
  EXPECT_EQ(workspace::find_project_root(home.path() / "alias"), real);
}

TEST(GitDiscovery, RealRepositoriesWorktreesAndDetachedHead) {
  testing::TempHome home;
  auto repo = home.path() / "repo";
  fs::create_directories(repo / "a" / "b");
  git(repo, {"init", "-q"});
  write_file(repo / "a" / "f.txt", "x");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "one"});
  git(repo, {"checkout", "-q", "-b", "feature/x"});

  EXPECT_EQ(util::git::find_git_root(repo / "a" / "b"), repo);
  EXPECT_EQ(util::git::get_branch(repo), "feature/x");
  EXPECT_EQ(workspace::find_project_root(repo / "a" / "b"), repo);

  // A nested repository wins over the outer one.
  auto inner = repo / "a" / "inner";
  fs::create_directories(inner);
  git(inner, {"init", "-q"});
  EXPECT_EQ(util::git::find_git_root(inner), inner);
  EXPECT_EQ(util::git::get_branch(inner), "main");

  // A linked work tree: ".git" is a gitdir file; root is the work tree.
  auto wt = home.path() / "wt";
  git(repo, {"worktree", "add", "-q", "-b", "side", wt.string()});
  EXPECT_TRUE(fs::is_regular_file(wt / ".git"));
  EXPECT_EQ(util::git::find_git_root(wt), wt);
  EXPECT_EQ(util::git::get_branch(wt), "side");

  // Detached head: no branch.
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(util::git::get_branch(repo), std::nullopt);

  // Outside any repository.
  fs::create_directories(home.path() / "plain");
  EXPECT_EQ(util::git::find_git_root(home.path() / "plain"), std::nullopt);
}

TEST(GitDiscovery, BranchTextEdgeCases) {
  testing::TempDir dir;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ref: refs/heads/feature/x\n", "feature/x"},
      {"ref: refs/heads/", ""},
      {"0123456789abcdef0123456789abcdef01234567\n", std::nullopt},
      {"ref: refs/tags/v1\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    write_file(dir.path() / ".git" / "HEAD", text);
    EXPECT_EQ(util::git::get_branch(dir.path()), want) << text;
  }
  fs::remove_all(dir.path() / ".git");
  EXPECT_EQ(util::git::get_branch(dir.path()), std::nullopt);
}

// A cloned project's git files are read without waiting on a FIFO: the
// branch is unknown and the root is found or not, at once.
TEST(GitDiscovery, FifosInPlaceOfGitFiles) {
  for (const char* fifo : {".git/HEAD", ".git"}) {
    SCOPED_TRACE(fifo);
    testing::TempDir dir;
    if (std::string_view(fifo) != ".git") fs::create_directories(dir.path() / ".git");
    ASSERT_EQ(::mkfifo((dir.path() / fifo).c_str(), 0600), 0);
    auto looked = std::async(std::launch::async, [&] {
      return std::pair{util::git::get_branch(dir.path()), util::git::find_git_root(dir.path())};
    });
    const bool answered = looked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
      int fd = ::open((dir.path() / fifo).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    auto [branch, root] = looked.get();
    ASSERT_TRUE(answered) << "waited on a FIFO";
    EXPECT_EQ(branch, std::nullopt);
  }
}

}  // namespace
}  // namespace vek
