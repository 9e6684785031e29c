/*
 * Finds an outside program, then either runs it to its end or leaves it running in a session of
 * its own. Both ways look the program up first and build argv and environment before a child
 * exists, so lookup failures come back without any process started. A run to the end uses
 * posix_spawn and turns the wait status into an exit code or a signal. A detached start forks
 * twice by hand, and a pipe carries the errno of a failed step back to the caller.
 */
#include "local/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "util/descendants.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

namespace vek::local::child {
namespace {

// argv and environment as the exec calls want them, built before any fork.
struct ExecArgs {
  // Owns the text that envp points into, so it must live as long as envp is used.
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // argv borrows the caller's strings, so `args` must outlive this object and stay unchanged.
  explicit ExecArgs(const std::vector<std::string>& args) {
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& [k, v] : util::env::snapshot()) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

pid_t wait_for(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void report_and_exit(int fd, int err) {
  // An int is far below PIPE_BUF, so it arrives whole or not at all.
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::string Exit::status_text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) return fmt::format("signal: {} ({})", *signal, util::signal_name(*signal));
  return "exit status: unknown";
}

std::expected<std::filesystem::path, int> find_program(const std::string& name, const std::filesystem::path& first) {
  if (name.empty()) return std::unexpected(ENOENT);
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    // stat follows links, and the regular-file test keeps out directories, which often carry the
    // execute bit too.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // Not checked here: a missing file shows up only when the exec fails.
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  if (!first.empty() && runnable(first / name)) return first / name;
  std::string path = util::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // `<=` gives a trailing colon its empty entry, meaning the current folder: for "/bin:" (size 5)
  // start goes 0, 5, 6, trying "/bin" and then ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (runnable(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

std::expected<Exit, int> run_quiet(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                   std::optional<std::chrono::milliseconds> limit) {
  if (argv.empty()) return std::unexpected(EINVAL);
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(program.error());
  ExecArgs args(argv);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals survive an exec, so both are reset or the program would inherit
  // ours.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  {
    util::descendants::StartingChild starting;
    rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, args.argv.data(), args.envp.data());
    if (rc == 0) starting.started(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(rc);

  int status = 0;
  if (limit) {
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
      // Polling comes before the deadline test, so a program that has already ended keeps its real
      // status even with a limit of zero. With 25 ms, the looks fall at about 0, 10, 20 and 30 ms,
      // and the last one kills.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return std::unexpected(errno);
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child. The caller gets an Exit, normally with signal 9, not an error.
        wait_for(pid, status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (wait_for(pid, status) < 0) {
    return std::unexpected(errno);
  }
  Exit out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

std::expected<int, int> spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.empty()) return std::unexpected(EINVAL);
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(program.error());
  ExecArgs args(argv);
  // Made before the fork because allocating memory in the child is not async-signal-safe.
  const std::string program_text = program->string();
  const std::string cwd_text = cwd.string();

  // The grandchild writes its errno here when it cannot start the program;
  // a successful exec closes the pipe without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);

  // The server is adopted by this process once the middle child leaves; it
  // is recorded as meant to outlive the program before any reaper looks.
  util::descendants::StartingChild starting;
  pid_t middle = ::fork();
  if (middle < 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(err);
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    // setsid made the middle child leader of a new session and group. The grandchild inherits both
    // without leading them, so it cannot gain a controlling terminal by opening one.
    pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(report[1], errno);
    if (grandchild > 0) ::_exit(0);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse the change, which is harmless, so results are ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report[1], errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null_fd, fd) < 0) report_and_exit(report[1], errno);
    }
    // If a standard stream was closed, open may have returned 0, 1 or 2; closing that would undo
    // the redirect.
    if (null_fd > 2) ::close(null_fd);
    if (!cwd_text.empty() && ::chdir(cwd_text.c_str()) != 0) report_and_exit(report[1], errno);
    ::execve(program_text.c_str(), args.argv.data(), args.envp.data());
    report_and_exit(report[1], errno);
  }

  ::close(report[1]);
  starting.started(middle);
  int status = 0;
  wait_for(middle, status);
  starting.keep_session(middle);
  int err = 0;
  ssize_t n;
  do {
    // Blocks until the grandchild has exec'd (0 bytes) or reported an errno. This end-of-file
    // needs our own write end closed first.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(ECHILD);
  return static_cast<int>(middle);
}

}  // namespace vek::local::child
