#pragma once

// An in-process HTTP server on 127.0.0.1 for tests: each route answers with
// a scripted status and body, sent in the given pieces. Include only from
// test sources (it pulls in cpp-httplib).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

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

// A request as the server received it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class TestServer {
 public:
  TestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping works only once the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers requests to `path` with the scripts in turn; the last one repeats.
  void on(const std::string& path, std::vector<Script> scripts) {
    std::lock_guard l(m_);
    routes_[path] = {std::move(scripts), 0};
  }
  void on(const std::string& path, Script script) { on(path, std::vector<Script>{std::move(script)}); }

  std::vector<Seen> requests() const {
    std::lock_guard l(m_);
    return seen_;
  }
  // Whether a held answer noticed that its client went away.
  bool client_left() const { return client_left_; }
  // While set, requests get no answer at all, not even its head, until the
  // server stops (a host that accepted the request and went silent).
  void hold_head(bool hold) { hold_head_ = hold; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Script script;
    {
      std::lock_guard l(m_);
      seen_.push_back({req.method, req.path, req.body, req.headers});
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 599;
        res.set_content("no script for " + req.path, "text/plain");
        return;
      }
      auto& [scripts, next] = it->second;
      script = scripts[std::min(next, scripts.size() - 1)];
      ++next;
    }
    while (hold_head_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = script.status;
    res.set_chunked_content_provider(
        script.content_type, [this, script](size_t, httplib::DataSink& sink) {
          for (const auto& c : script.chunks) {
            if (!sink.write(c.data(), c.size())) return false;
            // A short pause lets the pieces arrive as separate reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          if (script.hold) {
            while (!stopping_) {
              if (!sink.is_writable() || !sink.write(":\n", 2)) {
                client_left_ = true;
                return false;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
          }
          if (script.cut) return false;
          sink.done();
          return true;
        });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, std::pair<std::vector<Script>, size_t>> routes_;
  std::vector<Seen> seen_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> client_left_{false};
  std::atomic<bool> hold_head_{false};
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

class RawServer {
 public:
  explicit RawServer(RawScript script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw test server: cannot listen");
    port_ = ntohs(a.sin_port);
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
