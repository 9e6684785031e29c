#include "serve/gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vek::serve {

using Clock = std::chrono::steady_clock;

struct GateConnection {
  int fd = -1;
  // The peer's address without its port: the unit of the per-client cap.
  std::string client;
  // Bytes read ahead of the request's processing (its header block, and
  // whatever followed it in the same reads).
  std::string buffer;
  RequestScan scan;
  Clock::time_point deadline;          // for the header block
  Clock::time_point request_deadline;  // for the whole request
  size_t answered = 0;
  // An answer held for writing: its bytes, how many went out, and whether
  // the connection ends once they have.
  std::string out;
  size_t out_at = 0;
  bool close_after = false;
};

namespace {

void ip_and_port(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ip.clear();
  port = 0;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    port = ntohs(v6->sin6_port);
  }
  ip = buf;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The longest chunk-size line (with its extensions) waited for.
constexpr size_t kChunkLine = 1024;

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A last word to a connection the gate gives up on; it never waits.
void say(int fd, std::string_view status) {
  std::string text = fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status);
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether `fd` becomes ready for `events` within `limit` (an error or a
// hang-up counts as ready: the read or write that follows reports it).
bool ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  const auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// What a request is read from and answered on: first the bytes the gate
// read ahead, then the socket, each read under its time limit. Writes of
// an answer are held (after what the socket takes at once) for the gate
// to write; a stream's writes go out as they are made.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string buffered, const GateLimits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), buffered_(std::move(buffered)), limits_(limits), stopping_(stopping) {}

  bool is_readable() const override { return pos_ < buffered_.size() || ready(fd_, POLLIN, limits_.read_timeout); }
  bool is_writable() const override {
    if (stopping_ || !alive()) return false;
    if (!streaming_) return true;
    return const_cast<ConnStream*>(this)->flush() && ready(fd_, POLLOUT, limits_.write_timeout);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffered_.size()) {
      size_t n = std::min(size, buffered_.size() - pos_);
      std::memcpy(ptr, buffered_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!ready(fd_, POLLIN, limits_.read_timeout)) return -1;
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (streaming_) {
      if (!flush()) return -1;
      if (!ready(fd_, POLLOUT, limits_.write_timeout)) return -1;
      return send_some(ptr, size, 0);
    }
    size_t sent = 0;
    if (held_.empty()) {
      ssize_t n = send_some(ptr, size, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    held_.append(ptr + sent, size - sent);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // What was read ahead and not yet consumed (a pipelined next request).
  std::string rest() const { return buffered_.substr(pos_); }
  // The answer's bytes the socket has not taken yet.
  std::string take_held() { return std::move(held_); }
  void set_streaming() { streaming_ = true; }

 private:
  ssize_t send_some(const char* ptr, size_t size, int flags) {
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | flags);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  // Writes what is held, each write under the write timeout.
  bool flush() {
    size_t at = 0;
    while (at < held_.size()) {
      if (!ready(fd_, POLLOUT, limits_.write_timeout)) return false;
      ssize_t n = send_some(held_.data() + at, held_.size() - at, 0);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    held_.clear();
    return true;
  }
  // A peer that closed its side reads as the end of the stream.
  bool alive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  int fd_;
  std::string buffered_;
  size_t pos_ = 0;
  std::string held_;
  bool streaming_ = false;
  const GateLimits& limits_;
  const std::atomic<bool>& stopping_;
};

// The library's accept loop runs each connection's task at once: the task
// only parks the connection at the gate.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The stream of the answer being made on this worker, for stream_answer.
thread_local ConnStream* t_answering = nullptr;

}  // namespace

bool request_ready(std::string_view b, RequestScan& scan, size_t body_limit) {
  if (scan.header_end == 0) {
    const size_t crlf = b.find("\n\r\n"), lf = b.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return false;
    scan.header_end = std::min(crlf == std::string_view::npos ? SIZE_MAX : crlf + 3, lf == std::string_view::npos ? SIZE_MAX : lf + 2);
    // The framing headers decide how much body follows; a value that does
    // not read is left to the worker, which refuses the request.
    std::string_view head = b.substr(0, scan.header_end);
    std::optional<size_t> length;
    bool malformed = false;
    for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
      const size_t end = head.find('\n', at + 1);
      std::string_view line = head.substr(at + 1, (end == std::string_view::npos ? head.size() : end) - at - 1);
      at = end;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (iequals(name, "Transfer-Encoding")) {
        std::string v(value);
        for (auto& c : v) c = lower(c);
        if (v.find("chunked") != std::string::npos) scan.chunked = true;
      } else if (iequals(name, "Content-Length")) {
        size_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc() || p != value.data() + value.size() || (length && *length != n)) malformed = true;
        else length = n;
      }
    }
    if (malformed) return true;
    scan.body_length = length.value_or(0);
    scan.chunk_at = scan.header_end;
  }
  if (!scan.chunked) return scan.body_length > body_limit || b.size() - scan.header_end >= scan.body_length;
  // Chunk-size lines and trailers may take as much again as the data, and
  // no more: a body past that goes on to the worker, which refuses it, so
  // the gate never holds more than this for one request.
  if (b.size() - scan.header_end > 2 * body_limit + kChunkLine) return true;
  // The trailer section ends with an empty line.
  while (scan.trailer) {
    const size_t end = b.find('\n', scan.chunk_at);
    if (end == std::string_view::npos) return b.size() - scan.chunk_at > kChunkLine;
    if (trim(b.substr(scan.chunk_at, end - scan.chunk_at)).empty()) return true;
    scan.chunk_at = end + 1;
  }
  for (;;) {
    const size_t nl = b.find('\n', scan.chunk_at);
    if (nl == std::string_view::npos) return b.size() - scan.chunk_at > kChunkLine;
    std::string_view line = trim(b.substr(scan.chunk_at, nl - scan.chunk_at));
    line = line.substr(0, line.find(';'));
    line = trim(line);
    size_t size = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return true;
    if (size > body_limit || scan.decoded + size > body_limit) return true;
    if (size == 0) {
      scan.trailer = true;
      scan.chunk_at = nl + 1;
      return request_ready(b, scan, body_limit);
    }
    // The chunk's data, then its line end.
    size_t data_end = nl + 1 + size;
    if (b.size() <= data_end) return false;
    if (b[data_end] == '\r') {
      if (b.size() <= data_end + 1) return false;
      ++data_end;
    }
    ++data_end;
    scan.decoded += size;
    scan.chunk_at = data_end;
  }
}

struct GatedServer::Impl {
  GatedServer* server = nullptr;
  GateLimits limits;
  int wake = -1;
  std::atomic<bool> stopping{false};

  // Connections handed to the gate: to wait for a request, or to have an
  // answer written (`out` not empty).
  std::mutex m;
  std::vector<GateConnection> incoming;

  std::mutex jobs_m;
  std::condition_variable jobs_cv;
  std::deque<GateConnection> jobs;
  // Workers each client address holds now.
  std::map<std::string, size_t> busy;
  bool jobs_closed = false;

  std::thread gate;
  std::vector<std::thread> workers;

  void hand_back(GateConnection c) {
    {
      std::lock_guard l(m);
      incoming.push_back(std::move(c));
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // A kept connection (or a new one) waits for its next request.
  void park(GateConnection c) {
    const auto now = Clock::now();
    c.scan = {};
    c.deadline = now + limits.header_deadline;
    c.request_deadline = now + limits.request_deadline;
    hand_back(std::move(c));
  }

  void dispatch(GateConnection c) {
    {
      std::lock_guard l(jobs_m);
      jobs.push_back(std::move(c));
    }
    jobs_cv.notify_all();
  }

  void work() {
    for (;;) {
      GateConnection c;
      {
        std::unique_lock l(jobs_m);
        // The oldest request of a client below its share of the workers.
        auto pick = [&] {
          return std::find_if(jobs.begin(), jobs.end(), [&](const GateConnection& j) {
            auto b = busy.find(j.client);
            return b == busy.end() || b->second < limits.per_client_workers;
          });
        };
        jobs_cv.wait(l, [&] { return jobs_closed || pick() != jobs.end(); });
        auto it = pick();
        if (it == jobs.end()) return;
        c = std::move(*it);
        jobs.erase(it);
        ++busy[c.client];
      }
      const std::string client = c.client;
      if (stopping) close_connection(c.fd);
      else server->answer(std::move(c));
      {
        std::lock_guard l(jobs_m);
        if (--busy[client] == 0) busy.erase(client);
      }
      jobs_cv.notify_all();
    }
  }

  void run_gate();
};

void GatedServer::Impl::run_gate() {
  std::list<GateConnection> parked;   // waiting for a request, oldest first
  std::list<GateConnection> writing;  // answers being written, oldest first
  size_t written_bytes = 0;           // held by `writing`
  std::map<std::string, size_t> per_client;
  auto drop = [&](std::list<GateConnection>::iterator it, std::string_view status) {
    if (!status.empty()) say(it->fd, status);
    close_connection(it->fd);
    if (--per_client[it->client] == 0) per_client.erase(it->client);
    return parked.erase(it);
  };
  auto release = [&](std::list<GateConnection>::iterator it) {
    if (--per_client[it->client] == 0) per_client.erase(it->client);
    dispatch(std::move(*it));
    return parked.erase(it);
  };
  auto unhold = [&](std::list<GateConnection>::iterator it) { written_bytes -= it->out.size(); };
  auto stop_writing = [&](std::list<GateConnection>::iterator it) {
    unhold(it);
    close_connection(it->fd);
    return writing.erase(it);
  };
  // Writes what the socket takes now; true once the whole answer is out.
  auto write_some = [](GateConnection& c, bool& failed) {
    while (c.out_at < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      failed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return false;
    }
    return true;
  };
  // A written answer: the connection ends, or waits for its next request.
  auto finish_writing = [&](std::list<GateConnection>::iterator it) {
    unhold(it);
    GateConnection c = std::move(*it);
    auto next = writing.erase(it);
    if (c.close_after) {
      close_connection(c.fd);
    } else {
      c.out.clear();
      c.out_at = 0;
      park(std::move(c));
    }
    return next;
  };
  std::vector<pollfd> fds;
  std::vector<std::list<GateConnection>::iterator> polled;
  while (!stopping) {
    std::vector<GateConnection> fresh;
    {
      std::lock_guard l(m);
      fresh.swap(incoming);
    }
    for (auto& c : fresh) {
      if (!c.out.empty()) {
        written_bytes += c.out.size();
        writing.push_back(std::move(c));
        // Over the budget the answers waiting longest for their readers
        // are given up first.
        while (written_bytes > limits.held_answer_bytes && writing.size() > 1) stop_writing(writing.begin());
        continue;
      }
      // A kept connection may already hold its next request.
      if (request_ready(c.buffer, c.scan, limits.body_bytes)) {
        dispatch(std::move(c));
        continue;
      }
      const std::string client = c.client;
      parked.push_back(std::move(c));
      // A client over its share loses its oldest waiting connection, and
      // the gate as a whole its oldest: the newest always gets its turn.
      if (++per_client[client] > limits.per_client) {
        auto oldest = std::find_if(parked.begin(), parked.end(), [&](const auto& p) { return p.client == client; });
        drop(oldest, "503 Service Unavailable");
      }
      if (parked.size() > limits.waiting) drop(parked.begin(), "503 Service Unavailable");
    }

    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (auto it = parked.begin(); it != parked.end();) {
      const auto due = it->scan.header_end ? it->request_deadline : std::min(it->deadline, it->request_deadline);
      if (due <= now) {
        it = drop(it, "408 Request Timeout");
        continue;
      }
      next = std::min(next, due);
      ++it;
    }
    for (auto it = writing.begin(); it != writing.end();) {
      if (it->deadline <= now) {
        it = stop_writing(it);
        continue;
      }
      next = std::min(next, it->deadline);
      ++it;
    }

    fds.assign(1, pollfd{wake, POLLIN, 0});
    polled.clear();
    for (auto it = parked.begin(); it != parked.end(); ++it) {
      fds.push_back(pollfd{it->fd, POLLIN, 0});
      polled.push_back(it);
    }
    const size_t first_writing = fds.size();
    std::vector<std::list<GateConnection>::iterator> polled_writing;
    for (auto it = writing.begin(); it != writing.end(); ++it) {
      fds.push_back(pollfd{it->fd, POLLOUT, 0});
      polled_writing.push_back(it);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (r < 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      (void)!::read(wake, &n, sizeof n);
    }
    for (size_t i = 1; i < first_writing; ++i) {
      if (!fds[i].revents) continue;
      auto it = polled[i - 1];
      bool gone = false, whole = false;
      char buf[16384];
      while (!(whole = request_ready(it->buffer, it->scan, limits.body_bytes)) &&
             (it->scan.header_end || it->buffer.size() <= limits.header_bytes)) {
        ssize_t n = ::recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          it->buffer.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (whole) release(it);
      else if (gone) drop(it, "");
      else if (!it->scan.header_end && it->buffer.size() > limits.header_bytes) drop(it, "431 Request Header Fields Too Large");
    }
    for (size_t i = first_writing; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = polled_writing[i - first_writing];
      bool failed = false;
      if (write_some(*it, failed)) finish_writing(it);
      else if (failed) stop_writing(it);
    }
  }
  for (auto& c : parked) close_connection(c.fd);
  for (auto it = writing.begin(); it != writing.end();) it = stop_writing(it);
}

GatedServer::GatedServer(GateLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->server = this;
  impl_->limits = limits;
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [] { return new InlineQueue; };
  impl_->gate = std::thread([impl = impl_.get()] { impl->run_gate(); });
  for (size_t i = 0; i < limits.workers; ++i) impl_->workers.emplace_back([impl = impl_.get()] { impl->work(); });
}

GatedServer::~GatedServer() {
  auto& g = *impl_;
  g.stopping = true;
  uint64_t one = 1;
  (void)!::write(g.wake, &one, sizeof one);
  g.gate.join();
  {
    std::lock_guard l(g.jobs_m);
    g.jobs_closed = true;
  }
  g.jobs_cv.notify_all();
  for (auto& w : g.workers) w.join();
  for (auto& c : g.incoming) close_connection(c.fd);
  ::close(g.wake);
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  GateConnection c;
  c.fd = sock;
  int port = 0;
  ip_and_port(sock, true, c.client, port);
  impl_->park(std::move(c));
  return true;
}

void GatedServer::stream_answer() {
  if (t_answering) t_answering->set_streaming();
}

void GatedServer::answer(GateConnection conn) {
  auto& g = *impl_;
  ConnStream strm(conn.fd, std::move(conn.buffer), g.limits, g.stopping);
  const bool last = ++conn.answered >= g.limits.requests_per_connection;
  bool closed = false;
  t_answering = &strm;
  const bool ok = process_request(strm, last, closed, nullptr);
  t_answering = nullptr;
  const bool end = !ok || closed || last || g.stopping || svr_sock_ == INVALID_SOCKET;
  conn.buffer = strm.rest();
  conn.out = strm.take_held();
  if (!conn.out.empty() && !g.stopping) {
    // The gate writes the rest of the answer, under its deadline.
    conn.out_at = 0;
    conn.close_after = end;
    conn.deadline = Clock::now() + g.limits.answer_deadline;
    g.hand_back(std::move(conn));
    return;
  }
  if (end) {
    close_connection(conn.fd);
    return;
  }
  // A kept connection waits at the gate for its next request.
  g.park(std::move(conn));
}

}  // namespace vek::serve
