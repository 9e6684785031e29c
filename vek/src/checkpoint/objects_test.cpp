// The in-process object writer against the real git: every object it
// writes is read back by `git cat-file` with the same bytes and id, and
// `git fsck --strict` finds nothing wrong; the branch moves only from where
// the writer saw it.

#include "checkpoint/objects.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "checkpoint/checkpoint.hpp"
#include "testing/test_support.hpp"

namespace vek::checkpoint {
namespace {

namespace fs = std::filesystem;

std::string git_out(const fs::path& git_dir, std::vector<std::string> args, int* code = nullptr) {
  auto ran = git_ops::git(git_dir, git_dir, args);
  if (!ran) return "(git did not run)";
  if (code) *code = ran->exit_code.value_or(-1);
  return ran->out;
}

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

struct ObjectCase {
  const char* name;
  const char* type;
  // Writes the object into the store and gives its id and the body git
  // must read back.
  std::function<std::pair<objects::ObjectId, std::string>(const objects::Store&, const fs::path& scratch)> write;
};

objects::ObjectId must(const Result<objects::ObjectId>& id) {
  if (!id) throw std::runtime_error(id.error().display());
  return *id;
}

const std::vector<ObjectCase>& object_cases() {
  static const std::vector<ObjectCase> cases = {
      {"empty blob", "blob",
       [](const objects::Store& s, const fs::path&) { return std::pair{must(s.write("blob", "")), std::string()}; }},
      {"binary blob", "blob",
       [](const objects::Store& s, const fs::path&) {
         const std::string body = bytes({0, 1, 0xff, '\n', 0, 0x80, '\r'});
         return std::pair{must(s.write("blob", body)), body};
       }},
      // Larger than one read: hashed and compressed in pieces from the file.
      {"blob of a large file", "blob",
       [](const objects::Store& s, const fs::path& scratch) {
         std::string body;
         for (int i = 0; body.size() < 700 * 1024; ++i) body += std::to_string(i * 7919) + (i % 13 ? " " : "\n");
         testing::write_file(scratch / "big.bin", body);
         const int dir = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
         auto id = s.write_file_blob(dir, "big.bin", body.size());
         ::close(dir);
         return std::pair{must(id), body};
       }},
      // Git's order: a folder sorts as if its name ended in "/", so "a-b"
      // and "a.txt" come before the folder "a", and "a0" after it.
      {"tree in git's order", "tree",
       [](const objects::Store& s, const fs::path&) {
         const auto blob = must(s.write("blob", "x\n"));
         const auto sub = must(s.write("tree", objects::tree_body({{"inner", objects::kModeFile, blob}})));
         const std::vector<objects::TreeEntry> entries = {{"a0", objects::kModeFile, blob},
                                                          {"a", objects::kModeTree, sub},
                                                          {"a.txt", objects::kModeExec, blob},
                                                          {"a-b", objects::kModeLink, blob},
                                                          {"B", objects::kModeFile, blob}};
         const std::string body = objects::tree_body(entries);
         return std::pair{must(s.write("tree", body)), body};
       }},
      {"commit with a parent", "commit",
       [](const objects::Store& s, const fs::path&) {
         const auto tree = must(s.write("tree", objects::tree_body({})));
         const auto first = must(s.write("commit", objects::commit_body(tree, std::nullopt, 1700000000, "first")));
         const std::string body =
             objects::commit_body(tree, first, 1700000001, "checkpoint-2: t1: bash\n\nmode 0600 a\\x0ab\n");
         return std::pair{must(s.write("commit", body)), body};
       }},
  };
  return cases;
}

TEST(CheckpointObjects, GitReadsWhatIsWritten) {
  testing::TempHome home;
  testing::TempDir scratch;
  const fs::path repo = scratch.path() / "repo.git";
  fs::create_directories(repo);
  ASSERT_TRUE(objects::init_bare(repo));
  const objects::Store store(repo);
  for (const auto& c : object_cases()) {
    SCOPED_TRACE(c.name);
    auto [id, body] = c.write(store, scratch.path());
    const std::string hex = objects::to_hex(id);
    EXPECT_EQ(objects::from_hex(hex), id);
    EXPECT_TRUE(store.has_loose(id));
    EXPECT_EQ(git_out(repo, {"cat-file", "-t", hex}), std::string(c.type) + "\n");
    EXPECT_EQ(git_out(repo, {"cat-file", c.type, hex}), body);
    // The id is the one git gives the same bytes.
    if (std::string_view(c.type) != "tree") {
      auto hashed = git_ops::git(repo, repo, {"hash-object", "-t", c.type, "--stdin"}, body);
      ASSERT_TRUE(hashed);
      EXPECT_EQ(hashed->out, hex + "\n");
    }
    // Writing it again changes nothing.
    EXPECT_EQ(must(store.write(c.type, body)), id);
  }
  int code = -1;
  const std::string fsck = git_out(repo, {"fsck", "--full", "--strict", "--no-dangling"}, &code);
  EXPECT_EQ(code, 0) << fsck;
  // Objects are private and no temporary file is left.
  for (const auto& entry : fs::recursive_directory_iterator(repo / "objects")) {
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
  }
}

// A file whose size is not what its stat said fails, and leaves nothing.
TEST(CheckpointObjects, FileChangedWhileReadFails) {
  testing::TempDir scratch;
  const fs::path repo = scratch.path() / "repo.git";
  fs::create_directories(repo);
  ASSERT_TRUE(objects::init_bare(repo));
  testing::write_file(scratch.path() / "f.txt", "grown since\n");
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  const objects::Store store(repo);
  EXPECT_FALSE(store.write_file_blob(dir, "f.txt", 3));
  fs::create_symlink("f.txt", scratch.path() / "link");
  EXPECT_FALSE(store.write_file_blob(dir, "link", 5));  // a link is not followed
  ::close(dir);
  size_t objects_left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repo / "objects"))
    if (entry.is_regular_file()) ++objects_left;
  EXPECT_EQ(objects_left, 0u);
}

