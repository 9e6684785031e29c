#include "util/descendants.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vek::util::descendants {
namespace {

using Ticks = unsigned long long;

struct Stat {
  char state = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  Ticks start = 0;  // clock ticks since boot: with the pid, names one process
};

std::optional<Stat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // pid (comm) state ppid pgrp session ...: comm may hold spaces and
  // parentheses, so fields are counted from the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  Stat st;
  int ppid = 0, pgrp = 0, sid = 0;
  if (std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &st.state, &ppid, &pgrp, &sid, &st.start) != 5)
    return std::nullopt;
  st.ppid = ppid;
  st.sid = sid;
  return st;
}

std::optional<pid_t> parse_pid(const char* text) {
  pid_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc{} || at != end || pid <= 0) return std::nullopt;
  return pid;
}

// The children of `pid`, from each of its threads' children lists.
void children_of(pid_t pid, std::vector<pid_t>& out, size_t cap) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(path);
  if (!dir) return;
  size_t tasks = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++tasks > 100'000 || out.size() >= cap) break;
    auto tid = parse_pid(e->d_name);
    if (!tid) continue;
    char file[96];
    std::snprintf(file, sizeof file, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(*tid));
    FILE* f = std::fopen(file, "re");
    if (!f) continue;
    int child = 0;
    while (out.size() < cap && std::fscanf(f, "%d", &child) == 1) out.push_back(child);
    std::fclose(f);
  }
  ::closedir(dir);
}

struct Call {
  Ticks since = 0;
  std::map<pid_t, Ticks> claimed;
};

// Which children of this process were started here (their starters reap
// them), which adopted ones are meant to outlive it, and what each running
// watched call has seen of its tree.
struct Family {
  std::mutex m;
  std::map<pid_t, Ticks> started;
  std::map<pid_t, Ticks> kept;
  std::map<uint64_t, Call> calls;
  uint64_t next = 1;
};

// Never destroyed: the handler that ends what runs at exit, and threads
// still waiting for their children then, use it after static destructors.
Family& family() {
  static Family* f = new Family;
  return *f;
}

std::atomic<bool> g_reaper{false};

bool same(const std::map<pid_t, Ticks>& list, pid_t pid, Ticks start) {
  auto it = list.find(pid);
  return it != list.end() && it->second == start;
}

// The orphans this process adopted, with their start times (the lock held).
std::vector<std::pair<pid_t, Stat>> adopted_locked(Family& f) {
  std::vector<pid_t> kids;
  children_of(::getpid(), kids, 65536);
  std::vector<std::pair<pid_t, Stat>> out;
  for (pid_t kid : kids) {
    auto st = read_stat(kid);
    if (!st || same(f.started, kid, st->start) || same(f.kept, kid, st->start)) continue;
    out.emplace_back(kid, *st);
  }
  return out;
}

