// Starting a helper program from the server's test programs (fixture
// generators, reference scripts) and waiting for it with a time limit.
//
// The child runs in its own session and process group, with stdin read from
// /dev/null, so it can neither steal the terminal nor wait on input that never
// comes. When the limit passes, the whole group (the child and whatever it
// started) is killed with SIGKILL and reaped; after a normal end, members the
// child left running in its group are killed as well.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vnxp::testing_support {

// The limit for a fixture generator or a reference script: generous, as a
// first run builds its fixtures with torch; a hung one still ends the test.
inline constexpr std::chrono::seconds kFixtureLimit{600};

// run_child's result when it could not start the program.
inline constexpr int kChildNotStarted = -1;
// run_child's result when the limit passed and the group was killed.
inline constexpr int kChildTimedOut = -2;

// Where the child's output goes and where it runs, when not as this process.
struct ChildOptions {
  // A file that becomes the child's stdout (created or truncated, 0644).
  std::string stdout_path;
  // The folder the child starts in.
  std::string working_dir;
  // argv[0] is a program name looked up in PATH rather than a path.
  bool search_path = false;
};

// Runs argv[0] with the arguments argv and this process's environment.
// Returns the exit status (0..255), 128 + the signal number when a signal
// ended it (as a shell reports it), kChildNotStarted when it could not be
// started (also for an empty argv or a failed wait), or kChildTimedOut.
inline int run_child(const std::vector<std::string>& argv, std::chrono::seconds limit,
                     const ChildOptions& options = {}) {
  if (argv.empty()) return kChildNotStarted;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return kChildNotStarted;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return kChildNotStarted;
  }
  pid_t pid = 0;
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !options.stdout_path.empty())
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (rc == 0 && !options.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (rc == 0)
    rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                             : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return kChildNotStarted;

  // The child leads its own group, whose id is its pid; the id stays taken
  // while any member lives, so killing -pid after the reap reaches only
  // members left behind.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto nap = std::chrono::milliseconds(1);
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      kill(-pid, SIGKILL);
      return kChildNotStarted;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return kChildTimedOut;
    }
    std::this_thread::sleep_for(nap);
    if (nap < std::chrono::milliseconds(50)) nap *= 2;
  }
  kill(-pid, SIGKILL);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kChildNotStarted;
}

// run_child's result in words, for a test's failure message.
inline std::string child_status_text(int status) {
  if (status == kChildTimedOut) return "timed out; its process group was killed";
  if (status == kChildNotStarted) return "could not be started";
  if (status > 128) return "ended by signal " + std::to_string(status - 128);
  return "exited with status " + std::to_string(status);
}

// What making a torch fixture folder came to: a reason to skip (torch or
// numpy missing), a failure in words, or neither when the folder is there.
struct FixtureMade {
  std::string skip_reason;
  std::string failure;
};

// Fills `dir` with what tests/fixtures/`script` writes (with `args`), through
// tests/fixtures/cached.py under `source_dir`, which keeps each folder once
// per machine; its status 77 means torch or numpy is missing.
inline FixtureMade make_fixture(const std::string& source_dir, const std::string& script, const std::string& dir,
                                const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir + "/tests/fixtures/cached.py", script, dir};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = run_child(argv, kFixtureLimit);
  if (status == 77) return {"python3-torch or numpy missing for /usr/bin/python3; fixtures not generated", ""};
  if (status != 0) return {"", child_status_text(status)};
  return {};
}

}  // namespace vnxp::testing_support
