/*
 * Carries JSON-RPC requests to a server, either a child process spoken to through pipes or an HTTP
 * endpoint reached by POST. start_transport builds the one the configuration asks for and runs its
 * handshake, so a caller receives a transport whose protocol version is already agreed. On the
 * pipe side send_request holds io_ for the whole exchange and reads through read_msg, read_line
 * and fill, which share buffer_ and the stop token. The process groups of the children are also
 * kept in a global table, which the exit and signal handlers walk to kill what still runs.
 */
#include "mcp/transport.hpp"

#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"
#include "log/trace.hpp"
#include "provider/env_file.hpp"
#include "util/env.hpp"
#include "util/tool_child.hpp"
#include "util/json_depth.hpp"
#include "util/signal_chain.hpp"
#include "util/tool_progress.hpp"
#include "util/utf8.hpp"

namespace vek::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// The most one message may hold; a server that sends more is refused.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;

// send_request compares error texts with this one to tell a closed stream from other failures, so
// code that reports a closed stream must return exactly this text.
constexpr std::string_view kClosed = "MCP server closed the stream (process died or was killed)";
// How often a stoppable wait for a reply looks at its stop token.
constexpr int kStopSliceMs = 50;

std::string errno_text(int e) { return os_error_text(e); }

// Zero means the time is up. Less than a millisecond is cut to zero too, and the upper bound keeps
// the value within the int that poll takes.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// "3/10 indexing": the figures and message of a progress notification.
std::string progress_text(const Json& p) {
  // Anything but a number gives an empty text, which the lines below treat as absent: without
  // `progress` the total is dropped too, and the message stands alone.
  auto number = [](const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) return fmt::format("{:g}", v.get<double>());
    return std::string();
  };
  std::string text;
  if (auto it = p.find("progress"); it != p.end()) text = number(*it);
  if (auto it = p.find("total"); it != p.end() && !text.empty() && !number(*it).empty()) text += "/" + number(*it);
  if (auto it = p.find("message"); it != p.end() && it->is_string()) {
    // A line's worth: the screen shows one row per running call.
    std::string message(util::utf8::first(it->get<std::string>(), 200));
    text += text.empty() ? message : " " + message;
  }
  return text;
}

// A progress notification for the request's token: counted, traced, and
// reported to whoever shows the running call.
void note_progress(const Json& m, const Json& params, RequestFate& fate) {
  if (!m.is_object() || m.value("method", "") != "notifications/progress") return;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object() || !meta->contains("progressToken")) return;
  auto p = m.find("params");
  if (p == m.end() || !p->is_object() || !p->contains("progressToken")) return;
  // Compared as JSON, type included: with_progress_token writes a string, so a server that answers
  // the token "7" with the number 7 is not matched.
  if ((*p)["progressToken"] != (*meta)["progressToken"]) return;
  ++fate.progress;
  log::trace::emit(log::TraceCategory::Backend, "mcp", "progress", protocol::dump(*p));
  util::tool_progress::report(progress_text(*p));
}

// An id together with a method is a request from the server, and a method alone is a notification.
bool is_reply(const Json& m) { return m.is_object() && m.contains("id") && !m.contains("method"); }

bool id_equals(const Json& m, int32_t id) {
  auto it = m.find("id");
  return it != m.end() && it->is_number_integer() && it->get<int64_t>() == id;
}

// ---------------------------------------------------------------- exit paths

// The process groups of the servers started and not yet reaped, in slots a
// signal handler can read without a lock.
constexpr size_t kGroupSlots = 256;
// Zero marks a free slot. A pid stored here is also used as a process group id, which holds
// because each server is started in a group of its own.
std::atomic<pid_t> g_groups[kGroupSlots];

constexpr int kEndSignals[] = {SIGTERM, SIGHUP};
// Has the same order as kEndSignals; the handler finds the earlier action by the signal's index
// there.
struct sigaction g_prev_actions[std::size(kEndSignals)];

