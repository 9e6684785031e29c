#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/front/chat_request.h"
#include "server/front/routes.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

// A connected loopback pair: the accepted (server) end and the client end.
struct Pair {
  int server = -1;
  int client = -1;
  int client_port = 0;
  int server_port = 0;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    server_port = ntohs(a.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    client_port = ntohs(c.sin_port);
  }
  ~Pair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
};

TEST(HttpConnection, FindsTheRequestsSocketAndSeesThePeerLeave) {
  Pair p;
  ASSERT_GE(p.server, 0);
  // The server end is found by the endpoints a request names; the client
  // end (same addresses, ports swapped) is not mistaken for it.
  EXPECT_EQ(connection_socket("127.0.0.1", p.client_port, "127.0.0.1", p.server_port), p.server);
  EXPECT_EQ(connection_socket("127.0.0.1", p.server_port, "127.0.0.1", p.client_port), p.client);
  EXPECT_EQ(connection_socket("127.0.0.2", p.client_port, "127.0.0.1", p.server_port), -1);
  EXPECT_EQ(connection_socket("127.0.0.1", p.client_port, "127.0.0.1", p.server_port + 1), -1);

  struct Step {
    const char* name;
    void (*act)(Pair&);
    bool arrives;  // the step sends something to the server end
    bool closed;
  };
  const Step steps[] = {
      {"idle connection", [](Pair&) {}, false, false},
      {"next request already sent", [](Pair& q) { ASSERT_EQ(::send(q.client, "GET", 3, 0), 3); }, true, false},
      {"client closed", [](Pair& q) {
         ::close(q.client);
         q.client = -1;
       },
       true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act(p);
    // Whatever the step sent has arrived before the check.
    pollfd ready{p.server, POLLIN | POLLRDHUP, 0};
    if (s.arrives) {
      ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    }
    EXPECT_EQ(peer_has_closed(p.server), s.closed);
  }
  EXPECT_FALSE(peer_has_closed(-1));
}

// The watch hears of each connection before any pool thread may serve it
// (a request answered at once would otherwise be unknown to the watch, which
// would later take it for one still sending and cut it at the deadline), and
// is told whether every thread is busy.
TEST(HttpConnectionPool, TellsTheWatchOfAConnectionBeforeServingIt) {
  struct Case {
    const char* name;
    size_t limit;
    int busy;  // connections already being served, each holding a thread
    bool saturated;
  };
  const Case cases[] = {
      {"no thread yet", 2, 0, false},
      {"a thread left to start", 2, 1, false},
      {"every thread busy", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<bool> served{false};
    std::vector<std::pair<bool, bool>> told;  // (saturated, served already) per connection
    std::unique_ptr<httplib::TaskQueue> pool(new_connection_pool(c.limit, [&](bool saturated) {
      // A thread able to serve the new connection gets a moment to do so.
      if (static_cast<int>(told.size()) == c.busy) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      told.emplace_back(saturated, served.load());
    }));
    for (int i = 0; i < c.busy; ++i)
      pool->enqueue([&] {
        ++started;
        released.wait();
      });
    while (started.load() < c.busy) std::this_thread::yield();
    pool->enqueue([&] { served = true; });
    ASSERT_EQ(told.size(), static_cast<size_t>(c.busy + 1));
    EXPECT_EQ(told.back().first, c.saturated);
    EXPECT_FALSE(told.back().second);
    release.set_value();
    pool->shutdown();
    EXPECT_TRUE(served.load());
  }
}

// Sends raw bytes on a fresh connection and reads until the server closes
// it or goes quiet; the reply's status, headers and body.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

RawReply raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  RawReply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading it all
    sent += static_cast<size_t>(n);
  }
  std::string in;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    const size_t cl = in.find("Content-Length: ");
    if (end != std::string::npos && cl != std::string::npos && cl < end &&
        in.size() >= end + 4 + std::stoul(in.substr(cl + 16)))
      break;
  }
  ::close(fd);
  const size_t end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(in.substr(9, 3));
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  return r;
}

