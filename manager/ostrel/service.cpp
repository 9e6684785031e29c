/*
 * Starts, stops and queries one labelled background program, either through systemctl --user or
 * through a supervisor that spawns the process itself. Both ways share the unit file, which
 * supplies the command. start, stop and restart vet the label first, since it becomes part of file
 * names and a systemctl argument, and then ask manager() which way applies. The supervisor's
 * memory is a pid file holding a pid and its kernel start time, and alive() compares that record
 * with /proc before a process is trusted to be the service. Changes in supervisor mode happen
 * under a per-label file lock, while running() reads the record without it.
 */
#include "ostrel/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "ostrel/identity.hpp"
#include "ostrel/paths.hpp"

extern char** environ;

namespace ostrel::service {

namespace {

using namespace std::chrono_literals;

std::string unit_name(const std::string& label) { return label + ".service"; }

// Splits a unit command line: white space separates words, quotes group,
// a backslash escapes the next character.
std::vector<std::string> split_command(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Tells an empty quoted word from no word at all: `a "" b` gives three words, the middle one
  // empty.
  bool have = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
      have = true;
    } else if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      have = true;
    } else if (c == ' ' || c == '\t') {
      // A moved-from string has unspecified content, so the clear() that follows is needed before
      // the next word is gathered.
      if (have) words.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) words.push_back(std::move(cur));
  return words;
}

// The value of the last `key=` line of the unit's [Service] section.
std::optional<std::string> unit_value(const std::string& text, std::string_view key) {
  std::optional<std::string> found;
  bool in_service = false;
  size_t start = 0;
  // `<=` lets a last line without a newline through. After a final newline it yields one empty
  // line, which is skipped, and start then passes the size and ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      in_service = line == "[Service]";
      continue;
    }
    if (!in_service) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (k != key) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // An empty assignment replaces an earlier value too. A bare `ExecStart=` after a real one
    // therefore gives an empty string, not none, and exec_start() rejects it because it has no
    // words.
    found = std::string(v);
  }
  return found;
}

// The label is checked before it goes into a path, because exec_start() is public and passes its
// label here unchecked.
std::optional<std::string> unit_text(const std::string& label) {
  if (!label_problem(label).empty()) return std::nullopt;
  return read_text_file(unit_path(label), 1 << 20);
}

// Looks at two fixed places and not at PATH. An empty result makes manager() fall back to the
// supervisor, unless the environment variable decides first.
std::string systemctl() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

ProcOut refused_label(const std::string& label) {
  return ProcOut::refuse(fmt::format("not a service label: {}", label_problem(label)));
}

// --- the pid-file supervisor ---

fs::path pid_file(const std::string& label) { return state_dir() / (label + ".pid"); }

// Field 22 of /proc/<pid>/stat (start time in clock ticks) and the state;
// together with the pid they tell our process from a later one that reused it.
std::optional<std::pair<unsigned long long, char>> proc_start(pid_t pid) {
  auto text = read_text_file(fmt::format("/proc/{}/stat", pid), 1 << 16);
  if (!text) return std::nullopt;
  // The program name in field 2 stands in parentheses and may itself hold spaces or a `)`, so the
  // last `)` is the one reliable anchor. Two characters further, past the space, is the state.
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  const char state = (*text)[close + 2];
  std::string_view rest(*text);
  rest.remove_prefix(close + 2);
  // rest starts at field 3 (state); field 22 is 19 fields further.
  for (int i = 0; i < 19; ++i) {
    // Each pass drops one field: after the first, rest begins at field 4, and after the nineteenth
    // at field 22. A line that runs out of spaces earlier gives none.
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp + 1);
  }
  return std::pair{std::strtoull(std::string(rest.substr(0, rest.find(' '))).c_str(), nullptr, 10), state};
}

struct Recorded {
  pid_t pid = 0;
  unsigned long long start = 0;
};

