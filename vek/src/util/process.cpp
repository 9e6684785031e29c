#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <set>

#include "util/descendants.hpp"
#include "util/env.hpp"
#include "util/interrupt.hpp"
#include "util/tool_child.hpp"

namespace vek::util {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_both() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The children of this process that have not been reaped yet, so that the
// program can end their groups when it is told to stop at once. A pid stays
// listed until reaped, so its group id cannot have been reused meanwhile.
struct LiveChildren {
  std::mutex m;
  std::set<pid_t> pids;
  bool ending = false;
};

LiveChildren& live_children() {
  static LiveChildren live;
  return live;
}

// waitpid without blocking; a reaped child leaves the list in the same step.
pid_t reap(pid_t pid, int& status) {
  auto& live = live_children();
  std::lock_guard l(live.m);
  pid_t w = ::waitpid(pid, &status, WNOHANG);
  if (w == pid) live.pids.erase(pid);
  return w;
}

// True once `pid` has ended, without reaping it: while it is a zombie its
// pid (and so its group and session ids) cannot be reused.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

// Kills every process of session `sid` (some may have left the leader's
// group with job control). Reads /proc; at most a bounded number of entries.
void kill_session(pid_t sid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++seen > 1'000'000) break;
    pid_t pid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc{} || *end != '\0' || pid <= 1 || pid == sid) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // pid (comm) state ppid pgrp session ...: comm may hold spaces and
    // parentheses, so fields are counted from the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid) ::kill(pid, SIGKILL);
  }
  ::closedir(dir);
}

std::string status_from(int st, ProcessOutput& out) {
  if (WIFEXITED(st)) out.exit_code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
  return {};
}

}  // namespace

namespace {
std::atomic<void (*)()> g_child_start_notice{nullptr};
}  // namespace

void set_child_start_notice(void (*notice)()) { g_child_start_notice.store(notice); }

namespace {
std::atomic<void (*)() noexcept> g_enders[8];
}  // namespace

void add_child_group_ender(void (*ender)() noexcept) {
  for (auto& slot : g_enders) {
    void (*empty)() noexcept = nullptr;
    if (slot.compare_exchange_strong(empty, ender)) return;
  }
}

void end_all_child_groups() {
  for (auto& slot : g_enders)
    if (auto ender = slot.load()) ender();
  {
    auto& live = live_children();
    std::lock_guard l(live.m);
    live.ending = true;
    for (pid_t pid : live.pids) ::kill(-pid, SIGKILL);
  }
  // What the tool children left in sessions of their own or as daemons.
  descendants::end_all();
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  if (!abbrev) return "SIG?";
  return std::string("SIG") + abbrev;
}

std::string ProcessOutput::status_text() const {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  if (signal) return fmt::format("signal: {} ({})", *signal, signal_name(*signal));
  return "exit status: unknown";
}

namespace {

class ForegroundHandover {
 public:
  // A child that touched the terminal before the handover was stopped by
  // SIGTTIN/SIGTTOU; it is continued once its group owns the terminal.
  explicit ForegroundHandover(pid_t group) : own_(::tcgetpgrp(STDIN_FILENO)) {
    set(group);
    ::kill(-group, SIGCONT);
  }
  ~ForegroundHandover() {
    if (own_ > 0) set(own_);
  }
  ForegroundHandover(const ForegroundHandover&) = delete;
  ForegroundHandover& operator=(const ForegroundHandover&) = delete;

 private:
  static void set(pid_t group) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    (void)::tcsetpgrp(STDIN_FILENO, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  pid_t own_;
};

}  // namespace

std::expected<pid_t, int> spawn_child(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& fa,
                                      ChildGroup group, const std::map<std::string, std::string>* env,
                                      bool search_path) {
  if (argv.empty()) return std::unexpected(EINVAL);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ChildGroup::Own) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (group == ChildGroup::Session) {
    flags |= POSIX_SPAWN_SETSID;  // a new session is also a new group led by the child
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  // A child given no environment of its own gets this program's without
  // its secrets; the agent's own programs that need the keys pass theirs.
  for (const auto& [k, v] : env ? *env : tool_child::environment()) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    descendants::StartingChild starting;
    rc = search_path ? ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data())
                     : ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    if (rc == 0) starting.started(pid);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Unexpected(Error::io_text("empty command", EINVAL));

