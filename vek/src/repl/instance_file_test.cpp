#include "repl/instance_file.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "record/record.hpp"
#include "testing/test_support.hpp"

namespace vek::repl::session_instance {
namespace {

// The id of a process that has ended and been reaped.
int ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(InstanceFile, PidOfStem) {
  const struct {
    const char* stem;
    std::optional<int> want;
  } cases[] = {
      {"123", 123},       {"+123", 123},         {"2147483647", 2147483647}, {"0", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {"+0", std::nullopt},       {"2147483648", std::nullopt},
      {"", std::nullopt},   {"+", std::nullopt},  {"12a", std::nullopt},      {" 12", std::nullopt},
      {"1.5", std::nullopt}, {"--1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_of_stem(c.stem), c.want) << c.stem;
}

TEST(InstanceFile, ProcessExists) {
  EXPECT_TRUE(process_exists(static_cast<int>(::getpid())));
  // Process 1 always exists; when it belongs to another user the null signal
  // is refused (EPERM), which still means it exists.
  EXPECT_TRUE(process_exists(1));
  EXPECT_FALSE(process_exists(ended_pid()));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-1));
}

TEST(InstanceFile, RegisterPrunesStaleFilesAndWritesOwn) {
  testing::TempHome home;
  auto dir = home.path() / ".vek/instances";
  EXPECT_EQ(instances_dir(), dir);
  EXPECT_EQ(own_path(), dir / fmt::format("{}.yaml", ::getpid()));

  const std::string dead = std::to_string(ended_pid());
  const std::string me = std::to_string(::getpid());
  const struct {
    std::string file;
    bool stays;
  } files[] = {
      {"notes.yaml", false},        // not a number
      {dead + ".yaml", false},      // process gone
      {"0.yaml", false},            // a process group, not a process
      {"-1.yaml", false},           // every process, not a process
      {".yaml", true},              // a hidden file without extension
      {"1.yaml", true},             // running (possibly another user's)
      {"+" + me + ".yaml", true},   // the sign is allowed
      {"notes.txt", true},          // other extensions are left alone
      {dead + ".yml", true},
  };
  for (const auto& f : files) testing::write_file(dir / f.file, "x");

  register_("lmstudio", "m", "lmstudio", 0, "/work/p");
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(dir / f.file), f.stays) << f.file;

  auto info = parse(testing::read_file(own_path()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(info->provider, "lmstudio");
  EXPECT_EQ(info->workdir, "/work/p");
  EXPECT_GT(info->started_at, 1700000000u);

  deregister();
  EXPECT_FALSE(std::filesystem::exists(own_path()));
  deregister();  // already gone: nothing happens
}

TEST(InstanceFile, ValuesAlwaysReadBackAsWritten) {
  const struct {
    const char* name;
    InstanceInfo info;
    std::string want;  // the exact text, where it matters
  } cases[] = {
      {"plain values are seven plain lines",
       {42, "mlx", "qwen2.5:7b", "varnix", 8765, "/home/u/project", 1700000000},
       "pid: 42\nprovider: mlx\nmodel: qwen2.5:7b\nbackend: varnix\nport: 8765\nworkdir: /home/u/project\n"
       "started_at: 1700000000\n"},
      {"a colon and blank", {1, "p", "m", "b", 0, "/tmp/a: b", 0}, ""},
      {"a line break cannot add a key", {1, "p", "m\npid: 999", "b", 0, "/w", 0}, ""},
      {"quotes, hashes and leading symbols", {1, "\"q\" #x", "- item", "&anchor", 0, "'single'", 0}, ""},
      {"words YAML reads as other types", {1, "true", "null", "12", 0, "~", 0}, ""},
      {"empty texts", {1, "", "", "", 0, "", 0}, ""},
      {"tabs, backslashes and controls", {1, "a\tb", "c\\d", "\x01", 65535, "\r", 4294967296ull}, ""},
  };
  for (const auto& c : cases) {
    std::string text = render(c.info);
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want) << c.name;
    }
    auto back = parse(text);
    ASSERT_TRUE(back) << c.name << "\n" << text;
    EXPECT_EQ(*back, c.info) << c.name << "\n" << text;
    // Seven keys, each once.
    auto tree = record::parse_yaml(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->entries.size(), 7u) << c.name;
  }
}

}  // namespace
}  // namespace vek::repl::session_instance
