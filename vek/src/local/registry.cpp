/*
 * Keeps a YAML record of the processes sharing the local server, with two flags and the backend
 * and model last registered. Registering and deregistering take an exclusive flock, load the file,
 * edit the state in memory and then write or delete the file, so that processes holding the lock
 * in turn do not lose each other's changes. Loading and saving take no lock themselves, so code
 * that combines them must hold one around the whole sequence.
 */
#include "local/registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::local::registry {
namespace {

// Built once and shared by reading and writing. The order of the fields is the order of the keys
// in the file, and the last argument is the value a missing key takes.
const record::Codec<State>& state_codec() {
  static const auto codec = record::Record<State>("State")
                                .field("backend", &State::backend, record::string(), std::string())
                                .field("model", &State::model, record::string(), std::string())
                                .field("vek_started_server", &State::vek_started_server, record::boolean(), false)
                                .field("vek_loaded_model", &State::vek_loaded_model, record::boolean(), false)
                                .field("pids", &State::pids, record::list(record::u32()), std::vector<std::uint32_t>{})
                                .codec();
  return codec;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A failure to create the folder is ignored because the open then fails too. Close-on-exec keeps a
// program started meanwhile from inheriting the descriptor, and with it the lock.
int open_lock_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

}  // namespace

std::filesystem::path vek_dir() {
  if (auto home = util::home_dir()) return *home / ".vek";
  return std::filesystem::path(".") / ".vek";
}

std::filesystem::path registry_path() { return vek_dir() / "mlx-server.yaml"; }
std::filesystem::path lock_path() { return vek_dir() / "mlx-server.lock"; }
std::filesystem::path start_lock_path() { return vek_dir() / "mlx-server-start.lock"; }

FileLock::FileLock(const std::filesystem::path& path) : fd_(open_lock_file(path)) {
  if (fd_ < 0) return;
  int rc;
  // A signal can interrupt the wait without the lock being refused, so that case alone is retried.
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  locked_ = rc == 0;
}

FileLock::FileLock(const std::filesystem::path& path, const std::function<bool()>& keep_waiting,
                   std::chrono::milliseconds poll)
    : fd_(open_lock_file(path)) {
  if (fd_ < 0) return;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    // Only a busy lock or an interrupted call is worth another try. The callback is asked after a
    // failed attempt, so the lock is tried at least once.
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (!keep_waiting()) return;
    std::this_thread::sleep_for(poll);
  }
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool exists() {
  std::error_code ec;
  return std::filesystem::symlink_status(registry_path(), ec).type() != std::filesystem::file_type::not_found && !ec;
}

State load() {
  std::ifstream in(registry_path(), std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  auto state = record::read_text(state_codec(), buf.str(), record::Source::Yaml);
  if (!state) return {};
  return *state;
}

std::string to_yaml(const State& state) { return record::emit_yaml(state_codec().write(state)).value_or(""); }

void save(const State& state) {
  std::error_code ec;
  std::filesystem::create_directories(vek_dir(), ec);
  auto text = record::emit_yaml(state_codec().write(state));
  if (!text) return;
  (void)util::atomic::atomic_write(registry_path(), *text);
}

bool is_live(std::uint32_t pid) {
  // 0 and values beyond the process-ID range would address process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing; the call only checks that the target exists and may be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void prune(State& state) { std::erase_if(state.pids, [](std::uint32_t pid) { return !is_live(pid); }); }

void register_process(bool started, bool loaded, std::string_view backend, std::string_view model) {
  FileLock lock(lock_path());
  State state = load();
  state.backend = std::string(backend);
  state.model = std::string(model);
  if (started) state.vek_started_server = true;
  if (loaded) state.vek_loaded_model = true;
  prune(state);
  const std::uint32_t me = own_pid();
  // A second registration finds its ID already listed. With 40 ended, 50 live and this process 60,
  // the list {40, 50} becomes {50, 60} and then stays so.
  if (std::find(state.pids.begin(), state.pids.end(), me) == state.pids.end()) state.pids.push_back(me);
  save(state);
}

State deregister() {
  FileLock lock(lock_path());
  State state = load();
  const std::uint32_t me = own_pid();
  // This process is still running, so pruning alone would keep its ID.
  std::erase(state.pids, me);
  prune(state);
  if (!state.pids.empty()) {
    save(state);
  } else {
    std::error_code ec;
    std::filesystem::remove(registry_path(), ec);
  }
  // The flags are still set here even when the file was just deleted, so the last process to leave
  // can read them.
  return state;
}

State snapshot() {
  FileLock lock(lock_path());
  State state = load();
  prune(state);
  return state;
}

}  // namespace vek::local::registry
