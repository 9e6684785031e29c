#include "http/plain.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/idle.hpp"

namespace vek::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the cancel check.
constexpr int kPollMillis = 50;
// A host's next address is tried when the previous one has not connected
// within this time (the earlier attempts stay open and may still win).
constexpr milliseconds kNextAddressDelay{200};
// Bounds on what the peer sends before and around the body.
constexpr size_t kMaxHead = 300 * 1024;      // status line and header lines
constexpr size_t kMaxChunkLine = 4096;       // a chunk's size line
constexpr size_t kMaxTrailers = 64 * 1024;   // the trailer lines
// Sixteen hexadecimal digits are exactly 64 bits, so a size within this count cannot overflow the
// uint64_t it is read into.
constexpr size_t kMaxChunkDigits = 16;
constexpr size_t kReadSize = 16 * 1024;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A token character of RFC 9110 (header names, methods).
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::optional<std::string> env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = util::env::get(n); v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view url) {
  for (std::string_view p : {"http://127.", "http://localhost", "http://[::1]", "https://127.",
                             "https://localhost", "https://[::1]"}) {
    if (url.starts_with(p)) return true;
  }
  return false;
}

// Whether `token` ("address" or "address/bits") names a block holding
// `addr` of `family`. A missing or zero length means the whole address.
bool in_block(std::string_view token, int family, const unsigned char* addr) {
  const unsigned max_bits = family == AF_INET ? 32 : 128;
  unsigned bits = max_bits;
  std::string text(token);
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    const char* first = text.data() + slash + 1;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, bits);
    if (ec != std::errc() || end != last || first == last || bits > max_bits) return false;
    if (bits == 0) bits = max_bits;
    text.resize(slash);
  }
  unsigned char want[16];
  if (::inet_pton(family, text.c_str(), want) != 1) return false;
  const unsigned whole = bits / 8;
  if (std::memcmp(want, addr, whole) != 0) return false;
  if (const unsigned rest = bits % 8) {
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((want[whole] & mask) != (addr[whole] & mask)) return false;
  }
  return true;
}

// A dotted host name of letters, digits, '-' and '_', or a dotted-quad
// IPv4 address in its one standard form.
bool is_plain_name(std::string_view host) {
  // 253 and 63 are the DNS limits for a name and for one label. The loop runs until start has
  // passed the end, so a leading, doubled or trailing dot yields an empty label and the name is
  // refused.
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  std::string_view last_label;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    last_label = label;
    start = dot + 1;
  }
  // A name ending in a number is an address: only the standard form is
  // sent as it is (libcurl rewrites shortened ones such as "127.1").
  if (is_digit(last_label.front())) {
    in_addr a;
    return ::inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
  }
  return true;
}

// A socket address with room for either family; len is the size of that family's own structure, as
// connect() expects it.
struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

