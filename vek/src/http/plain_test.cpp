/*
 * Table-driven checks of the decisions that route a request to the built-in carrier or to libcurl:
 * which URLs, methods and headers the carrier takes, which proxy the environment names, and which
 * hosts a no-proxy list exempts. The functions are called directly and no request is sent. A
 * failing row is identified by its URL, label or list. Only the proxy test touches shared state,
 * the process environment, so it clears its variables before each row and after the last.
 */
#include "http/plain.hpp"

#include <gtest/gtest.h>

#include "util/env.hpp"

namespace vek::http::detail {
namespace {

TEST(PlainTarget, SimpleHttpUrlsAreTakenOthersLeftToLibcurl) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: left to libcurl
    // Rows with a null host leave these at their defaults, because the loop moves on before
    // comparing them.
    uint16_t port = 0;
    const char* target = "";
  } cases[] = {
      {"http://127.0.0.1:1234/v1/chat/completions", "127.0.0.1", 1234, "/v1/chat/completions"},
      {"http://LocalHost:8080", "localhost", 8080, "/"},
      {"http://example.com?q=1#top", "example.com", 80, "/?q=1"},
      {"http://a-b.c_d.example/x/y?z=%20", "a-b.c_d.example", 80, "/x/y?z=%20"},
      {"http://[::1]:11434/api/tags", "[::1]", 11434, "/api/tags"},
      {"http://[FE80::1]/", "[fe80::1]", 80, "/"},
      {"http://host:080/", "host", 80, "/"},
      {"http://h/a/.../b", "h", 80, "/a/.../b"},
      {"https://example.com/", nullptr},
      {"HTTP://example.com/", nullptr},
      {"ftp://example.com/", nullptr},
      {"http://user:pw@example.com/", nullptr},
      {"http://example.com/a/../b", nullptr},
      {"http://example.com/./b", nullptr},
      {"http://example.com/a/..", nullptr},
      {"http://example.com/a b", nullptr},
      {"http://example.com/caf\xC3\xA9", nullptr},
      {"http://example.com\\evil/", nullptr},
      {"http://127.1/", nullptr},
      {"http://0x7f.0.0.1/", nullptr},
      {"http://010.0.0.1/", nullptr},
      {"http://example.com./", nullptr},
      {"http://exa..mple/", nullptr},
      {"http://example.com:/", nullptr},
      {"http://example.com:0/", nullptr},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:12a/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"http://[::1]x/", nullptr},
      {"http:///path", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = plain_target(c.url);
    if (!c.host) {
      // The message is evaluated only when the expectation fails, that is when `t` holds a value,
      // so reading t->host here never touches an empty optional.
      EXPECT_FALSE(t) << t->host;
      continue;
    }
    // ASSERT leaves the whole test, so an unexpected refusal stops before `t` is dereferenced, and
    // the later rows do not run.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, c.target);
  }
}

// An empty header value is fine but an empty name is not. The NUL row gives the length 3
// explicitly, since a string made from the literal alone would end at the NUL and hold just "a".
TEST(PlainTarget, OddMethodsAndHeadersAreLeftToLibcurl) {
  struct Case {
    const char* label;
    Request request;
    bool plain;
  } cases[] = {
      {"usual", {.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}}}, true},
      {"custom method", {.method = "PATCH"}, true},
      {"method with a blank", {.method = "GET /x"}, false},
      {"line break in a value", {.headers = {{"X-A", "a\r\nInjected: 1"}}}, false},
      {"NUL in a value", {.headers = {{"X-A", std::string("a\0b", 3)}}}, false},
      {"blank in a name", {.headers = {{"X A", "1"}}}, false},
      {"empty name", {.headers = {{"", "1"}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_request({}, c.request), c.plain) << c.label;
  // Headers from the client options are checked as strictly as the request's own, and a lone line
  // feed is enough to refuse them.
  EXPECT_FALSE(plain_request({.default_headers = {{"X-A", "a\nb"}}}, {}));
}

// The scheme's own variable wins over all_proxy, and lower case over upper case. The expected
// no_proxy list is reported even when no proxy is set, as the last two rows show.
TEST(ProxyChoice, VariablesAreReadInLibcurlsOrder) {
  // Must name every variable that a row sets; one left out would carry over into the rows after
  // it.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    bool direct;
    const char* proxy;
    const char* no_proxy = "";
  } cases[] = {
      {"nothing set", {}, "http://example.com/", false, ""},
      {"http", {{"http_proxy", "p1"}, {"all_proxy", "p2"}}, "http://example.com/", false, "p1"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "p1"}}, "http://example.com/", false, ""},
      {"all_proxy for http", {{"HTTP_PROXY", "p1"}, {"ALL_PROXY", "p2"}}, "http://example.com/", false, "p2"},
      {"lower case first", {{"all_proxy", "low"}, {"ALL_PROXY", "up"}}, "http://example.com/", false, "low"},
      {"https", {{"http_proxy", "p1"}, {"HTTPS_PROXY", "p2"}}, "https://example.com/", false, "p2"},
      {"https lower case first", {{"https_proxy", "low"}, {"HTTPS_PROXY", "up"}}, "https://example.com/", false,
       "low"},
      {"empty values skipped", {{"https_proxy", ""}, {"all_proxy", "p3"}}, "https://example.com/", false, "p3"},
      {"loopback", {{"http_proxy", "p1"}}, "http://127.0.0.1:1234/", false, ""},
      {"direct", {{"http_proxy", "p1"}, {"https_proxy", "p1"}}, "https://example.com/", true, ""},
      {"no_proxy", {{"no_proxy", "low"}, {"NO_PROXY", "up"}}, "http://example.com/", false, "", "low"},
      {"NO_PROXY", {{"NO_PROXY", "up"}}, "http://example.com/", false, "", "up"},
  };
  for (const Case& c : cases) {
    // Clearing comes before the row's own values, so neither the shell that started the tests nor
    // the previous row can decide the result.
    for (const char* n : names) util::env::unset(n);
    for (const auto& [k, v] : c.env) util::env::set(k, v);
    const ProxyChoice got = proxy_for(c.url, c.direct);
    EXPECT_EQ(got.proxy, c.proxy) << c.label;
    EXPECT_EQ(got.no_proxy, c.no_proxy) << c.label;
  }
  for (const char* n : names) util::env::unset(n);
}

TEST(NoProxy, MatchesOnlyWhereLibcurlWould) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  } cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com.", "www.example.com", true},
      {"example.com", "nonexample.com", false},
      {"www.example.com", "example.com", false},
      {"other.org, example.com", "example.com", true},
      {"other.org example.com", "example.com", true},
      {"other.org,,  ,example.com", "a.example.com", true},
      {"", "example.com", false},
      {" * ", "example.com", false},
      {"a.*", "a.b", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"10.0.0.1/0", "10.0.0.2", false},
      {"10.0.0.0/33", "10.0.0.0", false},
      {"0.0.1", "10.0.0.1", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"example.com", "[::1]", false},
  };
  // Both strings are printed because several rows share a list and many share a host.
  for (const Case& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.match) << c.list << " / " << c.host;
}

}  // namespace
}  // namespace vek::http::detail