void reap_locked(Family& f) {
  for (auto& [pid, st] : adopted_locked(f)) {
    if (st.state != 'Z' && st.state != 'X') continue;
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
  // A child whose starter reaped it has left; its pid may come back.
  std::erase_if(f.started, [](const auto& entry) {
    auto st = read_stat(entry.first);
    return !st || st->start != entry.second || st->ppid != ::getpid();
  });
  std::erase_if(f.kept, [](const auto& entry) {
    auto st = read_stat(entry.first);
    return !st || st->start != entry.second;
  });
}

// Stops, then kills, every process of `call` still running (its lock not
// held): what it claimed and the orphans adopted since its start that no
// other running call claims, each with its tree. Rounds repeat while the
// kills leave orphans behind, a bounded number of times.
void end_call(Call call) {
  auto& f = family();
  std::set<pid_t> killed;
  for (int round = 0; round < 16; ++round) {
    std::vector<std::pair<pid_t, Ticks>> roots;
    {
      std::lock_guard lock(f.m);
      for (auto& [pid, start] : call.claimed) roots.emplace_back(pid, start);
      for (auto& [pid, st] : adopted_locked(f)) {
        if (st.start < call.since || st.state == 'Z') continue;
        bool other = false;
        for (auto& [id, running] : f.calls)
          if (same(running.claimed, pid, st.start)) other = true;
        if (!other) roots.emplace_back(pid, st.start);
      }
    }
    // Stopped first, so nothing forks between the look at a tree and its kill.
    std::vector<pid_t> targets;
    for (auto& [pid, start] : roots) {
      auto st = read_stat(pid);
      if (!st || st->start != start || st->state == 'Z') continue;
      ::kill(pid, SIGSTOP);
      targets.push_back(pid);
    }
    for (size_t i = 0; i < targets.size() && targets.size() < 65536; ++i) {
      std::vector<pid_t> kids;
      children_of(targets[i], kids, 4096);
      for (pid_t kid : kids) {
        ::kill(kid, SIGSTOP);
        targets.push_back(kid);
      }
    }
    call.claimed.clear();
    if (targets.empty()) break;
    for (pid_t pid : targets) {
      ::kill(pid, SIGKILL);
      killed.insert(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The killed processes this one adopted are reaped before the call is
  // over, so none is left behind even as a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(f.m);
      reap_locked(f);
      for (auto& [pid, st] : adopted_locked(f))
        if (killed.contains(pid)) waiting = true;
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool become_reaper() {
  if (g_reaper.exchange(true)) return true;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    g_reaper = false;
    return false;
  }
  std::atexit(&end_all);
  return true;
}

StartingChild::StartingChild() { family().m.lock(); }
StartingChild::~StartingChild() { family().m.unlock(); }

void StartingChild::started(pid_t pid) {
  if (auto st = read_stat(pid)) family().started.insert_or_assign(pid, st->start);
}

void StartingChild::keep_session(pid_t sid) {
  std::vector<pid_t> kids;
  children_of(::getpid(), kids, 65536);
  for (pid_t kid : kids)
    if (auto st = read_stat(kid); st && st->sid == sid) family().kept.insert_or_assign(kid, st->start);
}

Watch::Watch(pid_t root) : root_(root) {
  auto st = read_stat(root);
  if (!st) return;
  auto& f = family();
  std::lock_guard lock(f.m);
  id_ = f.next++;
  f.calls[id_].since = st->start;
}

Watch::~Watch() { end(); }

void Watch::look() {
  if (!id_) return;
  std::vector<pid_t> tree = tree_of(root_);
  std::vector<std::pair<pid_t, Ticks>> seen;
  for (pid_t pid : tree)
    if (auto st = read_stat(pid)) seen.emplace_back(pid, st->start);
  auto& f = family();
  std::lock_guard lock(f.m);
  auto it = f.calls.find(id_);
  if (it == f.calls.end()) return;
  for (auto& [pid, start] : seen) it->second.claimed.insert_or_assign(pid, start);
}

void Watch::end() {
  if (!id_) return;
  look();
  Call call;
  {
    auto& f = family();
    std::lock_guard lock(f.m);
    auto it = f.calls.find(id_);
    if (it == f.calls.end()) return;
    call = std::move(it->second);
    f.calls.erase(it);
  }
  id_ = 0;
  end_call(std::move(call));
}

void reap_adopted() {
  auto& f = family();
  std::lock_guard lock(f.m);
  reap_locked(f);
}

void end_all() {
  auto& f = family();
  std::vector<Call> calls;
  {
    std::lock_guard lock(f.m);
    for (auto& [id, call] : f.calls) calls.push_back(call);
  }
  for (auto& call : calls) end_call(std::move(call));
}

std::vector<pid_t> tree_of(pid_t pid, size_t cap) {
  std::vector<pid_t> out;
  children_of(pid, out, cap);
  for (size_t i = 0; i < out.size() && out.size() < cap; ++i) children_of(out[i], out, cap);
  return out;
}

}  // namespace vek::util::descendants