std::optional<Address> numeric_address(std::string_view text, uint16_t port) {
  // Square brackets are optional: a URL writes "[::1]", a pin list can give "::1", and inet_pton
  // takes only the bare form.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  Address out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.sa);
  if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  out = Address{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.sa);
  if (::inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// The addresses "localhost" stands for: always the loopback ones, never a
// lookup.
std::vector<Address> loopback_addresses(uint16_t port) {
  return {*numeric_address("127.0.0.1", port), *numeric_address("::1", port)};
}

TransportError failure(std::string message, std::string_view source, bool during_body) {
  TransportError e;
  e.message = std::move(message);
  if (!source.empty()) e.source = std::string(source);
  e.body = during_body;
  return e;
}

TransportError cancelled_error(bool during_body) {
  TransportError e;
  e.message = "request cancelled";
  e.cancelled = true;
  e.body = during_body;
  return e;
}

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Milliseconds until `deadline`, at least 1 while it lies ahead, 0 once it
// has passed; kPollMillis at most.
int poll_slice(std::optional<Clock::time_point> deadline) {
  // Without a deadline the wait is still bounded, because the cancel check has to be polled.
  // Rounding up below reserves 0 for a deadline that has passed: with 0.3 ms left the slice is 1,
  // with 20 ms it is 20, with 2 s it is 50.
  if (!deadline) return kPollMillis;
  const auto now = Clock::now();
  if (now >= *deadline) return 0;
  const auto left = std::chrono::ceil<milliseconds>(*deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, kPollMillis));
}

// Owns one file descriptor and closes it on destruction; -1 means none. Moving hands the
// descriptor over and leaves -1 behind, so it is closed once, and declaring the moves makes the
// type impossible to copy.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// The phase of a request, for error messages and the time limits.
struct Phase {
  Clock::time_point start;
  std::optional<Clock::time_point> connect_deadline;
  // Not owned; asked for its cancel check, and replaced when send_plain starts a second exchange.
  Exchange* exchange;
};

// Looks `name` up, waiting no longer than the connect deadline; the lookup
// runs on a thread of its own so that the wait can end early (a lookup left
// behind finishes and frees its result by itself).
Outcome<std::vector<Address>> look_up(const std::string& name, uint16_t port, const Phase& phase) {
  // Shared by the waiting request and the detached thread. Whichever lets go last destroys it, and
  // the destructor frees the address list even when the request gave up long before getaddrinfo
  // returned.
  struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* result = nullptr;
    ~Lookup() {
      if (result) ::freeaddrinfo(result);
    }
  };
  auto state = std::make_shared<Lookup>();
  std::thread([state, name, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // Runs without the lock, since the waiting side needs the mutex to go on checking its limits.
    const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &result);
    std::lock_guard lock(state->m);
    state->rc = rc;
    state->result = result;
    state->done = true;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->m);
  // The flag is tested under the lock before each wait, so a notification sent before the wait
  // began is not lost. A wait lasts one slice at most, then cancelling and the deadline are looked
  // at again.
  while (!state->done) {
    if (phase.exchange->is_cancelled()) return std::unexpected(cancelled_error(false));
    const int slice = poll_slice(phase.connect_deadline);
    if (slice == 0) {
      TransportError e = failure(fmt::format("Resolving timed out after {} milliseconds", millis_since(phase.start)),
                                 "Timeout was reached", false);
      e.timeout = true;
      return std::unexpected(e);
    }
    state->cv.wait_for(lock, milliseconds(slice));
  }
  std::vector<Address> out;
  if (state->rc == 0) {
    for (const addrinfo* ai = state->result; ai; ai = ai->ai_next) {
      if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
        continue;
      Address a;
      std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
  }
  if (out.empty()) {
    TransportError e = failure(fmt::format("Could not resolve host: {}", name), "Couldn't resolve host name", false);
    e.connect = true;
    return std::unexpected(e);
  }
  return out;
}

// The addresses a pin list gives `host`:`port`: nothing when no pin names
// them; an error when a pin cannot be read (a pin is a promise about where
// the request goes, so it is never skipped).
Outcome<std::optional<std::vector<Address>>> pinned_addresses(const std::vector<std::string>& pins,
                                                              std::string_view host, uint16_t port) {
  for (const std::string& pin : pins) {
    const std::string_view p = pin;
    const size_t c1 = p.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : p.find(':', c1 + 1);
    uint16_t pin_port = 0;
    bool ok = c2 != std::string_view::npos;
    if (ok) {
      const auto [end, ec] = std::from_chars(p.data() + c1 + 1, p.data() + c2, pin_port);
      ok = ec == std::errc() && end == p.data() + c2;
    }
    std::vector<Address> addresses;
    if (ok) {
      std::string_view list = p.substr(c2 + 1);
      while (ok) {
        const size_t comma = list.find(',');
        auto a = numeric_address(trim_blanks(list.substr(0, comma)), port);
        ok = a.has_value();
        if (a) addresses.push_back(*a);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (!ok) {
      TransportError e = failure("the pinned address list could not be read", "", false);
      e.connect = true;
      return std::unexpected(e);
    }
    if (pin_port == port && iequals(p.substr(0, c1), host)) return std::optional(std::move(addresses));
  }
  return std::optional<std::vector<Address>>();
}

void tune_socket(int fd) {
  // TCP_NODELAY sends small writes at once instead of holding them for an acknowledgement;
  // keepalive probes start after 60 seconds of silence and repeat every 60. The results are
  // ignored, since a connection works without these options.
  const int one = 1;
  const int idle = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Starts a non-blocking connection to `a` in `fd`: 0 when it is made
// already, EINPROGRESS while it is under way, else the error.
int start_connect(const Address& a, Fd& fd) {
  // Assigning closes a socket that fd held before. SOCK_CLOEXEC keeps the descriptor out of
  // programs the process executes, and SOCK_NONBLOCK lets connect() return without waiting for the
  // peer.
  fd = Fd(::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.fd < 0) return errno;
  tune_socket(fd.fd);
  return ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0 ? 0 : errno;
}

// Connects to the first of `addresses` that answers. Each further address
// is tried when the previous ones have not connected within a short delay,
// so an unreachable first address does not use up the whole time limit.
Outcome<Fd> connect_any(const std::vector<Address>& addresses, const PlainTarget& target, const Phase& phase) {
  struct Attempt {
    Fd fd;
  };
  std::vector<Attempt> pending;
  size_t next = 0;
  int last_errno = ECONNREFUSED;
  auto next_at = Clock::now();
  auto refused = [&] {
    TransportError e = failure(fmt::format("Failed to connect to {} port {} after {} ms: {}", target.host,
                                           target.port, millis_since(phase.start), std::strerror(last_errno)),
                               "Couldn't connect to server", false);
    e.connect = true;
    return e;
  };
  for (;;) {
    if (phase.exchange->is_cancelled()) return std::unexpected(cancelled_error(false));
    // The next address starts when nothing is pending or the delay has run out. With addresses A
    // and B, A starts at 0 ms; if it is still silent at 200 ms B joins it, and if it fails at 30
    // ms B starts right away.
    if (next < addresses.size() && (pending.empty() || Clock::now() >= next_at)) {
      Fd fd;
      const int started = start_connect(addresses[next++], fd);
      if (started == 0) return fd;
      if (started != EINPROGRESS) {
        last_errno = started;
        continue;
      }
      pending.push_back({std::move(fd)});
      next_at = Clock::now() + kNextAddressDelay;
      continue;
    }
    if (pending.empty()) return std::unexpected(refused());
    int slice = poll_slice(phase.connect_deadline);
    if (slice == 0) {
      TransportError e = failure(fmt::format("Connection timed out after {} milliseconds", millis_since(phase.start)),
                                 "Timeout was reached", false);
      e.timeout = true;
      return std::unexpected(e);
    }
    // The wait must not run past the start of the next address: with 50 ms allowed and 20 ms until
    // next_at it polls for 20.
    if (next < addresses.size()) {
      const auto until_next = std::chrono::ceil<milliseconds>(next_at - Clock::now()).count();
      slice = static_cast<int>(std::clamp<long long>(until_next, 0, slice));
    }
    std::vector<pollfd> pfds;
    for (const Attempt& at : pending) pfds.push_back({at.fd.fd, POLLOUT, 0});
    const int rc = ::poll(pfds.data(), pfds.size(), slice);
    if (rc < 0 && errno != EINTR) {
      last_errno = errno;
      return std::unexpected(refused());
    }
    // Goes backwards because pending and pfds share their indexes: erasing entry i shifts only
    // entries that were already looked at.
    for (size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(pfds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      // A socket that reports an event and no error has connected. Returning destroys pending,
      // which closes the other attempts.
      if (err == 0) return std::move(pending[i].fd);
      last_errno = err;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Connections opened ahead of their request (preconnect_plain), by host
// and port. A connection is kept only briefly: a server may close one that
// stays silent, and then the request opens its own.
constexpr auto kOpenedAheadLife = std::chrono::seconds(10);
constexpr size_t kMaxOpenedAhead = 4;

struct OpenedAhead {
  std::string host;
  uint16_t port = 0;
  Fd fd;
  Clock::time_point at;
};

// Guards g_ahead; held for work on the list, not while a connection is awaited.
std::mutex g_ahead_mutex;
std::vector<OpenedAhead> g_ahead;

auto opened_for(const PlainTarget& target) {
  return [&target](const OpenedAhead& a) { return a.port == target.port && a.host == target.host; };
}

// The connection opened ahead for `target`, once it is connected and
// nothing was heard on it (a server that closed it, or one that talks
// before it is asked, is not used); nothing otherwise.
std::optional<Fd> take_opened_ahead(const PlainTarget& target, const Phase& phase) {
  std::optional<Fd> fd;
  {
    // Expired entries of all targets are dropped on the way. The match leaves the list under the
    // lock, so two requests cannot take the same connection, and the wait that follows runs after
    // the lock is released.
    std::lock_guard lock(g_ahead_mutex);
    const auto now = Clock::now();
    std::erase_if(g_ahead, [&](OpenedAhead& a) { return now - a.at > kOpenedAheadLife; });
    auto it = std::find_if(g_ahead.begin(), g_ahead.end(), opened_for(target));
    if (it == g_ahead.end()) return std::nullopt;
    fd.emplace(std::move(it->fd));
    g_ahead.erase(it);
  }
  for (;;) {
    if (phase.exchange->is_cancelled()) return std::nullopt;
    const int slice = poll_slice(phase.connect_deadline);
    if (slice == 0) return std::nullopt;
    pollfd p{fd->fd, POLLOUT | POLLIN, 0};
    const int rc = ::poll(&p, 1, slice);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::nullopt;
    if (rc == 0) continue;  // still connecting
    // Before a request was sent, POLLIN means early data or the end of the stream, so the
    // connection is of no use; returning nothing closes it.
    if (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
    return fd;
  }
}

// One request's connection and the answer read from it.
class PlainExchange final : public Exchange {
 public:
  // Limits count from start, not from construction, so a second exchange for the same request
  // keeps the deadline of the first.
  PlainExchange(const ClientOptions& options, Clock::time_point start) : start_(start) {
    if (options.total_timeout) deadline_ = start + *options.total_timeout;
  }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  void attach(Fd fd) { fd_ = std::move(fd); }
  // Whether any byte came from the peer.
  bool heard_anything() const { return heard_ > 0; }

  // Sends all of `head` and then all of `body` (one gathered write where
  // the socket takes it, so a request's body is never copied behind its
  // head); an error when the connection fails.
  std::optional<TransportError> write_all(std::string_view head, std::string_view body) {
    while (!head.empty() || !body.empty()) {
      if (auto e = check_limits(false)) return e;
      iovec parts[2];
      int count = 0;
      if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
      if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; by default SIGPIPE
      // would end the process.
      ssize_t n = ::sendmsg(fd_.fd, &message, MSG_NOSIGNAL);
      if (n > 0) {
        // A partial write can end in either part. With a head of 100 bytes, a body of 50 and 120
        // sent, the head is used up and 30 bytes of the body remain for the next round.
        auto sent = static_cast<size_t>(n);
        const size_t from_head = std::min(sent, head.size());
        head.remove_prefix(from_head);
        body.remove_prefix(sent - from_head);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto e = wait(POLLOUT, false)) return e;
        continue;
      }
      return failure(fmt::format("Send failure: {}", std::strerror(errno)), "Failed sending data to the peer", false);
    }
    return std::nullopt;
  }

  // Reads up to the end of the final answer's head (interim answers are
  // skipped) and picks how the body ends.
  std::optional<TransportError> read_head(bool head_request) {
    // status_seen tells whether the next line is a status line or a header. head_bytes goes on
    // growing over interim answers, so these count towards the size limit as well.
    bool status_seen = false;
    size_t head_bytes = 0;
    for (;;) {
      size_t nl;
      while ((nl = in_.find('\n', pos_)) != std::string::npos) {
        std::string_view line(in_.data() + pos_, nl - pos_);
        head_bytes += nl + 1 - pos_;
        pos_ = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!status_seen) {
          if (!parse_status(line)) {
            return failure("Unsupported HTTP version or malformed status line in response",
                           "Weird server reply", false);
          }
          status_seen = true;
          // Headers of an interim answer, such as 103 Early Hints, are dropped when the next
          // status line arrives.
          head_lines.clear();
          continue;
        }
        if (!line.empty()) {
          if (head_lines.size() < kMaxHeaderLines) head_lines.emplace_back(line);
          continue;
        }
        if (status < 200) {  // an interim answer; the real one follows
          status_seen = false;
          continue;
        }
        // The blank line has ended the head. Bytes behind it already belong to the body and stay
        // in in_ for take_body.
        compact();
        return choose_framing(head_request);
      }
      // Checked when no whole line is left. The unfinished line counts too, so a line without an
      // end can take the buffer past the limit by one read at most.
      if (head_bytes + (in_.size() - pos_) > kMaxHead)
        return failure("The answer's header is too large", "Failure when receiving data from the peer", false);
      switch (fill(false)) {
        case Fill::more:
          break;
        case Fill::end:
          if (head_bytes == 0 && in_.size() == pos_)
            return failure("Empty reply from server", "Server returned nothing (no headers, no data)", false);
          return failure("The connection closed within the answer's header",
                         "Failure when receiving data from the peer", false);
        case Fill::failed:
          return failed_;
      }
    }
  }

  Outcome<std::optional<std::string>> read_chunk() override {
    for (;;) {
      // Failure and end both last: later calls give the same result without reading the socket.
      // Bytes decoded before a bad chunk are handed out first, since the failure they ran into is
      // looked at on the next call.
      if (failed_) return std::unexpected(*failed_);
      if (done_) {
        fd_.reset();
        return std::optional<std::string>();
      }
      std::string out = take_body();
      if (!out.empty()) return std::optional<std::string>(std::move(out));
      // take_body may have ended the body without giving bytes, as with a last chunk of size 0;
      // reading the socket then could wait for input that never comes.
      if (failed_ || done_) continue;
      // A failed fill has stored its error in failed_, which the next round returns. The end of
      // the stream is a proper end only where closing marks the end of the body; with a length or
      // chunks it means that bytes are missing.
      if (fill(true) == Fill::end) {
        if (framing_ == Framing::close) {
          done_ = true;
        } else {
          failed_ = failure(framing_ == Framing::length
                                ? fmt::format("transfer closed with {} bytes remaining to read", left_)
                                : std::string("transfer closed with outstanding read data remaining"),
                            "Transferred a partial file", true);
        }
      }
    }
  }

 private:
  enum class Fill { more, end, failed };
  // How the end of the body is known: there is none, a byte count, chunks, or the peer closing the
  // connection.
  enum class Framing { none, length, chunked, close };
  // What take_chunks expects next: a size line, chunk bytes, the line end behind them, or trailer
  // lines up to a blank one.
  enum class Chunk { size, data, data_end, trailers };

  bool parse_status(std::string_view line) {
    // "HTTP/1.x NNN reason"
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || !is_digit(line[7]) || line[8] != ' ') return false;
    if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    // "HTTP/1.1 404 Not Found" has its digits at 9 to 11, giving 4 * 100 + 0 * 10 + 4 = 404. The
    // reason may be absent: "HTTP/1.1 200" has just the 12 characters required.
    status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return status >= 100;
  }

  std::optional<TransportError> choose_framing(bool head_request) {
    // Tested before the headers because these answers have no body whatever the headers say. A
    // HEAD answer may carry the Content-Length of the body it leaves out, and waiting for those
    // bytes would stall the request.
    if (head_request || status == 204 || status == 304) {
      framing_ = Framing::none;
      done_ = true;
      return std::nullopt;
    }
    if (auto te = header_value(head_lines, "Transfer-Encoding")) {
      std::string_view codings = *te;
      const size_t comma = codings.rfind(',');
      // The last coding decides the framing: "gzip, chunked" ends by chunks, while a list that
      // ends otherwise runs until the connection closes.
      if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
      framing_ = iequals(trim_blanks(codings), "chunked") ? Framing::chunked : Framing::close;
      return std::nullopt;
    }
    if (auto cl = header_value(head_lines, "Content-Length")) {
      uint64_t n = 0;
      // Digits have to fill the whole value. A sign, a list such as "5, 5" or a number beyond 64
      // bits fails the answer, since a misread length would end the body at the wrong place.
      const auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (cl->empty() || ec != std::errc() || end != cl->data() + cl->size())
        return failure("Invalid Content-Length value in the answer", "Weird server reply", false);
      framing_ = Framing::length;
      left_ = n;
      done_ = n == 0;
      return std::nullopt;
    }
    framing_ = Framing::close;
    return std::nullopt;
  }

  size_t available() const { return in_.size() - pos_; }

  // Drops consumed bytes once they make up most of the buffer.
  void compact() {
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > 4096 && pos_ * 2 > in_.size()) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
  }

  std::string take_data(uint64_t limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, available()));
    std::string out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // The body bytes that the buffered input holds, its framing removed.
  std::string take_body() {
    std::string out;
    switch (framing_) {
      case Framing::none:
        break;
      case Framing::close:
        out = take_data(available());
        break;
      case Framing::length:
        out = take_data(left_);
        left_ -= out.size();
        done_ = left_ == 0;
        break;
      case Framing::chunked:
        take_chunks(out);
        break;
    }
    received_ += out.size();
    compact();
    return out;
  }

  void take_chunks(std::string& out) {
    // For "5\r\nhello\r\n0\r\n\r\n" the size line sets left_ to 5, hello uses it up, the empty
    // line behind it leads back to a size, 0 switches to trailers and the blank line sets done_.
    // The loop can stop at any point for lack of input; chunk_ and left_ let the next call resume
    // there.
    while (!done_ && !failed_) {
      if (chunk_ == Chunk::data) {
        std::string piece = take_data(left_);
        if (piece.empty()) return;
        left_ -= piece.size();
        out += piece;
        if (left_ == 0) chunk_ = Chunk::data_end;
        continue;
      }
      const size_t nl = in_.find('\n', pos_);
      if (nl == std::string::npos) {
        // An unfinished line may wait for more input, but only up to its limit, so a peer that
        // sends no line feed cannot make the buffer grow forever.
        if (chunk_ == Chunk::trailers ? trailer_bytes_ + available() > kMaxTrailers : available() > kMaxChunkLine)
          bad_chunk(chunk_ == Chunk::trailers ? "The answer's trailer is too large" : "A chunk size line is too long");
        return;
      }
      std::string_view line(in_.data() + pos_, nl - pos_);
      const size_t line_bytes = nl + 1 - pos_;
      pos_ = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      switch (chunk_) {
        case Chunk::size: {
          // Hexadecimal digits; what follows them (extensions) is ignored.
          size_t digits = 0;
          uint64_t size = 0;
          while (digits < line.size() && hex_value(line[digits]) >= 0) {
            // "1a" gives 1 * 16 + 10 = 26. Longer runs of digits wrap around in unsigned
            // arithmetic, and the count is checked after the loop, before size is used.
            size = size * 16 + static_cast<uint64_t>(hex_value(line[digits]));
            ++digits;
          }
          if (digits == 0 || digits > kMaxChunkDigits) {
            bad_chunk("Illegal or missing hexadecimal sequence in chunked-encoding");
            return;
          }
          if (size == 0) {
            chunk_ = Chunk::trailers;
          } else {
            left_ = size;
            chunk_ = Chunk::data;
          }
          break;
        }
        case Chunk::data_end:
          if (!line.empty()) {
            bad_chunk("Malformed chunk: the data is not followed by a line end");
            return;
          }
          chunk_ = Chunk::size;
          break;
        case Chunk::trailers:
          trailer_bytes_ += line_bytes;
          if (trailer_bytes_ > kMaxTrailers) {
            bad_chunk("The answer's trailer is too large");
            return;
          }
          if (line.empty()) done_ = true;
          break;
        case Chunk::data:
          break;
      }
    }
  }

  void bad_chunk(std::string_view what) {
    failed_ = failure(std::string(what), "Failure when receiving data from the peer", true);
  }

  // An error when the caller cancelled or the time limit has passed.
  std::optional<TransportError> check_limits(bool during_body) {
    if (is_cancelled()) return cancelled_error(during_body);
    if (deadline_ && Clock::now() >= *deadline_) {
      TransportError e = failure(fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                             millis_since(start_), received_),
                                 "Timeout was reached", during_body);
      e.timeout = true;
      return e;
    }
    return std::nullopt;
  }

  // Waits until the socket is ready for `events`; the thread first does
  // what it has queued for its idle time (util::idle).
  std::optional<TransportError> wait(short events, bool during_body) {
    for (;;) {
      if (auto e = check_limits(during_body)) return e;
      util::idle::run();
      pollfd pfd{fd_.fd, events, 0};
      // The deadline can pass between the check above and this call, and poll_slice then gives 0.
      // The poll still lasts up to 1 ms, and the next round reports the timeout.
      const int rc = ::poll(&pfd, 1, std::max(poll_slice(deadline_), 1));
      if (rc > 0) return std::nullopt;
      if (rc < 0 && errno != EINTR)
        return failure(fmt::format("poll failed: {}", std::strerror(errno)), "", during_body);
    }
  }

  // Reads what has arrived.
  Fill fill(bool during_body) {
    char buf[kReadSize];
    for (;;) {
      if (auto e = check_limits(during_body)) {
        failed_ = e;
        return Fill::failed;
      }
      const ssize_t n = ::recv(fd_.fd, buf, sizeof buf, 0);
      if (n > 0) {
        heard_ += static_cast<uint64_t>(n);
        in_.append(buf, static_cast<size_t>(n));
        return Fill::more;
      }
      if (n == 0) return Fill::end;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto e = wait(POLLIN, during_body)) {
          failed_ = e;
          return Fill::failed;
        }
        continue;
      }
      failed_ = failure(fmt::format("Recv failure: {}", std::strerror(errno)),
                        "Failure when receiving data from the peer", during_body);
      return Fill::failed;
    }
  }

  Fd fd_;
  Clock::time_point start_;
  std::optional<Clock::time_point> deadline_;
  std::string in_;
  size_t pos_ = 0;
  Framing framing_ = Framing::none;
  Chunk chunk_ = Chunk::size;
  // Bytes still due: of the whole body when a length was given, of the current chunk in chunked
  // framing.
  uint64_t left_ = 0;
  uint64_t received_ = 0;
  uint64_t heard_ = 0;
  size_t trailer_bytes_ = 0;
  bool done_ = false;
  std::optional<TransportError> failed_;
};

// Headers the request sends by itself unless the caller gives its own.
struct BuiltIn {
  std::string_view name;
  std::string value;
};

std::string request_head(const ClientOptions& options, const PlainTarget& target, const Request& request,
                         bool with_body) {
  std::vector<BuiltIn> built_in;
  // Port 80 is the default of http and is left out: port 80 sends "Host: example.com", port 8080
  // sends "Host: example.com:8080".
  built_in.push_back({"Host", target.port == 80 ? target.host : fmt::format("{}:{}", target.host, target.port)});
  built_in.push_back({"Accept", "*/*"});
  if (with_body) {
    built_in.push_back({"Content-Length", std::to_string(request.body.size())});
    built_in.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  }
  std::vector<const std::pair<std::string, std::string>*> given;
  for (const auto& h : options.default_headers) given.push_back(&h);
  for (const auto& h : request.headers) given.push_back(&h);

  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, target.target);
  for (const BuiltIn& b : built_in) {
    // A built-in header gives way as soon as its name is given, whatever the value. With a given
    // "Accept: text/html" that line alone is sent; with an empty "Accept" no such line is sent.
    const bool replaced = std::any_of(given.begin(), given.end(), [&](const auto* h) { return iequals(h->first, b.name); });
    if (!replaced) head += fmt::format("{}: {}\r\n", b.name, b.value);
  }
  // A header given without a value only removes the built-in one.
  for (const auto* h : given) {
    const std::string_view value = trim_blanks(h->second);
    if (!value.empty()) head += fmt::format("{}: {}\r\n", h->first, value);
  }
  head += "\r\n";
  return head;
}

}  // namespace

