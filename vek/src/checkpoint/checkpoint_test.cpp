// Shadow checkpoints against the real git: snapshots, listing, restoring
// with local changes, hostile file names, ignore rules and a hostile user
// configuration.

#include "checkpoint/checkpoint.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "checkpoint/watch.hpp"
#include "session/library.hpp"
#include "session/session_file.hpp"
#include "testing/test_support.hpp"

namespace vek::checkpoint {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Every regular file below `root` (its .git folder left out) with its bytes.
Tree read_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) tree[fs::relative(it->path(), root).string()] = testing::read_file(it->path());
  }
  return tree;
}

// Makes the folder hold exactly `tree` (its .git folder left alone).
void write_tree(const fs::path& root, const Tree& tree) {
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename() != ".git") fs::remove_all(entry.path());
  for (const auto& [name, text] : tree) testing::write_file(root / name, text);
}

struct Fixture {
  testing::TempHome home;
  testing::TempDir project;
  ShadowCheckpoint open() {
    auto cp = ShadowCheckpoint::init("s-1700000000000", project.path());
    if (!cp) throw std::runtime_error(cp.error().display());
    return std::move(*cp);
  }
  std::vector<uint64_t> indexes(const ShadowCheckpoint& cp) {
    std::vector<uint64_t> out;
    auto entries = cp.list();
    if (entries)
      for (const auto& e : *entries) out.push_back(e.index);
    return out;
  }
};

TEST(ShadowCheckpoint, RestoresExactTreesWithLocalChangesAndKeepsLaterSnapshots) {
  Fixture f;
  auto cp = f.open();
  const Tree one = {{"a.txt", "one\n"}, {"sub/b.txt", "b\n"}, {"gone.txt", "g\n"}};
  const Tree two = {{"a.txt", "two\n"}, {"sub/b.txt", "b\n"}, {"gone.txt", "g\n"}, {"c.txt", "c\n"}};
  // A folder becomes a file and a file a folder.
  const Tree three = {{"a.txt", "two\n"}, {"c.txt", "c\n"}, {"d/e/f.txt", "deep\n"}, {"sub", "a file now\n"},
                      {"gone.txt/inner", "a folder now\n"}};
  Tree local = three;
  local["a.txt"] = "local edit\n";
  local["new.txt"] = "unsaved\n";

  write_tree(f.project.path(), one);
  ASSERT_TRUE(cp.snap("edit", 0));
  write_tree(f.project.path(), two);
  ASSERT_TRUE(cp.snap("write", 1));
  ASSERT_TRUE(cp.snap("write", 1));  // nothing changed: no commit
  write_tree(f.project.path(), three);
  ASSERT_TRUE(cp.snap("bash", 2));
  write_tree(f.project.path(), local);

  auto entries = cp.list();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].label, "edit");
  EXPECT_EQ((*entries)[0].turn, 0u);
  EXPECT_EQ((*entries)[2].label, "bash");
  EXPECT_EQ((*entries)[2].turn, 2u);
  EXPECT_EQ((*entries)[2].sha.size(), 40u);
  EXPECT_GT((*entries)[2].timestamp, 0u);

  // Restoring with local changes present: the tree becomes exactly the first
  // snapshot, and the local state is kept as a snapshot of its own.
  auto restored = cp.restore(1, f.project.path());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(read_tree(f.project.path()), one);
  EXPECT_EQ(f.indexes(cp), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(cp.list()->back().label, "before restore to #1");

  // Every later snapshot is still there and restorable.
  const std::pair<uint64_t, const Tree*> steps[] = {{3, &three}, {4, &local}, {2, &two}, {1, &one}};
  for (const auto& [index, tree] : steps) {
    auto again = cp.restore(index, f.project.path());
    ASSERT_TRUE(again) << index << ": " << again.error().display();
    EXPECT_EQ(read_tree(f.project.path()), *tree) << index;
  }
  // Each restore recorded the state it left; the numbering has no gap.
  auto after = f.indexes(cp);
  ASSERT_EQ(after.size(), 8u);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], i + 1);

  // A number no snapshot has changes nothing.
  testing::write_file(f.project.path() / "a.txt", "kept\n");
  auto missing = cp.restore(9, f.project.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "checkpoint 9 not found");
  EXPECT_EQ(testing::read_file(f.project.path() / "a.txt"), "kept\n");
  EXPECT_EQ(f.indexes(cp).size(), 8u);

  // A second process with the same session continues the numbering.
  auto reopened = f.open();
  ASSERT_TRUE(reopened.snap("edit", 5));
  EXPECT_EQ(f.indexes(reopened).back(), 9u);
}

// File names that look like options, pathspec magic or carry line breaks are
// recorded and restored as plain files, and change nothing else.
TEST(ShadowCheckpoint, HostileFileNames) {
  Fixture f;
  auto cp = f.open();
  const Tree hostile = {{"-rf", "1"},          {"--work-tree=x", "2"}, {"line\nbreak", "3"}, {"star*", "4"},
                        {":(top)magic", "5"},  {"-", "6"},             {"sub/--", "7"},      {" lead", "8"},
                        {"--git-dir=y", "9"},  {"back\\slash", "10"}};
  write_tree(f.project.path(), hostile);
  auto first = cp.snap("edit", 0);
  ASSERT_TRUE(first) << first.error().display();
  write_tree(f.project.path(), {{"star", "other"}});
  ASSERT_TRUE(cp.snap("edit", 1));
  auto restored = cp.restore(1, f.project.path());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(read_tree(f.project.path()), hostile);
  EXPECT_FALSE(fs::exists(f.home.path() / "x"));
  EXPECT_FALSE(fs::exists(f.project.path() / "x"));
}

