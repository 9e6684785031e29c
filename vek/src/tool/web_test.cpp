// The web tools against an in-process HTTP server on 127.0.0.1, reached
// through public-looking names that a test resolver maps to it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "sandbox/egress.hpp"
#include "testing/test_support.hpp"
#include "tool/html_reduce.hpp"
#include "tool/web_fetch.hpp"
#include "tool/web_search.hpp"
#include "util/env.hpp"

namespace vek::tool {

// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// ToolOutput and outside the unnamed one below. A failed comparison then shows the error flag and
// the text instead of raw bytes.
void PrintTo(const ToolOutput& o, std::ostream* os) { *os << (o.is_error ? "error: " : "ok: ") << o.text; }

namespace {

using nlohmann::json;
namespace egress = sandbox::egress;

// Each row fixes one rule of the reduction. An ordinary tag separates words ("a<b>b</b>c" gives "a
// b c"), while a script element vanishes without a gap ("ab"). Its name must match in full, so
// "scripts" is an ordinary tag. A script or tag left open swallows the rest of the input.
// "&amp;lt;" ends as "<", because the entity uncovered by the first decoding is decoded too, while
// "&copy;" and "&#x27;" stay as written.
TEST(HtmlReduce, Table) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Whitespace between blocks counts: two newlines leave a line break, a single one only a space.
  // A comment ends at its first ">", which is why "b -->" survives. The no-break space and the
  // ideographic space, given as UTF-8 bytes, collapse like plain blanks.
  const Case cases[] = {
      {"", ""},
      {"a<b>b</b>c", "a b c"},
      {"a<script>x</script>b", "ab"},
      {"<SCRIPT type=x>y</Script >z", "z"},
      {"<scripts>x</scripts>", "x"},
      {"<script>never closed", ""},
      {"a<b", "a"},
      {"&amp;lt;p&amp;gt;", "<p>"},
      {"&copy; and &#x27;", "&copy; and &#x27;"},
      {"x &nbsp; y", "x y"},
      {"<p>a</p>\n\n<p>b</p>", "a\nb"},
      {"<p>a</p>\n<p>b</p>", "a b"},
      {"<!-- a > b --> c", "b --> c"},
      {"<style>p{}</style>\xc2\xa0 caf\xc3\xa9 \xe3\x80\x80 x", "caf\xc3\xa9 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_reduce::html_to_text(c.html), c.text) << c.html;
}

TEST(Egress, PublicAddresses) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"127.0.0.1", false},        {"10.1.2.3", false},         {"0.0.0.0", false},
      {"100.63.255.255", true},   {"100.64.0.0", false},       {"169.254.1.1", false},      {"172.15.0.1", true},
      {"172.16.0.1", false},      {"172.31.255.255", false},   {"172.32.0.1", true},        {"192.168.1.1", false},
      {"198.17.0.1", true},       {"198.19.0.1", false},       {"192.0.2.5", false},        {"203.0.113.9", false},
      {"224.0.0.1", false},       {"240.0.0.1", false},        {"255.255.255.255", false},  {"::1", false},
      {"::", false},              {"::ffff:127.0.0.1", false}, {"::ffff:11.22.33.44", true}, {"::127.0.0.1", false},
      {"::10.0.0.1", false},      {"64:ff9b::7f00:1", false},  {"64:ff9b::808:808", true},  {"2002:7f00:1::", false},
      {"2002:808:808::1", true},  {"fc00::1", false},          {"fd12::1", false},          {"fe80::1", false},
      {"fec0::1", false},         {"ff02::1", false},          {"2001:db8::1", false},      {"2606:4700::1111", true},
  };
  for (const Case& c : cases) {
    auto ip = egress::parse_ip(c.ip);
    // Must be an ASSERT: the next line dereferences the result, which has no value if parsing
    // failed.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(egress::is_public_ip(*ip), c.is_public) << c.ip;
  }
}

