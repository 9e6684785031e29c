#include "local/registry.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::local::registry {
namespace {

std::uint32_t me() { return static_cast<std::uint32_t>(::getpid()); }

// The ID of a process that has ended (a reaped child of ours).
std::uint32_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return static_cast<std::uint32_t>(pid);
}

// A live process of our own, killed and reaped on destruction.
class Sleeper {
 public:
  Sleeper() {
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ);
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

TEST(LocalRegistry, FilesLiveUnderTheHomeFolder) {
  vek::testing::TempHome home;
  EXPECT_EQ(vek_dir(), home.path() / ".vek");
  EXPECT_EQ(registry_path(), home.path() / ".vek" / "mlx-server.yaml");
  EXPECT_EQ(lock_path(), home.path() / ".vek" / "mlx-server.lock");
  EXPECT_FALSE(exists());
  EXPECT_EQ(load(), State{});
}

TEST(LocalRegistry, WrittenTextReadsBack) {
  vek::testing::TempHome home;
  State s{"var_nix", "/models/a b: c", true, false, {12, 34}};
  save(s);
  EXPECT_TRUE(exists());
  EXPECT_EQ(load(), s);
  std::string text = vek::testing::read_file(registry_path());
  // Keys in their fixed order.
  auto at = [&](const char* key) { return text.find(key); };
  EXPECT_LT(at("backend:"), at("model:"));
  EXPECT_LT(at("model:"), at("vek_started_server:"));
  EXPECT_LT(at("vek_started_server:"), at("vek_loaded_model:"));
  EXPECT_LT(at("vek_loaded_model:"), at("pids:"));
  // The empty state too.
  save(State{});
  EXPECT_EQ(load(), State{});
}

TEST(LocalRegistry, UnreadableFilesReadAsEmpty) {
  const char* cases[] = {
      "backend: var_nix\npids: [1]\npids: [2]\n",      // a key given twice
      "backend: var_nix\nvek_started_server: maybe\n",  // wrong type
      "pids: [-3]\n",                                   // not a process ID
      "pids: 7\n",                                      // not a sequence
      "backend: [unclosed\n",                           // not YAML
      "- a\n- b\n",                                     // not a mapping
      "a: 1\n---\nb: 2\n",                              // two documents
  };
  for (const char* text : cases) {
    vek::testing::TempHome home;
    vek::testing::write_file(registry_path(), text);
    EXPECT_EQ(load(), State{}) << text;
  }
  // Unknown keys are skipped; missing ones take their defaults.
  vek::testing::TempHome home;
  vek::testing::write_file(registry_path(), "extra: {a: 1}\nmodel: m\npids:\n  - 5\n");
  EXPECT_EQ(load(), (State{"", "m", false, false, {5}}));
}

TEST(LocalRegistry, RegisteringRecordsThisProcessOnce) {
  vek::testing::TempHome home;
  Sleeper other;
  save(State{"lmstudio", "old", false, true, {ended_pid(), other.pid(), 0, 4294967295u}});
  register_process(true, false, "var_nix", "m1");
  register_process(false, false, "var_nix", "m2");
  State s = load();
  // Ended processes (and IDs that are no process) are gone; the flags only
  // ever rise; the backend and model are the latest.
  EXPECT_EQ(s, (State{"var_nix", "m2", true, true, {other.pid(), me()}}));
  auto mode = std::filesystem::status(lock_path()).permissions();
  EXPECT_NE(mode & std::filesystem::perms::owner_read, std::filesystem::perms::none);
}

TEST(LocalRegistry, ARepeatedKeyIsRewrittenByTheNextRegistration) {
  vek::testing::TempHome home;
  vek::testing::write_file(registry_path(), "pids: [1]\npids: [2]\n");
  register_process(false, false, "var_nix", "m");
  EXPECT_EQ(load(), (State{"var_nix", "m", false, false, {me()}}));
}

TEST(LocalRegistry, DeregisteringAndSnapshots) {
  vek::testing::TempHome home;
  Sleeper other;
  const std::uint32_t gone = ended_pid();
  save(State{"var_nix", "m", true, false, {gone, me(), other.pid()}});

  // A snapshot prunes only its answer.
  EXPECT_EQ(snapshot().pids, (std::vector<std::uint32_t>{me(), other.pid()}));
  EXPECT_EQ(load().pids, (std::vector<std::uint32_t>{gone, me(), other.pid()}));

  State after = deregister();
  EXPECT_EQ(after, (State{"var_nix", "m", true, false, {other.pid()}}));
  EXPECT_EQ(load(), after);

  // The last live process leaving deletes the file.
  save(State{"var_nix", "m", true, true, {gone, me()}});
  after = deregister();
  EXPECT_TRUE(after.pids.empty());
  EXPECT_TRUE(after.vek_started_server);
  EXPECT_FALSE(exists());
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
}

TEST(LocalRegistry, ConcurrentProcessesAllGetRecorded) {
  vek::testing::TempHome home;
  constexpr int kProcesses = 8;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Each registers several times so the read-modify-writes overlap.
      for (int k = 0; k < 5; ++k) register_process(false, false, "var_nix", "m");
      char c = 'x';
      ssize_t n = ::write(ready[1], &c, 1);
      (void)n;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  for (int i = 0; i < kProcesses; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
  State s = load();
  std::vector<std::uint32_t> want(children.begin(), children.end());
  std::sort(want.begin(), want.end());
  std::sort(s.pids.begin(), s.pids.end());
  EXPECT_EQ(s.pids, want);
  ::close(release[1]);
  ::close(ready[0]);
  for (pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}

}  // namespace
}  // namespace vek::local::registry
