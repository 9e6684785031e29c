/*
 * Runs the HTTP client against servers on the loopback interface and checks what both sides see.
 * The HttpClient tests run once per carrier, so the built-in connection and libcurl are held to
 * the same results. TestServer plays scripted answers, RawServer sends given bytes and records the
 * requests as text, and Listener leaves accepting to the test. The HttpCarrier tests cover
 * connections opened ahead of time and the choice of proxy, and the last two check the plain text
 * helpers. The proxy test changes settings of the whole process and takes them back after each
 * request.
 */
#include "http/client.hpp"

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "http/test_server.hpp"
#include "util/env.hpp"
#include "util/idle.hpp"

namespace vek::http {
namespace {

using namespace std::chrono_literals;
using testing::RawScript;
using testing::RawServer;
using testing::Script;
using testing::TestServer;

// Every client test runs with both carriers: the built-in one that plain
// http:// requests to these local servers take, and libcurl.
class HttpClient : public ::testing::TestWithParam<Carrier> {
 protected:
  // The test's parameter overwrites whatever carrier the options name, so each test body is
  // written once for both.
  ClientHandle make_client(ClientOptions o = {}) {
    o.carrier = GetParam();
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c);
    return *c;
  }
};

// The lambda gives the two runs readable name endings in place of numbers.
INSTANTIATE_TEST_SUITE_P(Carriers, HttpClient, ::testing::Values(Carrier::automatic, Carrier::libcurl),
                         [](const auto& info) { return info.param == Carrier::libcurl ? "libcurl" : "builtin"; });

TEST_P(HttpClient, SendsHeadersAndBodyAndStreamsTheAnswer) {
  TestServer server;
  server.on("/v1/x", Script{.chunks = {"data: a\n", "data: b\n", "\n"}});
  auto client = make_client({.default_headers = {{"Authorization", "Bearer k"}}});
  auto res = client->send({.url = server.base_url() + "/v1/x",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = R"({"a":1})"});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status(), 200);
  auto body = res->read_to_end();
  ASSERT_TRUE(body);
  // Only the joined text is compared, since how the pieces are grouped into chunks is up to the
  // carrier.
  EXPECT_EQ(*body, "data: a\ndata: b\n\n");
  auto seen = server.requests();
  // Exactly one request: nothing was sent twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // send_curl adds a bare "Expect:" to its list, which must suppress the header and not send an
  // empty one.
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

// A status outside 200..299 still makes send succeed; only is_success tells it apart, and the body
// stays readable.
TEST_P(HttpClient, ErrorStatusesAreAnswersWithTheirBody) {
  TestServer server;
  server.on("/e", Script{.status = 529, .content_type = "application/json", .chunks = {R"({"error":"busy"})"}});
  auto res = make_client()->send({.url = server.base_url() + "/e"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status(), 529);
  EXPECT_FALSE(res->is_success());
  // The "?" stands for a failed read, so it cannot be confused with an empty body.
  EXPECT_EQ(res->read_to_end().value_or("?"), R"({"error":"busy"})");
}

// Takes three failures in turn: a refused connection, a body broken off, and a time limit that
// runs out during the body.
TEST_P(HttpClient, FailuresAreClassified) {
  // A port that was just free: nothing listens there.
  int closed_port;
  {
    TestServer s;
    // The server goes away at the end of the block and frees the port, while its number is kept.
    closed_port = s.port();
  }
  auto refused = make_client({.connect_timeout = 2s})->send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect);
  EXPECT_FALSE(refused.error().body);
  EXPECT_FALSE(refused.error().message.empty());

  TestServer server;
  server.on("/cut", Script{.chunks = {"data: partial"}, .cut = true});
  auto res = make_client()->send({.url = server.base_url() + "/cut"});
  ASSERT_TRUE(res);
  std::string got;
  // Declared outside the loop so that the last result can be examined. The loop stops on an error
  // as well as on a normal end, and the assertions below tell which it was.
  Outcome<std::optional<std::string>> chunk;
  while ((chunk = res->read_chunk()) && *chunk) got += **chunk;
  // What arrived before the break must be handed out before the error is.
  EXPECT_EQ(got, "data: partial");
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().body);

