#include "context/ignore_service.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.hpp"
#include "tool/ignore_rules.hpp"
#include "util/process.hpp"

namespace vek::context {
namespace {

namespace fs = std::filesystem;

std::string answer(const fs::path& root, const fs::path& path) {
  auto r = check_path(root, path);
  return r ? std::string("-") : r.error();
}

int git_in(const fs::path& dir, const fs::path& home, std::vector<std::string> args) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-c", "core.excludesFile=/dev/null"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
  spec.timeout = std::chrono::seconds(20);
  auto out = util::run_process(spec);
  EXPECT_TRUE(out) << "git could not start";
  return out ? out->exit_code.value_or(-1) : -1;
}

// .vekignore on top of the .gitignore files, judged against git itself: a
// second repository whose only .gitignore holds the .vekignore lines says
// what .vekignore excludes, the first what the .gitignore files exclude, and
// a .vekignore exclusion wins over any .gitignore re-include. A line that
// does not compile is skipped and the other lines stay in force.
TEST(IgnoreService, VekignoreOnTopAgreesWithGitCheckIgnore) {
  testing::TempHome home;
  testing::TempDir work, mirror;
  const fs::path w = work.path(), m = mirror.path();
  ASSERT_EQ(git_in(w, home.path(), {"init", "-q"}), 0);
  ASSERT_EQ(git_in(m, home.path(), {"init", "-q"}), 0);
  const std::string vek_lines = "*.secret\n/top-only\nprivate/\n!private/open.txt\ndocs/**/draft*\n";
  testing::write_file(w / ".gitignore", "*.log\n!keep.log\nbuild/\n!x.secret\n");
  testing::write_file(w / "sub/.gitignore", "!*.log\nlocal/\n");
  testing::write_file(w / ".vekignore", "src/[\n" + vek_lines);
  testing::write_file(m / ".gitignore", vek_lines);
  const std::vector<std::string> files = {
      "a.log", "keep.log", "sub/a.log", "build/o.o", "x.secret", "sub/y.secret", "top-only", "sub/top-only",
      "private/open.txt", "private/closed.txt", "docs/a/draft1.md", "docs/final.md", "sub/local/f", "plain.txt",
      "src/[", "src/main.c",
  };
  for (const auto& f : files) {
    testing::write_file(w / f, "x");
    testing::write_file(m / f, "x");
  }
  take_ignore_notices();
  for (const auto& f : files) {
    for (const std::string& path : {f, fs::path(f).parent_path().string()}) {
      if (path.empty()) continue;
      std::string expected = "-";
      if (git_in(m, home.path(), {"check-ignore", "-q", "--no-index", path}) == 0)
        expected = "path excluded by .vekignore";
      else if (git_in(w, home.path(), {"check-ignore", "-q", "--no-index", path}) == 0)
        expected = "path excluded by .gitignore";
      EXPECT_EQ(answer(w, w / path), expected) << path;
    }
  }
  const auto notices = take_ignore_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with((fs::canonical(w) / ".vekignore").string() + ":1: ignore pattern skipped"))
      << notices[0];
}

// A working folder inside a repository sees the .gitignore files above it
// and the repository's own exclude file, as git does; a .vekignore counts
// only in the working folder itself.
TEST(IgnoreService, FolderInsideARepositoryAgreesWithGitCheckIgnore) {
  testing::TempHome home;
  testing::TempDir repo;
  const fs::path r = repo.path(), w = r / "pkg" / "app";
  ASSERT_EQ(git_in(r, home.path(), {"init", "-q"}), 0);
  testing::write_file(r / ".gitignore", "*.log\n!keep.log\n/pkg/app/gen/\n");
  testing::write_file(r / "pkg/.gitignore", "!pkg.log\ntmp/\n");
  testing::write_file(r / ".git/info/exclude", "local.txt\n");
  testing::write_file(r / ".vekignore", "*.txt\n");
  testing::write_file(w / ".vekignore", "*.bin\n");
  const std::vector<std::string> files = {"a.log", "keep.log", "pkg.log", "gen/x.c", "tmp/y", "local.txt",
                                          "plain.txt", "data.bin", "src/m.log", "src/m.c"};
  for (const auto& f : files) testing::write_file(w / f, "x");
  for (const auto& f : files) {
    const std::string in_repo = "pkg/app/" + f;
    std::string expected = "-";
    if (f.ends_with(".bin"))
      expected = "path excluded by .vekignore";
    else if (git_in(r, home.path(), {"check-ignore", "-q", "--no-index", in_repo}) == 0)
      expected = "path excluded by .gitignore";
    EXPECT_EQ(answer(w, w / f), expected) << f;
  }
  // Git is the judge of the rows above; make sure they held some of each.
  EXPECT_EQ(answer(w, w / "a.log"), "path excluded by .gitignore");
  EXPECT_EQ(answer(w, w / "local.txt"), "path excluded by .gitignore");
  EXPECT_EQ(answer(w, w / "keep.log"), "-");
}

void set_mtime(const fs::path& file, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mtim;
}