// Ends the servers' groups, then lets the signal go on as it would have: to
// the handler installed before, or to its default action.
void on_end_signal(int sig, siginfo_t* info, void* ctx) {
  // The signal may have interrupted code that is about to read errno after a failed call, so the
  // value is put back before the signal is passed on.
  const int saved_errno = errno;
  end_all_server_groups();
  size_t idx = 0;
  while (idx < std::size(kEndSignals) && kEndSignals[idx] != sig) ++idx;
  errno = saved_errno;
  // A signal this handler was not installed for takes the default action.
  static const struct sigaction kDefault {};
  util::chain_signal(sig, idx < std::size(kEndSignals) ? g_prev_actions[idx] : kDefault, info, ctx);
}

void end_groups_at_exit() { end_all_server_groups(); }

// Installed when the first server starts, once per process.
void install_exit_paths() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(end_groups_at_exit);
    std::at_quick_exit(end_groups_at_exit);
    util::add_child_group_ender(&end_all_server_groups);
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      struct sigaction prev {};
      ::sigaction(kEndSignals[i], nullptr, &prev);
      // Stored before the new handler goes in below, so a signal that arrives right after finds
      // its earlier action.
      g_prev_actions[i] = prev;
      // A signal the process ignores (SIGHUP under nohup) stays ignored.
      if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_sigaction = on_end_signal;
      // SA_SIGINFO selects the handler form with three arguments, which are needed to pass the
      // signal on in full. SA_RESTART lets many interrupted system calls resume if the process
      // lives on.
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kEndSignals[i], &sa, nullptr);
    }
  });
}

