#include "serve/gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  Clock::time_point deadline;
  size_t answered = 0;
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

// A line feed followed by an empty line ends the header block.
bool header_complete(std::string_view b) {
  return b.find("\n\r\n") != std::string_view::npos || b.find("\n\n") != std::string_view::npos;
}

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
// read ahead, then the socket, each read and write under its time limit.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string buffered, const GateLimits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), buffered_(std::move(buffered)), limits_(limits), stopping_(stopping) {}

  bool is_readable() const override { return pos_ < buffered_.size() || ready(fd_, POLLIN, limits_.read_timeout); }
  bool is_writable() const override { return !stopping_ && ready(fd_, POLLOUT, limits_.write_timeout) && alive(); }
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
    if (!ready(fd_, POLLOUT, limits_.write_timeout)) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // What was read ahead and not yet consumed (a pipelined next request).
  std::string rest() const { return buffered_.substr(pos_); }

 private:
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

}  // namespace

struct GatedServer::Impl {
  GatedServer* server = nullptr;
  GateLimits limits;
  int wake = -1;
  std::atomic<bool> stopping{false};

  std::mutex m;
  std::vector<GateConnection> incoming;

  std::mutex jobs_m;
  std::condition_variable jobs_cv;
  std::deque<GateConnection> jobs;
  bool jobs_closed = false;

  std::thread gate;
  std::vector<std::thread> workers;

  void park(GateConnection c) {
    {
      std::lock_guard l(m);
      incoming.push_back(std::move(c));
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void dispatch(GateConnection c) {
    {
      std::lock_guard l(jobs_m);
      jobs.push_back(std::move(c));
    }
    jobs_cv.notify_one();
  }

  void work() {
    for (;;) {
      GateConnection c;
      {
        std::unique_lock l(jobs_m);
        jobs_cv.wait(l, [&] { return jobs_closed || !jobs.empty(); });
        if (jobs.empty()) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      if (stopping) close_connection(c.fd);
      else server->answer(std::move(c));
    }
  }

  void run_gate();
};

void GatedServer::Impl::run_gate() {
  std::list<GateConnection> parked;  // oldest first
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
  std::vector<pollfd> fds;
  std::vector<std::list<GateConnection>::iterator> polled;
  while (!stopping) {
    std::vector<GateConnection> fresh;
    {
      std::lock_guard l(m);
      fresh.swap(incoming);
    }
    for (auto& c : fresh) {
      // A kept connection may already hold its next request.
      if (header_complete(c.buffer)) {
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
      if (it->deadline <= now) {
        it = drop(it, "408 Request Timeout");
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
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (r < 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      (void)!::read(wake, &n, sizeof n);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = polled[i - 1];
      bool gone = false;
      char buf[16384];
      while (!header_complete(it->buffer) && it->buffer.size() <= limits.header_bytes) {
        ssize_t n = ::recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          it->buffer.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (header_complete(it->buffer)) release(it);
      else if (gone) drop(it, "");
      else if (it->buffer.size() > limits.header_bytes) drop(it, "431 Request Header Fields Too Large");
    }
  }
  for (auto& c : parked) close_connection(c.fd);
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
  c.deadline = Clock::now() + impl_->limits.header_deadline;
  impl_->park(std::move(c));
  return true;
}

void GatedServer::answer(GateConnection conn) {
  auto& g = *impl_;
  ConnStream strm(conn.fd, std::move(conn.buffer), g.limits, g.stopping);
  const bool last = ++conn.answered >= g.limits.requests_per_connection;
  bool closed = false;
  const bool ok = process_request(strm, last, closed, nullptr);
  if (!ok || closed || last || g.stopping || svr_sock_ == INVALID_SOCKET) {
    close_connection(conn.fd);
    return;
  }
  // A kept connection waits at the gate for its next request.
  conn.buffer = strm.rest();
  conn.deadline = Clock::now() + g.limits.header_deadline;
  g.park(std::move(conn));
}

}  // namespace vek::serve