TEST(Egress, ResolveAndContentTypes) {
  // Start from the default resolver, whatever an earlier test installed; the setting is shared by
  // the whole process.
  egress::reset_resolver();
  EXPECT_EQ(egress::resolve_public("", 80).error(), "egress blocked: empty host");
  EXPECT_EQ(egress::resolve_public("127.0.0.1", 80).error(),
            "egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1 (SSRF/rebinding guard)");
  // The host is expected without URL brackets: "[::1]" is not read as an address and fails as a
  // name that cannot be resolved.
  EXPECT_TRUE(egress::resolve_public("[::1]", 80).error().starts_with("egress blocked: cannot resolve '[::1]'"));
  // A name whose answers hold one private address is refused as a whole.
  egress::set_resolver({[](std::string_view) -> std::expected<std::vector<egress::IpAddress>, std::string> {
    // The public address comes first on purpose: a check that looked only at the first answer
    // would let this name through.
    return std::vector<egress::IpAddress>{*egress::parse_ip("8.8.8.8"), *egress::parse_ip("10.0.0.1")};
  }});
  EXPECT_EQ(egress::resolve_public("mixed.test", 443).error(),
            "egress blocked: 'mixed.test' resolves to non-public IP 10.0.0.1 (SSRF/rebinding guard)");
  // Put the default back, or the stub above would answer for the tests that follow.
  egress::reset_resolver();

  struct Case {
    const char* value;
    bool allowed;
  };
  // A missing or blank type passes. Case and parameters after ";" are ignored, so "Text/HTML;
  // charset=utf-8" counts as text/html. A bare "text" without a subtype is refused, and of the
  // application types only some pass: RSS and JSON do, JavaScript and octet-stream do not.
  const Case cases[] = {{"", true},          {"   ", true},           {"Text/HTML; charset=utf-8", true},
                        {"text", false},     {"image/png", false},   {"application/rss+xml", true},
                        {"APPLICATION/JSON", true}, {"application/javascript", false}, {"application/octet-stream", false}};
  for (const Case& c : cases) EXPECT_EQ(egress::content_type_allowed(c.value), c.allowed) << c.value;
}

// A local server whose routes answer as the tests need, reached as
// "site.test", "www.site.test" and "other.test".
class WebTest : public ::testing::Test {
 protected:
  // The order matters: the port is bound before the thread starts, so port_ is final before a
  // route can read it, and the wait ensures that the server is accepting before a test sends its
  // first request.
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second function is what lets these names lead to loopback: EveryHopIsVetted installs a
    // resolver without it, and the same address is refused.
    egress::set_resolver({[](std::string_view host) -> std::expected<std::vector<egress::IpAddress>, std::string> {
                            if (host == "site.test" || host == "www.site.test" || host == "other.test")
                              return std::vector<egress::IpAddress>{*egress::parse_ip("127.0.0.1")};
                            return std::unexpected(std::string("Name or service not known"));
                          },
                          [](std::string_view) { return true; }});
  }
  // stop() makes the listening call return and only then can join() finish. Without the join,
  // destroying a thread that is still joinable would terminate the process.
  void TearDown() override {
    egress::reset_resolver();
    server_.stop();
    thread_.join();
  }
  // Every host name gets the same port, so a redirect from one name to another lands on the same
  // server but counts as a change of host.
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // Holds the .vek directory that the tests fill with tool settings, so each test starts without
  // any.
  testing::TempHome home_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(WebTest, FetchReducesHtmlAndFollowsSameHostRedirects) {
  server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><script>x()</script><p>Hello &amp; welcome</p></html>", "text/html; charset=utf-8");
  });
  server_.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", url("www.site.test", "/page"));
  });
  server_.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", url("other.test", "/page"));
  });
  server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<h1>Not here</h1>", "text/html");
  });
  server_.Get("/image", [](const httplib::Request&, httplib::Response& res) { res.set_content("\x89PNG", "image/png"); });
  const web_fetch::WebFetchTool tool;
  // The count is that of the reduced text: "Hello & welcome" has 15 bytes, while the page served
  // is longer.
  EXPECT_EQ(tool.call(json{{"url", url("site.test", "/page")}}, {}),
            ToolOutput::ok("Received 15 bytes (200)\nHello & welcome"));
  EXPECT_EQ(tool.call(json{{"url", url("site.test", "/hop")}}, {}),
            ToolOutput::ok("Received 15 bytes (200)\nHello & welcome"));
  // A redirect to another host is a normal result, not an error. It ends with the new URL and the
  // caller's prompt, so that the call can be repeated for that host.
  const ToolOutput away = tool.call(json{{"url", url("site.test", "/away")}, {"prompt", "why"}}, {});
  EXPECT_FALSE(away.is_error);
  EXPECT_TRUE(away.text.starts_with("REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: "));
  EXPECT_TRUE(away.text.ends_with("\"" + url("other.test", "/page") + "\"\n- prompt: \"why\"")) << away.text;
  // An HTTP error status does not make the call fail: the status goes into the first line and the
  // page is reduced as usual.
  const ToolOutput missing = tool.call(json{{"url", url("site.test", "/missing")}}, {});
  EXPECT_EQ(missing, ToolOutput::ok("Received 8 bytes (404)\nNot here")) << missing.text;
  EXPECT_EQ(tool.call(json{{"url", url("site.test", "/image")}}, {}),
            ToolOutput::error("web_fetch rejected non-text Content-Type: 'image/png'"));
  // The resolver's own message is passed on after the host name.
  EXPECT_EQ(tool.call(json{{"url", url("nowhere.test", "/")}}, {}).text,
            "egress blocked: cannot resolve 'nowhere.test': Name or service not known");
}