// The branch moves from where the writer saw it, and only from there.
TEST(CheckpointObjects, BranchMovesOnlyFromWhereItWasSeen) {
  testing::TempDir scratch;
  const fs::path repo = scratch.path() / "repo.git";
  fs::create_directories(repo);
  ASSERT_TRUE(objects::init_bare(repo));
  const objects::Store store(repo);
  const auto tree = must(store.write("tree", objects::tree_body({})));
  const auto one = must(store.write("commit", objects::commit_body(tree, std::nullopt, 1, "one")));
  const auto two = must(store.write("commit", objects::commit_body(tree, one, 2, "two")));

  auto head = objects::read_head(repo);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->ref, "refs/heads/master");
  EXPECT_FALSE(head->commit);
  ASSERT_TRUE(objects::update_head(repo, *head, one));
  EXPECT_EQ(git_out(repo, {"rev-parse", "HEAD"}), objects::to_hex(one) + "\n");
  // A writer that saw the branch before it moved is refused.
  EXPECT_FALSE(objects::update_head(repo, *head, two));
  EXPECT_EQ(git_out(repo, {"rev-parse", "HEAD"}), objects::to_hex(one) + "\n");
  EXPECT_FALSE(fs::exists(repo / "refs" / "heads" / "master.lock"));
  head = objects::read_head(repo);
  ASSERT_TRUE(head);
  ASSERT_TRUE(objects::update_head(repo, *head, two));
  EXPECT_EQ(git_out(repo, {"log", "--format=%s"}), "two\none\n");
  // A branch git packed is read from packed-refs.
  ASSERT_EQ(git_out(repo, {"pack-refs", "--all"}), "");
  head = objects::read_head(repo);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->commit, two);
  int code = -1;
  git_out(repo, {"fsck", "--full", "--strict"}, &code);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vek::checkpoint
