/*
 * Runs GitService against real repositories in temporary folders and compares its results with
 * what plain git reports through git_in. Repo supplies a repository with one commit, ScopedEnv
 * changes the process environment for the length of a scope, and FakeGh puts a scripted gh first
 * on PATH so pull request calls need no network. The tests cover odd file names, inherited
 * variables, message rules, branch names and gh output. Several of them build on the state left by
 * their own earlier steps, so the statement order matters.
 */
#include "git/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "git/env.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

namespace vek::git {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Sets an environment variable for one test.
struct ScopedEnv {
  // Declared before old, because members are initialised in this order and old is looked up
  // through name.
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)), old(util::env::get(name)) {
    util::env::set(name, value);
  }
  // A variable that was unset before is unset again rather than left as an empty string.
  ~ScopedEnv() {
    if (old) util::env::set(name, *old);
    else util::env::unset(name);
  }
};

// Runs the real git in `dir` for the fixture and for checking results.
std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto env = util::env::snapshot();
  // One test points GIT_DIR elsewhere; dropping it here keeps -C deciding which repository is
  // checked.
  env.erase("GIT_DIR");
  spec.env = env;
  spec.timeout = std::chrono::seconds(30);
  auto ran = util::run_process(spec);
  // A failure is recorded but does not stop the test; the caller then gets whatever output there
  // was, or an empty string if git did not run.
  EXPECT_TRUE(ran && ran->success()) << fmt::format("{}", fmt::join(args, " ")) << (ran ? ran->err : "");
  return ran ? ran->out : "";
}

// A repository with one commit of a.txt.
struct Repo {
  // Members are built before the constructor body, so the temporary home is there before the first
  // git command runs.
  TempHome home;
  TempDir dir;
  Repo() {
    // The branch name is fixed because the status tests expect "## main" whatever the default of
    // the installed git.
    git_in(dir.path(), {"init", "-q", "-b", "main"});
    // The identity is stored in the repository itself, so commits here need no global
    // configuration.
    git_in(dir.path(), {"config", "user.name", "Tester"});
    git_in(dir.path(), {"config", "user.email", "t@example.invalid"});
    write_file(dir.path() / "a.txt", "one\n");
    git_in(dir.path(), {"add", "a.txt"});
    git_in(dir.path(), {"commit", "-q", "-m", "first"});
  }
  // Dereferences the result unchecked, so it relies on open() succeeding for this folder.
  GitService service() const { return *GitService::open(dir.path()); }
};

TEST(GitService, OpensOnlyInsideARepository) {
  TempDir outside;
  auto none = GitService::open(outside.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "not a git repository: " + outside.path().string());
  Repo repo;
  fs::create_directories(repo.dir.path() / "sub");
  auto inside = GitService::open(repo.dir.path() / "sub");
  ASSERT_TRUE(inside);
  // Both sides are made canonical, since a temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(inside->root()), fs::canonical(repo.dir.path()));
}

TEST(GitService, StatusDiffLogAndCommit) {
  Repo repo;
  auto git = repo.service();
  write_file(repo.dir.path() / "a.txt", "one\ntwo\n");
  // Names that look like flags or pathspec magic stay file names.
  write_file(repo.dir.path() / "-n.txt", "dash\n");
  write_file(repo.dir.path() / ":(glob)*.txt", "magic\n");
  auto status = git.status();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, "## main\n M a.txt\n?? -n.txt\n?? :(glob)*.txt\n");
  auto diff = git.diff_args({"diff", "--no-color"});
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("+two\n"), std::string::npos) << *diff;

  const std::string message = "Handle grep -i in the search\n\nCase-folded matches.";
  auto head = git.commit(message, std::vector<std::string>{"a.txt", "-n.txt", ":(glob)*.txt"});
  ASSERT_TRUE(head) << head.error().display();
  // Cuts the newline after the 40 digits of the commit id.
  EXPECT_EQ(*head, git_in(repo.dir.path(), {"rev-parse", "HEAD"}).substr(0, 40));
  // Each line its own -m: git joins them as paragraphs.
  EXPECT_EQ(git_in(repo.dir.path(), {"log", "-1", "--format=%B"}),
            "Handle grep -i in the search\n\nCase-folded matches.\n\n");
  // Exactly the three listed files are in the commit, in byte order: '-', then ':', then 'a'.
  EXPECT_EQ(git_in(repo.dir.path(), {"show", "--name-only", "--format=", "HEAD"}),
            "-n.txt\n:(glob)*.txt\na.txt\n");
  auto log = git.log(5);
  ASSERT_TRUE(log);
  // Newest first, with ids of seven digits; asking for five gives two lines because only two
  // commits exist.
  EXPECT_EQ(*log, fmt::format("{} Handle grep -i in the search\n{} first\n", head->substr(0, 7),
                              git_in(repo.dir.path(), {"rev-parse", "--short", "HEAD~1"}).substr(0, 7)));

  // A revision that looks like an option is a revision, and is unknown.
  auto odd = git.rev_parse("--all");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().display().starts_with("git rev-parse --all failed: ")) << odd.error().display();
  // Staging runs before a blank first line is noticed.
  write_file(repo.dir.path() / "b.txt", "bee\n");
  auto empty = git.commit("  \nbody", std::vector<std::string>{"b.txt"});
  EXPECT_EQ(empty.error().display(), "empty commit message");
  EXPECT_EQ(git_in(repo.dir.path(), {"diff", "--cached", "--name-only"}), "b.txt\n");
  // An empty list of paths is accepted and counts as success.
  EXPECT_TRUE(git.stage_paths({}));

  // A folder whose name looks like an option is a folder (relative to the
  // repository root).
  auto added = git.worktree_add("-f", "feat/x");
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(fs::exists(repo.dir.path() / "-f" / "a.txt"));
  EXPECT_EQ(git_in(repo.dir.path() / "-f", {"branch", "--show-current"}), "feat/x\n");
}