TEST_F(WebTest, EveryHopIsVetted) {
  // The page itself is on 127.0.0.1: asked for by address, it is refused
  // before any request; so is a same-host redirect hop whose name resolves
  // to a private address (the resolver is no longer trusted).
  server_.Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
    // A request without "n" counts as 0 and is sent on to n=1, then n=2 and so on. No URL repeats,
    // so only a limit on the number of hops can end the chain.
    const int n = req.has_param("n") ? std::stoi(req.get_param_value("n")) : 0;
    res.status = 302;
    res.set_header("Location", url("site.test", "/loop?n=" + std::to_string(n + 1)));
  });
  const web_fetch::WebFetchTool tool;
  // A literal address is refused even though the resolver from SetUp is still installed and lets
  // the same address through for site.test.
  EXPECT_EQ(tool.call(json{{"url", "http://127.0.0.1:" + std::to_string(port_) + "/loop"}}, {}).text,
            "egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1 (SSRF/rebinding guard)");
  EXPECT_EQ(tool.call(json{{"url", url("site.test", "/loop")}}, {}), ToolOutput::error("too many redirects"));
  EXPECT_EQ(server_.is_running(), true);

  // The answer for site.test is the one SetUp gives; only the second function is absent. TearDown
  // resets the resolver again.
  egress::set_resolver({[](std::string_view) -> std::expected<std::vector<egress::IpAddress>, std::string> {
    return std::vector<egress::IpAddress>{*egress::parse_ip("127.0.0.1")};
  }});
  EXPECT_EQ(tool.call(json{{"url", url("site.test", "/loop")}}, {}).text,
            "egress blocked: 'site.test' resolves to non-public IP 127.0.0.1 (SSRF/rebinding guard)");
}

TEST_F(WebTest, BodyCapAndLongPages) {
  // The two routes stand on either side of the cap: a body of exactly kMaxBody bytes is accepted,
  // one byte more fails the whole call instead of being cut.
  server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(web_fetch::kMaxBody, 'a'), "text/plain");
  });
  server_.Get("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(web_fetch::kMaxBody + 1, 'a'), "text/plain");
  });
  const web_fetch::WebFetchTool tool;
  const ToolOutput exact = tool.call(json{{"url", url("site.test", "/exact")}}, {});
  EXPECT_FALSE(exact.is_error);
  // The first line gives the full size although only 100000 bytes of the page are shown; the
  // closing note gives both numbers.
  EXPECT_TRUE(exact.text.starts_with("Received 8388608 bytes (200)\naaa"));
  // On failure only the last 80 bytes are printed, not the whole page.
  EXPECT_TRUE(exact.text.ends_with("\n... (page cut: 100000 of 8388608 bytes shown)")) << exact.text.substr(exact.text.size() - 80);
  EXPECT_EQ(tool.call(json{{"url", url("site.test", "/over")}}, {}),
            ToolOutput::error("web_fetch aborted: response exceeds 8388608-byte cap"));
}

TEST_F(WebTest, FetchPermissions) {
  const web_fetch::WebFetchTool tool;
  // With no settings file the answer is to ask, and the rule offered names the host alone, without
  // the path.
  EXPECT_EQ(tool.check_permissions(json{{"url", "https://docs.example.test/a"}}),
            PermissionDecision::ask_unless_allowed("web_fetch wants to access domain:docs.example.test",
                                                   {"allow domain:docs.example.test"}));
  // A FIFO in place of the file is refused, never waited on.
  std::filesystem::create_directories(home_.path() / ".vek" / "tools");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain read of the
  // settings would hang here.
  ASSERT_EQ(::mkfifo((home_.path() / ".vek" / "tools" / "webfetch.toml").c_str(), 0600), 0);
  EXPECT_FALSE(tool.check_permissions(json{{"url", "https://plain.test/x"}}).is_allow());
  // Remove the FIFO before writing the real file, since opening it for writing could block for
  // want of a reader.
  std::filesystem::remove(home_.path() / ".vek" / "tools" / "webfetch.toml");
  testing::write_file(home_.path() / ".vek" / "tools" / "webfetch.toml", "hosts = ['docs.example.test/guide', 'plain.test']\n");
  EXPECT_TRUE(tool.check_permissions(json{{"url", "https://docs.example.test/guide/a"}}).is_allow());
  EXPECT_FALSE(tool.check_permissions(json{{"url", "https://docs.example.test/guides"}}).is_allow());
  EXPECT_TRUE(tool.check_permissions(json{{"url", "https://plain.test/x/y"}}).is_allow());
  EXPECT_FALSE(tool.check_permissions(json{{"url", "https://www.plain.test/"}}).is_allow());
  // The sandbox policy outranks the tool's own list: plain.test is still in webfetch.toml, yet it
  // is now denied outright.
  testing::write_file(home_.path() / ".vek" / "sandbox.toml", "[[network_allow]]\nhost = 'example.test'\n");
  EXPECT_EQ(tool.check_permissions(json{{"url", "https://plain.test/"}}),
            PermissionDecision::deny("network access denied for host 'plain.test' (sandbox policy)"));
  // /x lies outside the listed /guide, and the sandbox file does not turn that into an allow.
  EXPECT_FALSE(tool.check_permissions(json{{"url", "https://docs.example.test/x"}}).is_allow());
}