  using Stdio = ProcessSpec::Stdio;
  const bool terminal = spec.stdio == Stdio::Terminal;
  const bool with_stdin = spec.stdin_data && !terminal;
  Pipe in, out, err;
  if (spec.stdio == Stdio::Pipes && (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)) {
    return Unexpected(Error::io_errno(errno));
  }
  if (with_stdin && ::pipe2(in.fd, O_CLOEXEC) != 0) return Unexpected(Error::io_errno(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  } else if (!terminal) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.stdio == Stdio::Pipes) {
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  } else if (spec.stdio == Stdio::Null) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  pid_t pid = -1;
  int rc = 0;
  if (auto notice = g_child_start_notice.load()) notice();
  {
    auto& live = live_children();
    std::lock_guard l(live.m);
    if (live.ending) {
      rc = ECANCELED;
    } else {
      auto started = spawn_child(spec.argv, fa, spec.new_session ? ChildGroup::Session : ChildGroup::Own,
                                 spec.env ? &*spec.env : nullptr);
      if (started) {
        pid = *started;
        live.pids.insert(pid);
      } else {
        rc = started.error();
      }
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    return Unexpected(Error::io_text(fmt::format("failed to start {}: {}", spec.argv[0],
                                                 os_error_text(rc)), rc));
  }
  if (spec.on_start) spec.on_start(pid);
  close_fd(out.fd[1]);
  close_fd(err.fd[1]);
  close_fd(in.fd[0]);
  // An editor reads the terminal: its group takes the foreground while it
  // runs (SIGTTOU is held off while this process hands it over and back).
  std::optional<ForegroundHandover> foreground;
  if (terminal && ::isatty(STDIN_FILENO)) foreground.emplace(pid);
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  ProcessOutput result;
  const auto start = std::chrono::steady_clock::now();
  // A Ctrl-C the signal handler marked reaches the turn whose token this
  // wait watches.
  auto deliver_interrupt = [&] {
    if (spec.stop.stop_possible()) interrupt::deliver_pending();
  };
  std::string_view pending = spec.stdin_data ? std::string_view(*spec.stdin_data) : "";
  if (in.fd[1] >= 0 && pending.empty()) close_fd(in.fd[1]);
  // Readable once the child has ended (close-on-exec by itself): the wait
  // below wakes as soon as the child exits, not at its next 20 ms poll,
  // when the child closed its pipes before it could be reaped. Without
  // pidfds (kernels before 5.3) the poll alone serves.
  int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<descendants::Watch> watch;
  if (spec.end_descendants) watch.emplace(pid);
  auto looked = start;
  int status = 0;
  bool exited = false;
  bool killed = false;
  std::optional<std::chrono::steady_clock::time_point> exited_at;

  // Ends what the child left in its group and session, while the child is
  // still unreaped (so neither id can have been reused).
  auto end_leftovers = [&] {
    ::kill(-pid, SIGKILL);
    if (spec.new_session) kill_session(pid);
  };
  auto kill_group = [&](bool stopping) {
    if (killed) return;
    killed = true;
    if (watch) watch->look();
    if (spec.term_grace) {
      ::kill(-pid, SIGTERM);
      auto grace = *spec.term_grace;
      if (stopping) grace = std::min<std::chrono::milliseconds>(grace, std::chrono::milliseconds(500));
      const auto grace_end = std::chrono::steady_clock::now() + grace;
      while (std::chrono::steady_clock::now() < grace_end) {
        if (spec.end_group_on_exit && ended_unreaped(pid)) end_leftovers();
        if (reap(pid, status) == pid) {
          exited = true;
          exited_at = std::chrono::steady_clock::now();
          close_fd(in.fd[1]);
          break;
        }
        ::usleep(10000);
      }
    }
    ::kill(-pid, SIGKILL);
    if (spec.new_session && spec.end_group_on_exit && !exited) kill_session(pid);
  };
  auto append = [&](std::string& buf, bool& truncated, size_t& total, const char* data, size_t n) {
    total += n;
    if (spec.keep_tail) {
      // Trim only once the buffer holds twice the tail, so each byte is
      // moved a bounded number of times however long the stream runs.
      if (n >= spec.keep_tail) {
        if (n > spec.keep_tail || !buf.empty()) truncated = true;
        buf.assign(data + (n - spec.keep_tail), spec.keep_tail);
        return;
      }
      buf.append(data, n);
      if (buf.size() > 2 * spec.keep_tail) {
        buf.erase(0, buf.size() - spec.keep_tail);
        truncated = true;
      }
    } else if (spec.max_output && buf.size() + n > spec.max_output) {
      buf.append(data, spec.max_output - buf.size());
      truncated = true;
    } else {
      buf.append(data, n);
    }
  };

  for (;;) {
    std::array<pollfd, 4> fds{};
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) { idx_out = nfds; fds[nfds++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idx_err = nfds; fds[nfds++] = {err.fd[0], POLLIN, 0}; }
    if (in.fd[1] >= 0) { idx_in = nfds; fds[nfds++] = {in.fd[1], POLLOUT, 0}; }
    if (nfds == 0 && exited) break;
    if (exit_fd >= 0 && !exited) fds[nfds++] = {exit_fd, POLLIN, 0};

    ::poll(fds.data(), static_cast<nfds_t>(nfds), 20);
    char buf[65536];
    auto drain = [&](int idx, Pipe& p, std::string& dst, bool& trunc, size_t& total) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(p.fd[0], buf, sizeof buf);
      if (n > 0) append(dst, trunc, total, buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(p.fd[0]);
    };
    drain(idx_out, out, result.out, result.out_truncated, result.out_bytes);
    drain(idx_err, err, result.err, result.err_truncated, result.err_bytes);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      PipeSignalGuard guard;
      ssize_t n = ::write(in.fd[1], pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in.fd[1]);
    }

    if (watch && std::chrono::steady_clock::now() - looked >= std::chrono::milliseconds(10)) {
      looked = std::chrono::steady_clock::now();
      if (!exited) watch->look();
    }
    if (!exited) {
      if (spec.end_group_on_exit && ended_unreaped(pid)) end_leftovers();
      pid_t w = reap(pid, status);
      if (w == pid) {
        exited = true;
        exited_at = std::chrono::steady_clock::now();
        close_fd(in.fd[1]);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!exited) {
      deliver_interrupt();
      if (spec.timeout && now - start >= *spec.timeout) {
        result.timed_out = true;
        kill_group(false);
      } else if (spec.stop.stop_requested()) {
        result.stopped = true;
        kill_group(true);
      }
    } else if (now - *exited_at > std::chrono::milliseconds(200) &&
               (out.fd[0] >= 0 || err.fd[0] >= 0)) {
      // A grandchild still holds the pipes open: stop reading after a short
      // grace instead of waiting for it.
      ::kill(-pid, SIGKILL);
      close_fd(out.fd[0]);
      close_fd(err.fd[0]);
    }
  }
  if (!killed && (result.timed_out || result.stopped)) ::kill(-pid, SIGKILL);
  if (watch) watch->end();
  close_fd(exit_fd);
  for (auto [buf, truncated] : {std::pair{&result.out, &result.out_truncated},
                                std::pair{&result.err, &result.err_truncated}}) {
    if (spec.keep_tail && buf->size() > spec.keep_tail) {
      buf->erase(0, buf->size() - spec.keep_tail);
      *truncated = true;
    }
  }
  status_from(status, result);
  return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_if_unset) {
  const auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  const std::string path = env::get("PATH").value_or(std::string(path_if_unset));
  for (size_t start = 0; start < path.size();) {
    const size_t colon = std::min(path.find(':', start), path.size());
    if (colon > start) {
      const std::filesystem::path candidate = std::filesystem::path(path.substr(start, colon - start)) / name;
      if (runnable(candidate)) return candidate;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace vek::util
