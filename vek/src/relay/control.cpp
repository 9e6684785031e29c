/*
 * Runs the Python relay script as a child process and reports its progress to the user. A detached
 * relay writes to a log file in the state folder; the starting code polls that log for JSON lines
 * with the URLs and the ready status, and records the PID for later stop and status calls. The
 * streaming form reads the script's outputs through pipes instead, turns the lines into JSON and
 * waits for the script to end. A recorded PID is checked before it is signalled, because the
 * system may have given the number to another process.
 */
#include "relay/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "relay/state.hpp"
#include "tui/text.hpp"
#include "util/descendants.hpp"
#include "util/env.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::relay {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLogBytes = size_t{4} << 20;
// Used in two ways: the streaming loop cuts an unfinished line that outgrows this, while
// parse_report ignores a longer one.
constexpr size_t kMaxReportLine = 16 * 1024;

// Text from the script or its files as the terminal may show it.
std::string shown(std::string_view text) { return tui::visible(util::utf8::lossy(text)); }

// The results are views into text, which must outlive them. Blank lines are kept as empty views, a
// final newline adds no extra line, and an unfinished last line is returned like the others:
// "a\r\nb" gives a and b.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    const bool complete = nl != std::string_view::npos;
    if (!complete) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

std::optional<std::string> read_log() {
  return state::read_file(state::paths::log_file().filename().string(), kMaxLogBytes);
}

// Sends SIGTERM to our relay and waits up to `wait` for it to end; true
// when it has ended (or was not ours to begin with).
bool end_relay(pid_t pid, std::chrono::milliseconds wait) {
  if (!state::pid::is_our_relay(pid)) return true;
  // ESRCH means the relay ended between the check and the signal, which counts as success. Other
  // failures, such as a missing permission, do not.
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polls instead of using waitpid, because the relay may have been started by another vek process
  // and then is not a child of this one. The check after the loop covers an end during the last
  // sleep.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!state::pid::is_our_relay(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return !state::pid::is_our_relay(pid);
}

// A recorded relay of ours still running: ended before a new start.
void replace_previous(std::ostream* out) {
  if (auto text = state::pid::read()) {
    if (auto pid = state::pid::parse(*text); pid && state::pid::is_our_relay(*pid)) {
      if (out) *out << fmt::format("Stopping previous Remote Vek (PID {})...\n", *pid) << std::flush;
      end_relay(*pid, 5000ms);
    }
  }
  // Runs whether or not a relay was found, so that a new start does not begin with the state files
  // of an earlier one.
  state::remove_files();
}