// Reads back the `<pid> <start>` line of write_pid_file(). A missing start after the space parses
// as 0, which alive() then compares with the real start time like any other value.
std::optional<Recorded> recorded(const std::string& label) {
  auto text = read_text_file(pid_file(label), 256);
  if (!text) return std::nullopt;
  Recorded r;
  char* end = nullptr;
  const long pid = std::strtol(text->c_str(), &end, 10);
  // Text that is no number parses as 0 and is refused here. The bound also protects
  // signal_service(), which negates the pid: kill(-1) would reach every process the caller may
  // signal, and kill(0) the caller's own group.
  if (pid <= 1 || !end || *end != ' ') return std::nullopt;
  r.pid = static_cast<pid_t>(pid);
  r.start = std::strtoull(end + 1, nullptr, 10);
  return r;
}

// Whether a thread other than the leader is still listed for the process.
bool other_threads(pid_t pid) {
  DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (!dir) return false;
  // The leader's thread id equals the pid, so its entry is passed over. A task folder that cannot
  // be opened counts as no other threads.
  const std::string self = std::to_string(pid);
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != self) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool alive(const Recorded& r) {
  ::waitpid(r.pid, nullptr, WNOHANG);  // reaps it when it was our own child
  // Read after the reaping above, so a child of ours that has fully ended is already gone from
  // /proc. For a process that is not our child, waitpid just fails and this comparison alone
  // decides.
  auto s = proc_start(r.pid);
  if (!s || s->first != r.start) return false;
  // A leader thread that has ended shows as a zombie while the process's
  // other threads (and the ports and files they hold) live on.
  if (s->second == 'Z' || s->second == 'X') return other_threads(r.pid);
  return true;
}

// Written beside the target and renamed over it, so running(), which takes no lock, sees the old
// record or the complete new one and no half-written line. The fixed temporary name relies on the
// caller holding the label's ServiceLock.
bool write_pid_file(const std::string& label, const Recorded& r) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  const fs::path target = pid_file(label);
  const fs::path tmp = target.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string body = fmt::format("{} {}\n", r.pid, r.start);
  // A short write counts as failure, and the existing pid file is then left untouched.
  const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

// The unit's StandardOutput=append:PATH or file:PATH, else a log of our own.
fs::path log_path(const std::string& label, const std::string& unit) {
  // `append:/var/x.log` gives `/var/x.log`. Other values, such as `journal` or a relative path,
  // fall through to the default log in state_dir().
  if (auto v = unit_value(unit, "StandardOutput")) {
    for (std::string_view prefix : {"append:", "file:"})
      if (v->starts_with(prefix) && v->size() > prefix.size() && (*v)[prefix.size()] == '/')
        return v->substr(prefix.size());
  }
  return state_dir() / (label + ".log");
}

