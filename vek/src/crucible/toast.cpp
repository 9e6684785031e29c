#include "crucible/toast.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "util/process.hpp"
#include "util/tool_child.hpp"

namespace vek::crucible::toast {

namespace {

// SIGINT while a helper runs: a flag the waiting loop reads.
std::atomic<bool> g_interrupted{false};
void on_sigint(int) { g_interrupted.store(true); }

// The longest line kept whole; a longer one is handed on in pieces.
constexpr size_t kMaxLine = 64u << 10;
// How long a helper asked to end gets before its group is killed.
constexpr auto kTermGrace = std::chrono::seconds(2);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits one stream into lines.
struct LineSplitter {
  std::string pending;
  // Pieces are cut wherever a line passes kMaxLine, whether its bytes came
  // in one read or several, so the pieces do not depend on the pipe.
  void feed(std::string_view bytes, const LineFn& on_line) {
    for (;;) {
      auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) break;
      append(bytes.substr(0, nl), on_line);
      emit(on_line);
      bytes.remove_prefix(nl + 1);
    }
    append(bytes, on_line);
  }
  void append(std::string_view bytes, const LineFn& on_line) {
    pending.append(bytes);
    while (pending.size() > kMaxLine) {
      std::string piece = pending.substr(0, kMaxLine);
      pending.erase(0, kMaxLine);
      if (on_line) on_line(piece);
    }
  }
  void finish(const LineFn& on_line) {
    if (!pending.empty()) emit(on_line);
  }
  void emit(const LineFn& on_line) {
    if (pending.ends_with('\r')) pending.pop_back();
    if (on_line) on_line(pending);
    pending.clear();
  }
};

// The helper's process group, ended on every way out of run_helper.
class GroupGuard {
 public:
  explicit GroupGuard(pid_t pid) : pid_(pid) {}
  ~GroupGuard() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Asks the group to end, then kills what is left after the grace time.
  void end(int& status) {
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kTermGrace;
    while (std::chrono::steady_clock::now() < until) {
      if (exited_unreaped()) break;
      ::usleep(20000);
    }
    ::kill(-pid_, SIGKILL);
    reap(status);
  }
  // Whether the helper itself has ended (it stays a zombie, so its group id
  // cannot be handed out again while what it left is killed).
  bool exited_unreaped() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  void reap(int& status) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("signal: {} ({}){}", WTERMSIG(status), util::signal_name(WTERMSIG(status)),
                       WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "exit status: unknown";
}

}  // namespace

void note(std::string_view title, std::string_view body) {
  auto clean = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out)
      if (c == '"') c = '\'';
    return out;
  };
  util::ProcessSpec spec;
  spec.argv = {"notify-send", "--app-name=vek", "--", clean(title), clean(body)};
  spec.env = util::tool_child::environment();
  spec.new_session = true;
  spec.timeout = std::chrono::seconds(3);
  spec.max_output = 4096;
  (void)util::run_process(spec);
}

std::string helper_program(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / std::string(name);
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(name);
}

Result<HelperRun> run_helper(const std::vector<std::string>& argv, const LineFn& on_line,
                             std::chrono::milliseconds limit) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    return Unexpected(Error::io_errno(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const auto env = util::tool_child::environment();
  auto started = util::spawn_child(argv, fa, util::ChildGroup::Session, &env);
  posix_spawn_file_actions_destroy(&fa);
  close_fd(out[1]);
  close_fd(err[1]);
  if (!started) {
    close_fd(out[0]);
    close_fd(err[0]);
    return Unexpected(Error::io_text(fmt::format("failed to start {}: {}", argv.empty() ? "" : argv[0],
                                                 os_error_text(started.error())),
                                     started.error()));
  }
  const pid_t pid = *started;
  GroupGuard group(pid);
  // Ctrl-C reaches this process only (the helper has its own session): it
  // ends the helper's whole group.
  g_interrupted.store(false);
  struct sigaction sa{}, old{};
  sa.sa_handler = &on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old);
  struct RestoreSigint {
    struct sigaction* old;
    ~RestoreSigint() { ::sigaction(SIGINT, old, nullptr); }
  } restore{&old};

  LineSplitter lines[2];
  int fds[2] = {out[0], err[0]};
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  HelperRun run;
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int s = 0; s < 2; ++s) {
      if (fds[s] < 0) continue;
      which[n] = s;
      p[n++] = {fds[s], POLLIN, 0};
    }
    if (n > 0) ::poll(p, n, 50);
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      const int s = which[k];
      ssize_t got = ::read(fds[s], buf, sizeof buf);
      if (got > 0) lines[s].feed(std::string_view(buf, static_cast<size_t>(got)), on_line);
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fds[s]);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!exited_at && group.exited_unreaped()) {
      // What the helper left running in its group ends with it.
      ::kill(-pid, SIGKILL);
      exited_at = now;
    }
    if (exited_at) {
      if (fds[0] < 0 && fds[1] < 0) break;
      // Something outside the group still holds the pipes: stop reading.
      if (now - *exited_at > std::chrono::milliseconds(200)) break;
      if (n == 0) ::usleep(20000);
      continue;
    }
    if (g_interrupted.load()) {
      run.status = "interrupted";
      group.end(status);
      ended = true;
      break;
    }
    if (now - start >= limit) {
      run.status = "timed out";
      group.end(status);
      ended = true;
      break;
    }
    if (n == 0) ::usleep(20000);
  }
  for (int s = 0; s < 2; ++s) {
    close_fd(fds[s]);
    lines[s].finish(on_line);
  }
  if (!ended) {
    group.reap(status);
    run.status = status_text(status);
    run.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return run;
}

}  // namespace vek::crucible::toast