// What the project's ignore files exclude, and its own .git folder, are never
// recorded, and a restore leaves them as they are.
TEST(ShadowCheckpoint, IgnoreRulesDecideWhatIsRecorded) {
  Fixture f;
  auto cp = f.open();
  const Tree tracked = {{".gitignore", "*.tmp\n"}, {".vekignore", "secret/\n"}, {"main.c", "int x;\n"}};
  Tree all = tracked;
  all["scratch.tmp"] = "scratch\n";
  all["secret/key"] = "hunter2\n";
  all["sub/build.log"] = "log\n";  // the rewind-ignore defaults
  all[".git/HEAD"] = "ref: refs/heads/main\n";
  write_tree(f.project.path(), all);
  ASSERT_TRUE(cp.snap("edit", 0));
  auto entries = cp.list();
  ASSERT_TRUE(entries && entries->size() == 1u);
  auto files = git_ops::git_output(cp.git_dir(), f.project.path(),
                                   {"ls-tree", "-r", "-z", "--name-only", (*entries)[0].sha});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::string(".gitignore\0.vekignore\0main.c\0", 29));

  // A file tracked earlier that becomes ignored leaves the snapshots.
  testing::write_file(f.project.path() / ".vekignore", "secret/\nmain.c\n");
  ASSERT_TRUE(cp.snap("edit", 1));
  ASSERT_TRUE(cp.settle());
  files = git_ops::git_output(cp.git_dir(), f.project.path(), {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::string(".gitignore\0.vekignore\0", 22));

  testing::write_file(f.project.path() / "scratch.tmp", "changed\n");
  testing::write_file(f.project.path() / "secret/key", "changed\n");
  fs::remove(f.project.path() / "main.c");
  ASSERT_TRUE(cp.restore(1, f.project.path()));
  Tree expect = all;
  expect.erase(".git/HEAD");
  expect["scratch.tmp"] = "changed\n";
  expect["secret/key"] = "changed\n";
  EXPECT_EQ(read_tree(f.project.path()), expect);
  EXPECT_EQ(testing::read_file(f.project.path() / ".git/HEAD"), "ref: refs/heads/main\n");
}

// The user's git configuration and the project's attributes cannot block a
// snapshot or change the bytes a restore writes.
TEST(ShadowCheckpoint, HostileConfigurationAndAttributes) {
  Fixture f;
  testing::write_file(f.home.path() / ".gitconfig",
                      "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = /bin/false\n"
                      "[core]\n\tautocrlf = true\n\thooksPath = " + (f.home.path() / "hooks").string() + "\n"
                      "[user]\n\tuseConfigOnly = true\n");
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "reference-transaction"}) {
    testing::write_file(f.home.path() / "hooks" / hook, "#!/bin/sh\ntouch \"$HOME/hook-ran\"\nexit 1\n");
    fs::permissions(f.home.path() / "hooks" / hook, fs::perms::owner_all);
  }
  auto cp = f.open();
  const Tree one = {{".gitattributes", "* text eol=crlf\n"}, {"unix.txt", "a\nb\n"}, {"dos.txt", "a\r\nb\r\n"}};
  write_tree(f.project.path(), one);
  auto snapped = cp.snap("edit", 0);
  ASSERT_TRUE(snapped) << snapped.error().display();
  write_tree(f.project.path(), {{"unix.txt", "changed\n"}});
  ASSERT_TRUE(cp.snap("edit", 1));
  ASSERT_TRUE(cp.restore(1, f.project.path()));
  EXPECT_EQ(read_tree(f.project.path()), one);
  EXPECT_FALSE(fs::exists(f.home.path() / "hook-ran"));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void git_init(const fs::path& folder) {
  const std::string cmd = "git init -q '" + folder.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Trees that used to break or weaken snapshots: a folder replaced by a link
// (every later snapshot failed), permission bits (a 0600 file came back
// 0644) and repositories nested in the project (silently left out, or a
// failed snapshot when one has no commit yet).
TEST(ShadowCheckpoint, FolderSwappedForLinkModesAndNestedRepositories) {
  Fixture f;
  testing::TempDir outside;
  testing::write_file(outside.path() / "f.txt", "outside\n");
  auto cp = f.open();
  const fs::path p = f.project.path();
  testing::write_file(p / "d" / "f.txt", "in d\n");
  testing::write_file(p / "private.txt", "secret\n");
  testing::write_file(p / "run.sh", "#!/bin/sh\n");
  testing::write_file(p / "plain.txt", "plain\n");
  fs::permissions(p / "private.txt", fs::perms(0600), fs::perm_options::replace);
  fs::permissions(p / "run.sh", fs::perms(0700), fs::perm_options::replace);
  fs::permissions(p / "plain.txt", fs::perms(0644), fs::perm_options::replace);
  git_init(p / "nested");  // no commit yet
  testing::write_file(p / "nested" / "inner.txt", "nested\n");
  git_init(p / "deep" / "er");
  testing::write_file(p / "deep" / "er" / "x.txt", "x\n");
  testing::write_file(p / "deep" / "kept.txt", "kept\n");
  auto first = cp.snap("edit", 0);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(cp.uncovered(), (std::vector<std::string>{"deep/er/", "nested/"}));
  ASSERT_TRUE(cp.settle());
  auto files = git_ops::git_output(cp.git_dir(), p, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::string("d/f.txt\0deep/kept.txt\0plain.txt\0private.txt\0run.sh\0", 51));

  // The folder becomes a link to a folder outside; modes change.
  fs::remove_all(p / "d");
  fs::create_directory_symlink(outside.path(), p / "d");
  fs::permissions(p / "private.txt", fs::perms(0644), fs::perm_options::replace);
  fs::permissions(p / "run.sh", fs::perms(0755), fs::perm_options::replace);
  testing::write_file(p / "private.txt", "changed\n");
  auto second = cp.snap("bash", 1);
  ASSERT_TRUE(second) << second.error().display();
  // A file's new bits are recorded with its change; a recorded file's bits
  // changing alone make a snapshot too.
  testing::write_file(p / "plain.txt", "plain, changed\n");
  fs::permissions(p / "plain.txt", fs::perms(0640), fs::perm_options::replace);
  ASSERT_TRUE(cp.snap("bash", 2));
  fs::permissions(p / "plain.txt", fs::perms(0600), fs::perm_options::replace);
  ASSERT_TRUE(cp.snap("bash", 3));
  EXPECT_EQ(f.indexes(cp), (std::vector<uint64_t>{1, 2, 3, 4}));

  auto restored = cp.restore(1, p);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(p / "d")));
  EXPECT_EQ(testing::read_file(p / "d" / "f.txt"), "in d\n");
  EXPECT_EQ(testing::read_file(outside.path() / "f.txt"), "outside\n");
  EXPECT_FALSE(fs::exists(outside.path() / "d"));
  EXPECT_EQ(testing::read_file(p / "private.txt"), "secret\n");
  EXPECT_EQ(mode_of(p / "private.txt"), 0600u);
  EXPECT_EQ(mode_of(p / "run.sh"), 0700u);
  EXPECT_EQ(mode_of(p / "plain.txt"), 0644u);
  // The nested repositories are left alone.
  EXPECT_EQ(testing::read_file(p / "nested" / "inner.txt"), "nested\n");
  EXPECT_TRUE(fs::exists(p / "nested" / ".git" / "HEAD"));

  // Back to the link: it comes back as the link, and forward again.
  ASSERT_TRUE(cp.restore(2, p));
  EXPECT_TRUE(fs::is_symlink(p / "d"));
  EXPECT_EQ(mode_of(p / "private.txt"), 0644u);
  EXPECT_EQ(mode_of(p / "run.sh"), 0755u);
  ASSERT_TRUE(cp.restore(3, p));
  EXPECT_EQ(mode_of(p / "plain.txt"), 0640u);
  EXPECT_EQ(testing::read_file(p / "plain.txt"), "plain, changed\n");
  EXPECT_EQ(testing::read_file(outside.path() / "f.txt"), "outside\n");
}

