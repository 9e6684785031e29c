#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The shared record of which vek processes use the local server:
// ~/.vek/mlx-server.yaml, read and rewritten only under an exclusive flock
// on ~/.vek/mlx-server.lock. Nothing here reports an error: an unreadable
// registry reads as empty, a failed write leaves the old file, a lock that
// cannot be taken lets the operation run unlocked.
namespace vek::local::registry {

struct State {
  std::string backend;  // label of the most recent registration
  std::string model;    // model of the most recent registration
  bool vek_started_server = false;
  bool vek_loaded_model = false;
  std::vector<std::uint32_t> pids;  // in order of registration
  bool operator==(const State&) const = default;
};

// <home>/.vek, or ./.vek when no home folder is known.
std::filesystem::path vek_dir();
std::filesystem::path registry_path();
std::filesystem::path lock_path();
// Held while a vek process probes, starts and waits for the server, so two
// that find it down at the same moment never both start one.
std::filesystem::path start_lock_path();

// An exclusive flock on a file (created when missing, never through a
// symbolic link), held for the object's lifetime. Each holder opens the
// file itself, so the lock serializes threads as well as processes.
class FileLock {
 public:
  // Waits as long as another holder keeps the lock.
  explicit FileLock(const std::filesystem::path& path);
  // Tries every `poll` while `keep_waiting()` says so.
  FileLock(const std::filesystem::path& path, const std::function<bool()>& keep_waiting,
           std::chrono::milliseconds poll);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // False when the file could not be opened (the caller goes on unlocked)
  // or the wait was given up.
  bool held() const { return locked_; }
  // The file could be opened, so a lock was there to wait for.
  bool opened() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Whether mlx-server.yaml exists (any kind of entry).
bool exists();
// The file's state; the default state when it is missing, unreadable, not
// YAML of this shape, or repeats a key. Takes no lock.
State load();
// Replaces the file (written beside it and renamed over it). Takes no lock.
void save(const State& state);
// YAML text of a state, keys in the order of the fields.
std::string to_yaml(const State& state);

// Whether a process ID belongs to a live process (kill(pid, 0) succeeds).
bool is_live(std::uint32_t pid);
// Drops the IDs of ended processes, keeping the order of the others.
void prune(State& state);

// Under the lock: records this process with the backend and model of the
// registration; the flags are only ever raised here.
void register_process(bool started, bool loaded, std::string_view backend, std::string_view model);
// Under the lock: removes this process and every ended one; deletes the
// file when none is left. Gives the state after the removal.
State deregister();
// Under the lock: the state with ended processes left out of the answer
// (the file is not rewritten).
State snapshot();

}  // namespace vek::local::registry