std::optional<std::string> header_value(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    // The first colon has to stand right behind the name, for "Content-Length" at index 14. This
    // rules out names of another length and lines without a colon before letters are compared.
    if (colon != name.size() || !iequals(std::string_view(line).substr(0, colon), name)) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || is_blank(value.back())))
      value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

ProxyChoice proxy_for(std::string_view url, bool direct) {
  // The variables in libcurl's order: the lower-case name first; for http
  // only the lower-case one, since HTTP_PROXY can be set by a request
  // header in CGI programs.
  ProxyChoice c;
  c.proxy = env_first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).value_or("");
  if (url.starts_with("http://")) c.proxy = env_first({"http_proxy", "all_proxy", "ALL_PROXY"}).value_or("");
  if (is_loopback_host(url) || direct) c.proxy.clear();
  c.no_proxy = env_first({"no_proxy", "NO_PROXY"}).value_or("");
  return c;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  if (no_proxy == "*") return true;
  std::string name(host);
  const bool v6 = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  if (v6) name = name.substr(1, name.size() - 2);
  // A trailing dot marks a fully qualified name. It is dropped here and from the entries below, so
  // that both spellings compare equal.
  if (!v6 && !name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  unsigned char addr[16];
  const int family = v6 ? AF_INET6 : AF_INET;
  const bool is_ip = ::inet_pton(family, name.c_str(), addr) == 1;
  if (v6 && !is_ip) return false;

  size_t pos = 0;
  while (pos < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view token = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    if (token.empty()) continue;
    if (is_ip) {
      if (in_block(token, family, addr)) return true;
      continue;
    }
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.empty()) continue;
    if (token.size() == name.size() && iequals(token, name)) return true;
    if (token.size() < name.size() && name[name.size() - token.size() - 1] == '.' &&
        iequals(std::string_view(name).substr(name.size() - token.size()), token))
      return true;
  }
  return false;
}