// A new session of the same project starts from the last one's objects and
// index; its first snapshot still records the tree exactly as it is now,
// changes made between the sessions included, and owes nothing to the
// earlier repository once that is removed.
TEST(ShadowCheckpoint, NewSessionStartsFromTheLastOne) {
  testing::TempHome home;
  testing::TempDir project;
  const fs::path p = project.path();
  write_tree(p, {{"a.txt", "a\n"}, {"b/c.txt", "c\n"}, {"gone.txt", "g\n"}});
  {
    auto first = ShadowCheckpoint::init("s-1", p);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->snap("edit", 0));
  }
  // The same size and second, other bytes: only the content tells.
  testing::write_file(p / "a.txt", "A\n");
  fs::remove(p / "gone.txt");
  testing::write_file(p / "new.txt", "new\n");
  // Another project's repository is not used.
  testing::TempDir other;
  testing::write_file(other.path() / "x.txt", "x\n");
  ASSERT_TRUE(ShadowCheckpoint::init("s-2", other.path())->snap("edit", 0));

  auto second = ShadowCheckpoint::init("s-3", p);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->snap("edit", 0));
  ASSERT_TRUE(second->settle());
  // Seeded in the background: the index and the recorded files came along.
  EXPECT_TRUE(fs::exists(second->git_dir() / "index"));
  EXPECT_TRUE(fs::exists(second->git_dir() / "vek-tree-cache"));
  ASSERT_TRUE(remove_session_checkpoints("s-1"));
  auto files = git_ops::git_output(second->git_dir(), p, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::string("a.txt\0b/c.txt\0new.txt\0", 22));
  auto fsck = git_ops::git(second->git_dir(), p, {"fsck", "--full", "--no-dangling"});
  ASSERT_TRUE(fsck);
  EXPECT_EQ(fsck->exit_code, 0);
  testing::write_file(p / "a.txt", "later\n");
  ASSERT_TRUE(second->snap("edit", 1));
  ASSERT_TRUE(second->restore(1, p));
  EXPECT_EQ(read_tree(p), (Tree{{"a.txt", "A\n"}, {"b/c.txt", "c\n"}, {"new.txt", "new\n"}}));
}

// The repositories are private to the user: every folder is 0700 and no
// stored object is open to the group or others, also in a repository made
// before that rule.
TEST(ShadowCheckpoint, RepositoryIsPrivate) {
  Fixture f;
  const fs::path dir = f.home.path() / ".vek" / "checkpoints";
  fs::create_directories(dir / "s-1700000000000");
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(dir / "s-1700000000000", fs::perms(0755), fs::perm_options::replace);
  auto cp = f.open();
  testing::write_file(f.project.path() / "a.txt", "a\n");
  ASSERT_TRUE(cp.snap("edit", 0));
  ASSERT_TRUE(cp.settle());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(cp.git_dir()), 0700u);
  size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cp.git_dir())) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    }
    const auto rel = fs::relative(entry.path(), cp.git_dir());
    if (*rel.begin() == "objects" && entry.is_regular_file()) {
      ++objects;
      EXPECT_EQ(mode_of(entry.path()) & 0077, 0u) << entry.path();
    }
  }
  EXPECT_GE(objects, 3u);  // a blob, a tree and a commit
}

// Start-up removes the repositories of sessions that are gone and keeps
// the folder under its size cap, least recently used first, and says what
// it removed; deleting a session removes its repository.
TEST(ShadowCheckpoint, PruningAndSessionDeletion) {
  testing::TempHome home;
  testing::TempDir project;
  const fs::path dir = home.path() / ".vek" / "checkpoints";
  const auto now = fs::file_time_type::clock::now();
  // id, has a session file, hours since last use, megabytes
  struct Repo {
    const char* id;
    bool saved;
    int hours;
    int mb;
  };
  const Repo repos[] = {{"s-gone", false, 48, 1}, {"s-unsaved", false, 1, 1}, {"s-old", true, 30, 2},
                        {"s-new", true, 2, 2}};
  for (const Repo& r : repos) {
    testing::write_file(dir / r.id / "objects" / "pack" / "p", std::string(size_t(r.mb) << 20, 'x'));
    testing::write_file(dir / r.id / "index", "");
    fs::last_write_time(dir / r.id / "index", now - std::chrono::hours(r.hours));
    if (r.saved) {
      auto s = session::Session::create(project.path());
      s.id = r.id;
      ASSERT_TRUE(session::storage::save_to_dir(s, home.path() / ".vek" / "sessions"));
    }
  }
  testing::write_file(home.path() / ".vek" / "checkpoint-tools.toml", "tools = [\"edit\"]\nmax_total_mb = 4\n");
  auto cp = ShadowCheckpoint::init("s-current", project.path());
  ASSERT_TRUE(cp) << cp.error().display();
  EXPECT_EQ(cp->pruned(),
            (std::vector<std::string>{
                "removed the checkpoints of session s-gone (1.0 MB): the session no longer exists",
                "removed the checkpoints of session s-old (2.0 MB): all checkpoints over the 4.0 MB cap"}));
  for (const Repo& r : repos)
    EXPECT_EQ(fs::exists(dir / r.id), std::string(r.id) == "s-unsaved" || std::string(r.id) == "s-new") << r.id;

  // Deleting a session takes its repository along.
  ASSERT_TRUE(session::storage::delete_session("s-new"));
  EXPECT_FALSE(fs::exists(dir / "s-new"));
  EXPECT_TRUE(fs::exists(dir / "s-current"));
}