// Ignore files created, edited, replaced or removed after the first query
// apply from the next turn on, without a restart.
TEST(IgnoreService, ChangedIgnoreFilesApplyAtTheNextTurn) {
  struct Step {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string a_txt;  // the answer for a.txt afterwards
    std::string b_md;   // the answer for sub/b.md afterwards
  };
  const std::vector<Step> steps = {
      {"nothing yet", [](const fs::path&) {}, "-", "-"},
      {"a .vekignore appears",
       [](const fs::path& w) { testing::write_file(w / ".vekignore", "a.txt\n"); }, "path excluded by .vekignore",
       "-"},
      {"a .gitignore appears in a sub-folder",
       [](const fs::path& w) { testing::write_file(w / "sub/.gitignore", "*.md\n"); }, "path excluded by .vekignore",
       "path excluded by .gitignore"},
      {"the .vekignore is edited",
       [](const fs::path& w) { testing::write_file(w / ".vekignore", "other\n"); }, "-",
       "path excluded by .gitignore"},
      {"the .vekignore is replaced by one of the same size and time",
       [](const fs::path& w) {
         const auto t = mtime_of(w / ".vekignore");
         testing::write_file(w / "new", "a.txt");  // "other\n" has six bytes too
         testing::write_file(w / "new", "a.txt\n");
         set_mtime(w / "new", t);
         fs::rename(w / "new", w / ".vekignore");
       },
       "path excluded by .vekignore", "path excluded by .gitignore"},
      {"the sub-folder's .gitignore is removed", [](const fs::path& w) { fs::remove(w / "sub/.gitignore"); },
       "path excluded by .vekignore", "-"},
      {"the .vekignore is removed", [](const fs::path& w) { fs::remove(w / ".vekignore"); }, "-", "-"},
  };
  testing::TempDir work;
  const fs::path w = work.path();
  ASSERT_EQ(::mkdir((w / ".git").c_str(), 0700), 0);
  testing::write_file(w / "a.txt", "x");
  testing::write_file(w / "sub/b.md", "x");
  for (const auto& s : steps) {
    s.change(w);
    refresh_at_turn_start(w);
    EXPECT_EQ(answer(w, w / "a.txt"), s.a_txt) << s.what;
    EXPECT_EQ(answer(w, w / "sub/b.md"), s.b_md) << s.what;
    // The tools consult the same rules.
    install_ignore_service();
    EXPECT_EQ(tool::ignore_for(w)->is_ignored(w / "a.txt"), s.a_txt != "-") << s.what;
    tool::set_ignore_provider(nullptr);
  }
}

// A bad .vekignore line is named once for each version of the file, not at
// every turn, and not again when another ignore file causes a rebuild.
TEST(IgnoreService, BadVekignoreLineIsReportedOncePerVersion) {
  testing::TempDir work;
  const fs::path w = work.path();
  const std::string file = (fs::canonical(w) / ".vekignore").string();
  testing::write_file(w / ".vekignore", "ok\n\n# note\nbad[\n");
  testing::write_file(w / "bad[", "x");
  testing::write_file(w / "ok", "x");
  take_ignore_notices();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> lines;  // the line numbers named, as "file:N"
  };
  const std::vector<Step> steps = {
      {"first turn", [] {}, {file + ":4"}},
      {"next turn, nothing changed", [] {}, {}},
      {"a .gitignore appears", [&] { testing::write_file(w / ".gitignore", "*.o\n"); }, {}},
      {"the file changes, still bad",
       [&] { testing::write_file(w / ".vekignore", "[x\nok\nbad[\n"); }, {file + ":1", file + ":3"}},
      {"mended", [&] { testing::write_file(w / ".vekignore", "ok\n"); }, {}},
  };
  for (const auto& s : steps) {
    s.change();
    refresh_at_turn_start(w);
    refresh_at_turn_start(w);
    std::vector<std::string> named;
    for (const std::string& n : take_ignore_notices()) named.push_back(n.substr(0, n.find(": ignore pattern")));
    EXPECT_EQ(named, s.lines) << s.what;
    EXPECT_EQ(answer(w, w / "ok"), "path excluded by .vekignore") << s.what;
    EXPECT_EQ(answer(w, w / "bad["), "-") << s.what;
  }
}

// Paths are judged as written and with their links resolved; the working
// folder may be named through a link.
TEST(IgnoreService, LinksNeitherOpenNorHideExcludedFiles) {
  testing::TempDir work, other;
  const fs::path w = work.path();
  testing::write_file(w / ".vekignore", "private/\n");
  testing::write_file(w / "private/key", "x");
  testing::write_file(w / "src/a.c", "x");
  fs::create_symlink(w / "private/key", w / "innocent");
  fs::create_symlink(w / "private", w / "alias");
  fs::create_symlink(w / "src/a.c", w / "private/link-out");
  fs::create_symlink(w / "gone", w / "private/dangling");
  fs::create_symlink(w, other.path() / "spelled");
  const fs::path spelled = other.path() / "spelled";
  struct Case {
    fs::path root, path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {w, w / "innocent", "path excluded by .vekignore"},
      {w, w / "alias/key", "path excluded by .vekignore"},
      {w, w / "private/link-out", "path excluded by .vekignore"},
      {w, w / "private/dangling", "path excluded by .vekignore"},
      {w, w / "src/a.c", "-"},
      {w, "private/key", "path excluded by .vekignore"},
      {spelled, spelled / "private/key", "path excluded by .vekignore"},
      {spelled, spelled / "innocent", "path excluded by .vekignore"},
      {spelled, spelled / "private/link-out", "path excluded by .vekignore"},
      {spelled, "src/a.c", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.root, c.path), c.expected) << c.root << " " << c.path;
}

}  // namespace
}  // namespace vek::context
