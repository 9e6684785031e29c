/*
 * Runs a Unix socket server that copies model answers to connected panes and shows the lines those
 * panes send back. start binds the socket and gives the listener to a detached accept thread,
 * which starts one reader thread for each admitted client. Answers pass from broadcast_if_active
 * through answer_line to broadcast_line, which writes to the clients in turn and drops those that
 * fail. g_server holds the latest client list, while g_active decides whether the server counts as
 * running. g_lock is released before a Server's own mutex is taken, so the two are not held
 * together.
 */
#include "relay/orchestrator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/offer.hpp"
#include "relay/state.hpp"
#include "tool/quadrel_pane.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::relay::orchestrator {
namespace {

constexpr std::string_view kGrey = "\x1b[90m", kGreen = "\x1b[32m", kYellow = "\x1b[33m", kRed = "\x1b[31m",
                           kCyan = "\x1b[36m", kReset = "\x1b[0m";
// Limits what is left once complete lines are taken out, not the line itself. With 65536 bytes
// waiting, one more chunk of up to 8192 may still bring the line feed and be accepted.
constexpr size_t kMaxClientLine = 64 * 1024;
constexpr size_t kMaxClients = 64;
// Matched exactly, case included. The words go unquoted into the command line, so these lists also
// bound what can appear there.
constexpr std::string_view kTargets[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
constexpr std::string_view kProviders[] = {"zsh", "vek", "kilo", "shell", "codex", "claude", "openai"};

std::string coloured(std::string_view colour, std::string_view text) {
  return fmt::format("{}{}{}\n", colour, text, kReset);
}

// Tab and line feed stay; every other control character goes.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f)) {
      // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) go as well.
      if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // Steps onto the second byte and the loop steps past it, so C2 9B disappears as a pair. C2
        // A0 is outside the range and stays.
        ++i;
        continue;
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Owns the descriptor. The client list and the reader thread each hold a shared pointer, so it is
// closed only when both have let go, and its number cannot be reused while one of them still works
// with it.
struct Client {
  int fd = -1;
  explicit Client(int f) : fd(f) {}
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

struct Server {
  std::mutex m;  // one broadcast at a time; guards `clients`
  std::vector<std::shared_ptr<Client>> clients;
};

std::atomic<bool> g_active{false};
std::mutex g_lock;  // guards g_server and g_sink
std::shared_ptr<Server> g_server;
std::function<void(const std::string&)> g_sink;

// Hands out a shared pointer, so the caller's Server stays alive even if start installs another
// one meanwhile.
std::shared_ptr<Server> current() {
  std::lock_guard l(g_lock);
  return g_server;
}

void show_client_line(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard l(g_lock);
    // Copied under the lock and called outside it, so a sink may block or call
    // set_client_line_sink without a deadlock. It gets the bare line, without prefix or colour.
    sink = g_sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  util::print_out(coloured(kGrey, "[orchestrator client] " + line));
}

// Writes all of `data`, waiting at most kWriteLimit in all for the peer to
// take it.
bool write_all(int fd, std::string_view data) {
  // Fixed once for the whole text, so a peer that takes a few bytes at a time does not win a new
  // limit with each of them.
  const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT leaves all waiting to poll below, where the deadline applies.
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Must come before poll, which takes a negative timeout as no limit. A remainder under one
      // millisecond rounds to 0 and also gives up.
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Returning ends only the reading. The list keeps its own reference, so the client still gets
// answers until a write to it fails.
void read_client(std::shared_ptr<Client> client) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(client->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A chunk may hold several lines or part of one: after "a\nb" the line "a" is handled and "b"
    // waits in the buffer for its line feed.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // Checked on whole lines, because a character may be split between two chunks. It also has
      // to precede without_controls, which finds C1 controls by their UTF-8 pair.
      if (!util::utf8::valid(line)) return;
      const size_t start = line.find_first_not_of(" \t\r\n");
      if (start == std::string::npos) continue;
      const size_t end = line.find_last_not_of(" \t\r\n");
      line = line.substr(start, end - start + 1);
      // Tested after trimming, so an indented event is skipped too.
      if (line.starts_with("quadrel_event:")) continue;
      show_client_line(without_controls(line));
    }
    if (buffer.size() > kMaxClientLine) return;  // a line without end
  }
}

// The kernel supplies these credentials, not the peer. If they cannot be read, the peer is
// refused.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Gets its Server as an argument instead of asking current(), so the clients of this listener go
// into the list it was started with.
void accept_loop(int listener, std::shared_ptr<Server> server) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means one peer gave up before it was accepted; the listener itself still
      // works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      util::print_err(fmt::format("[orchestrator] accept error: {}\n", std::strerror(errno)));
      ::close(listener);
      return;
    }
    if (!peer_is_us(fd)) {
      ::close(fd);  // another user's process
      continue;
    }
    auto client = std::make_shared<Client>(fd);
    {
      std::lock_guard l(server->m);
      // Skipping here destroys the only reference to the client, which closes the connection.
      if (server->clients.size() >= kMaxClients) continue;
      server->clients.push_back(client);
    }
    std::thread(read_client, client).detach();
  }
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::filesystem::path socket_path() { return state::paths::state_dir() / "vek_orch.sock"; }