TEST(ShadowCheckpoint, SettingsFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> tools_file;  // absent: not written before init
    std::vector<std::string> tools;
    std::string error;
  };
  const Case cases[] = {
      {"defaults written", std::nullopt, {"write", "edit", "bash", "multi_edit", "apply_patch"}, ""},
      {"strings only", "tools = [\"edit\", 3, \"Write\"]\n", {"edit", "Write"}, ""},
      {"no tools key", "other = 1\n", {}, ""},
      {"not an array", "tools = \"edit\"\n", {}, ""},
      {"not toml", "tools = [\n", {}, "failed to parse checkpoint-tools.toml: "},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir project;
    if (c.tools_file) testing::write_file(home.path() / ".vek/checkpoint-tools.toml", *c.tools_file);
    auto cp = ShadowCheckpoint::init("s-1", project.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(cp) << c.name;
      EXPECT_TRUE(cp.error().display().starts_with(c.error)) << c.name << ": " << cp.error().display();
      continue;
    }
    ASSERT_TRUE(cp) << c.name << ": " << cp.error().display();
    EXPECT_EQ(cp->tool_names(), c.tools) << c.name;
    EXPECT_EQ(cp->is_mutating("edit"), std::find(c.tools.begin(), c.tools.end(), "edit") != c.tools.end()) << c.name;
    EXPECT_FALSE(cp->is_mutating("edi")) << c.name;
    EXPECT_EQ(cp->git_dir(), home.path() / ".vek/checkpoints/s-1") << c.name;
    EXPECT_TRUE(fs::exists(cp->git_dir() / "HEAD")) << c.name;
    EXPECT_EQ(testing::read_file(cp->git_dir() / "info/exclude"),
              "# vek rewind-ignore (from ~/.vek/rewind-ignore.toml)\ntarget/\nnode_modules/\n.git/\n*.log\n.DS_Store\n")
        << c.name;
    if (!c.tools_file) {
      EXPECT_EQ(testing::read_file(home.path() / ".vek/checkpoint-tools.toml"),
                "tools = [\"write\", \"edit\", \"bash\", \"multi_edit\", \"apply_patch\"]\n");
    }
  }
  testing::TempHome home;
  testing::TempDir project;
  for (const char* bad : {"", "..", "a/b", "."}) EXPECT_FALSE(ShadowCheckpoint::init(bad, project.path())) << bad;
}

