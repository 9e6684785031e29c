/*
 * Runs the request checks over tables of inputs and expected statuses, where 0 means accepted. The
 * checks are plain functions of their arguments, so no server or socket is needed, and a row can
 * be added or moved without affecting the others. Failure output names the row's inputs, since a
 * loop would otherwise hide which one failed.
 */
#include "server/front/request_guard.h"

#include <gtest/gtest.h>

namespace vnxp {
namespace {

// Each row changes one thing about a request that would otherwise pass, so the expected status
// points to a single rule. A row with two faults would only show the rule checked first: Host,
// then Origin, then body type.
TEST(RequestGuard, HostOriginAndBodyType) {
  struct Case {
    std::string bind;
    std::string method;
    std::string host;  // "-" for no Host header
    std::string origin;  // "-" for no Origin header
    std::string content_type;
    bool has_body;
    int status;
  };
  // "localhost:80x" is refused for its port and the empty Host for having no name, while "-"
  // leaves the header out and passes. A POST without a body needs no content type.
  const Case cases[] = {
      {"127.0.0.1", "GET", "127.0.0.1:8765", "-", "", false, 0},
      {"127.0.0.1", "GET", "localhost:8765", "-", "", false, 0},
      {"127.0.0.1", "GET", "LOCALHOST", "-", "", false, 0},
      {"127.0.0.1", "GET", "[::1]:8765", "-", "", false, 0},
      {"127.0.0.1", "GET", "127.1.2.3", "-", "", false, 0},
      {"127.0.0.1", "GET", "-", "-", "", false, 0},
      // A rebound name reaching the loopback socket.
      {"127.0.0.1", "GET", "evil.example:8765", "-", "", false, 403},
      {"127.0.0.1", "GET", "localhost.evil.example", "-", "", false, 403},
      {"127.0.0.1", "GET", "127.0.0.1.evil.example", "-", "", false, 403},
      {"127.0.0.1", "GET", "localhost:80x", "-", "", false, 403},
      {"127.0.0.1", "GET", "", "-", "", false, 403},
      // Web origins: only loopback ones.
      {"127.0.0.1", "POST", "localhost", "http://localhost:3000", "application/json", true, 0},
      {"127.0.0.1", "POST", "localhost", "https://127.0.0.1", "application/json", true, 0},
      {"127.0.0.1", "POST", "localhost", "https://evil.example", "application/json", true, 403},
      {"127.0.0.1", "GET", "localhost", "null", "", false, 403},
      {"127.0.0.1", "GET", "localhost", "http://localhost@evil.example", "", false, 403},
      {"127.0.0.1", "GET", "localhost", "file://", "", false, 403},
      // Bodies must be JSON.
      {"127.0.0.1", "POST", "localhost", "-", "text/plain", true, 415},
      {"127.0.0.1", "POST", "localhost", "-", "", true, 415},
      {"127.0.0.1", "POST", "localhost", "-", "application/x-www-form-urlencoded", true, 415},
      {"127.0.0.1", "POST", "localhost", "-", "Application/JSON; charset=utf-8", true, 0},
      {"127.0.0.1", "POST", "localhost", "-", "", false, 0},
      // Bound to every address on purpose: IP literals and the bind name pass.
      {"0.0.0.0", "GET", "192.168.1.5:8765", "-", "", false, 0},
      {"0.0.0.0", "GET", "evil.example", "-", "", false, 403},
      {"myhost.lan", "GET", "myhost.lan:8765", "-", "", false, 0},
  };
  for (const Case& c : cases) {
    // "-" is turned into an empty text plus a false flag, so an absent header and an empty one
    // reach the guard as different cases.
    const GuardVerdict v = check_request(c.bind, c.method, c.host == "-" ? "" : c.host, c.host != "-",
                                         c.origin == "-" ? "" : c.origin, c.origin != "-", c.content_type, c.has_body);
    EXPECT_EQ(v.status, c.status) << c.bind << " " << c.host << " " << c.origin << " " << c.content_type;
    if (v.status != 0) {
      EXPECT_FALSE(v.message.empty());
    }
  }
}

TEST(RequestGuard, LoopbackBind) {
  EXPECT_TRUE(is_loopback_bind("127.0.0.1"));
  EXPECT_TRUE(is_loopback_bind("localhost"));
  EXPECT_TRUE(is_loopback_bind("::1"));
  EXPECT_FALSE(is_loopback_bind("0.0.0.0"));
  EXPECT_FALSE(is_loopback_bind("::"));
}

// Covers both sides of the limit: 33554432 passes and 33554433 does not. The 26-digit value fits
// no 64-bit integer and must still give 413, not 400 or a wrapped number. Transfer-Encoding is
// refused even beside a valid length of 10.
TEST(RequestGuard, BodySize) {
  struct Case {
    std::string content_length;
    bool transfer_encoding;
    int status;
  };
  const uint64_t max = 32u << 20;  // 33554432
  const Case cases[] = {
      {"", false, 0},
      {"0", false, 0},
      {"33554432", false, 0},
      {"0033554432", false, 0},
      {"33554433", false, 413},
      {"99999999999999999999999999", false, 413},
      {"12x", false, 400},
      {"-1", false, 400},
      {"", true, 411},
      {"10", true, 411},
  };
  for (const Case& c : cases) {
    const GuardVerdict v = check_body_size(c.content_length, c.transfer_encoding, max);
    EXPECT_EQ(v.status, c.status) << c.content_length << " " << c.transfer_encoding;
    // A message must be there exactly when the request is refused.
    EXPECT_EQ(v.message.empty(), c.status == 0) << c.content_length;
  }
  // The limit is shown in whole MiB: 33554432 >> 20 is 32.
  EXPECT_NE(check_body_size("33554433", false, max).message.find("32 MiB"), std::string::npos);
}

// Header names are tokens; every other spelling of a name is refused,
// whatever the character and wherever it stands.
TEST(RequestGuard, HeaderNamesAreTokens) {
  // "Host" goes first so that the check has to look past a valid name to reach the one under test.
  for (const char* good : {"Content-Length", "X-Custom_1", "a!#$%&'*+-.^_`|~z", "REMOTE_ADDR", "x"})
    EXPECT_EQ(check_header_names({"Host", good}).status, 0) << good;
  // The NUL entry needs the count constructor, since a string built from the literal "\0" would be
  // empty. "\xc3\xa9" is one letter in UTF-8, refused because both its bytes lie outside ASCII.
  std::vector<std::string> bad_chars = {" ", "\t", "\"", "(", ")", ",", "/", ":", ";", "<", "=", ">", "?", "@",
                                        "[", "\\", "]", "{", "}", "\x7f", "\x80", "\xc3\xa9", std::string(1, '\0'),
                                        "\x01", "\r", "\n"};
  for (const std::string& c : bad_chars)
    for (const std::string& name : {"Content-Length" + c, c + "Content-Length", "Content" + c + "Length", c}) {
      const GuardVerdict v = check_header_names({"Host", name});
      // The character is printed as a number because many of these are control bytes.
      EXPECT_EQ(v.status, 400) << "name of " << name.size() << " bytes with char " << static_cast<int>(c[0]);
      // Names of up to 3 bytes are left out, since a lone space or "(" occurs in the fixed message
      // anyway.
      if (name.size() > 3) EXPECT_EQ(v.message.find(name), std::string::npos);  // never echoed
    }
  // An empty name is refused, but an empty list has nothing to refuse.
  EXPECT_EQ(check_header_names({""}).status, 400);
  EXPECT_EQ(check_header_names({}).status, 0);
}

// Either header satisfies this check, so the chunked POST row expects 0 although check_body_size
// answers 411 to the same request. Methods outside the three pass without a length.
TEST(RequestGuard, BodyMethodsMustSayTheirLength) {
  struct Case {
    const char* method;
    bool length, chunked;
    int status;
  };
  const Case cases[] = {
      {"POST", false, false, 411}, {"PUT", false, false, 411}, {"PATCH", false, false, 411},
      {"POST", true, false, 0},    {"POST", false, true, 0},   {"GET", false, false, 0},
      {"DELETE", false, false, 0}, {"HEAD", false, false, 0},  {"OPTIONS", false, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_length_given(c.method, c.length, c.chunked).status, c.status)
        << c.method << " " << c.length << " " << c.chunked;
}

}  // namespace
}  // namespace vnxp