// The caller must hold the label's ServiceLock: the check for a running copy, the spawn and the
// recording of the pid are separate steps, and a parallel start between them would launch a second
// process.
ProcOut supervisor_start(const std::string& label) {
  if (auto r = recorded(label); r && alive(*r)) return ProcOut::refuse(fmt::format("{} is already running", label));
  auto unit = unit_text(label);
  if (!unit) return ProcOut::refuse(fmt::format("no service definition at {}", unit_path(label).string()));
  auto argv = exec_start(label);
  if (!argv) return ProcOut::refuse(fmt::format("no absolute ExecStart= in {}", unit_path(label).string()));
  // The error code is not examined. If a folder could not be made, opening the log in the spawn or
  // writing the pid file fails and is reported there.
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  const fs::path log = log_path(label, *unit);
  fs::create_directories(log.parent_path(), ec);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 must already be the log when it
  // is copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // exec_start() guarantees an absolute program path, so changing the folder does not alter which
  // program runs.
  if (auto wd = unit_value(*unit, "WorkingDirectory"); wd && !wd->empty() && (*wd)[0] == '/')
    posix_spawn_file_actions_addchdir_np(&fa, wd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals from its parent. Clearing the mask and restoring
  // the default actions lets SIGTERM from supervisor_stop() work whatever the caller had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A new session makes the child leader of a process group whose id is its pid. Signalling `-pid`
  // depends on that, and the service also leaves the caller's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn
  // returns. The list ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (auto& a : *argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, (*argv)[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return ProcOut{-1, "", fmt::format("cannot run {}: {}", (*argv)[0], std::strerror(rc))};
  // A child that ended already normally stays in /proc as a zombie until it is waited for, so its
  // start time can still be read. If it cannot be recorded, the whole group is killed, since no
  // later stop could find it.
  auto st = proc_start(pid);
  if (!st || !write_pid_file(label, Recorded{pid, st->first})) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ProcOut::refuse(fmt::format("cannot record the service's pid in {}", pid_file(label).string()));
  }
  // A program that ends at once (bad arguments, missing model) is a failed start.
  for (int i = 0; i < 10; ++i) {
    // Ten waits of 50 ms watch the child for about half a second. Success therefore means it
    // survived that long, not that it is ready to serve.
    std::this_thread::sleep_for(50ms);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::unlink(pid_file(label).c_str());
      // A normal exit reports its own code, and death by a signal 128 plus the signal number:
      // `exit 2` shows 2, SIGKILL shows 137.
      return ProcOut::refuse(fmt::format("{} exited at once (status {}); see {}", label,
                                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                                         log.string()));
    }
  }
  return ProcOut{0, fmt::format("started {} (pid {})\n", label, pid), ""};
}

// Sends `sig` to the recorded process and to its process group. The
// supervisor starts the service as a group leader, but a pid file may name a
// process that is not one (written by hand, or the leader replaced), and
// then signalling the group alone would reach nothing.
void signal_service(const Recorded& r, int sig) {
  ::kill(-r.pid, sig);
  ::kill(r.pid, sig);
}

ProcOut supervisor_stop(const std::string& label) {
  auto r = recorded(label);
  // A record whose process has ended or whose pid now belongs to another process is removed
  // without sending a signal.
  if (!r || !alive(*r)) {
    ::unlink(pid_file(label).c_str());
    return ProcOut::refuse(fmt::format("{} is not running", label));
  }
  signal_service(*r, SIGTERM);
  // Up to 200 waits of 50 ms give the service about 10 s to end by itself. alive() also reaps our
  // own child on each pass; without that its zombie would stay behind.
  for (int i = 0; i < 200 && alive(*r); ++i) std::this_thread::sleep_for(50ms);
  if (alive(*r)) {
    signal_service(*r, SIGKILL);
    // SIGKILL takes effect asynchronously, so up to 100 waits of 20 ms, about 2 s, are allowed for
    // the process to disappear.
    for (int i = 0; i < 100 && alive(*r); ++i) std::this_thread::sleep_for(20ms);
  }
  // The pid file goes only with the process: while it lives, the service is
  // still running and the record must stay.
  if (alive(*r))
    return ProcOut::refuse(fmt::format("{} (pid {}) is still running after SIGKILL; its pid file is kept", label, r->pid));
  ::unlink(pid_file(label).c_str());
  return ProcOut{0, fmt::format("stopped {}\n", label), ""};
}

