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

}  // namespace vek::http::testing
