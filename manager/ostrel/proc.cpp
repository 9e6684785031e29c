/*
 * Starts a program with posix_spawn and collects its two output streams until it ends, is
 * cancelled or runs out of time. One loop in run watches the pipes, the exit status, the deadline
 * and the cancel flag together, so no extra thread is needed. Complete lines go to the thread's
 * live output as they arrive, while the full bytes are kept for the result. Failures to start are
 * returned as code -1, with the reason in err.
 */
#include "ostrel/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/paths.hpp"

extern char** environ;

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxStream = 64u << 20;  // bytes kept per stream
constexpr auto kDrainGrace = std::chrono::milliseconds(1000);

// Owns both ends of a pipe; -1 marks an end that is not open, so an end closed early is not closed
// again by the destructor.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Reads what is available; false at end of file or error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the cap are still read and dropped; if reading stopped, the program would block
      // on a full pipe.
      if (into.size() < kMaxStream) into.append(buf, std::min(static_cast<size_t>(n), kMaxStream - into.size()));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty but open pipe counts as success. This needs a non-blocking descriptor, otherwise
    // read would wait here instead.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a program killed by signal 9 reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Points into the innermost ScopedLiveOutput of this thread; programs run from other threads do
// not see it.
thread_local const LiveOutput* t_live = nullptr;

// Hands every complete line of `bytes` after `sent` to the live output.
void deliver_lines(const LiveOutput* live, const std::string& bytes, size_t& sent, bool flush) {
  if (!live || !live->line) return;
  for (;;) {
    // `sent` carries over between calls. For "ab\ncd" it hands over "ab" and moves to 3; "cd"
    // waits for its line feed or the final flush.
    const size_t nl = bytes.find('\n', sent);
    if (nl == std::string::npos) break;
    live->line(repair_utf8(std::string_view(bytes).substr(sent, nl - sent)));
    sent = nl + 1;
  }
  if (flush && sent < bytes.size()) {
    live->line(repair_utf8(std::string_view(bytes).substr(sent)));
    sent = bytes.size();
  }
}

}  // namespace

// The enclosing scope's pointer is kept and put back on destruction, so scopes nest. They must end
// in reverse order on the thread that made them.
ScopedLiveOutput::ScopedLiveOutput(LiveOutput live) : live_(std::move(live)), outer_(t_live) { t_live = &live_; }
ScopedLiveOutput::~ScopedLiveOutput() { t_live = outer_; }
const LiveOutput* live_output() { return t_live; }

EnvMap current_env() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first value when a name occurs twice.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

ProcOut run(const std::string& executable, const std::vector<std::string>& args, const RunOptions& options) {
  // A write to a pipe whose reader is gone must not end the manager.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe out, err;
  // Close-on-exec keeps the original descriptors out of the program; the copies made by dup2 as 1
  // and 2 do not carry the flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return ProcOut{-1, "", std::string("cannot create a pipe: ") + std::strerror(errno)};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  // The folder changes before the program is executed, so a relative `executable` is looked up
  // from there.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, so without this reset the program would inherit the
  // ignored SIGPIPE set above.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what lets
  // kill(-pid) reach its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(executable);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_s is complete, as growing it could move the strings; it must
  // outlive the spawn call.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.data(), env_ptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ProcOut{-1, "", "cannot run " + executable + ": " + std::strerror(rc)};
  // While this process held a write end, the reads would not reach end of file.
  out.close_end(1);
  err.close_end(1);
  ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

  std::string out_bytes, err_bytes;
  size_t out_sent = 0, err_sent = 0;
  const LiveOutput* live = live_output();
  const auto deadline = Clock::now() + options.limit;
  std::optional<Clock::time_point> exited_at;
  std::optional<Clock::time_point> cancelled_at;
  int status = 0;
  bool timed_out = false;
  bool reaped = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || !reaped) {
    if (!reaped) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        exited_at = Clock::now();
      }
    }
    const auto now = Clock::now();
    // SIGTERM goes out once; from two seconds later SIGKILL is repeated on each pass until the
    // exit is seen.
    if (!reaped && live && live->cancel && live->cancel->load()) {
      // The user ended it: the whole group is asked to stop, then killed.
      if (!cancelled_at) {
        cancelled_at = now;
        ::kill(-pid, SIGTERM);
      } else if (now - *cancelled_at >= std::chrono::seconds(2)) {
        ::kill(-pid, SIGKILL);
      }
    }
    // The blocking wait after the kill is brief, since SIGKILL cannot be caught or ignored.
    if (!reaped && now >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reaped = true;
      exited_at = now;
    }
    // A program that exits while a descendant holds a pipe leaves it one more second; after a
    // timeout there is no grace. The last drain saves what is already in the pipes.
    if (reaped && exited_at && (timed_out || now - *exited_at >= kDrainGrace)) {
      // Whatever still holds the pipes is a leftover of the group.
      ::kill(-pid, SIGKILL);
      if (out.fd[0] >= 0) drain(out.fd[0], out_bytes);
      if (err.fd[0] >= 0) drain(err.fd[0], err_bytes);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (n == 0) {
      if (!reaped) {
        // Both pipes are closed; wait for the exit in short steps.
        ::poll(nullptr, 0, 20);
      }
      continue;
    }
    // The short timeout brings the loop back to the exit, cancel and deadline checks even when the
    // program prints nothing.
    const int pr = ::poll(fds, n, 50);
    if (pr <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up can arrive without POLLIN, and drain must still run to see the end of file and
      // close that end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Settled before drain, because closing the end sets its descriptor to -1 and the comparison
      // would no longer hold.
      const bool is_out = fds[i].fd == out.fd[0];
      if (!drain(fds[i].fd, is_out ? out_bytes : err_bytes)) is_out ? out.close_end(0) : err.close_end(0);
      deliver_lines(live, is_out ? out_bytes : err_bytes, is_out ? out_sent : err_sent, false);
    }
  }
  deliver_lines(live, out_bytes, out_sent, true);
  deliver_lines(live, err_bytes, err_sent, true);
  // Repaired only now, on the whole text, as a single read may end in the middle of a character.
  ProcOut result{status_code(status), repair_utf8(out_bytes), repair_utf8(err_bytes)};
  if (cancelled_at && !timed_out) {
    if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
    result.err += "cancelled";
    // A program that catches SIGTERM and exits with 0 would look successful, so it reports 143
    // instead.
    if (result.code == 0) result.code = 128 + SIGTERM;
  }
  if (timed_out) {
    // The limit is in milliseconds, so the default of two minutes reads "timed out after 120 s".
    result.code = 128 + SIGKILL;
    if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
    result.err += "timed out after " + std::to_string(options.limit.count() / 1000) + " s; stopped";
  }
  return result;
}

}  // namespace ostrel