// Fresh repositories have no snapshots and count 0; a failing command says
// what git was asked and how it ended.
TEST(ShadowCheckpoint, EmptyRepositoryAndFailures) {
  Fixture f;
  auto cp = f.open();
  auto entries = cp.list();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(git_ops::commit_count(cp.git_dir(), f.project.path()), 0u);
  ASSERT_TRUE(cp.snap("edit", 0));  // an empty project records nothing
  ASSERT_TRUE(cp.settle());
  EXPECT_EQ(git_ops::commit_count(cp.git_dir(), f.project.path()), 0u);
  auto failed = git_ops::run_git(cp.git_dir(), f.project.path(), {"rev-parse", "--verify", "--quiet", "HEAD"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "git [\"rev-parse\", \"--verify\", \"--quiet\", \"HEAD\"] failed with Some(1)");
  EXPECT_EQ(cp.restore(1, f.project.path()).error().display(), "checkpoint 1 not found");
}

std::string git_text(const ShadowCheckpoint& cp, const fs::path& tree, std::vector<std::string> args) {
  auto out = git_ops::git(cp.git_dir(), tree, args);
  return out && out->exit_code == 0 ? out->out : "(git failed)";
}

// A snapshot that reads only the paths the watcher saw change records what
// a walk of the whole tree records: the same tree and the same permission
// bits, for each kind of change. The reference is a new repository of
// another session, whose first snapshot walks.
using Apply = std::function<void(const fs::path&, const fs::path&)>;
struct ChangeCase {
  const char* name;
  Apply apply;    // the project, a folder outside it
  bool may_walk;  // doubt is allowed to make the snapshot walk
};

void make_nested(const fs::path& p, bool commit) {
  git_init(p / "inner");
  testing::write_file(p / "inner" / "i.txt", "inner\n");
  if (commit) {
    const std::string cmd =
        "git -C '" + (p / "inner").string() + "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m x";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

Apply write_at(const char* rel, const char* text) {
  return [=](const fs::path& p, const fs::path&) { testing::write_file(p / rel, text); };
}

const std::vector<ChangeCase>& change_cases() {
  static const std::vector<ChangeCase> cases = {
      {"new file", write_at("new.txt", "new\n"), false},
      {"deleted file", [](const fs::path& p, const fs::path&) { fs::remove(p / "sub" / "b.txt"); }, false},
      // Same size, same moment: only the bytes tell.
      {"modified file", write_at("a.txt", "A\n"), false},
      {"new folder with files",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p / "fresh" / "x");
         testing::write_file(p / "fresh" / "x" / "y.txt", "y\n");
         testing::write_file(p / "fresh" / "z.txt", "z\n");
       },
       false},
      {"deleted folder", [](const fs::path& p, const fs::path&) { fs::remove_all(p / "sub" / "deep"); }, false},
      {"folder renamed", [](const fs::path& p, const fs::path&) { fs::rename(p / "sub", p / "moved"); }, true},
      {"folder moved in from outside",
       [](const fs::path& p, const fs::path& out) {
         testing::write_file(out / "pack" / "in" / "f.txt", "f\n");
         fs::rename(out / "pack", p / "pack");
       },
       false},
      {"folder moved out", [](const fs::path& p, const fs::path& out) { fs::rename(p / "dir2", out / "gone"); },
       true},
      {"file replaced by a link",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / "a.txt");
         fs::create_symlink("sub/b.txt", p / "a.txt");
       },
       false},
      {"folder replaced by a link",
       [](const fs::path& p, const fs::path& out) {
         testing::write_file(out / "x.txt", "outside\n");
         fs::remove_all(p / "dir2");
         fs::create_directory_symlink(out, p / "dir2");
       },
       false},
      {"link replaced by a folder",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / "link");
         testing::write_file(p / "link" / "now.txt", "a folder\n");
       },
       false},
      {"file replaced by a folder",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / "sub" / "deep" / "c.txt");
         testing::write_file(p / "sub" / "deep" / "c.txt" / "inner.txt", "folder\n");
       },
       false},
      {"mode 0600",
       [](const fs::path& p, const fs::path&) {
         fs::permissions(p / "plain.txt", fs::perms(0600), fs::perm_options::replace);
       },
       false},
      {"mode back to 0644",
       [](const fs::path& p, const fs::path&) {
         fs::permissions(p / "private.txt", fs::perms(0644), fs::perm_options::replace);
       },
       false},
      {"new 0600 file in a new folder",
       [](const fs::path& p, const fs::path&) {
         testing::write_file(p / "keys" / "k.pem", "k\n");
         fs::permissions(p / "keys" / "k.pem", fs::perms(0600), fs::perm_options::replace);
       },
       false},
      {"names with spaces, line breaks and glob characters",
       [](const fs::path& p, const fs::path&) {
         for (const char* name : {"with space.txt", "line\nbreak", "star*", "[ab].txt", "?", ":(top)x", "-n"})
           testing::write_file(p / name, "odd\n");
         testing::write_file(p / "glob[1].txt", "changed\n");
       },
       false},
      // As patterns, "d*" and "[ab]" would name data.txt and a, b too.
      {"glob-named files removed",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / "d*");
         fs::remove(p / "[ab]");
       },
       false},
      {"file made and removed again",
       [](const fs::path& p, const fs::path&) {
         testing::write_file(p / "tmp.txt", "t\n");
         fs::remove(p / "tmp.txt");
         testing::write_file(p / "kept.txt", "k\n");
       },
       false},
      {"nested repository without a commit", [](const fs::path& p, const fs::path&) { make_nested(p, false); }, true},
      {"nested repository with a commit", [](const fs::path& p, const fs::path&) { make_nested(p, true); }, true},
      {"change inside a nested repository", write_at("known/n.txt", "changed\n"), false},
      {"ignored files",
       [](const fs::path& p, const fs::path&) {
         testing::write_file(p / "x.tmp", "ignored\n");
         testing::write_file(p / "build" / "out.o", "ignored\n");
         testing::write_file(p / "newdir" / "y.tmp", "ignored\n");
         testing::write_file(p / "newdir" / "kept.txt", "kept\n");
         testing::write_file(p / "debug.log", "rewind-ignore\n");
       },
       false},
      {"ignore rules changed", write_at(".gitignore", "*.tmp\n"), true},
      {"project .vekignore", write_at(".vekignore", "sub/\n"), true},
  };
  return cases;
}

class ChangedPaths : public ::testing::TestWithParam<size_t> {};

TEST_P(ChangedPaths, SnapshotEqualsAWalk) {
  const ChangeCase& c = change_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  testing::TempHome home;
  testing::TempDir project;
  testing::TempDir outside;
  const fs::path p = project.path();
  write_tree(p, {{"a.txt", "a\n"},
                 {"sub/b.txt", "b\n"},
                 {"sub/deep/c.txt", "c\n"},
                 {"dir2/x.txt", "x\n"},
                 {"plain.txt", "plain\n"},
                 {"private.txt", "private\n"},
                 {"glob[1].txt", "g\n"},
                 {"d*", "d\n"},
                 {"data.txt", "data\n"},
                 {"[ab]", "ab\n"},
                 {"a", "a\n"},
                 {"b", "b\n"},
                 {".gitignore", "*.tmp\nbuild/\n"},
                 {"build/old.o", "o\n"}});
  fs::create_symlink("a.txt", p / "link");
  fs::permissions(p / "private.txt", fs::perms(0600), fs::perm_options::replace);
  git_init(p / "known");
  testing::write_file(p / "known" / "n.txt", "n\n");
  std::string incremental_tree, incremental_modes;
  {
    auto cp = ShadowCheckpoint::init("s-incremental", p);
    ASSERT_TRUE(cp) << cp.error().display();
    ASSERT_TRUE(cp->snap("before", 1));
    const uint64_t walks = cp->walks();
    c.apply(p, outside.path());
    auto snapped = cp->snap("after", 1);
    ASSERT_TRUE(snapped) << snapped.error().display();
    ASSERT_TRUE(cp->settle());
    if (!c.may_walk) { EXPECT_EQ(cp->walks(), walks) << "the snapshot walked the tree"; }
    incremental_tree = git_text(*cp, p, {"rev-parse", "HEAD^{tree}"});
    incremental_modes = git_text(*cp, p, {"log", "-1", "--format=%b"});
  }
  ASSERT_TRUE(remove_session_checkpoints("s-incremental"));
  auto walked = ShadowCheckpoint::init("s-walked", p);
  ASSERT_TRUE(walked) << walked.error().display();
  ASSERT_TRUE(walked->snap("after", 1));
  ASSERT_TRUE(walked->settle());
  EXPECT_EQ(incremental_tree, git_text(*walked, p, {"rev-parse", "HEAD^{tree}"}));
  EXPECT_EQ(incremental_modes, git_text(*walked, p, {"log", "-1", "--format=%b"}));
  EXPECT_EQ(git_text(*walked, p, {"ls-tree", "-r", "--name-only", "HEAD", "--", "known"}), "");
}