  server.on("/slow", Script{.chunks = {"x"}, .hold = true});
  // The head arrives within the limit, so send succeeds; the 300 ms cover the body too and run out
  // in read_to_end.
  auto slow = make_client({.total_timeout = 300ms})->send({.url = server.base_url() + "/slow"});
  ASSERT_TRUE(slow);
  auto rest = slow->read_to_end();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().timeout);
}

TEST_P(HttpClient, TheConsumerCanStopAStreamThatNeverEnds) {
  TestServer server;
  server.on("/hold", Script{.chunks = {"data: 1\n"}, .hold = true});
  std::atomic<bool> stop{false};
  // The check refers to a local variable, which is declared before the response and so outlives
  // it.
  auto res = make_client()->send({.url = server.base_url() + "/hold", .cancelled = [&] { return stop.load(); }});
  ASSERT_TRUE(res);
  auto first = res->read_chunk();
  ASSERT_TRUE(first && *first);
  std::jthread stopper([&] {
    // The pause gives the reader time to be waiting inside read_chunk, so the cancel has to end a
    // wait and not just stop the next call.
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  Outcome<std::optional<std::string>> chunk;
  while ((chunk = res->read_chunk()) && *chunk) {
  }
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().cancelled);
  // Both carriers must use the same text, which the libcurl side sets in CurlExchange::error.
  EXPECT_EQ(chunk.error().message, "request cancelled");
}

// How an answer's body ends, well-formed or not.
TEST_P(HttpClient, BodyFramings) {
  // One header line with a value of 409,600 bytes, more than either carrier accepts.
  const std::string big_header = "X-Big: " + std::string(400 * 1024, 'a') + "\r\n";
  struct Case {
    const char* label;
    // The answer's bytes, cut at the places where a read might end, such as between a carriage
    // return and its line feed.
    std::vector<std::string> pieces;
    // With nullptr, body_error says where the failure is due: false means send itself fails, true
    // means the head is good and reading fails.
    const char* body;  // nullptr: the exchange fails
    bool body_error = false;  // the failure comes while the body is read
    int status = 200;
  } cases[] = {
      {"content length, split", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo wor", "ld"}, "hello world"},
      {"chunked with extensions",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\n\r\n"},
       "hello world"},
      {"chunks split everywhere",
       {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5\r", "\nhe", "llo\r", "\n6\r\n wor", "ld\r\n0",
        "\r\n\r\n"},
       "hello world"},
      {"chunked with trailers",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"},
       "abc"},
      {"chunked upper-case hex", {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n"},
       "0123456789"},
      {"ended by the close", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc", "def"}, "abcdef"},
      {"HTTP/1.0, no length", {"HTTP/1.0 200 OK\r\n\r\nold"}, "old"},
      {"bare line feeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi"}, "hi"},
      {"interim answer first", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"}, "ok",
       false, 201},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, "", false, 204},
      {"content coding passed on as is", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8bzz"},
       "\x1f\x8bzz"},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nxx\r\n0\r\n\r\n"},
       nullptr, true},
      {"chunk without its line end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"},
       nullptr, true},
      {"close inside a chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"}, nullptr, true},
      {"close before the length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, nullptr, true},
      {"oversized header", {"HTTP/1.1 200 OK\r\n" + big_header + "\r\nbody"}, nullptr},
      {"close inside the header", {"HTTP/1.1 200 OK\r\nContent-Le"}, nullptr},
      {"empty reply", {}, nullptr},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each case, since several of the answers end only by closing the connection.
    RawServer server({.pieces = c.pieces});
    // The limit turns a missed end of the body into a failed check instead of a test that hangs.
    auto res = make_client({.total_timeout = 10s})->send({.method = "GET", .url = server.base_url() + "/x"});
    if (!res) {
      EXPECT_EQ(c.body, nullptr) << res.error().message;
      EXPECT_FALSE(c.body_error);
      // A malformed or missing head is none of the special kinds, so every flag checked here must
      // be off.
      EXPECT_FALSE(res.error().body || res.error().timeout || res.error().connect || res.error().cancelled);
      EXPECT_FALSE(res.error().message.empty());
      continue;
    }
    EXPECT_EQ(res->status(), c.status);
    auto body = res->read_to_end();
    if (c.body) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, c.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(c.body_error);
      // The head was accepted, so the same sort of malformed input now has to carry the body flag.
      EXPECT_TRUE(body.error().body);
      EXPECT_FALSE(body.error().timeout || body.error().connect || body.error().cancelled);
      // The peer's bytes are not repeated in the message.
      EXPECT_EQ(body.error().message.find("abc"), std::string::npos) << body.error().message;
    }
  }
}