std::optional<PlainTarget> plain_target(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  }
  const size_t end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // A user name or password would have to become an Authorization header, which request_head does
  // not build from the URL.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    in6_addr a;
    if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &a) != 1) return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (!is_plain_name(host)) return std::nullopt;
  }
  PlainTarget t;
  if (has_port) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value == 0 || value > 65535) return std::nullopt;
    t.port = static_cast<uint16_t>(value);
  }
  t.host.reserve(host.size());
  for (char c : host) t.host.push_back(ascii_lower(c));

  rest = rest.substr(0, rest.find('#'));
  t.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  // Dot segments are left to libcurl, which removes them.
  std::string_view path = std::string_view(t.target).substr(0, t.target.find('?'));
  // At the top of each round path starts with a slash. "/a/../b" gives the segment "a", then "..",
  // and is refused; dots in the query are not looked at.
  while (!path.empty()) {
    path.remove_prefix(1);  // the slash
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return t;
}

bool plain_request(const ClientOptions& options, const Request& request) {
  if (!is_token(request.method)) return false;
  // Values may not hold a carriage return, line feed or zero byte: request_head copies them as
  // they are, and a line end would start another header. The explicit length of 3 is needed,
  // because a plain literal would stop at the zero byte.
  auto fine = [](const Headers& headers) {
    return std::all_of(headers.begin(), headers.end(), [](const auto& h) {
      return is_token(h.first) && h.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    });
  };
  return fine(options.default_headers) && fine(request.headers);
}