TEST(GitService, EnvironmentCannotRedirectOrPrompt) {
  // Created before the overrides below, so that the fixture's own commands, which drop only
  // GIT_DIR, do not run under them.
  Repo repo;
  TempDir elsewhere;
  ScopedEnv dir("GIT_DIR", elsewhere.path().string());
  ScopedEnv pager("GIT_PAGER", "/bin/false");
  ScopedEnv editor("GIT_EDITOR", "/bin/false");
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "commit.gpgsign");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "true");
  auto git = repo.service();
  auto status = git.status();
  ASSERT_TRUE(status) << status.error().display();
  // The branch line comes from the fixture, which shows that the GIT_DIR set above was not
  // followed.
  EXPECT_EQ(*status, "## main\n");
  write_file(repo.dir.path() / "a.txt", "changed\n");
  // The inherited configuration asks for signed commits; this commit is expected to succeed
  // without that setting reaching git.
  EXPECT_TRUE(git.commit("second", std::vector<std::string>{"a.txt"}));

  // The vector is a temporary that lives until the call returns, which is enough because the
  // resulting map holds its own strings.
  auto env = hardened_env({{"GIT_DIR", "/x"}, {"GPG_TTY", "/dev/pts/1"}, {"KEEP", "1"}},
                          std::vector<std::pair<const char*, const char*>>{{"a.b", "c"}});
  EXPECT_FALSE(env.contains("GIT_DIR"));
  EXPECT_FALSE(env.contains("GPG_TTY"));
  EXPECT_EQ(env["KEEP"], "1");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["GIT_PAGER"], "cat");
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "1");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "a.b");
}

