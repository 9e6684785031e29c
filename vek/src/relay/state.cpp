/*
 * Keeps the relay's small state files in a private folder and tells whether the relay process
 * recorded there still runs. The session name feeds a suffix into each file name, so sessions do
 * not share their pid, URL and log files. Reads and writes go through open_state_dir, which checks
 * the folder, and then open files relative to that descriptor. relay_alive combines the ACTIVE
 * flag, the pid file and the process's command line, which is matched against the known script
 * paths.
 */
#include "relay/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/home.hpp"

namespace vek::relay {

std::string trim(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(start, end - start + 1));
}

namespace {

std::shared_mutex session_lock;
std::string session_name;

// Sole owner of a descriptor; copying is off so that it is not closed twice. A failed open may be
// stored as well, since a negative value is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Content beyond max_bytes is cut without an error. With a limit of 10000 the first read asks for
// at most 8192 bytes, and after a full one the next asks for 1808.
std::optional<std::string> read_fd(int fd, size_t max_bytes) {
  std::string out;
  char buf[8192];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

namespace session {
std::string get_session() {
  std::shared_lock lock(session_lock);
  // Returns a copy made under the lock; a reference could be read while set_session changes the
  // string.
  return session_name;
}
void set_session(std::string name) {
  std::unique_lock lock(session_lock);
  session_name = std::move(name);
}
}  // namespace session

namespace state {

std::atomic<bool> ACTIVE{false};

namespace paths {

// Takes off every closing slash, so a TMPDIR of "/" yields an empty string. state_dir adds one
// slash back and ends up at the root again.
std::string temp_dir() {
  std::string dir = util::env::get("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

std::filesystem::path state_dir() {
  const std::string runtime = util::env::get("XDG_RUNTIME_DIR").value_or("");
  // A relative value is ignored, as the folder would then move with the working directory. The
  // fallback lies in a folder other users may share, hence the user id in its name.
  if (!runtime.empty() && runtime.front() == '/') return std::filesystem::path(runtime) / "vek";
  return std::filesystem::path(temp_dir() + "/") / fmt::format("vek-{}", ::getuid());
}

// "my phone" gives "-my_phone" and "../../x" gives "-______x", so no separator gets into a file
// name. Empty and "default" both give no suffix and share one set of files.
std::string suffix_for(std::string_view name) {
  if (name.empty() || name == "default") return "";
  std::string out = "-";
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Looks at the neighbours in the original name, not in the output, so both dots of ".." are
    // replaced while the single one in "v1.2" stays.
    const bool dots = c == '.' && ((i + 1 < name.size() && name[i + 1] == '.') || (i > 0 && name[i - 1] == '.'));
    out += c == ' ' || c == '/' || c == '\\' || c < 0x20 || c == 0x7f || dots ? '_' : static_cast<char>(c);
  }
  return out.substr(0, 128);
}

std::string session_suffix() { return suffix_for(session::get_session()); }

std::filesystem::path pid_file() { return state_dir() / fmt::format("vek-remote{}.pid", session_suffix()); }
std::filesystem::path url_file() { return state_dir() / fmt::format("vek-remote{}.url", session_suffix()); }
std::filesystem::path lan_url_file() { return state_dir() / fmt::format("vek-remote{}-lan.url", session_suffix()); }
std::filesystem::path log_file() { return state_dir() / fmt::format("vek-remote{}.log", session_suffix()); }

}  // namespace paths

// The caller owns the returned descriptor and must close it. With create false, a folder that does
// not exist is an error.
Result<int> open_state_dir(bool create) {
  const auto dir = paths::state_dir();
  const auto parent = dir.parent_path();
  const std::string name = dir.filename().string();
  Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.fd < 0) return Unexpected(Error::io_text(fmt::format("cannot open {}", parent.string()), errno));
  // An existing entry is no failure here; whether it may be used is decided by the checks below.
  if (create && ::mkdirat(up.fd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return Unexpected(Error::io_text(fmt::format("cannot create {}", dir.string()), errno));
  // O_NOFOLLOW refuses a symbolic link in place of the folder. Later checks and file calls use
  // this descriptor, so the folder checked is the folder used even if the path changes.
  const int fd = ::openat(up.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::io_text(fmt::format("cannot open {}", dir.string()), errno));
  struct stat st {};
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is refused just as 0755 is.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return Unexpected(Error::io_text(
        fmt::format("{} is not a private folder of this user (mode 0700); not using it", dir.string())));
  }
  return fd;
}

std::optional<std::string> read_file(const std::string& name, size_t max_bytes) {
  auto dir = open_state_dir(false);
  if (!dir) return std::nullopt;
  Fd d(*dir);
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the regular-file check then
  // turns it away.
  Fd f(::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_fd(f.fd, max_bytes);
}

Result<void> write_file(const std::string& name, std::string_view text) {
  auto dir = open_state_dir(true);
  if (!dir) return Unexpected(dir.error());
  Fd d(*dir);
  // The 0600 here counts only when the file is created, so fchmod below sets it for an existing
  // file too.
  Fd f(::openat(d.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (f.fd < 0) return Unexpected(Error::io_text(fmt::format("cannot write {}", name), errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Unexpected(Error::io_text(fmt::format("{} is not a regular file", name)));
  ::fchmod(f.fd, 0600);
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(f.fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(Error::io_text(fmt::format("cannot write {}", name), errno));
    // write may take only part of the text; the loop goes on from the first byte not yet written.
    at += static_cast<size_t>(n);
  }
  return {};
}

void remove_files() {
  auto dir = open_state_dir(false);
  if (!dir) return;
  Fd d(*dir);
  // The paths carry the current session's suffix, so other sessions keep their files. A file that
  // is not there is passed over.
  for (const auto& path : {paths::pid_file(), paths::url_file(), paths::lan_url_file(), paths::log_file()})
    ::unlinkat(d.fd, path.filename().c_str(), 0);
}

namespace pid {

std::optional<std::string> read() {
  auto text = read_file(paths::pid_file().filename().string());
  if (!text) return std::nullopt;
  return trim(*text);
}

Result<void> write(uint32_t pid) { return write_file(paths::pid_file().filename().string(), std::to_string(pid)); }

std::optional<pid_t> parse(std::string_view text) {
  // Ten digits are enough for INT_MAX, 2147483647, and cannot overflow the long long below.
  // "9999999999" gets through here and is refused by the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  // Accepts digits only, so a sign or a blank fails; the caller has to trim the text first, as
  // read does.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value <= 1 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// A recorded pid may since belong to some other process, so the number alone proves nothing. The
// process must have this user's id and carry a known script path as one whole argument.
bool is_our_relay(pid_t pid) {
  if (pid <= 1) return false;
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  Fd f(::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  auto cmdline = read_fd(f.fd, 64 * 1024);
  if (!cmdline || cmdline->empty()) return false;  // gone, or a zombie
  const auto scripts = discover::candidates();
  // The kernel separates the arguments with zero bytes. "python3\0/x/relay.py\0" is compared as
  // "python3" and then "/x/relay.py"; the last argument may lack its zero when the text was cut.
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    const std::string_view arg(cmdline->data() + at, end - at);
    for (const auto& script : scripts)
      if (arg == script.string()) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace pid

bool relay_alive() {
  // Tested first, so a pid file left by an earlier run does not count while the relay is off.
  if (!ACTIVE.load()) return false;
  const auto text = pid::read();
  if (!text) return false;
  const auto id = pid::parse(*text);
  return id && pid::is_our_relay(*id);
}

namespace url {
std::string read() {
  auto text = read_file(paths::url_file().filename().string());
  // The pending text stands for a file that cannot be read; an existing but blank file gives an
  // empty string.
  return text ? trim(*text) : std::string("(URL pending)");
}
}  // namespace url

namespace lan_url {
std::string read() {
  auto text = read_file(paths::lan_url_file().filename().string());
  return text ? trim(*text) : std::string();
}
}  // namespace lan_url

}  // namespace state

namespace discover {

// Order matters to relay_dir, which takes the first script that exists. Without a home folder the
// list is empty, so no relay is found and no process is recognised.
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  if (auto home = util::home_dir()) {
    out.push_back(*home / ".vek" / "skills" / "remote-vek" / "relay.py");
    out.push_back(*home / ".vek" / "vek-skills" / "remote-vek" / "relay.py");
  }
  return out;
}

std::optional<std::filesystem::path> relay_dir() {
  for (const auto& script : candidates()) {
    struct stat st {};
    // lstat does not follow links, so a relay.py that is a symbolic link is passed over.
    if (::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return script.parent_path();
  }
  return std::nullopt;
}

}  // namespace discover
}  // namespace vek::relay