bool active() { return g_active.load(); }

size_t client_count() {
  auto server = current();
  if (!server) return 0;
  std::lock_guard l(server->m);
  return server->clients.size();
}

void clear_socket_path() {
  const auto path = socket_path();
  struct stat st {};
  // lstat sees a symbolic link itself, even one whose target is gone. The rename then moves the
  // link and not its target.
  if (::lstat(path.c_str(), &st) != 0) return;
  const std::string aside = fmt::format("{}.stale-{}-{}", path.string(), ::getpid(), now_ms());
  ::rename(path.c_str(), aside.c_str());
}

void start(std::ostream& out, std::ostream& err) {
  install_seams();
  const auto path = socket_path();
  if (g_active.load()) {
    out << coloured(kYellow, fmt::format("Orchestrator already running at {}", path.string())) << std::flush;
    return;
  }
  // Called to create and check the private folder. The descriptor is not needed further, since
  // bind goes by path.
  auto dir = state::open_state_dir(true);
  if (!dir) {
    err << fmt::format("[orchestrator] bind error: {}\n", dir.error().display()) << std::flush;
    return;
  }
  ::close(*dir);
  // bind refuses a path that already exists, so a socket left by an earlier run has to be moved
  // first.
  clear_socket_path();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  int rc = -1;
  // Reported when the path does not fit, where bind is not tried and sets no errno.
  int saved = ENAMETOOLONG;
  // The strict comparison leaves room for the closing zero byte: with the 108 bytes Linux gives
  // sun_path, the longest path is 107.
  if (listener >= 0 && p.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // The socket is made 0600 as it is bound; the folder is 0700 anyway.
    const mode_t old = ::umask(0177);
    rc = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept at once, because a later call such as close may overwrite errno before the message is
    // built.
    saved = errno;
    ::umask(old);
    if (rc == 0) {
      rc = ::listen(listener, 16);
      saved = errno;
    }
  }
  if (rc != 0) {
    if (listener >= 0) ::close(listener);
    err << fmt::format("[orchestrator] bind error: {}\n", std::strerror(saved)) << std::flush;
    return;
  }
  // Each start gets a new, empty list, so clients of an earlier run receive none of the new
  // answers.
  auto server = std::make_shared<Server>();
  {
    std::lock_guard l(g_lock);
    g_server = server;
  }
  std::thread(accept_loop, listener, server).detach();
  // Set after g_server, so whoever sees the flag true also finds a server.
  g_active = true;
  out << coloured(kGreen, fmt::format("Orchestrator server started at {}", p));
  out << coloured(kCyan, "Waiting for Quadrel \u2014 open Orchestrator there to connect.");
  out << coloured(kCyan, "All AI responses will broadcast to connected panes.") << std::flush;
}

void stop(std::ostream& out) {
  // The exchange lets only one of two simultaneous calls do the stopping; the other reports that
  // nothing runs.
  if (!g_active.exchange(false)) {
    out << "Orchestrator not running.\n" << std::flush;
    return;
  }
  clear_socket_path();
  out << coloured(kYellow, "Orchestrator stopped.") << std::flush;
}