// Claims a free slot by compare-and-swap, so two servers starting on different threads cannot take
// the same one and no lock is needed that a signal handler could find held.
void track_group(pid_t pid) {
  install_exit_paths();
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Clears the slot only while it still holds this pid; a pid that is not in the table changes
// nothing.
void untrack_group(pid_t pid) {
  for (auto& slot : g_groups) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// The environment a server starts with: the agent's, without its secrets
// (the rule every child of a tool, hook or server follows) and without the
// provider endpoints (a server has no business with them), plus the entry's
// own `env`, which the user wrote for it.
std::map<std::string, std::string> server_env(const McpServerConfig& config) {
  // The order matters: provider variables are removed from the inherited set first and the entry's
  // `env` is laid over it last, so a provider variable named in that entry does reach the server.
  auto env = util::tool_child::environment();
  std::erase_if(env, [](const auto& kv) { return provider::env_parser::is_provider_variable(kv.first); });
  for (const auto& [k, v] : config.env) env[k] = v;
  return env;
}

}  // namespace

// Runs in signal handlers and at exit, so it takes no lock and allocates nothing. It neither reaps
// nor clears slots. The test for a positive pid is essential: with an empty slot, kill would get 0
// and hit the agent's own process group.
void end_all_server_groups() noexcept {
  for (auto& slot : g_groups) {
    pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

size_t tracked_server_groups() {
  size_t n = 0;
  for (auto& slot : g_groups)
    if (slot.load() > 0) ++n;
  return n;
}

// Without a setting kHandshakeLimit applies. A configured 0 becomes 1 second, and 100000 becomes
// 86400.
std::chrono::milliseconds handshake_limit(const McpServerConfig& config) {
  if (!config.startup_timeout_secs) return kHandshakeLimit;
  // Zero would leave no time at all; a day is more than any handshake needs.
  uint64_t secs = std::clamp<uint64_t>(*config.startup_timeout_secs, 1, 24 * 3600);
  return std::chrono::seconds(secs);
}

// ---------------------------------------------------------------- stdio

std::expected<std::unique_ptr<StdioClient>, std::string> StdioClient::spawn(const McpServerConfig& config) {
  if (trim(config.command).empty()) return std::unexpected("stdio server requires non-empty command");

  // Index 0 is the read end and 1 the write end: the server reads from `in` and writes to `out`.
  // O_CLOEXEC keeps the descriptors out of other children, where an inherited copy would hold a
  // pipe open and hide its end of file.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(fmt::format("failed to spawn {}: {}", config.command, errno_text(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved because the close calls below may overwrite errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(fmt::format("failed to spawn {}: {}", config.command, errno_text(e)));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates made by dup2 do not carry the close-on-exec flag, so the server keeps the pipes
  // as its descriptors 0 and 1 while the originals close on exec. Its error output goes to
  // /dev/null.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{config.command};
  words.insert(words.end(), config.args.begin(), config.args.end());
  auto env = server_env(config);

  log::trace::emit(log::TraceCategory::Backend, "backend", "spawn", config.command);
  // The group of its own is what lets stop and the exit paths signal -pid, and so reach the
  // server's helpers without touching the agent.
  auto spawned = util::spawn_child(words, fa, util::ChildGroup::Own, &env);
  posix_spawn_file_actions_destroy(&fa);
  const pid_t pid = spawned ? *spawned : -1;
  // The child's ends are closed next whether or not the spawn worked. While this process still
  // held out[1], a read could not report the end of the server's output.
  const int rc = spawned ? 0 : spawned.error();
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(fmt::format("failed to spawn {}: {}", config.command, errno_text(rc)));
  }
  log::trace::emit(log::TraceCategory::Backend, "backend", "spawned", config.command);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  // From here on the client owns the process and both pipe ends, and its destructor ends them. The
  // ends were made non-blocking so that reads and writes return EAGAIN and poll can keep the
  // deadline.
  std::unique_ptr<StdioClient> client(new StdioClient());
  track_group(pid);
  client->pid_ = pid;
  client->in_ = in[1];
  client->out_ = out[0];
  return client;
}

StdioClient::~StdioClient() {
  std::lock_guard l(io_);
  stop(true);
}

// Ends and reaps the server; a second call finds reaped_ set and returns. With `gently` the server
// gets 200 ms after its input closes and another 500 ms after SIGTERM before SIGKILL follows;
// without it SIGKILL comes at once. The descriptors are set to -1, so later reads and writes
// report kClosed. It takes no lock itself, since its callers already hold io_.
void StdioClient::stop(bool gently) {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  if (reaped_ || pid_ <= 0) return;
  // The group leaves the exit paths' list once it has been ended.
  struct Untrack {
    pid_t pid;
    ~Untrack() { untrack_group(pid); }
  } untrack{pid_};
  auto exited_within = [&](std::chrono::milliseconds wait) {
    auto until = Clock::now() + wait;
    int status = 0;
    while (true) {
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so the server counts as ended.
      if (w == pid_ || (w < 0 && errno == ECHILD)) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // With its input closed a well-behaved server leaves on its own; the
  // group is signalled either way so that its helpers go with it.
  if (gently && exited_within(std::chrono::milliseconds(200))) {
    ::kill(-pid_, SIGTERM);
    reaped_ = true;
    return;
  }
  if (gently) {
    ::kill(-pid_, SIGTERM);
    if (exited_within(std::chrono::milliseconds(500))) {
      ::kill(-pid_, SIGKILL);
      reaped_ = true;
      return;
    }
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // No time limit is needed after SIGKILL. The loop repeats when a signal interrupts the wait,
  // since leaving early would leave a zombie behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Sends a message as one line. The compact dump escapes line breaks inside strings, so the one
// added here is the only one and marks the end. io_ must be held, or two messages could mix in the
// pipe.
std::expected<void, std::string> StdioClient::write_msg(const Json& message, Clock::time_point deadline) {
  if (in_ < 0) return std::unexpected(std::string(kClosed));
  std::string text = protocol::dump(message);
  text += '\n';
  util::PipeSignalGuard guard;
  std::string_view rest = text;
  // The pipe may take only part of the text, and `rest` is what is still to go. The deadline is
  // looked at only when the pipe is full, so a server that keeps reading is not cut off.
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{in_, POLLOUT, 0};
      int ms = remaining_ms(deadline);
      if (ms == 0 || ::poll(&p, 1, ms) == 0) return std::unexpected("MCP write: timed out");
      continue;
    }
    return std::unexpected(fmt::format("MCP write: {}", errno_text(errno)));
  }
  return {};
}

// Adds one chunk of at most 65536 bytes to buffer_, waiting when there is none yet. It returns
// after a single successful read so that the caller can check whether its message is complete.
// `timed_out` is written without a null check when the deadline passes.
std::expected<void, std::string> StdioClient::fill(Clock::time_point deadline, bool* timed_out) {
  if (out_ < 0) return std::unexpected(std::string(kClosed));
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n > 0) {
      // The 4096 bytes on top leave room for a line end or following text next to a message of the
      // full size.
      if (buffer_.size() + static_cast<size_t>(n) > kMaxMessageBytes + 4096)
        return std::unexpected(fmt::format("MCP read: message larger than {} bytes", kMaxMessageBytes));
      buffer_.append(chunk, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return std::unexpected(std::string(kClosed));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(fmt::format("MCP read: {}", errno_text(errno)));
    pollfd p{out_, POLLIN, 0};
    int ms = remaining_ms(deadline);
    // A wait that may be stopped looks at its stop token between slices.
    const bool stoppable = stop_.stop_possible();
    // With a stop token the wait is cut into slices: 120 ms are waited as 50, 50 and 20, and an
    // empty slice with time left goes round again. Without one, a single poll covers the remaining
    // time.
    int r = ms == 0 ? 0 : ::poll(&p, 1, stoppable ? std::min(ms, kStopSliceMs) : ms);
    if (r < 0 && errno == EINTR) continue;
    if (stoppable && stop_.stop_requested()) return std::unexpected(std::string(kCancelled));
    if (r == 0 && stoppable && remaining_ms(deadline) > 0) continue;
    if (r == 0) {
      *timed_out = true;
      return std::unexpected("timed out");
    }
  }
}

// Bytes after the line end stay in buffer_ and may already hold further messages. `scanned` marks
// the part known to have no line break, so a long line is not searched from its start after each
// chunk.
std::expected<std::string, std::string> StdioClient::read_line(Clock::time_point deadline, bool* timed_out) {
  size_t scanned = 0;
  while (true) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buffer_.size();
    if (auto f = fill(deadline, timed_out); !f) return std::unexpected(f.error());
  }
}

// Accepts two framings and decides anew for each message: JSON on a line of its own, or header
// lines followed by a body of Content-Length bytes. Blank lines between messages are skipped.
std::expected<Json, std::string> StdioClient::read_msg(Clock::time_point deadline, bool* timed_out) {
  while (true) {
    auto line = read_line(deadline, timed_out);
    if (!line) return std::unexpected(line.error());
    std::string_view l = trim(*line);
    if (l.empty()) continue;
    if (starts_with_nocase(l, "Content-Length:")) {
      // A framed message: headers up to an empty line, then the body.
      std::optional<size_t> length;
      // 15 is the length of "Content-Length:", matched above without regard to case.
      std::string_view value = trim(l.substr(15));
      if (!value.empty() && value.front() == '+') value.remove_prefix(1);
      size_t n = 0;
      // At most 11 digits are accepted, so n cannot overflow a 64-bit size_t. For other input the
      // loop still computes an n, but it is used only while ok holds.
      bool ok = !value.empty() && value.size() < 12;
      for (char c : value) ok = ok && std::isdigit(static_cast<unsigned char>(c)), n = n * 10 + (c - '0');
      if (ok) length = n;
      while (true) {
        auto h = read_line(deadline, timed_out);
        if (!h) return std::unexpected(h.error());
        if (trim(*h).empty()) break;
      }
      // Reported only after the header lines are consumed, so the next read does not start in the
      // middle of them.
      if (!length) return std::unexpected("missing Content-Length");
      if (*length > kMaxMessageBytes)
        return std::unexpected(fmt::format("MCP read: message larger than {} bytes", kMaxMessageBytes));
      while (buffer_.size() < *length)
        if (auto f = fill(deadline, timed_out); !f) return std::unexpected(f.error());
      std::string body = buffer_.substr(0, *length);
      // The body leaves the buffer before it is checked, so a refused or malformed one is not read
      // again as the next message.
      buffer_.erase(0, *length);
      if (auto deep = util::json_shape_fault(body)) return std::unexpected("MCP json: message refused: " + *deep);
      Json m = Json::parse(body, nullptr, false);
      if (m.is_discarded()) return std::unexpected("MCP json: the message is not valid JSON");
      return m;
    }
    // A line that is not JSON is the server's log output: passed over.
    if (l.front() != '{' && l.front() != '[') continue;
    if (auto deep = util::json_shape_fault(l)) return std::unexpected("MCP json: message refused: " + *deep);
    Json m = Json::parse(l, nullptr, false);
    // Log output can begin with a bracket too, as in "[info] ready", so a line that fails to parse
    // is skipped and not treated as an error.
    if (m.is_discarded()) continue;
    return m;
  }
}

// The message must contain an id and, if it has a method, one that is a string; send_request
// checks both first. The id goes back exactly as it came, whatever its type. The deadline is that
// of the request still being waited for.
void StdioClient::answer_server_request(const Json& message, Clock::time_point deadline) {
  // The client offers no capabilities; a ping is answered, anything else is
  // refused so the server does not wait for it.
  Json reply{{"id", message["id"]}, {"jsonrpc", "2.0"}};
  if (message.value("method", "") == "ping") reply["result"] = Json::object();
  else reply["error"] = Json{{"code", -32601}, {"message", "method not supported by this client"}};
  (void)write_msg(reply, deadline);
}

// Called from within send_request, so io_ is already held and must not be locked here. The notice
// gets a second of its own, whatever is left of the request's time, and a failure to send it is
// ignored.
void StdioClient::send_cancelled(int32_t id) {
  (void)write_msg(protocol::notification("notifications/cancelled",
                                         Json{{"reason", "the user interrupted the call"}, {"requestId", id}}),
                  Clock::now() + std::chrono::seconds(1));
}

// Requests from several threads take turns at io_, so a single reader works on the stream at any
// time. While waiting for its reply the loop also serves what the server sends in between:
// requests are answered, notifications noted.
std::expected<Json, std::string> StdioClient::send_request(std::string_view method, const Json& params,
                                                           std::chrono::milliseconds limit, RequestFate* fate) {
  std::lock_guard l(io_);
  int32_t id = next_id_.fetch_add(1);
  // Computed once the lock is held, so time spent waiting for another thread's request does not
  // count against this one.
  auto deadline = Clock::now() + limit;
  RequestFate local;
  RequestFate& f = fate ? *fate : local;
  // fill finds the stop token through this member. ClearStop empties it on every way out, and does
  // so before the lock is released because it is declared after the guard.
  stop_ = f.stop;
  struct ClearStop {
    std::stop_token& held;
    ~ClearStop() { held = {}; }
  } clear_stop{stop_};
  // Nothing has been sent yet, so the server needs no cancel notice.
  if (f.stop.stop_requested()) {
    f.cancelled = true;
    return std::unexpected(std::string(kCancelled));
  }
  // Sorts a failure by what it means for the server: a cancelled request or an unreadable message
  // leaves it running, while a timeout or a broken stream ends it. The texts compared here are
  // those returned by read_msg and write_msg, so changing one there changes the outcome here.
  auto fail = [&](std::string text, bool timed_out) -> std::expected<Json, std::string> {
    if (text == kCancelled) {
      // The server is told and keeps running; reading goes on at the next
      // message, and the late reply carries an id nobody waits for.
      f.cancelled = true;
      send_cancelled(id);
      return std::unexpected(std::move(text));
    }
    if (timed_out) {
      f.timed_out = true;
      stop(false);
      return std::unexpected(fmt::format("MCP request timed out after {}s; the server was stopped",
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    // A frame that does not parse costs only this request: reading goes on
    // at the next frame.
    if (text == "missing Content-Length" || text.starts_with("MCP json: ")) return std::unexpected(std::move(text));
    // A closed stream or a failed read or write leaves the client unusable:
    // the server is ended and reaped rather than left behind.
    f.server_gone = true;
    // A server that closed its stream gets time to exit by itself. After other failures it is
    // killed at once; a timed-out write, for example, may have left half a message in the pipe.
    stop(text == kClosed);
    return std::unexpected(std::move(text));
  };
  if (auto w = write_msg(protocol::request(id, method, params), deadline); !w) return fail(w.error(), false);
  while (true) {
    bool timed_out = false;
    auto m = read_msg(deadline, &timed_out);
    if (!m) return fail(m.error(), timed_out);
    if (!m->is_object()) continue;
    if (is_reply(*m)) {
      if (id_equals(*m, id)) return protocol::reply_result(*m);
      // A reply with another id, such as a late one to a request cancelled earlier, is dropped and
      // the wait goes on.
      continue;
    }
    auto meth = m->find("method");
    if (meth == m->end() || !meth->is_string()) continue;
    if (m->contains("id")) {
      answer_server_request(*m, deadline);
      continue;
    }
    // This only raises a flag; the current request continues, since listing the tools here would
    // need io_, which is held.
    if (*meth == "notifications/tools/list_changed") tools_changed_.store(true, std::memory_order_release);
    note_progress(*m, params, f);
  }
}

// Sends the initialize request, settles the version from the reply, then confirms with a
// notification that has no reply. A version that cannot be used ends the handshake before the
// confirmation is sent.
std::expected<void, std::string> StdioClient::initialize(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  RequestFate fate;
  auto reply = send_request("initialize", protocol::initialize_params(), limit, &fate);
  if (!reply && fate.timed_out)
    return std::unexpected(fmt::format("no answer to the handshake within {}s; the server was stopped",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (!reply) return std::unexpected(reply.error());
  std::optional<std::string> offered;
  if (reply->is_object() && reply->contains("protocolVersion") && (*reply)["protocolVersion"].is_string())
    offered = (*reply)["protocolVersion"].get<std::string>();
  auto agreed = protocol::negotiate(protocol::kRequestedVersion, offered);
  if (!agreed) return std::unexpected(agreed.error());
  version_ = *agreed;
  // send_request takes io_ itself, so the lock can be taken here only after it has returned.
  std::lock_guard l(io_);
  // A reply that arrives just before the deadline would leave no time for the confirmation, so it
  // gets at least one second.
  return write_msg(protocol::notification("notifications/initialized", Json::object()),
                   std::max(deadline, Clock::now() + std::chrono::seconds(1)));
}

// ---------------------------------------------------------------- HTTP

namespace {

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses control characters except the tab, and lets bytes from 128 up pass. A line break in a
// value would end the header and begin another one.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  return true;
}

}  // namespace

// Opens no connection: it checks the configuration and prepares the headers, and the first traffic
// is the handshake in initialize. Error texts name the header concerned but not its value.
std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::connect(const McpServerConfig& config) {
  if (!config.url || trim(*config.url).empty()) return std::unexpected("HTTP server requires url");
  if (auto c = auth::auth_conflicts(config); !c) return std::unexpected(c.error());
  std::unique_ptr<HttpClient> client(new HttpClient());
  for (const auto& [name, value] : auth::auth_headers(config)) {
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && is_token_char(c);
    if (!ok) return std::unexpected(fmt::format("bad header name '{}': invalid HTTP header name", name));
    // The value is never shown: it may be a secret.
    if (!valid_header_value(value))
      return std::unexpected(fmt::format("bad header value for '{}': invalid HTTP header value", name));
    bool replaced = false;
    // Header names do not depend on case. Given "X-Key: 1" and "x-key: 2", one header remains,
    // with the first spelling and the later value: "X-Key: 2".
    for (auto& [n, v] : client->auth_)
      if (starts_with_nocase(n, name) && n.size() == name.size()) v = value, replaced = true;
    if (!replaced) client->auth_.emplace_back(name, value);
  }
  client->url_ = *config.url;
  return client;
}

HttpClient::~HttpClient() = default;

// The session id is known once a response has carried one, and the version once initialize has
// agreed on it. The first request of a new client therefore goes out with neither.
http::Headers HttpClient::headers() const {
  http::Headers h{{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  for (const auto& kv : auth_) h.push_back(kv);
  if (session_id_) h.emplace_back("Mcp-Session-Id", *session_id_);
  if (!version_.empty()) h.emplace_back("MCP-Protocol-Version", version_);
  return h;
}

// A response of any status is returned as a success, so callers must check the status themselves.
// `timed_out` and `cancelled` are written only when sending fails; callers set them to false
// beforehand.
std::expected<http::Response, std::string> HttpClient::post(const Json& body, std::chrono::milliseconds limit,
                                                             std::string_view what, bool* timed_out,
                                                             std::stop_token stop, bool* cancelled) {
  http::ClientOptions options;
  options.default_headers = headers();
  // Connecting may take at most 10 seconds even under a longer limit: with a limit of 60 seconds
  // it gets 10, with 5 seconds it gets 5.
  options.connect_timeout = std::min(limit, std::chrono::milliseconds(10000));
  options.total_timeout = limit;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(fmt::format("HTTP client: {}", client.error().message));
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = protocol::dump(body);
  if (stop.stop_possible()) req.cancelled = [stop] { return stop.stop_requested(); };
  auto resp = (*client)->send(std::move(req));
  if (!resp) {
    if (timed_out) *timed_out = resp.error().timeout;
    if (cancelled) *cancelled = resp.error().cancelled;
    return std::unexpected(fmt::format("HTTP MCP {}: {}", what, resp.error().message));
  }
  // The id is sent back as a header value later, so it must pass the same check as configured
  // ones. A response without an id leaves the stored one in place.
  if (auto sid = resp->header("Mcp-Session-Id"); sid && !sid->empty() && valid_header_value(*sid)) session_id_ = *sid;
  return std::move(*resp);
}

std::expected<Json, std::string> HttpClient::send_request(std::string_view method, const Json& params,
                                                          std::chrono::milliseconds limit, RequestFate* fate) {
  int32_t id = next_id_.fetch_add(1);
  bool timed_out = false;
  bool cancelled = false;
  const std::stop_token stop = fate ? fate->stop : std::stop_token();
  // A call the user stopped: the server hears of it and the wait ends.
  auto cancel = [&]() -> std::expected<Json, std::string> {
    if (fate) fate->cancelled = true;
    (void)post(protocol::notification("notifications/cancelled",
                                      Json{{"reason", "the user interrupted the call"}, {"requestId", id}}),
               std::chrono::seconds(2), "notify");
    return std::unexpected(std::string(kCancelled));
  };
  // Stopped before anything was sent: unlike cancel(), this path posts no notice, since the server
  // has not seen the id.
  if (stop.stop_requested()) {
    if (fate) fate->cancelled = true;
    return std::unexpected(std::string(kCancelled));
  }
  auto resp = post(protocol::request(id, method, params), limit, "POST", &timed_out, stop, &cancelled);
  if (!resp) {
    if (cancelled) return cancel();
    if (fate) fate->timed_out = timed_out;
    return std::unexpected(resp.error());
  }
  if (!resp->is_success()) return std::unexpected(fmt::format("HTTP MCP status {}", http::status_display(resp->status())));
  std::string type = resp->header("Content-Type").value_or("");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.find("text/event-stream") != std::string::npos) {
    // The stream is read as it comes and left at the reply: the server may
    // keep it open for later messages.
    std::string buffer;
    size_t scanned = 0;
    // Counts the whole stream. The buffer shrinks as events are taken out, so its size alone would
    // not bound a stream that keeps sending small events.
    size_t total = 0;
    while (true) {
      auto chunk = resp->read_chunk();
      if (!chunk && chunk.error().cancelled) return cancel();
      if (!chunk) return std::unexpected(fmt::format("HTTP MCP sse read: {}", chunk.error().message));
      bool end = !chunk->has_value();
      if (!end) {
        total += (*chunk)->size();
        if (total > kMaxMessageBytes)
          return std::unexpected(fmt::format("HTTP MCP sse read: stream larger than {} bytes", kMaxMessageBytes));
        buffer += **chunk;
      } else {
        // Completes a last event that the stream ended without a blank line, so take_events hands
        // it out.
        buffer += "\n\n";
      }
      auto events = sse::take_events(buffer, &scanned);
      // The whole batch is searched for notifications before the reply is looked for, so a tool
      // list change that arrives together with the reply is not lost.
      for (const auto& data : events) {
        // Too deep to read: left to sse::response, which refuses it.
        if (util::json_shape_fault(data)) continue;
        Json m = Json::parse(data, nullptr, false);
        if (m.is_discarded() || !m.is_object()) continue;
        if (m.value("method", "") == "notifications/tools/list_changed") tools_changed_.store(true);
        if (fate) note_progress(m, params, *fate);
      }
      bool found = false;
      auto result = sse::response(events, id, &found);
      if (found) return result;
      // The stream is over without a reply; `result` then holds the error that names the missing
      // id.
      if (end) return result;
    }
  }
  std::string body;
  while (true) {
    auto chunk = resp->read_chunk();
    if (!chunk && chunk.error().cancelled) return cancel();
    if (!chunk) return std::unexpected(fmt::format("HTTP MCP json: {}", chunk.error().message));
    if (!chunk->has_value()) break;
    body += **chunk;
    if (body.size() > kMaxMessageBytes)
      return std::unexpected(fmt::format("HTTP MCP json: reply larger than {} bytes", kMaxMessageBytes));
  }
  if (auto deep = util::json_shape_fault(body)) return std::unexpected("HTTP MCP json: reply refused: " + *deep);
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded()) return std::unexpected("HTTP MCP json: the reply is not valid JSON");
  // A reply to some other request is no answer to this one.
  if (!id_equals(reply, id)) {
    auto got = reply.is_object() && reply.contains("id") ? protocol::dump(reply["id"]) : std::string("none");
    return std::unexpected(fmt::format("HTTP MCP json: the reply carries id {}, not {}", got.substr(0, 40), id));
  }
  return protocol::reply_result(reply);
}

std::expected<void, std::string> HttpClient::initialize(std::chrono::milliseconds limit) {
  auto reply = send_request("initialize", protocol::initialize_params(), limit);
  if (!reply) return std::unexpected(reply.error());
  std::optional<std::string> offered;
  if (reply->is_object() && reply->contains("protocolVersion") && (*reply)["protocolVersion"].is_string())
    offered = (*reply)["protocolVersion"].get<std::string>();
  auto agreed = protocol::negotiate(protocol::kRequestedVersion, offered);
  if (!agreed) return std::unexpected(agreed.error());
  // Stored before the notification below is posted, because headers() then already includes the
  // agreed version.
  version_ = *agreed;
  auto resp = post(protocol::notification("notifications/initialized", Json::object()), limit, "notify");
  if (!resp) return std::unexpected(resp.error());
  if (!resp->is_success())
    return std::unexpected(fmt::format("HTTP MCP notify status {}", http::status_display(resp->status())));
  return {};
}

// Changes its own copy and leaves the caller's value alone. `params` must be null or an object; a
// missing `_meta` is created, and other entries in an existing one are kept. note_progress later
// looks for the token in this place.
Json with_progress_token(Json params, std::string_view token) {
  params["_meta"]["progressToken"] = std::string(token);
  return params;
}

std::expected<std::unique_ptr<Transport>, std::string> start_transport(const McpServerConfig& config) {
  std::unique_ptr<Transport> t;
  if (config.is_http()) {
    auto c = HttpClient::connect(config);
    if (!c) return std::unexpected(c.error());
    t = std::move(*c);
  } else {
    auto c = StdioClient::spawn(config);
    if (!c) return std::unexpected(c.error());
    t = std::move(*c);
  }
  // When the handshake fails, `t` goes out of scope with the return; for a child process its
  // destructor ends and reaps the server just started.
  if (auto init = t->initialize(handshake_limit(config)); !init) return std::unexpected(init.error());
  return t;
}

}  // namespace vek::mcp