// What the HTTP layer refuses by itself comes in the error shape the routes
// use, and a request it could not read closes its connection. Two
// Content-Length headers are refused before any body is read.
TEST(HttpLayer, OwnRefusalsCarryTheErrorShape) {
  httplib::Server server;
  configure_http_server(server, "127.0.0.1", 1);
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* message;  // the start of the error message; null: not an error
    bool closes;
  };
  const std::vector<Case> cases = {
      {"unknown path", "GET /nope HTTP/1.1\r\n" + host + "\r\n", 404, "no such route on this server", false},
      {"body without a length",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nConnection: close\r\n\r\nhello", 411,
       "a request with a body needs a Content-Length header", true},
      {"a space before a header's colon",
       "POST /echo HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length : 2\r\nContent-Length: 5\r\n\r\nhello",
       400, "a header name holds a character", true},
      {"a 3 MB header", "GET /nope HTTP/1.1\r\n" + host + "X-Big: " + std::string(3u << 20, 'a') + "\r\n\r\n", 400,
       "the request could not be read as HTTP", true},
      {"request never finished", "GET /nope HTTP/1.1\r\n" + host, 400, "the request could not be read as HTTP",
       true},
      {"two lengths",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n"
       "hello",
       400, "the request has more than one Content-Length header", true},
      {"one length", "POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 5\r\n\r\nhello",
       200, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = raw_exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.head.find("Connection: close") != std::string::npos, c.closes) << r.head;
    // Said once, also when the request asked for it.
    EXPECT_EQ(r.head.find("Connection: close"), r.head.rfind("Connection: close")) << r.head;
    if (c.message == nullptr) {
      EXPECT_EQ(r.body, "hello");
      continue;
    }
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    if (r.body.empty()) {
      ADD_FAILURE() << "empty body";
      continue;
    }
    const json::Value v = json::parse(r.body);
    EXPECT_TRUE(v["error"]["message"].string.starts_with(c.message)) << r.body;
    EXPECT_EQ(v["error"]["type"].string, "invalid_request_error");
  }
  server.stop();
  serving.join();
}

// One connection that sends requests and reads whole answers in turn.
struct RawConnection {
  int fd = -1;
  std::string in;
  explicit RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // The head of the next whole answer (empty when none came in time).
  std::string answer_head() {
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      const size_t cl = in.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos && cl < end) {
        const size_t whole = end + 4 + std::stoul(in.substr(cl + 16));
        if (in.size() >= whole) {
          const std::string head = in.substr(0, end);
          in.erase(0, whole);
          return head;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return {};
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      in.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server closes the connection within `ms`.
  bool closed_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c = 0;
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }
};

// Requests sent before the answer to the one before them would be read
// ahead and dropped: the first answer says the connection closes, and it
// does at once. Requests sent one after another's answer keep the
// connection, however their headers are written.
TEST(HttpLayer, PipelinedRequestsCloseTheConnectionAnnounced) {
  httplib::Server server;
  configure_http_server(server, "127.0.0.1", 5);
  server.Get("/hi", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get = "GET /hi HTTP/1.1\r\n" + host + "\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::string many_headers = "GET /hi HTTP/1.1\r\n" + host;
  for (int k = 0; k < 30; ++k) many_headers += "X-Header-" + std::to_string(k) + ":value\r\n";
  many_headers += "X-Spaced:    v\r\nX-Tabbed:\tv\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each sent after the answer to the one before
    bool pipelined;
  };
  const std::vector<Case> cases = {
      {"two gets at once", {get + get}, true},
      {"a post and a get at once", {post + get}, true},
      {"a get and most of the next", {get + "GET /hi HTTP/1.1\r\nHo"}, true},
      {"one at a time", {get, get, post, get}, false},
      {"headers written any way", {many_headers, many_headers, post}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    ASSERT_GE(conn.fd, 0);
    for (size_t k = 0; k < c.sends.size(); ++k) {
      conn.send(c.sends[k]);
      const std::string head = conn.answer_head();
      ASSERT_FALSE(head.empty()) << "no answer to send " << k;
      EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
      EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.pipelined) << head;
    }
    if (c.pipelined) {
      EXPECT_TRUE(conn.closed_within(2000));
    }
  }
  server.stop();
  serving.join();
}

TEST(ChatRoute, ExceptionsAnswerInTheErrorShape) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int status;
    const char* type;
    const char* param;        // null: the error names no member
    const char* retry_after;  // null: no Retry-After header
  };
  const std::vector<Case> cases = {
      {"the client's fault", [] { throw BadRequest("bad tool_choice", "tool_choice"); }, 400,
       "invalid_request_error", "tool_choice", nullptr},
      {"images waiting for the decoding budget", [] { throw ServerBusy("image 1 (message 1): busy", 2); }, 503,
       "server_error", nullptr, "2"},
      {"a retry of no time still waits a second", [] { throw ServerBusy("busy", 0); }, 503, "server_error", nullptr,
       "1"},
      {"the server's fault", [] { throw std::runtime_error("boom"); }, 500, "server_error", nullptr, nullptr},
      {"not even an exception", [] { throw 7; }, 500, "server_error", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Response res;
    try {
      c.fail();
    } catch (...) {
      answer_chat_exception(res);
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.has_header("Retry-After"), c.retry_after != nullptr);
    if (c.retry_after != nullptr) {
      EXPECT_EQ(res.get_header_value("Retry-After"), c.retry_after);
    }
    const json::Value v = json::parse(res.body);
    EXPECT_FALSE(v["error"]["message"].string.empty()) << res.body;
    EXPECT_EQ(v["error"]["type"].string, c.type) << res.body;
    if (c.param != nullptr) EXPECT_EQ(v["error"]["param"].string, c.param) << res.body;
    else EXPECT_EQ(v["error"]["param"].kind, json::Kind::Null) << res.body;
  }
}

}  // namespace
}  // namespace vnxp