// Starts `python3 <relay folder>/relay.py` in the relay folder, in a new
// session, standard input from /dev/null and both outputs into the log file
// (created empty, 0600, in the private folder). The script is named by its
// full path so `vek remote stop` can tell it from any other process.
Result<pid_t> spawn_detached(const std::filesystem::path& relay_dir,
                             const std::map<std::string, std::string>& extra) {
  auto dir = state::open_state_dir(true);
  if (!dir) return Unexpected(dir.error());
  const std::string log_name = state::paths::log_file().filename().string();
  // Opened relative to the folder's descriptor, and O_NOFOLLOW refuses a symbolic link under that
  // name. O_TRUNC drops the lines of an earlier run, which the polling loops would otherwise take
  // for reports of this one.
  const int log = ::openat(*dir, log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved at once, because the close that follows may change errno.
  const int saved = errno;
  ::close(*dir);
  if (log < 0) return Unexpected(Error::io_text("cannot create the relay log", saved));
  auto env = util::tool_child::environment();
  for (const auto& [k, v] : extra) env.insert_or_assign(k, v);
  // Python buffers its output in blocks when it does not go to a terminal; without this the report
  // lines would reach the log late and the callers would time out waiting.
  env.insert_or_assign("PYTHONUNBUFFERED", std::string(1, '1'));
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // envp points into the strings of env_text, so it is filled after env_text is complete, as
  // growing that vector would move them. Both must live until the spawn returns.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "python3";
  std::string script = (relay_dir / "relay.py").string();
  char* argv[] = {program.data(), script.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawn_file_actions_addchdir_np(&actions, relay_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. Resetting both lets the SIGTERM from
  // end_relay reach the script whatever this process has set for itself.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own detaches the relay from the terminal, so closing the terminal or pressing
  // Ctrl-C there does not signal it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = 0;
  {
    util::descendants::StartingChild starting;
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    if (rc == 0) starting.started(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(log);
  // posix_spawnp returns its error number and need not set errno, so rc is what gets reported.
  if (rc != 0) return Unexpected(Error::io_text("cannot start python3", rc));
  return pid;
}

// The relay `/remote-vek` started for this session: it serves this
// session's prompts, so it ends when the program does (a normal exit; the
// script itself ends when its starter has gone any other way).
std::atomic<pid_t> g_session_relay{0};

void end_session_relay() {
  // Taking the PID and storing 0 in one step means a second call finds nothing left to stop.
  const pid_t pid = g_session_relay.exchange(0);
  if (pid <= 0 || !state::pid::is_our_relay(pid)) return;
  const bool stopped = end_relay(pid, 3000ms);
  // The state files are this relay's only while they still name it.
  if (auto text = state::pid::read(); text && state::pid::parse(*text) == pid)
    if (stopped) state::remove_files();
  const std::string line = stopped ? fmt::format("Vek Remote stopped (PID {}).\n", pid)
                                   : fmt::format("Vek Remote (PID {}) has not stopped yet.\n", pid);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void remember_session_relay(pid_t pid) {
  static std::once_flag once;
  // The exit handler is registered once however many relays a session starts; later calls just
  // replace the PID it will read.
  std::call_once(once, [] { std::atexit(end_session_relay); });
  g_session_relay.store(pid);
}

void write_report_file(const Report& report) {
  const auto name = report.type == "url" ? state::paths::url_file() : state::paths::lan_url_file();
  (void)state::write_file(name.filename().string(), report.data);
}

// One line of the streaming mode: exactly "type" then "data", compact.
std::string json_line(std::string_view type, std::string_view data) {
  auto text = [](std::string_view s) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would by default throw
    // on such script output.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Put together by hand because nlohmann's default object sorts its keys and would write data
  // before type.
  return fmt::format("{{\"type\":{},\"data\":{}}}\n", text(type), text(data));
}

// The streaming form of a line the script printed; nothing for a blank one.
std::optional<std::string> streamed(std::string_view line, bool from_stderr) {
  if (line.empty()) return std::nullopt;
  if (line.front() == '{') {
    auto value = nlohmann::json::parse(line, nullptr, false);
    // Rebuilt from type and data alone, so other fields are dropped. A type that is absent or not
    // a string becomes "log", and such data becomes empty. A line that starts with '{' but is no
    // JSON object falls through to the rules for plain text.
    if (!value.is_discarded() && value.is_object()) {
      auto type = value.find("type");
      auto data = value.find("data");
      return json_line(type != value.end() && type->is_string() ? type->get<std::string>() : "log",
                       data != value.end() && data->is_string() ? data->get<std::string>() : "");
    }
  }
  if (line.starts_with("REMOTE_PUBLIC_URL=")) return json_line("url", line.substr(18));
  if (line == "REMOTE_STATE=ready") return json_line("status", "ready");
  if (from_stderr) return json_line("log", fmt::format("[stderr] {}", line));
  return json_line("log", line);
}

}  // namespace

// Blocks until the script has closed both outputs and exited. It writes no PID file and leaves a
// recorded detached relay alone.
Result<void> launch_remote_streaming(const std::string& workdir, std::string_view title, std::string_view provider,
                                     bool auto_route, std::optional<std::string_view> model, std::ostream& out) {
  const auto dir = discover::relay_dir();
  if (!dir) {
    // Reported inside the stream, with the closing "done" line, so whoever reads the JSON learns
    // of it; the result itself is a success.
    out << json_line("error", "remote-vek relay not found") << json_line("done", "") << std::flush;
    return {};
  }
  out << json_line("status", "starting") << std::flush;
  auto env = util::tool_child::environment();
  env.insert_or_assign("VEK_WORK_DIR", workdir);
  env.insert_or_assign("VEK_REMOTE_AUTO_ROUTE", std::string(auto_route ? "1" : "0"));
  env.insert_or_assign("VEK_REMOTE_TITLE", std::string(title));
  env.insert_or_assign("VEK_REMOTE_PROVIDER", std::string(provider));
  env.insert_or_assign("VEK_REMOTE_MODEL", std::string(model.value_or("")));
  env.insert_or_assign("PYTHONUNBUFFERED", std::string(1, '1'));
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "python3";
  std::string script = (*dir / "relay.py").string();
  char* argv[] = {program.data(), script.data(), nullptr};
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Unexpected(Error::io_text("cannot make a pipe", errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Unexpected(Error::io_text("cannot make a pipe", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on descriptors 1 and 2, while the original pipe ends vanish at exec.
  // The parent closes its own write ends after the spawn; if one stayed open, read would not
  // report the end of the stream.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so whatever the script starts ends with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = 0;
  {
    util::descendants::StartingChild starting;
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    if (rc == 0) starting.started(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Unexpected(Error::io_text("cannot start python3", rc));
  }
  // Both outputs read line by line as they come; a line longer than the
  // bound is passed on in pieces.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // One buffer per stream, so an unfinished line from standard output is not joined with text from
  // standard error.
  std::string pending[2];
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. POLLHUP and POLLERR lead to a read as well,
      // because that read returns what is left or the end that closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) pending[i].append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending[i].find('\n')) != std::string::npos || pending[i].size() > kMaxReportLine) {
        // A newline is removed with its line, while a cut removes just the bytes passed on, so
        // none are lost. With 20000 bytes and no newline, 16384 go out as one piece and 3616 wait
        // for more input.
        const size_t len = nl == std::string::npos ? kMaxReportLine : nl;
        std::string line = pending[i].substr(0, len);
        pending[i].erase(0, nl == std::string::npos ? len : len + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto text = streamed(line, i == 1)) out << *text << std::flush;
      }
      if (n <= 0) {
        // Passes on a last line without a newline; an empty remainder yields nothing from
        // streamed.
        if (auto text = streamed(pending[i], i == 1)) out << *text << std::flush;
        pending[i].clear();
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Finds something to close just when poll failed and broke off the loop, as finished streams are
  // already set to -1.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // helpers the script left in its group
  out << json_line("done", "") << std::flush;
  return {};
}

// Accepts a JSON object with a string "type"; data that is absent or not a string becomes empty.
// Other text yields nothing, which lets the polling loops run over ordinary log output without
// treating it as an error.
std::optional<Report> parse_report(std::string_view line) {
  const std::string text = trim(line);
  if (text.size() > kMaxReportLine || text.empty() || text.front() != '{') return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  Report report{type->get<std::string>(), ""};
  if (auto data = value.find("data"); data != value.end() && data->is_string()) report.data = data->get<std::string>();
  return report;
}

std::string extract_session_name(std::optional<std::string_view> arguments) {
  if (!arguments) return {};
  const std::string text = trim(*arguments);
  if (text.empty()) return {};
  if (text.size() > 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return text.substr(1, text.size() - 2);
  // Without quotes the name ends at the first white space, so "work today" typed bare gives work,
  // while the quoted form above keeps both words.
  const size_t end = text.find_first_of(" \t\r\n\f\v");
  return text.substr(0, end);
}

std::string resolve_workdir(std::optional<std::string_view> arguments, const std::filesystem::path& fallback) {
  if (arguments) {
    std::string text = trim(*arguments);
    if (!text.empty()) return text;
  }
  const std::string path = fallback.string();
  // A folder path that is not valid UTF-8 is changed by lossy, so an empty string is returned
  // rather than a path that names some other folder.
  return util::utf8::lossy(path) == path ? path : std::string();
}

// Ends a recorded relay, spawns a new one, stores its PID and follows the log for up to 30
// seconds. A missing script, a failed spawn and a timeout are told on err while the result stays a
// success.
Result<void> handle_remote_start(const std::filesystem::path& workdir, std::ostream& out, std::ostream& err) {
  replace_previous(nullptr);
  const auto dir = discover::relay_dir();
  if (!dir) {
    err << "Error: remote-vek relay not found.\n" << std::flush;
    return {};
  }
  auto pid = spawn_detached(*dir, {{"VEK_WORK_DIR", resolve_workdir(std::nullopt, workdir)},
                                   {"VEK_REMOTE_AUTO_ROUTE", "1"}});
  if (!pid) {
    err << fmt::format("Error: failed to launch relay.py: {}\n", pid.error().display()) << std::flush;
    return {};
  }
  (void)state::pid::write(static_cast<uint32_t>(*pid));
  out << fmt::format("Vek Remote starting (PID {})...\n", *pid) << std::flush;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t offset = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto log = read_log()) {
      // A log that became shorter (another start truncated it) is read
      // again from its beginning.
      if (log->size() < offset) offset = 0;
      // Only complete lines are taken; a partial last line waits.
      const size_t complete = log->rfind('\n');
      // end is one past the last newline, or offset when nothing new is complete. With offset 0
      // and the log "a\nbc", rfind gives 1 and end is 2, so just a is handled. Once the log is
      // "a\nbcd\n", end is 6 and the part from 2 gives bcd whole.
      const size_t end = complete == std::string::npos || complete < offset ? offset : complete + 1;
      for (auto line : lines_of(std::string_view(*log).substr(offset, end - offset))) {
        if (line.empty()) continue;
        out << shown(line) << "\n";
        auto report = parse_report(line);
        if (!report) continue;
        if (report->type == "url" || report->type == "lan_url") write_report_file(*report);
        if (report->type == "status" && report->data == "ready") {
          // The LAN address has to be reported before ready to appear here, because the function
          // returns straight after and reads no more of the log.
          const std::string lan = state::lan_url::read();
          if (!lan.empty()) out << fmt::format("LAN (same WiFi): {}\n", shown(lan));
          out << "Vek Remote is running. Stop with: vek remote stop\n" << std::flush;
          return {};
        }
      }
      offset = end;
      out << std::flush;
    }
    std::this_thread::sleep_for(200ms);
  }
  // A timeout does not end the relay: it keeps running with its PID recorded, so stop and status
  // still find it.
  err << "Warning: timed out waiting for relay URL.\n" << std::flush;
  out << "Vek Remote is running. Stop with: vek remote stop\n" << std::flush;
  return {};
}

Result<void> handle_remote_stop(std::ostream& out, std::ostream& err) {
  const auto text = state::pid::read();
  if (!text) {
    err << fmt::format("No Vek Remote running (no PID file at {}).\n", shown(state::paths::pid_file().string()))
        << std::flush;
    return {};
  }
  const auto pid = state::pid::parse(*text);
  if (!pid || !state::pid::is_our_relay(*pid)) {
    // A stale or foreign pid is never signalled.
    state::remove_files();
    out << fmt::format("Vek Remote was not running (PID file named no relay process; cleaned up).\n") << std::flush;
    return {};
  }
  // When the relay outlasts the 5 seconds the state files are kept, so a later stop can still find
  // its PID.
  if (!end_relay(*pid, 5000ms)) {
    err << fmt::format("Vek Remote (PID {}) has not stopped yet.\n", *pid) << std::flush;
    return Unexpected(Error::io_text(fmt::format("the relay (PID {}) did not stop", *pid)));
  }
  state::remove_files();
  out << fmt::format("Vek Remote stopped (PID {}).\n", *pid) << std::flush;
  return {};
}

// Not a pure query: when the recorded PID is no relay of ours, the state files are removed, and
// the next call reports that nothing is running.
Result<void> handle_remote_status(std::ostream& out, std::ostream&) {
  const auto text = state::pid::read();
  if (!text) {
    out << "Vek Remote: not running.\n" << std::flush;
    return {};
  }
  const auto pid = state::pid::parse(*text);
  if (pid && state::pid::is_our_relay(*pid)) {
    out << fmt::format("Vek Remote: running (PID {})\n", *pid);
    out << fmt::format("URL: {}\n", shown(state::url::read()));
    if (const auto lan = state::lan_url::read(); !lan.empty()) out << fmt::format("LAN: {}\n", shown(lan));
    out << std::flush;
    return {};
  }
  state::remove_files();
  out << fmt::format("Vek Remote: PID {} is no longer running (cleaned up).\n", shown(*text)) << std::flush;
  return {};
}

void handle_remote_vek(const std::filesystem::path& session_workdir, std::optional<std::string_view> arguments,
                       std::ostream& out, std::ostream& err) {
  const std::string name = extract_session_name(arguments);
  session::set_session(name);
  // With JSON output the streaming form does the whole job; the PID file, the exit handler and
  // state::ACTIVE below are left untouched.
  if (util::env::get("VEK_JSON_OUTPUT")) {
    (void)launch_remote_streaming(resolve_workdir(arguments, session_workdir), "Vek Remote", "", true, std::nullopt,
                                  out);
    return;
  }
  state::ACTIVE = false;
  replace_previous(&out);
  const auto dir = discover::relay_dir();
  if (!dir) {
    err << "Error: remote-vek relay not found.\n" << std::flush;
    return;
  }
  auto pid = spawn_detached(*dir, {{"VEK_WORK_DIR", resolve_workdir(arguments, session_workdir)},
                                   {"VEK_REMOTE_AUTO_ROUTE", "1"},
                                   {"VEK_REMOTE_SESSION", name},
                                   {"VEK_REMOTE_PARENT", std::to_string(::getpid())}});
  if (!pid) {
    err << fmt::format("Error: failed to launch relay.py: {}\n", pid.error().display()) << std::flush;
    return;
  }
  (void)state::pid::write(static_cast<uint32_t>(*pid));
  // Done before the wait below, so a normal exit during those 15 seconds still ends the relay.
  remember_session_relay(*pid);
  std::optional<std::string> public_url, lan_url;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    if (auto log = read_log()) {
      // The whole log is read again in each round, unlike in handle_remote_start; repeated reports
      // just assign the same values, and the last URL wins. A half-written last line fails to
      // parse as JSON and is picked up in a later round.
      for (auto line : lines_of(*log)) {
        auto report = parse_report(line);
        if (!report) continue;
        if (report->type == "url") public_url = report->data;
        if (report->type == "lan_url") lan_url = report->data;
        if (report->type == "url" || report->type == "lan_url") write_report_file(*report);
        if (report->type == "status" && report->data == "ready") ready = true;
      }
      if (ready) break;
    }
    std::this_thread::sleep_for(150ms);
  }
  // One URL is enough to count as active, even if the ready status did not arrive in time.
  state::ACTIVE = ready || public_url || lan_url;
  const std::string label = name.empty() ? "default" : shown(name);
  if (public_url) {
    out << fmt::format("Remote Vek [{}]: {}\n", label, shown(*public_url));
    if (lan_url) out << fmt::format("LAN: {}\n", shown(*lan_url));
  } else if (lan_url) {
    out << fmt::format("Remote Vek [{}] (LAN only): {}\n", label, shown(*lan_url));
  } else {
    // Reached without any URL. The relay is left running and still belongs to this session, so it
    // ends with it.
    out << fmt::format("Remote Vek [{}] has not reported ready yet. Check with: vek remote status\n", label);
  }
  out << "It stops when this session ends (for one that keeps running: vek remote start).\n" << std::flush;
}

}  // namespace vek::relay
