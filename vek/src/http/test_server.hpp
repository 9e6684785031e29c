#pragma once

// An in-process HTTP server on 127.0.0.1 for tests: each route answers with
// a scripted status and body, sent in the given pieces. Include only from
// test sources; the server itself (cpp-httplib) is compiled once, in
// test_server.cpp.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vek::http::testing {

// One scripted answer.
struct Script {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> chunks;
  // End the connection after the chunks without finishing the body (a
  // stream cut in the middle).
  bool cut = false;
  // After the chunks, keep the answer open (sending nothing) until the
  // client goes away or the server stops.
  bool hold = false;
};

// Header names compare without regard to case, as HTTP has them.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// A request as the server received it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string, HeaderNameLess> headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Answers requests to `path` with the scripts in turn; the last one repeats.
  void on(const std::string& path, std::vector<Script> scripts);
  void on(const std::string& path, Script script) { on(path, std::vector<Script>{std::move(script)}); }

  std::vector<Seen> requests() const;
  // Whether a held answer noticed that its client went away.
  bool client_left() const;
  // While set, requests get no answer at all, not even its head, until the
  // server stops (a host that accepted the request and went silent).
  void hold_head(bool hold);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server on 127.0.0.1 that answers every connection with the same bytes,
// written as given in pieces, for answers no well-behaved server would
// send (broken chunk sizes, huge headers, early closes).
struct RawScript {
  std::vector<std::string> pieces;
  // After the pieces, keep the connection open (sending nothing) until the
  // server stops.
  bool hold = false;
};

// A listening socket on 127.0.0.1 at a free port (set in `port`).
inline int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("test server: cannot listen");
  port = ntohs(a.sin_port);
  return fd;
}

class RawServer {
 public:
  explicit RawServer(RawScript script) : script_(std::move(script)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far, head and body as sent.
  std::vector<std::string> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    // The request: its head, then as many body bytes as Content-Length says.
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      if (!wait_readable(c)) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        std::string lower = in.substr(0, end);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 17));
        want = end + 4 + length;
      }
    }
    {
      std::lock_guard l(m_);
      requests_.push_back(in);
    }
    for (const std::string& piece : script_.pieces) {
      if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
      // A short pause lets the pieces arrive as separate reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (script_.hold && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  RawScript script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
};

}  // namespace vek::http::testing