// Checks which lines of two heads in a row are kept, and how a name is looked up among them.
TEST_P(HttpClient, HeadersOfTheFinalAnswer) {
  RawServer server({.pieces = {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nx-request-id:  abc \r\nX-Twice: first\r\nX-Twice: second\r\n"
                               "Content-Length: 0\r\n\r\n"}});
  auto res = make_client()->send({.method = "GET", .url = server.base_url() + "/"});
  ASSERT_TRUE(res) << res.error().message;
  // The name differs in case from the one sent, and the blanks on both sides of the value are
  // gone.
  EXPECT_EQ(res->header("X-Request-Id"), "abc");
  // With a repeated header the first value wins; the two are not joined.
  EXPECT_EQ(res->header("x-twice"), "first");
  // The interim head was thrown away when the second status line came.
  EXPECT_EQ(res->header("X-Interim"), std::nullopt);
  // A name that is only the beginning of a longer one must not match.
  EXPECT_EQ(res->header("X-Request"), std::nullopt);
}

// The request as it goes on the wire: request line, Host with its port,
// the length of the body, headers given without a value left out.
TEST_P(HttpClient, RequestsOnTheWire) {
  // One server takes all the cases and its list of requests grows, so the newest is always the
  // last entry.
  RawServer server({.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string big_body;
  // Counting numbers make a lost, repeated or swapped part change the text, which a run of one
  // letter would hide. The loop stops at the first length of at least 6 MiB, 6,291,456 bytes.
  for (int i = 0; big_body.size() < (std::size_t{6} << 20); ++i) big_body += std::to_string(i) + ',';
  struct Case {
    const char* label;
    Request request;
    // Texts the raw request must contain; a line end in front ties a header to the start of its
    // line.
    std::vector<std::string> present;
    // Texts that must not occur, such as the URL's fragment, a header without a value, or the form
    // content type that libcurl gives a POST that names none.
    std::vector<std::string> absent;
  } cases[] = {
      {"post with a body",
       {.url = server.base_url() + "/v1/chat?x=1#frag",
        .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
        .body = R"({"a":1})"},
       {"POST /v1/chat?x=1 HTTP/1.1\r\n", "\r\nHost: " + host + "\r\n", "\r\nContent-Length: 7\r\n",
        "\r\nContent-Type: application/json\r\n", "\r\n\r\n{\"a\":1}"},
       {"Expect", "X-Empty", "frag", "x-www-form"}},
      {"get of a bare origin", {.method = "GET", .url = server.base_url()},
       {"GET / HTTP/1.1\r\n", "\r\nHost: " + host + "\r\n"}, {"Content-Length", "Content-Type"}},
      {"pinned name", {.method = "GET", .url = "http://model.test:" + std::to_string(server.port()) + "/p",
                       .pinned = {"model.test:" + std::to_string(server.port()) + ":127.0.0.1"}},
       {"GET /p HTTP/1.1\r\n", "\r\nHost: model.test:" + std::to_string(server.port()) + "\r\n"}, {}},
      {"delete without a body", {.method = "DELETE", .url = server.base_url() + "/item"},
       {"DELETE /item HTTP/1.1\r\n"}, {"Content-Length"}},
      // More than a socket takes at once: the body goes out in several
      // writes, the first of them ending inside it.
      {"post with a body larger than the socket's buffer",
       {.url = server.base_url() + "/big", .body = big_body},
       {"\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n", "\r\n\r\n" + big_body}, {}},
  };
  size_t n = 0;
  // Not const, because the request is moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = make_client()->send(std::move(c.request));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->read_to_end().value_or("?"), "");
    auto seen = server.requests();
    // Each case must add exactly one request, so one that was silently sent again shows up here.
    ASSERT_EQ(seen.size(), ++n);
    const std::string shown = seen.back().substr(0, 2000);  // the start of a big request is enough to see
    for (const auto& p : c.present) EXPECT_NE(seen.back().find(p), std::string::npos) << p.substr(0, 200) << " in\n" << shown;
    for (const auto& a : c.absent) EXPECT_EQ(seen.back().find(a), std::string::npos) << a << " in\n" << shown;
  }
}

TEST_P(HttpClient, IPv6Literals) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to the loopback address with port 0 is the probe: it fails where IPv6 is missing or
  // turned off, and the test is then skipped.
  const bool have_v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  httplib::Server server;
  server.Get("/six", [](const httplib::Request& req, httplib::Response& res) {
    // Sends the Host header back as the body, which lets the client side check that brackets and
    // port were kept.
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  // The port is bound before the thread starts, so the URL can be built without waiting for the
  // server.
  const int port = server.bind_to_any_port("::1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  {
    auto res = make_client()->send({.method = "GET", .url = "http://[::1]:" + std::to_string(port) + "/six"});
    // Not an ASSERT: returning early would destroy a thread that was not joined, which ends the
    // whole program.
    EXPECT_TRUE(res) << res.error().message;
    if (res) { EXPECT_EQ(res->read_to_end().value_or("?"), "[::1]:" + std::to_string(port)); }
  }
  // Has to come before the join, since the thread's listen call returns only once the server is
  // stopped.
  server.stop();
  t.join();
}

// Exchanges that end before the answer's head: the time limit, the
// caller, a pin that cannot be read.
TEST_P(HttpClient, EndsBeforeTheHead) {
  TestServer server;
  server.on("/h", Script{.chunks = {"x"}});
  // From here the server keeps the head back, so both requests below are still inside send when
  // they end.
  server.hold_head(true);
  auto slow = make_client({.total_timeout = 200ms})->send({.url = server.base_url() + "/h"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().timeout);
  // No head had arrived, so the failure must not count as one of the body.
  EXPECT_FALSE(slow.error().body);

  std::atomic<bool> stop{false};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  // The cancel check travels in the request and has to work before there is a Response to set one
  // on.
  auto stopped = make_client()->send({.url = server.base_url() + "/h", .cancelled = [&] { return stop.load(); }});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled);
  EXPECT_FALSE(stopped.error().body);
  server.hold_head(false);

  // The built-in carrier never looks a name up when a pin cannot be read
  // (libcurl skips such a pin and would look the name up).
  if (GetParam() == Carrier::libcurl) return;
  // The address in the pin is not readable, and names under .invalid never resolve, so the request
  // has to fail as a connection that could not be made.
  auto unpinned = make_client({.connect_timeout = 2s})->send(
      {.url = "http://model.invalid:" + std::to_string(server.port()) + "/h", .pinned = {"model.invalid:" + std::to_string(server.port()) + ":not-an-address"}});
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(unpinned.error().connect);
}

// What a thread queued for its idle time is done while the carrier waits
// for the answer, not after it: the server here answers only
// once that work has run (or gives up after a while and says so).
TEST_P(HttpClient, IdleWorkRunsWhileTheAnswerIsAwaited) {
  std::atomic<int> ran{0};
  httplib::Server server;
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The five seconds keep the handler from waiting forever if the work never runs; the answer's
    // text then says so.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (ran.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    res.set_content(ran.load() ? "after the work" : "no work in the wait", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });

  // Queued on the thread that calls send next, as that is the thread whose waiting is to be used.
  util::idle::when_waiting([&] { ran.fetch_add(1); });
  auto res = make_client()->send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/slow"});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->read_to_end().value_or(""), "after the work");
  // A counter and not a flag, so that a second run of the work would be noticed.
  EXPECT_EQ(ran.load(), 1) << "the work runs once";
  server.stop();
}

// A loopback listener the test accepts on itself, to see when connections
// arrive and what happens on each.
struct Listener {
  int port = 0;  // before `fd`: set while `fd` is made
  int fd = testing::listen_on_loopback(port);
  ~Listener() { ::close(fd); }
  // Whether a connection waits to be accepted within `ms`.
  bool pending(int ms) const {
    // A listening socket becomes readable when a connection is in its queue. Polling does not
    // accept it, so this can be asked repeatedly; 0 asks only about this moment.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Accepts one connection, reads a request's head and answers "ok"; gives
  // up after two seconds without a connection or a request.
  void answer_one() const {
    if (!pending(2000)) return;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Limits each receive to two seconds, after which recv fails and the loop below ends.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char buf[1024];
    // Searches all that was received so far, since the blank line may be split between two reads.
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // Announces the close that follows, so the client has no reason to keep the connection for
    // another request.
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }
};

// Each block sets up a different fate for the connection opened ahead: used, closed too early,
// dropped with the request on it, refused, or never opened.
TEST(HttpCarrier, AConnectionOpenedAheadCarriesTheNextRequest) {
  auto client = Client::create({.total_timeout = 5s});
  ASSERT_TRUE(client);
  // Turns every outcome into one string, so a failed comparison prints the transport error itself.
  auto get = [&](const std::string& url) {
    auto res = (*client)->send({.method = "GET", .url = url});
    return res ? res->read_to_end().value_or("(unread)") : "error: " + res.error().message;
  };
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // A fresh listener for each host, so its queue holds only connections of this round.
    Listener server;
    const std::string url = fmt::format("http://{}:{}/v1/chat/completions", host, server.port);
    (*client)->preconnect(url);
    // The connection is there before any request is sent.
    ASSERT_TRUE(server.pending(2000)) << host;
    std::jthread answering([&] { server.answer_one(); });
    EXPECT_EQ(get(url), "ok") << host;
    // Joined first, so the opened connection has been accepted by now and anything still in the
    // queue would be a second one.
    answering.join();
    EXPECT_FALSE(server.pending(0)) << host << ": the request took the connection opened for it";
  }

  // A connection the server closed before it was used: the request opens
  // its own and gets its answer.
  {
    Listener server;
    const std::string url = fmt::format("http://127.0.0.1:{}/x", server.port);
    (*client)->preconnect(url);
    ASSERT_TRUE(server.pending(2000));
    ::close(::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
    // Leaves time for the close to reach the client, so the connection is already stale when the
    // request starts.
    std::this_thread::sleep_for(20ms);
    std::jthread answering([&] { server.answer_one(); });
    EXPECT_EQ(get(url), "ok");
  }

  // A connection the server drops once the request is on it, unread and
  // unanswered: the request is sent again over a new connection.
  {
    Listener server;
    const std::string url = fmt::format("http://127.0.0.1:{}/x", server.port);
    (*client)->preconnect(url);
    ASSERT_TRUE(server.pending(2000));
    std::jthread dropping([&] {
      const int early = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Waits until the request has arrived, or two seconds, without reading it; the close that
      // follows then leaves it unanswered.
      pollfd p{early, POLLIN, 0};
      ::poll(&p, 1, 2000);
      ::close(early);
      // Serves the second connection, the one the repeated request has to open.
      server.answer_one();
    });
    EXPECT_EQ(get(url), "ok");
  }

  // Nobody listening: the request fails as it would have without it.
  int closed_port = 0;
  {
    Listener gone;
    // The number outlives the listener, whose destructor closes the socket at the end of the
    // block.
    closed_port = gone.port;
  }
  const std::string dead = fmt::format("http://127.0.0.1:{}/x", closed_port);
  (*client)->preconnect(dead);
  auto res = (*client)->send({.method = "GET", .url = dead});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().connect) << res.error().message;

  // A name that would need a lookup is not connected to ahead of time.
  Listener server;
  (*client)->preconnect(fmt::format("http://model.invalid:{}/x", server.port));
  // Nothing is expected to arrive, so a short wait is enough.
  EXPECT_FALSE(server.pending(50));
}

// Both carriers reach the same server whatever the proxy settings: the
// built-in one is only used where no proxy applies, libcurl decides for
// itself from the same settings.
TEST(HttpCarrier, ProxiesFromTheEnvironmentAreHonoured) {
  // The two servers answer with different words, so the body alone shows which way a request went.
  RawServer proxy({.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy"}});
  RawServer origin({.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin"}});
  const std::string port = std::to_string(origin.port());
  const std::string url = "http://origin.test:" + port + "/";
  // The pin leads the made-up name to the loopback address without a lookup, on the port of the
  // origin server.
  const std::vector<std::string> pins = {"origin.test:" + port + ":127.0.0.1"};
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string http_proxy;
    const char* no_proxy;
    // Set, it wins over a proxy that would otherwise apply.
    bool direct;
    const char* answer;
  } cases[] = {
      {"", "", false, "origin"},
      {via, "", false, "proxy"},
      {via, "other.example, .test", false, "origin"},
      {via, "other.example origin.test", false, "origin"},
      {via, "ORIGIN.TEST.", false, "origin"},
      {via, "*", false, "origin"},
      {via, "gin.test", false, "proxy"},
      {via, "www.origin.test", false, "proxy"},
      {via, "", true, "origin"},
  };
  for (const Case& c : cases) {
    for (Carrier carrier : {Carrier::automatic, Carrier::libcurl}) {
      SCOPED_TRACE(::testing::Message() << c.http_proxy << " / " << c.no_proxy << " / "
                                      << (carrier == Carrier::libcurl ? "libcurl" : "builtin"));
      util::env::set("http_proxy", c.http_proxy);
      util::env::set("no_proxy", c.no_proxy);
      // The client is a temporary that is gone before the body is read, so a response must not
      // depend on the client that made it.
      auto res = Client({.direct = c.direct, .carrier = carrier}).send({.method = "GET", .url = url, .pinned = pins});
      // Taken back before the first assertion, which could leave the test and let the settings
      // reach later ones.
      util::env::unset("http_proxy");
      util::env::unset("no_proxy");
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->read_to_end().value_or("?"), c.answer);
    }
  }
  // The proxy was asked for the whole URL.
  ASSERT_FALSE(proxy.requests().empty());
  // A proxy gets the full URL in the request line, where an origin server gets only the path. The
  // first entry comes from an automatic client, which plain_route passed on to libcurl because a
  // proxy applied.
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + url + " HTTP/1.1\r\n")) << proxy.requests()[0];
}

TEST(HttpStatus, DisplayUsesTheStandardReasonPhrase) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{404, "404 Not Found"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {529, "529 <unknown status code>"},
               {200, "200 OK"}};
  // The 529 case covers a code without a standard phrase, which still has to show its number.
  for (const auto& c : cases) EXPECT_EQ(status_display(c.code), c.text);
}

TEST(HttpHeaders, ValidHeaderValues) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(is_valid_header_value("Bearer "));
  // The two UTF-8 bytes of the accented letter are above 127 and allowed.
  EXPECT_TRUE(is_valid_header_value("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7F"));
  // The length is given because the literal would otherwise end at its zero byte, leaving "a",
  // which is valid.
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace vek::http