INSTANTIATE_TEST_SUITE_P(ShadowCheckpoint, ChangedPaths, ::testing::Range<size_t>(0, change_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (const char* at = change_cases()[info.param].name; *at; ++at)
                             name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                           return name;
                         });

// The first snapshot of a turn reads the whole tree, so that what no event
// tells of is found within a turn; the others of the turn read only what
// changed. A new process records a snapshot only when the tree or the
// bits differ from the last one.
TEST(ShadowCheckpoint, FirstSnapshotOfATurnWalks) {
  Fixture f;
  const fs::path p = f.project.path();
  testing::write_file(p / "a.txt", "a\n");
  auto cp = f.open();
  ASSERT_TRUE(cp.snap("edit", 1));
  const uint64_t start = cp.walks();
  testing::write_file(p / "b.txt", "b\n");
  ASSERT_TRUE(cp.snap("edit", 1));
  EXPECT_EQ(cp.walks(), start);
  testing::write_file(p / "c.txt", "c\n");
  ASSERT_TRUE(cp.snap("edit", 2));
  EXPECT_EQ(cp.walks(), start + 1);
  EXPECT_EQ(f.indexes(cp), (std::vector<uint64_t>{1, 2, 3}));

  // Another process of the session compares with the last snapshot: an
  // unchanged tree records nothing, bits alone changing record one.
  auto again = f.open();
  ASSERT_TRUE(again.snap("edit", 3));
  EXPECT_EQ(f.indexes(again), (std::vector<uint64_t>{1, 2, 3}));
  auto third = f.open();
  fs::permissions(p / "a.txt", fs::perms(0600), fs::perm_options::replace);
  ASSERT_TRUE(third.snap("edit", 4));
  EXPECT_EQ(f.indexes(third), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(git_text(third, p, {"log", "-1", "--format=%b"}), "mode 0600 a.txt\n\n");
}

// What the watcher reports for changes of each kind: the paths, or that
// the tree must be walked, and why.
TEST(TreeWatcher, ReportsChangedPathsOrAWalk) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> apply;
    std::vector<std::string> paths;  // when no walk is due
    const char* walk;                // the reason, or nullptr
    TreeWatcher::Limits limits;
  };
  const TreeWatcher::Limits normal;
  TreeWatcher::Limits two_paths;
  two_paths.max_paths = 2;
  TreeWatcher::Limits two_folders;
  two_folders.max_folders = 2;
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, {}, nullptr, normal},
      {"files written, removed and made private",
       [](const fs::path& p, const fs::path&) {
         testing::write_file(p / "sub" / "b.txt", "changed\n");
         fs::remove(p / "a.txt");
         fs::permissions(p / "sub" / "deep" / "c.txt", fs::perms(0600), fs::perm_options::replace);
         testing::write_file(p / "n e w", "n\n");
       },
       {"a.txt", "n e w", "sub/b.txt", "sub/deep/c.txt"},
       nullptr,
       normal},
      {"a new folder is named and then watched",
       [](const fs::path& p, const fs::path&) {
         testing::write_file(p / "new" / "deeper" / "f.txt", "f\n");
       },
       {"new"},
       nullptr,
       normal},
      {"a folder renamed", [](const fs::path& p, const fs::path&) { fs::rename(p / "sub", p / "bus"); }, {},
       "a folder moved", normal},
      {"a .gitignore changed", [](const fs::path& p, const fs::path&) { testing::write_file(p / "sub/.gitignore", "x\n"); },
       {}, "ignore rules changed", normal},
      {"a repository made inside", [](const fs::path& p, const fs::path&) { git_init(p / "sub"); }, {},
       "a repository appeared or went", normal},
      {"the .git folder's inside is not watched",
       [](const fs::path& p, const fs::path&) { testing::write_file(p / ".git" / "HEAD", "x\n"); },
       {},
       nullptr,
       normal},
      {"too many paths",
       [](const fs::path& p, const fs::path&) {
         for (const char* n : {"1", "2", "3"}) testing::write_file(p / n, "n\n");
       },
       {},
       "too many changes",
       two_paths},
      {"too many folders", [](const fs::path&, const fs::path&) {}, {}, "the tree is too large to watch",
       two_folders},
      {"a link to a folder outside is not followed",
       [](const fs::path& p, const fs::path& out) {
         fs::create_directory_symlink(out, p / "out");
         testing::write_file(out / "x.txt", "x\n");
       },
       {"out"},
       nullptr,
       normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir project;
    testing::TempDir outside;
    const fs::path p = fs::canonical(project.path());
    write_tree(p, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}, {"sub/deep/c.txt", "c\n"}});
    fs::create_directories(p / ".git");
    auto watcher = TreeWatcher::start(p, c.limits);
    ASSERT_TRUE(watcher);
    c.apply(p, outside.path());
    auto changes = watcher->take();
    EXPECT_EQ(changes.walk, c.walk != nullptr) << changes.why;
    if (c.walk) {
      EXPECT_EQ(changes.why, c.walk);
      continue;
    }
    EXPECT_EQ(changes.paths, c.paths);
    // Later changes are seen too, below a new folder included.
    if (fs::exists(p / "new" / "deeper")) {
      testing::write_file(p / "new" / "deeper" / "g.txt", "g\n");
      EXPECT_EQ(watcher->take().paths, (std::vector<std::string>{"new/deeper/g.txt"}));
    }
  }
}

TEST(ShadowCheckpoint, SubjectParsing) {
  struct Case {
    const char* subject;
    std::optional<uint64_t> turn;
    uint64_t index;
    const char* label;
  };
  const Case cases[] = {
      {"checkpoint-1: t0: edit", 0, 1, "edit"},
      {"checkpoint-+12: t+3: a: b: c", 3, 12, "a: b: c"},
      {"checkpoint-4: bash", std::nullopt, 4, "bash"},
      {"checkpoint-4: tx: bash", std::nullopt, 4, "tx: bash"},
      {"checkpoint-4: t: bash", std::nullopt, 4, "t: bash"},
      {"checkpoint-0: t1: edit", 1, 0, "edit"},
      {"checkpoint-: t1: edit", std::nullopt, 0, "checkpoint-: t1: edit"},
      {"checkpoint-1x: t1: edit", std::nullopt, 0, "checkpoint-1x: t1: edit"},
      {"checkpoint-1:t1", std::nullopt, 0, "checkpoint-1:t1"},
      {"checkpoint-99999999999999999999: t1: e", std::nullopt, 0, "checkpoint-99999999999999999999: t1: e"},
      {"initial commit", std::nullopt, 0, "initial commit"},
  };
  for (const auto& c : cases) {
    auto s = parse_checkpoint_subject(c.subject);
    EXPECT_EQ(s.index, c.index) << c.subject;
    EXPECT_EQ(s.turn, c.turn) << c.subject;
    EXPECT_EQ(s.label, c.label) << c.subject;
  }
}

}  // namespace
}  // namespace vek::checkpoint

