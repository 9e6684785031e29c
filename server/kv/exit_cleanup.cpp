#include "server/kv/exit_cleanup.h"

#include <pthread.h>
#include <signal.h>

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
    todo.swap(r.cleanups);
  }
  for (auto& [id, fn] : todo) fn();
}

void handle_exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atexit(run_exit_cleanups);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    run_exit_cleanups();
    // Ended by the signal itself, as without this handler.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace vnxp
