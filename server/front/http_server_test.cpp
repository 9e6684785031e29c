#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vnxp
