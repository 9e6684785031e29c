/*
 * Keeps a list of cleanup functions and runs them once, either at normal exit or when SIGTERM or
 * SIGINT arrives. The signal handler only writes the signal number into a pipe; a detached thread
 * reads it, runs the cleanups in ordinary thread context and then ends the process by that signal.
 */
#include "server/kv/exit_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace vnxp {

namespace {

struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> cleanups;
  uint64_t next = 0;
  bool ran = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // used until the last moment of the process
  return *r;
}

}  // namespace

uint64_t add_exit_cleanup(std::function<void()> cleanup) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Ids start at 1 and grow, and the map runs cleanups in that order, oldest first.
  const uint64_t id = ++r.next;
  r.cleanups.emplace(id, std::move(cleanup));
  return id;
}

void drop_exit_cleanup(uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.cleanups.erase(id);
}

void run_exit_cleanups() {
  Registry& r = registry();
  std::map<uint64_t, std::function<void()>> todo;
  {
    std::lock_guard lock(r.mu);
    if (r.ran) return;
    r.ran = true;
    // Taken out under the lock but run after it is released, so a cleanup may call
    // drop_exit_cleanup without deadlock.
    todo.swap(r.cleanups);
  }
  for (auto& [id, fn] : todo) fn();
}

namespace {

int g_signal_pipe[2] = {-1, -1};

// Runs on whichever thread the signal reaches: only hands it on.
extern "C" void on_exit_signal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void handle_exit_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::atexit(run_exit_cleanups);
    std::thread([] {
      unsigned char b = 0;
      for (;;) {
        const ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      run_exit_cleanups();
      // Ended by the signal itself, as without this handler.
      ::signal(b, SIG_DFL);
      ::raise(b);
      // Reached only if raise did not end the process; SIGTERM, 15, then gives exit status 143.
      std::_Exit(128 + b);
    }).detach();
    // Installed last, so the pipe already exists when the handler first writes to it.
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace vnxp
