#include "serve/gate.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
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

}  // namespace
}  // namespace vek::serve
