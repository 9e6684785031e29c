#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/front/routes.h"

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

}  // namespace
}  // namespace vnxp