namespace vek::checkpoint {
namespace {

// Every entry below `root` (the .git folders left out): a file's bits and
// bytes, a link's target, a folder.
std::map<std::string, std::string> read_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = fmt::format("{:04o} {}", mode_of(it->path()), testing::read_file(it->path()));
  }
  // Empty folders are not recorded.
  std::erase_if(out, [&](const auto& e) {
    return e.second == "folder" &&
           std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.first.starts_with(e.first + "/"); });
  });
  return out;
}

// Snapshots written in-process, one per kind of change: git's index is not
// touched by them, git finds every object sound, and restoring each one
// gives back exactly the files, links and permission bits it was taken of.
TEST(ShadowCheckpoint, InProcessSnapshotsRestoreEachState) {
  Fixture f;
  testing::TempDir outside;
  testing::write_file(outside.path() / "o.txt", "outside\n");
  const fs::path p = f.project.path();
  testing::write_file(p / "a.txt", "a\n");
  testing::write_file(p / "keep" / "k.txt", "k\n");
  testing::write_file(p / "dir" / "x.txt", "x\n");
  testing::write_file(p / "dir" / "sub" / "y.txt", "y\n");
  testing::write_file(p / "secret.txt", "s\n");
  testing::write_file(p / "tool.sh", "#!/bin/sh\n");
  fs::permissions(p / "tool.sh", fs::perms(0755), fs::perm_options::replace);
  struct Step {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Step> steps = {
      {"modes change", [&] {
         fs::permissions(p / "secret.txt", fs::perms(0600), fs::perm_options::replace);
         fs::permissions(p / "tool.sh", fs::perms(0644), fs::perm_options::replace);
         fs::permissions(p / "a.txt", fs::perms(0700), fs::perm_options::replace);
       }},
      {"files deleted", [&] {
         fs::remove(p / "a.txt");
         fs::remove(p / "dir" / "sub" / "y.txt");
       }},
      // Moved away whole, so no event names the files that were in it.
      {"folder replaced by a link", [&] {
         fs::rename(p / "dir", outside.path() / "moved");
         fs::create_directory_symlink(outside.path(), p / "dir");
       }},
      {"file replaced by a folder, new file and link", [&] {
         fs::remove(p / "secret.txt");
         testing::write_file(p / "secret.txt" / "inner.txt", "now a folder\n");
         testing::write_file(p / "new" / "deep" / "n.txt", "n\n");
         fs::create_symlink("keep/k.txt", p / "k-link");
       }},
      {"link replaced by a folder, content changed", [&] {
         fs::remove(p / "dir");
         testing::write_file(p / "dir" / "back.txt", "a folder again\n");
         testing::write_file(p / "keep" / "k.txt", "K\n");
       }},
  };
  auto cp = f.open();
  std::vector<std::map<std::string, std::string>> states;
  ASSERT_TRUE(cp.snap("start", 1));
  ASSERT_TRUE(cp.settle());
  states.push_back(read_state(p));
  struct stat index_before {};
  const bool had_index = ::stat((cp.git_dir() / "index").c_str(), &index_before) == 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    auto snapped = cp.snap(step.name, 1);
    ASSERT_TRUE(snapped) << snapped.error().display();
    ASSERT_TRUE(cp.settle());
    states.push_back(read_state(p));
  }
  EXPECT_EQ(f.indexes(cp), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  // Written without git: the index is as the first snapshot left it.
  struct stat index_after {};
  if (had_index) {
    ASSERT_EQ(::stat((cp.git_dir() / "index").c_str(), &index_after), 0);
    EXPECT_EQ(index_after.st_ino, index_before.st_ino);
    EXPECT_EQ(index_after.st_mtim.tv_nsec, index_before.st_mtim.tv_nsec);
  }
  auto fsck = git_ops::git(cp.git_dir(), p, {"fsck", "--full", "--strict"});
  ASSERT_TRUE(fsck);
  EXPECT_EQ(fsck->exit_code, 0) << fsck->out << fsck->err;
  auto entries = cp.list();
  ASSERT_TRUE(entries);
  // Restored, newest first, each gives its files back; its tree is the one
  // git itself makes of them.
  for (size_t i = states.size(); i-- > 0;) {
    SCOPED_TRACE(i + 1);
    auto restored = cp.restore(i + 1, p);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(read_state(p), states[i]);
    const std::map<std::string, std::string> scratch = {{"GIT_INDEX_FILE", (cp.git_dir() / "scratch-index").string()}};
    fs::remove(cp.git_dir() / "scratch-index");
    ASSERT_EQ(git_ops::git(cp.git_dir(), p, {"add", "-A"}, std::nullopt, {}, scratch)->exit_code, 0);
    auto made = git_ops::git(cp.git_dir(), p, {"write-tree"}, std::nullopt, {}, scratch);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->out, git_text(cp, p, {"rev-parse", (*entries)[i].sha + "^{tree}"}));
  }
  EXPECT_EQ(testing::read_file(outside.path() / "o.txt"), "outside\n");
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
  EXPECT_EQ(testing::read_file(outside.path() / "moved" / "x.txt"), "x\n");
}

}  // namespace
}  // namespace vek::checkpoint