// Holds the label's lock file for a start, stop or restart, so parallel
// commands run one after the other and never start a second server or stop
// one that a parallel start is recording. The descriptor is close-on-exec,
// so the service never inherits the lock.
class ServiceLock {
 public:
  explicit ServiceLock(const std::string& label) {
    std::error_code ec;
    fs::create_directories(state_dir(), ec);
    // A file of its own, which nothing here deletes. The pid file could not serve, because rename
    // and unlink replace it, and two commands could then each lock a different file under the same
    // name.
    const fs::path file = state_dir() / (label + ".lock");
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // A stop may take 15 s; a lock not had within a minute is reported.
    for (int i = 0; i < 1200; ++i) {
      // Polling with LOCK_NB bounds the wait: 1200 tries 50 ms apart make 60 s. The lock belongs
      // to the open file description, and each object opens its own, so threads of one process
      // exclude each other as well.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      // Waiting cannot cure other errors, so the loop ends with held_ still false.
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~ServiceLock() {
    // Closing this descriptor releases the lock, so the lock lasts as long as the object does.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // reports it as held.
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  // The constructor reports failure only through this, so it must be checked before anything is
  // changed.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

ProcOut lock_failed(const std::string& label) {
  return ProcOut::refuse(fmt::format("cannot lock {}: another start or stop of it does not end",
                                     (state_dir() / (label + ".lock")).string()));
}

// Takes the arguments from the verb onwards. Callers put `--` before a unit name so it cannot be
// read as an option.
ProcOut systemd(const std::vector<std::string>& args) {
  const std::string ctl = systemctl();
  if (ctl.empty()) return ProcOut{-1, "", "systemctl not found"};
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  return run(ctl, full, RunOptions{.limit = std::chrono::seconds(90)});
}

}  // namespace

fs::path unit_path(const std::string& label) {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "systemd" / "user" / unit_name(label);
}

std::string write_definition(const std::string& label, const std::vector<std::string>& argv,
                             const std::string& description, const std::string& log, bool& kept) {
  // Cleared first, so an error leaves it false. An empty result with kept true means a unit
  // already existed and the given command was not written.
  kept = false;
  if (auto p = label_problem(label); !p.empty()) return p;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return "the service's program is not an absolute path";
  auto printable = [](const std::string& t) {
    // A newline in a value would start a new line in the unit and could add a setting. The cast
    // keeps UTF-8 bytes, negative where char is signed, from counting as control characters.
    return std::none_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  std::string exec;
  for (const auto& a : argv) {
    if (!printable(a)) return "a word of the service's command holds a control character";
    // Quoted only when it must be: systemd takes a bare program path best.
    const bool plain = !a.empty() && a.find_first_of(" \t\"'\\;$%") == std::string::npos;
    std::string q = plain ? "" : "\"";
    for (char c : a) {
      // The word `my "x"` is written as `"my \"x\""`, which split_command() turns back into the
      // same word.
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    exec += (exec.empty() ? "" : " ") + q + (plain ? "" : "\"");
  }
  if (!printable(description) || !printable(log) || (!log.empty() && log[0] != '/'))
    return "the service's description or log path cannot be written into its unit";
  const fs::path unit = unit_path(label);
  struct stat st;
  // lstat does not follow links, so even a symbolic link that leads nowhere counts as the user's
  // unit and is kept.
  if (::lstat(unit.c_str(), &st) == 0) {
    kept = true;
    return "";
  }
  std::string text = "[Unit]\nDescription=" + description + "\n\n[Service]\nExecStart=" + exec + "\n";
  if (!log.empty()) text += "StandardOutput=append:" + log + "\n";
  text += "\n[Install]\nWantedBy=default.target\n";
  std::error_code ec;
  fs::create_directories(unit.parent_path(), ec);
  // A hard link cannot cross file systems, so the temporary file sits in the unit's own folder.
  // Its `.new` ending keeps it from having a unit's name.
  const fs::path tmp = unit.parent_path() / ("." + unit.filename().string() + ".new");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fmt::format("cannot write {}: {}", unit.string(), std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // Linked into place only where nothing is yet, so a unit made meanwhile stays.
  if (!written || ::link(tmp.c_str(), unit.c_str()) != 0) {
    // Saved before unlink can overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST) {
      kept = true;
      return "";
    }
    return fmt::format("cannot write {}", unit.string());
  }
  ::unlink(tmp.c_str());
  return "";
}

fs::path state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state") / "ostrel" / "services"; }

std::string label_problem(const std::string& label) {
  if (label.empty()) return "the label is empty";
  if (label.find('/') != std::string::npos) return "a label must not contain a slash";
  if (label == "." || label == ".." || label[0] == '.') return "a label must not begin with a dot";
  // systemctl would read it as an option.
  if (label[0] == '-') return "a label must not begin with a dash";
  // Taken as unsigned, so the bytes of non-ASCII letters pass.
  for (unsigned char c : label)
    if (c < 0x20 || c == 0x7F) return "a label must not contain control characters";
  return "";
}

std::optional<std::vector<std::string>> exec_start(const std::string& label) {
  auto unit = unit_text(label);
  if (!unit) return std::nullopt;
  auto v = unit_value(*unit, "ExecStart");
  if (!v) return std::nullopt;
  // Leading characters such as `-` or `@` are systemd's modifiers and not part of the path:
  // `-/opt/server` becomes `/opt/server`. The view points into v, which must outlive it.
  std::string_view cmd = *v;
  while (!cmd.empty() && std::strchr("@-:+!", cmd.front())) cmd.remove_prefix(1);
  auto words = split_command(cmd);
  if (words.empty() || words[0].empty() || words[0][0] != '/') return std::nullopt;
  return words;
}

std::string manager() {
  if (const char* m = std::getenv("OSTREL_SERVICE_MANAGER"); m && *m) {
    // `systemd` is taken without looking for systemctl or a bus. Any other value that is not empty
    // selects the supervisor.
    if (std::string_view(m) == "systemd") return "systemd";
    return "supervisor";
  }
  if (systemctl().empty()) return "supervisor";
  fs::path bus;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) bus = fs::path(rt) / "bus";
  struct stat st;
  // Needs a socket at $XDG_RUNTIME_DIR/bus. With the variable unset or empty, bus stays empty and
  // the supervisor is used.
  if (bus.empty() || ::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "supervisor";
  return "systemd";
}

// Takes no lock on purpose of its callers: restart() calls it while holding the lock, and a second
// ServiceLock would wait against the first until it timed out.
bool running(const std::string& label) {
  if (label.empty() || !label_problem(label).empty()) return false;
  if (manager() == "systemd") return systemd({"is-active", "--quiet", "--", unit_name(label)}).ok();
  auto r = recorded(label);
  return r && alive(*r);
}

ProcOut start(const std::string& label) {
  if (!label_problem(label).empty()) return refused_label(label);
  if (manager() == "systemd") {
    // Makes systemd read a unit written or changed since it last loaded them. Its result is
    // ignored, and the start's own result is what the caller gets.
    systemd({"daemon-reload"});
    return systemd({"start", "--", unit_name(label)});
  }
  ServiceLock lock(label);
  if (!lock.held()) return lock_failed(label);
  return supervisor_start(label);
}

ProcOut stop(const std::string& label) {
  if (!label_problem(label).empty()) return refused_label(label);
  if (manager() == "systemd") return systemd({"stop", "--", unit_name(label)});
  ServiceLock lock(label);
  if (!lock.held()) return lock_failed(label);
  return supervisor_stop(label);
}

ProcOut restart(const std::string& label) {
  if (!label_problem(label).empty()) return refused_label(label);
  if (manager() == "systemd") {
    systemd({"daemon-reload"});
    return systemd({"restart", "--", unit_name(label)});
  }
  // One lock covers both halves, so no other start or stop slips in between. The supervisor
  // functions are called directly because stop() and start() would each try to take the lock
  // again.
  ServiceLock lock(label);
  if (!lock.held()) return lock_failed(label);
  ProcOut stopped;
  if (running(label)) {
    stopped = supervisor_stop(label);
    // A failed stop ends the restart, since the old process may still be running. A service that
    // was not running is simply started.
    if (!stopped.ok()) return stopped;
  }
  ProcOut started = supervisor_start(label);
  started.out = stopped.out + started.out;
  return started;
}

}  // namespace ostrel::service