TEST_F(WebTest, SearchSendsTheKeyOnlyToItsHost) {
  server_.Get("/search", [](const httplib::Request& req, httplib::Response& res) {
    // The reply repeats the key it received, which gives the last check of this test something to
    // hide.
    if (req.get_header_value("X-Key") != "sekrit") {
      res.status = 401;
      res.set_content("bad key " + req.get_header_value("X-Key"), "text/plain");
      return;
    }
    // The items cover a complete hit, one without a title and one without a URL.
    json hits = {{"data", {{"items", json::array({{{"t", "First"}, {"u", "https://a.test/1"}},
                                                  {{"u", "https://a.test/2"}},
                                                  {{"t", "No url"}},
                                                  {{"t", "Third"}, {"u", "https://a.test/3"}}})}}}};
    // The hits come back only if the query arrives intact. A raw "&" would end the parameter
    // early, so this also checks that the query is percent-encoded. json::array() is spelled out
    // because empty braces would give null.
    if (req.get_param_value("q") != "caf\xc3\xa9 & more") hits = {{"data", {{"items", json::array()}}}};
    res.set_content(hits.dump(), "application/json");
  });
  // Following this redirect would carry the key to a second host; the tool has to stop and name
  // that host.
  server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", url("other.test", "/search"));
  });
  const web_search::WebSearchTool tool;
  // No websearch.toml exists yet, so the call fails on reading its settings.
  EXPECT_TRUE(tool.call(json{{"query", "x"}}, {}).text.starts_with("cannot read "));
  // Rewriting the file is enough to redirect the same tool object, which shows that the settings
  // are read anew for each call.
  const auto config = [&](const std::string& path) {
    testing::write_file(home_.path() / ".vek" / "tools" / "websearch.toml",
                        "endpoint = '" + url("site.test", path) +
                            "'\napi_key_env = 'VEK_TEST_SEARCH_KEY'\nquery_param = 'q'\nresult_path = "
                            "'data/items'\ntitle_key = 't'\nurl_key = 'u'\napi_key_header = 'X-Key'\n");
  };
  config("/search");
  util::env::set("VEK_TEST_SEARCH_KEY", "sekrit");
  // The limit of 2 ends the list after the untitled item, which is kept with a placeholder for its
  // title.
  EXPECT_EQ(tool.call(json{{"query", "caf\xc3\xa9 & more"}, {"count", 2}}, {}),
            ToolOutput::ok("1. First\n   https://a.test/1\n\n2. (no title)\n   https://a.test/2"));
  EXPECT_EQ(tool.call(json{{"query", "other"}}, {}), ToolOutput::ok("No results for \"other\"."));
  config("/moved");
  EXPECT_EQ(tool.call(json{{"query", "x"}}, {}),
            ToolOutput::error("search request failed: the service redirected to another host ('other.test')"));
  // The key is looked up at each call as well, so the new value reaches the server and draws the
  // 401.
  util::env::set("VEK_TEST_SEARCH_KEY", "wrong-key-123");
  config("/search");
  const ToolOutput refused = tool.call(json{{"query", "x"}}, {});
  // The service echoes the key it was sent: the model never sees it.
  EXPECT_EQ(refused, ToolOutput::error("search API returned 401 Unauthorized: bad key [key hidden]"));
  // The environment belongs to the whole process. A failed EXPECT does not leave the test, so this
  // line is still reached.
  util::env::unset("VEK_TEST_SEARCH_KEY");
}

}  // namespace
}  // namespace vek::tool
