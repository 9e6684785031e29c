#include "http/test_server.hpp"

#include <algorithm>

#include <httplib.h>

namespace vek::http::testing {

struct TestServer::Impl {
  void handle(const httplib::Request& req, httplib::Response& res) {
    Script script;
    {
      // The lock covers only the bookkeeping. The script is copied out so that waiting and
      // streaming below do not block other requests or the test's own calls.
      std::lock_guard l(m);
      Seen s{req.method, req.path, req.body, {}};
      for (const auto& [name, value] : req.headers) s.headers.emplace(name, value);
      // Recorded before the route lookup, so requests without a script show up in requests() too.
      seen.push_back(std::move(s));
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 599;
        res.set_content("no script for " + req.path, "text/plain");
        return;
      }
      auto& [scripts, next] = it->second;
      // The last script repeats once the list runs out: with two scripts, successive requests get
      // 0, 1, 1.
      script = scripts[std::min(next, scripts.size() - 1)];
      ++next;
    }
    while (hold_head && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = script.status;
    // The provider runs after handle has returned, so it captures its own copy of the script.
    res.set_chunked_content_provider(script.content_type, [this, script](size_t, httplib::DataSink& sink) {
      for (const auto& c : script.chunks) {
        if (!sink.write(c.data(), c.size())) return false;
        // A short pause lets the pieces arrive as separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (script.hold) {
        // Regular small writes are how a departed client gets noticed while the response is held
        // open.
        while (!stopping) {
          if (!sink.is_writable() || !sink.write(":\n", 2)) {
            client_left = true;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
      }
      // Returning without sink.done() leaves out the final chunk, so the client sees a body that
      // was broken off.
      if (script.cut) return false;
      sink.done();
      return true;
    });
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex m;
  std::map<std::string, std::pair<std::vector<Script>, size_t>> routes;
  std::vector<Seen> seen;
  std::atomic<bool> stopping{false};
  std::atomic<bool> client_left{false};
  std::atomic<bool> hold_head{false};
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.port = i.server.bind_to_any_port("127.0.0.1");
  i.server.Post(".*", [&i](const httplib::Request& req, httplib::Response& res) { i.handle(req, res); });
  i.server.Get(".*", [&i](const httplib::Request& req, httplib::Response& res) { i.handle(req, res); });
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  // Stopping works only once the accept loop runs.
  while (!i.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  // Must be set before the join: handlers waiting in a hold loop leave it only when they see
  // stopping.
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestServer::port() const { return impl_->port; }

void TestServer::on(const std::string& path, std::vector<Script> scripts) {
  std::lock_guard l(impl_->m);
  // Setting a path again replaces its list and restarts at the first script.
  impl_->routes[path] = {std::move(scripts), 0};
}

std::vector<Seen> TestServer::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->seen;
}

bool TestServer::client_left() const { return impl_->client_left; }

void TestServer::hold_head(bool hold) { impl_->hold_head = hold; }

}  // namespace vek::http::testing