namespace vek::checkpoint {
namespace {

// A new file is read when the snapshot is taken and git is asked about it
// while the tool runs: the tool removing it at once does not take it out
// of the snapshot, and ignore rules still keep out what they name.
TEST(ShadowCheckpoint, NewFileRemovedByTheToolStaysInItsSnapshot) {
  struct Case {
    const char* name;
    const char* file;
    bool recorded;
  };
  const Case cases[] = {
      {"plain new file", "new.txt", true},
      {"in a new folder", "fresh/n.txt", true},
      {"named by .gitignore", "x.tmp", false},
      {"named by .vekignore", "secret.key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path p = f.project.path();
    testing::write_file(p / ".gitignore", "*.tmp\n");
    testing::write_file(p / ".vekignore", "*.key\n");
    testing::write_file(p / "a.txt", "a\n");
    auto cp = f.open();
    ASSERT_TRUE(cp.snap("edit", 1));
    ASSERT_TRUE(cp.settle());
    testing::write_file(p / c.file, "made just before\n");
    ASSERT_TRUE(cp.snap("bash", 1));
    fs::remove(p / c.file);  // the tool's first act
    auto settled = cp.settle();
    ASSERT_TRUE(settled) << settled.error().display();
    const std::string listed = git_text(cp, p, {"ls-tree", "-r", "--name-only", "HEAD"});
    EXPECT_EQ(listed.find(c.file) != std::string::npos, c.recorded) << listed;
    if (c.recorded) {
      ASSERT_TRUE(cp.restore(2, p));
      EXPECT_EQ(testing::read_file(p / c.file), "made just before\n");
    }
  }
}

}  // namespace
}  // namespace vek::checkpoint

namespace vek::checkpoint {
namespace {

// Files over the size bound never reach a snapshot, however they come (in
// the tree at the first snapshot, new, grown) and are named as left out;
// one that shrinks below the bound is recorded again.
TEST(ShadowCheckpoint, FilesOverTheSizeBoundAreLeftOut) {
  Fixture f;
  const fs::path p = f.project.path();
  const std::string big(200, 'b');
  testing::write_file(p / "keep.txt", "k\n");
  testing::write_file(p / "small.txt", "s\n");
  testing::write_file(p / "big.bin", big);
  testing::write_file(p / "dir" / "huge.dat", big + big);
  auto opened = ShadowCheckpoint::init("s-1700000000000", p, 100);
  ASSERT_TRUE(opened) << opened.error().display();
  auto& cp = *opened;
  struct Step {
    const char* name;
    std::function<void()> change;
    uint64_t turn;
    std::vector<std::string> recorded;
    std::vector<std::string> left_out;
  };
  const Step steps[] = {
      {"first snapshot", [] {}, 0, {"keep.txt", "small.txt"}, {"big.bin", "dir/huge.dat"}},
      {"a new large file in a new folder, a file grown past the bound",
       [&] {
         testing::write_file(p / "fresh" / "new.bin", big);
         testing::write_file(p / "small.txt", big);
       },
       0, {"keep.txt"}, {"big.bin", "dir/huge.dat", "fresh/new.bin", "small.txt"}},
      {"a large file shrunk below the bound", [&] { testing::write_file(p / "big.bin", "now small\n"); }, 0,
       {"big.bin", "keep.txt"}, {"dir/huge.dat", "fresh/new.bin", "small.txt"}},
      {"the next turn walks the tree", [] {}, 1, {"big.bin", "keep.txt"}, {"dir/huge.dat", "fresh/new.bin", "small.txt"}},
      {"a new large file found by the walk", [&] { testing::write_file(p / "late.bin", big); }, 2,
       {"big.bin", "keep.txt"}, {"dir/huge.dat", "fresh/new.bin", "late.bin", "small.txt"}},
  };
  for (const Step& s : steps) {
    s.change();
    ASSERT_TRUE(cp.snap("bash", s.turn)) << s.name;
    auto settled = cp.settle();
    ASSERT_TRUE(settled) << s.name << ": " << settled.error().display();
    std::vector<std::string> recorded;
    const std::string listed = git_text(cp, p, {"ls-tree", "-r", "--name-only", "HEAD"});
    for (size_t start = 0; start < listed.size();) {
      const size_t nl = listed.find('\n', start);
      recorded.push_back(listed.substr(start, nl - start));
      start = nl == std::string::npos ? listed.size() : nl + 1;
    }
    EXPECT_EQ(recorded, s.recorded) << s.name;
    EXPECT_EQ(cp.left_out(), s.left_out) << s.name;
  }
  // Rewinding leaves the files it never held where they are.
  ASSERT_TRUE(cp.restore(1, p));
  EXPECT_EQ(testing::read_file(p / "dir" / "huge.dat"), big + big);
  EXPECT_EQ(testing::read_file(p / "late.bin"), big);
  EXPECT_EQ(testing::read_file(p / "small.txt"), "s\n");
}

// No snapshot holds a fifo: a rewind removes those made after the snapshot
// it goes back to, and leaves older ones and ignored ones.
TEST(ShadowCheckpoint, RewindRemovesSpecialFilesMadeAfterTheSnapshot) {
  Fixture f;
  const fs::path p = f.project.path();
  testing::write_file(p / ".gitignore", "cache/\n");
  testing::write_file(p / "a.txt", "a\n");
  ASSERT_EQ(::mkfifo((p / "old.fifo").c_str(), 0600), 0);
  // The old fifo must be older than the snapshot by more than the second
  // of slack the rewind allows the commit time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto cp = f.open();
  ASSERT_TRUE(cp.snap("bash", 0));
  ASSERT_TRUE(cp.settle());
  fs::create_directories(p / "sub");
  fs::create_directories(p / "cache");
  for (const char* name : {"new.fifo", "sub/deep.fifo", "cache/kept.fifo"})
    ASSERT_EQ(::mkfifo((p / name).c_str(), 0600), 0) << name;
  testing::write_file(p / "b.txt", "b\n");
  ASSERT_TRUE(cp.restore(1, p));
  const std::pair<const char*, bool> expected[] = {
      {"new.fifo", false}, {"sub/deep.fifo", false}, {"cache/kept.fifo", true}, {"old.fifo", true}, {"b.txt", false},
      {"a.txt", true}};
  for (const auto& [name, present] : expected) {
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(p / name, ec)), present) << name;
  }
}

}  // namespace
}  // namespace vek::checkpoint