void preconnect_plain(const PlainTarget& target) {
  // Only where no name is looked up: the caller must not wait here.
  std::optional<Address> address = target.host == "localhost" ? loopback_addresses(target.port).front()
                                                              : numeric_address(target.host, target.port);
  if (!address) return;
  {
    std::lock_guard lock(g_ahead_mutex);
    if (std::any_of(g_ahead.begin(), g_ahead.end(), opened_for(target))) return;
  }
  Fd fd;
  // The connection may still be under way when it is stored; take_opened_ahead waits for it to
  // finish. A failure is dropped silently, because the request can still connect by itself.
  if (const int started = start_connect(*address, fd); started != 0 && started != EINPROGRESS) return;
  std::lock_guard lock(g_ahead_mutex);
  if (g_ahead.size() >= kMaxOpenedAhead) g_ahead.erase(g_ahead.begin());
  g_ahead.push_back({target.host, target.port, std::move(fd), Clock::now()});
}

Outcome<std::unique_ptr<Exchange>> send_plain(const ClientOptions& options, const PlainTarget& target,
                                              Request& request) {
  const auto start = Clock::now();
  auto exchange = std::make_unique<PlainExchange>(options, start);
  exchange->cancelled = request.cancelled;

  Phase phase{.start = start, .connect_deadline = exchange->deadline(), .exchange = exchange.get()};
  if (options.connect_timeout) {
    const auto limit = start + *options.connect_timeout;
    // The earlier limit wins: with 30 s in total and 5 s to connect, connecting has to finish
    // within 5 s, and what is left of the 30 s remains for the exchange.
    if (!phase.connect_deadline || limit < *phase.connect_deadline) phase.connect_deadline = limit;
  }

  // POST announces a body even when it is empty, GET sends none even when request.body is filled,
  // and other methods send one when there are bytes to send.
  const bool with_body = request.method == "POST" || (request.method != "GET" && !request.body.empty());
  const std::string head = request_head(options, target, request, with_body);
  // Sends the request on the exchange's connection and reads the answer's
  // head; the error when that fails.
  auto exchange_on = [&](PlainExchange& ex) -> std::optional<TransportError> {
    const auto sent = ex.write_all(head, with_body ? std::string_view(request.body) : std::string_view());
    // A server may answer before it has read the whole request (and then
    // close it): its answer counts, the failed send only when none came.
    if (auto head_error = ex.read_head(request.method == "HEAD")) {
      // The send error names the earlier cause and is preferred, unless reading stopped for
      // cancelling or a timeout, which have to stay recognisable to the caller.
      if (sent && !head_error->cancelled && !head_error->timeout) return *sent;
      return *head_error;
    }
    return std::nullopt;
  };

  // A request with pinned addresses goes where its pins say, never over a
  // connection opened without them.
  if (auto ahead = request.pinned.empty() ? take_opened_ahead(target, phase) : std::nullopt) {
    exchange->attach(std::move(*ahead));
    auto failed = exchange_on(*exchange);
    if (!failed) return std::unique_ptr<Exchange>(std::move(exchange));
    // The server closed the connection before it heard the request (one
    // kept open ahead can go stale): the request goes again over its own.
    if (failed->cancelled || failed->timeout || exchange->heard_anything()) return std::unexpected(*failed);
    // The used exchange keeps its failed state, so a new one takes over with the same start. phase
    // holds a plain pointer and has to follow, or look_up and connect_any would ask a destroyed
    // object whether the request was cancelled.
    exchange = std::make_unique<PlainExchange>(options, start);
    exchange->cancelled = request.cancelled;
    phase.exchange = exchange.get();
  }

  std::vector<Address> addresses;
  // Sources are tried in a fixed order: a literal address, then the pins, then the loopback pair
  // for localhost, and a name lookup last. A pin can therefore redirect localhost, but not a
  // numeric host.
  if (auto literal = numeric_address(target.host, target.port)) {
    addresses.push_back(*literal);
  } else {
    auto pinned = pinned_addresses(request.pinned, target.host, target.port);
    if (!pinned) return std::unexpected(pinned.error());
    if (*pinned) {
      addresses = std::move(**pinned);
    } else if (target.host == "localhost") {
      addresses = loopback_addresses(target.port);
    } else {
      auto found = look_up(target.host, target.port, phase);
      if (!found) return std::unexpected(found.error());
      addresses = std::move(*found);
    }
  }
  auto fd = connect_any(addresses, target, phase);
  if (!fd) return std::unexpected(fd.error());
  exchange->attach(std::move(*fd));
  if (auto failed = exchange_on(*exchange)) return std::unexpected(*failed);
  // Only the head has been taken in by now. The body is still to be read from the connection,
  // which the exchange owns and closes at the body's end or on destruction.
  return std::unique_ptr<Exchange>(std::move(exchange));
}

}  // namespace vek::http::detail