std::string answer_line(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Has to happen before the prefix test below. In "\x1bquadrel:" the escape character would hide
  // the prefix, and removing it afterwards would leave a line that reads as a command.
  const std::string clean = without_controls(text);
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t nl = clean.find('\n', at);
    const std::string_view line =
        std::string_view(clean).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    const size_t lead = line.find_first_not_of(" \t");
    const std::string_view body = lead == std::string_view::npos ? std::string_view{} : line.substr(lead);
    // Only pane commands may read as one: the model's text never does.
    if (body.starts_with("quadrel:") || body.starts_with("quadrel_event:")) out += '\\';
    out += line;
    out += '\n';
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

size_t broadcast_line(const std::string& line) {
  auto server = current();
  if (!server) return 0;
  // Held through all the writes so that two answers cannot mix within one client's stream.
  // Meanwhile new clients cannot be registered, and each client that does not read may add a wait
  // of up to kWriteLimit.
  std::lock_guard l(server->m);
  size_t took = 0;
  std::vector<size_t> broken;
  for (size_t i = 0; i < server->clients.size(); ++i) {
    if (write_all(server->clients[i]->fd, line))
      ++took;
    else
      broken.push_back(i);
  }
  // Erases from the back so that the smaller indexes stay right: with 1 and 3 broken, removing 1
  // first would shift 3 to 2.
  for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
    ::shutdown(server->clients[*it]->fd, SHUT_RDWR);  // its reader ends too
    server->clients.erase(server->clients.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return took;
}

void broadcast_if_active(std::string_view text) {
  if (!g_active.load() || !current()) return;
  broadcast_line(answer_line(text));
}

std::expected<std::string, std::string> dispatch_pane_start(std::string_view target, std::string_view provider) {
  if (!g_active.load()) return std::unexpected("Orchestrator inactive. Run /orch first.");
  if (std::find(std::begin(kTargets), std::end(kTargets), target) == std::end(kTargets))
    return std::unexpected(fmt::format("Invalid pane target: {}", util::utf8::lossy(without_controls(target))));
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders))
    return std::unexpected(fmt::format("Invalid provider: {}", util::utf8::lossy(without_controls(provider))));
  const std::string id = tool::quadrel::next_command_id();
  // Sent without answer_line, which would escape the prefix. The doubled braces are fmt's way to
  // write single ones.
  broadcast_line(fmt::format("quadrel: {{version: 1, command_id: {}, action: pane.start, target: {}, provider: {}}}\n",
                             id, target, provider));
  // Says queued, not received: the text is the same however many clients took the line.
  return fmt::format("Quadrel command queued: {} {} -> {}", id, target, provider);
}

void command(std::optional<std::string_view> arguments, std::ostream& out, std::ostream& err) {
  std::vector<std::string_view> words;
  if (arguments) {
    std::string_view rest = *arguments;
    while (true) {
      const size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t\r\n");
      // The words are views into the caller's text. For the last word end is npos, and substr then
      // takes all that is left.
      words.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }
  if (words.empty()) return start(out, err);
  if (words[0] == "status") {
    if (!g_active.load())
      out << "Orchestrator INACTIVE. Run /orchestrator to start.\n";
    else
      out << coloured(kGreen, fmt::format("Orchestrator ACTIVE \u2014 {} client(s) at {}", client_count(),
                                          socket_path().string()));
    out << std::flush;
  } else if (words[0] == "stop") {
    stop(out);
  } else if (words[0] == "pane") {
    // The count includes the word "pane" itself.
    if (words.size() != 3) {
      out << coloured(kRed, "usage: /orch pane <top_left|top_right|bottom_left|bottom_right> <provider>") << std::flush;
      return;
    }
    auto result = dispatch_pane_start(words[1], words[2]);
    out << (result ? coloured(kCyan, *result) : coloured(kRed, result.error())) << std::flush;
  } else {
    // A word that is no subcommand acts like a bare command: "/orch again" starts the server or
    // reports that it already runs.
    start(out, err);
  }
}

void set_client_line_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard l(g_lock);
  g_sink = std::move(sink);
}

namespace {
// Keeps no state and forwards to the globals above, so one installed object serves every later
// start. It adds the line feed that broadcast_line expects its callers to supply.
class Sink : public tool::quadrel::PaneSink {
 public:
  bool running() const override { return g_active.load(); }
  size_t broadcast(const std::string& line) override { return broadcast_line(line + "\n"); }
};
}  // namespace

void install_seams() {
  static std::once_flag once;
  std::call_once(once, [] {
    tool::quadrel::set_pane_sink(std::make_shared<Sink>());
    engine::filter::set_orchestrator_probe([] { return g_active.load(); });
  });
}

}  // namespace vek::relay::orchestrator