TEST(GitService, CommitMessageGuard) {
  struct Case {
    const char* message;
    const char* refusal;  // nullptr: accepted
  };
  // A short -i is refused at the start of the message, in either case and even with more text
  // behind it, but passes after other words as in "grep -i". The long flags are refused in later
  // positions too, and "--INTERACTIVE" and "--No-Verify" show that case does not matter.
  const Case cases[] = {
      {"Handle grep -i in the search", nullptr},
      {"make -in works again", nullptr},
      {"-i", "commit rejected: interactive git flags are not allowed"},
      {"-I am a message", "commit rejected: interactive git flags are not allowed"},
      {"run --INTERACTIVE", "commit rejected: interactive git flags are not allowed"},
      {"skip hooks --No-Verify", "commit rejected: --no-verify and --no-gpg-sign are not allowed"},
      {"--no-gpg-sign", "commit rejected: --no-verify and --no-gpg-sign are not allowed"},
      {"fixup --amend", "commit rejected: --amend is not allowed via /commit"},
  };
  for (const auto& c : cases) {
    auto r = commit::validate_commit_message(c.message);
    // An accepted message yields an empty string here, so a missing refusal shows as a mismatch
    // instead of reading an error that is not there.
    if (c.refusal) EXPECT_EQ(r ? "" : r.error().display(), c.refusal) << c.message;
    else EXPECT_TRUE(r) << c.message;
  }
  // A refused message stages nothing.
  Repo repo;
  write_file(repo.dir.path() / "b.txt", "bee\n");
  EXPECT_FALSE(repo.service().commit("-i", std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(git_in(repo.dir.path(), {"diff", "--cached", "--name-only"}), "");
}

TEST(GitService, BranchNames) {
  // Letters become lower case and each run of other bytes becomes one dash, so "Add  the_new --
  // Parser!" gives "add-the-new-parser" with no dash at the end. With nothing left the name is
  // "change". Non-ASCII letters count as separators. In the last row the length cut falls right
  // after a dash, which stays. The split literal before "bar" keeps its first letters from being
  // read as part of the hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Add  the_new -- Parser!", "feat/add-the-new-parser"},
      {"!!!", "feat/change"},
      {"\xc3\xa9t\xc3\xa9", "feat/t"},
      {"caf\xc3\xa9\xe3\x80\x80" "bar", "feat/caf-bar"},
      {"", "feat/change"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", "feat/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(suggest_branch_name(text), name) << text;
}

// A stand-in gh on PATH: it records its arguments, one a line, and answers
// from files named after its first two arguments.
struct FakeGh {
  TempDir bin;
  // Optional because PATH can change only once the script is written. Declared after bin, it is
  // destroyed first, so PATH is restored before the folder goes.
  std::optional<ScopedEnv> path;
  FakeGh() {
    // A call "gh pr view" looks for "pr-view.fail" first, prints it to stderr and exits with 1.
    // Otherwise it prints "pr-view" if that exists and exits with 0, so a call with no prepared
    // answer succeeds with empty output.
    write_file(bin.path() / "gh",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/args\"\n"
               "f=\"$(dirname \"$0\")/$1-$2\"\n"
               "if [ -f \"$f.fail\" ]; then cat \"$f.fail\" >&2; exit 1; fi\n"
               "[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
    ::chmod((bin.path() / "gh").c_str(), 0755);
    // The old PATH stays behind the new folder, because the script needs dirname and cat and the
    // service needs git.
    path.emplace("PATH", bin.path().string() + ":" + util::env::get("PATH").value_or("/usr/bin:/bin"));
  }
  void answer(const std::string& first_two, const std::string& text) { write_file(bin.path() / first_two, text); }
  // The script appends, so this returns the arguments of all calls so far, not just the last.
  std::string args() const { return testing::read_file(bin.path() / "args"); }
};

TEST(GitService, PullRequestsThroughGh) {
  Repo repo;
  FakeGh gh;
  auto git = repo.service();
  gh.answer("pr-create", "https://example.invalid/pr/7\n");
  auto url = git.gh_pr_create("-t fix", "--body-file=/etc/passwd");
  ASSERT_TRUE(url) << url.error().display();
  // The newline that gh prints after the address is trimmed.
  EXPECT_EQ(*url, "https://example.invalid/pr/7");
  // Values travel glued to their flags.
  EXPECT_EQ(gh.args(), "pr\ncreate\n--title=-t fix\n--body=--body-file=/etc/passwd\n");

  // No pull request: nothing, and no further commands.
  gh.answer("pr-view.fail", "no pull requests found\n");
  auto none = git.gh_pr_comments(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->issue_comments, "");
  // The failure file wins over a normal answer, so it has to go before the next "pr-view" can be
  // used.
  fs::remove(gh.bin.path() / "pr-view.fail");

  gh.answer("pr-view", R"({"number": 7, "title": "t", "body": "b", "url": "u",
    "comments": [{"author": {"login": "ann"}, "body": "nice"}, {"body": "anon"}]})");
  gh.answer("repo-view", "owner/name\n");
  gh.answer("api-repos/owner/name/pulls/7/comments", "");
  // The second argument of the api call contains slashes, so its answer file lies in nested
  // folders under "api-repos".
  fs::create_directories(gh.bin.path() / "api-repos" / "owner" / "name" / "pulls" / "7");
  gh.answer("api-repos/owner/name/pulls/7/comments",
            R"([{"user": {"login": "bob"}, "path": "a.txt", "line": 3, "body": "typo"}, {"body": "whole file"}])");
  // A failed call and a missing pull request both collapse to nullopt here, and neither equals 7.
  EXPECT_EQ(git.gh_pr_number().value_or(std::nullopt), 7u);
  auto bundle = git.gh_pr_comments(std::nullopt);
  ASSERT_TRUE(bundle);
  // A comment without an author is shown as "@?".
  EXPECT_EQ(bundle->issue_comments, "- @ann: nice\n- @?: anon\n");
  EXPECT_EQ(bundle->review_comments, "- @bob a.txt:3: typo\n- @? :0: whole file\n");

  gh.answer("pr-diff.fail", "boom\n");
  auto diff = git.gh_pr_diff(7);
  // The error names the command and carries the stderr text with its newline.
  EXPECT_EQ(diff ? "" : diff.error().display(), "gh pr diff 7 failed: boom\n");
}

}  // namespace
}  // namespace vek::git
