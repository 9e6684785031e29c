#include "serve/gate.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>
#include <thread>

namespace vek::serve {
namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server writes until it closes the connection (or 20 s
// pass, which no case here comes near).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Served {
  GatedServer srv;
  int port = 0;
  std::thread listener;
  explicit Served(GateLimits limits) : srv(limits) {
    srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8u << 20, 'b'), "text/plain");
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + std::to_string(req.body.size()), "text/plain");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    listener = std::thread([this] { srv.listen_after_bind(); });
  }
  ~Served() {
    srv.stop();
    listener.join();
  }
};

TEST(ServeGate, AnswersKeptAndPipelinedRequestsAndDropsWhatNeverCompletes) {
  GateLimits limits;
  limits.header_deadline = 1500ms;
  limits.per_client = 2;
  limits.workers = 2;
  Served s(limits);
  ASSERT_GT(s.port, 0);

  // Two requests in one write are both answered at once (the second is
  // read ahead with the first, and must not wait for more bytes).
  const std::string keep = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string close = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int pipelined = connect_to(s.port);
  send_text(pipelined, keep + close);
  std::string answers = read_all(pipelined);
  ::close(pipelined);
  EXPECT_EQ(count(answers, "HTTP/1.1 200 OK"), 2u) << answers;
  EXPECT_EQ(count(answers, "pong"), 2u) << answers;

  // A kept connection waits at the gate between its requests.
  int kept = connect_to(s.port);
  send_text(kept, keep);
  std::string first;
  char buf[4096];
  while (first.find("pong") == std::string::npos) {
    ssize_t n = ::recv(kept, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    first.append(buf, static_cast<size_t>(n));
  }
  send_text(kept, close);
  std::string second = read_all(kept);
  ::close(kept);
  EXPECT_NE(second.find("pong"), std::string::npos) << second;

  // A third waiting connection of the same client pushes out its oldest;
  // the newest is answered once its headers arrive.
  int oldest = connect_to(s.port);
  send_text(oldest, "GET /ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  int middle = connect_to(s.port);
  send_text(middle, "GET /ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  int newest = connect_to(s.port);
  send_text(newest, close);
  EXPECT_EQ(read_all(oldest).substr(0, 12), "HTTP/1.1 503");
  std::string answered = read_all(newest);
  EXPECT_NE(answered.find("pong"), std::string::npos) << answered;

  // A header block still incomplete at the deadline is refused, however
  // the sender keeps trickling: the answer comes while it still sends, a
  // line every 300 ms for well past the deadline.
  bool refused_while_sending = false;
  for (int i = 0; i < 12 && !refused_while_sending; ++i) {
    std::this_thread::sleep_for(300ms);
    (void)!::send(middle, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    pollfd p{middle, POLLIN, 0};
    refused_while_sending = ::poll(&p, 1, 0) > 0;
  }
  EXPECT_TRUE(refused_while_sending);
  EXPECT_EQ(read_all(middle).substr(0, 12), "HTTP/1.1 408");
  ::close(oldest);
  ::close(middle);
  ::close(newest);
}

TEST(ServeGate, RequestArrivalByItsFraming) {
  const std::string post = "POST /x HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string text;
    bool ready;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /x HTTP/1.1\nHost: x\n\n", true},
      {post + "Content-Length: 5\r\n\r\nabcd", false},
      {post + "Content-Length: 5\r\n\r\nabcde", true},
      {post + "content-length:   5  \r\n\r\nabc", false},
      {post + "Content-Length: 0\r\n\r\n", true},
      // Framing that does not read, or is over the limit, goes on at once
      // to the worker, which refuses it.
      {post + "Content-Length: x5\r\n\r\n", true},
      {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nab", true},
      {post + "Content-Length: 101\r\n\r\n", true},
      {chunked, false},
      {chunked + "3\r\nabc\r\n", false},
      {chunked + "3\r\nabc\r\n0\r\n", false},
      {chunked + "3\r\nabc\r\n0\r\n\r\n", true},
      {chunked + "3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n", false},
      {chunked + "3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true},
      {chunked + "3\nabc\n0\n\n", true},
      {chunked + "zz\r\n", true},
      {chunked + "65\r\n", true},
      {chunked + "40\r\n" + std::string(64, 'a') + "\r\n40\r\n", true},
      {post + "Transfer-Encoding: gzip, Chunked\r\n\r\n1\r\na\r\n", false},
      // Framing that outgrows its data goes on too: chunks of one byte
      // behind long size lines, and an endless trailer.
      {chunked + [] {
         std::string many;
         for (int i = 0; i < 3; ++i) many += "1;" + std::string(900, 'x') + "\r\na\r\n";
         return many;
       }(),
       true},
      {chunked + "1\r\na\r\n0\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 200; ++i) lines += "X-T: 1\r\n";
         return lines;
       }(),
       true},
  };
  for (const auto& c : cases) {
    RequestScan scan;
    EXPECT_EQ(request_ready(c.text, scan, 100), c.ready) << c.text;
    // Arriving a byte at a time gives the same verdict at the end, and no
    // earlier one.
    RequestScan step;
    bool early = false;
    for (size_t n = 1; n < c.text.size(); ++n) early = early || request_ready(std::string_view(c.text).substr(0, n), step, 100);
    if (c.ready) EXPECT_TRUE(early || request_ready(c.text, step, 100)) << c.text;
    else EXPECT_FALSE(early || request_ready(c.text, step, 100)) << c.text;
  }
}

// Peers that trickle their bodies or never read their answers hold no
// worker: with two workers, a ping is answered while more of each are held.
TEST(ServeGate, TricklingBodiesAndStalledReadersLeaveTheWorkersFree) {
  GateLimits limits;
  limits.workers = 2;
  limits.per_client = 16;
  // Long enough that a worker waiting on any of them would starve the ping.
  limits.read_timeout = 30s;
  limits.write_timeout = 30s;
  limits.request_deadline = 30s;
  limits.answer_deadline = 30s;
  Served s(limits);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(s.port);
    send_text(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    held.push_back(fd);
  }
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(s.port);
    int small = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    held.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  int ping = connect_to(s.port);
  send_text(ping, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  pollfd p{ping, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  std::string answer = read_all(ping);
  EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
  ::close(ping);

  // The trickled body, once whole, is answered; a stalled reader that
  // starts reading gets its whole answer.
  send_text(held[0], "cdefghij");
  char buf[4096];
  std::string echoed;
  while (echoed.find("got 10") == std::string::npos) {
    ssize_t n = ::recv(held[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << echoed;
    echoed.append(buf, static_cast<size_t>(n));
  }
  size_t body = 0;
  std::string head;
  for (;;) {
    ssize_t n = ::recv(held[4], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, static_cast<size_t>(n));
      if (auto at = head.find("\r\n\r\n"); at != std::string::npos) body = head.size() - at - 4;
    } else {
      body += static_cast<size_t>(n);
    }
    if (body >= (8u << 20)) break;
  }
  EXPECT_EQ(body, 8u << 20);
  for (int fd : held) ::close(fd);
}

// One client holds at most its share of the workers; another client's
// request is answered meanwhile. Both clients are loopback, told apart by
// their addresses (127.0.0.1 and 127.0.0.2).
TEST(ServeGate, OneClientHoldsOnlyItsShareOfTheWorkers) {
  GateLimits limits;
  limits.workers = 3;
  limits.per_client_workers = 2;
  GatedServer srv(limits);
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  srv.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    ++holding;
    while (!release) std::this_thread::sleep_for(10ms);
    res.set_content("held", "text/plain");
  });
  srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  int port = srv.bind_to_any_port("0.0.0.0");
  std::thread listener([&] { srv.listen_after_bind(); });
  auto connect_from = [&](const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_from("127.0.0.1"));
    send_text(held.back(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  for (int i = 0; i < 200 && holding < 2; ++i) std::this_thread::sleep_for(10ms);
  int other = connect_from("127.0.0.2");
  send_text(other, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  pollfd p{other, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_NE(read_all(other).find("pong"), std::string::npos);
  EXPECT_EQ(holding, 2);
  release = true;
  for (int fd : held) {
    EXPECT_NE(read_all(fd).find("held"), std::string::npos);
    ::close(fd);
  }
  ::close(other);
  srv.stop();
  listener.join();
}

}  // namespace
}  // namespace vek::serve
