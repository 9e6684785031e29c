#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "http/test_server.hpp"
#include "mcp/command.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "tool/mcp_proxy.hpp"
#include "mcp/config.hpp"
#include "mcp/manager.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "tool/registry.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"

namespace vek::mcp {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// ------------------------------------------------------------ configuration

TEST(McpConfig, ReadsDefaultsUsabilityAndErrors) {
  TempHome home;
  fs::path file = home.path() / ".vek" / "mcp.toml";
  write_file(file,
             "# mine\n[servers.a]\ncommand = \"node\"\nargs = [\"x\"]\nextra = 1\n"
             "[servers.empty]\n"
             "[servers.off]\ncommand = \"c\"\nenabled = false\n"
             "[servers.blank_url]\nurl = \"  \"\n"
             "[servers.web]\nurl = \"http://h/mcp\"\nauth_token = \"t\"\ntimeout_secs = 5\n"
             "default_scope = \"deny\"\n[servers.web.tool_timeouts]\nslow = 0\n");
  auto all = config::load_all_servers_from(file);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 5u);
  EXPECT_TRUE((*all)["empty"].enabled);
  EXPECT_EQ((*all)["empty"].default_scope, ScopeDefault::Allow);
  EXPECT_EQ((*all)["web"].default_scope, ScopeDefault::Deny);
  EXPECT_EQ((*all)["web"].tool_timeouts.at("slow"), 0u);
  auto usable = config::load_servers();
  std::vector<std::string> names;
  for (auto& [n, c] : usable) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "blank_url", "web"}));
  EXPECT_FALSE(usable["blank_url"].is_http());
  EXPECT_TRUE(usable["web"].is_http());

  struct Bad {
    std::string text;
  };
  for (const auto& bad : {Bad{"[servers.x]\ntimeout_secs = -1\n"}, Bad{"[servers.x]\ndefault_scope = \"Deny\"\n"},
                          Bad{"[servers.x]\nenabled = \"yes\"\n"}, Bad{"[servers\n"}}) {
    write_file(file, bad.text);
    auto r = config::load_all_servers_from(file);
    ASSERT_FALSE(r) << bad.text;
    EXPECT_TRUE(r.error().starts_with("parse " + file.string() + ": ")) << r.error();
    EXPECT_TRUE(config::load_servers().empty());
  }
  auto missing = config::load_all_servers_from(home.path() / "nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read ")) << missing.error();
}

TEST(McpConfig, EditsRewriteTheFileAtomicallyAndPrivately) {
  TempHome home;
  fs::path file = home.path() / ".vek" / "mcp.toml";
  // Editing a missing file changes nothing and creates nothing.
  auto none = config::set_enabled("x", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_FALSE(fs::exists(file));

  McpServerConfig s;
  s.command = "node";
  s.args = {"a", "b"};
  s.auth_token = "sekrit";
  ASSERT_TRUE(config::add_server("one", s));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::read_file(file);
  EXPECT_NE(text.find("args = [\n    \"a\",\n    \"b\",\n]"), std::string::npos) << text;

  // An older file readable by others is narrowed when rewritten.
  ::chmod(file.c_str(), 0644);
  auto scoped = config::set_scope("one", "write_*", false);
  ASSERT_TRUE(scoped && scoped->found);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(config::set_scope("one", "write_*", true));
  auto all = config::load_all_servers_from(file);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["one"].allow, std::vector<std::string>{"write_*"});
  EXPECT_TRUE((*all)["one"].deny.empty());
  EXPECT_EQ((*all)["one"].auth_token, "sekrit");

  auto gone = config::remove_server("one");
  ASSERT_TRUE(gone && gone->found);
  EXPECT_EQ(testing::read_file(file), "[servers]\n");
  // A broken file is never overwritten by an edit.
  write_file(file, "[servers\n");
  EXPECT_FALSE(config::add_server("two", s));
  EXPECT_EQ(testing::read_file(file), "[servers\n");
}

TEST(McpConfig, ABadEntryIsReportedAndTheOthersKept) {
  TempHome home;
  fs::path file = home.path() / ".vek" / "mcp.toml";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> kept;
    std::vector<std::string> problems;  // each a piece of one problem line, in order
  };
  const std::vector<Case> cases = {
      {"negative limit in one entry",
       "[servers.a]\ncommand = \"a\"\n[servers.bad]\ncommand = \"b\"\ntimeout_secs = -5\n[servers.c]\nurl = \"http://h\"\n",
       {"a", "c"},
       {"server 'bad': "}},
      {"two bad entries", "[servers.x]\nenabled = \"yes\"\n[servers.y]\ndefault_scope = 1\n[servers.z]\ncommand = \"z\"\n",
       {"z"},
       {"server 'x': ", "server 'y': "}},
      {"trusted read as a flag", "[servers.t]\ncommand = \"t\"\ntrusted = true\n", {"t"}, {}},
      {"a file that is not TOML", "[servers\n", {}, {"parse "}},
      {"servers not a table", "servers = 3\n", {}, {"`servers` is not a table"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    auto loaded = config::load_servers_reporting();
    std::vector<std::string> kept;
    for (const auto& [n, cfg] : loaded.servers) kept.push_back(n);
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(loaded.problems.size(), c.problems.size());
    for (size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_NE(loaded.problems[i].find(c.problems[i]), std::string::npos) << loaded.problems[i];
    EXPECT_EQ(config::load_servers().size(), c.kept.size());
  }
  write_file(file, "[servers.t]\ncommand = \"t\"\ntrusted = true\n");
  EXPECT_TRUE(config::load_servers()["t"].trusted);
}

TEST(McpConfig, UrlsAreShownWithoutTheirPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080/mcp"},
      {"https://user:hunter2@host/mcp", "https://user:****@host/mcp"},
      {"https://user:p@ss:w@host:1/x?y=1", "https://user:****@host:1/x?y=1"},
      {"https://user@host/mcp", "https://user@host/mcp"},
      {"https://host/a@b", "https://host/a@b"},
      {"http://u:pw@h/\x1b[31m\n", "http://u:****@h/?[31m?"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(config::shown_url(url), shown) << url;
}

// ------------------------------------------------------------ protocol pieces

TEST(McpProtocol, NegotiationRepliesAndEventStreams) {
  EXPECT_EQ(protocol::negotiate("2025-06-18", std::nullopt), "2025-06-18");
  EXPECT_EQ(protocol::negotiate("2025-06-18", "2025-03-26"), "2025-03-26");
  auto bad = protocol::negotiate("2025-06-18", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "MCP: server requires protocol , which vek does not implement (supported: 2025-06-18, 2025-03-26, "
            "2024-11-05)");
  EXPECT_EQ(protocol::dump(protocol::request(1, "initialize", protocol::initialize_params())).size(), 152u);
  EXPECT_EQ(protocol::dump(protocol::notification("notifications/initialized", Json::object())).size(), 66u);

  EXPECT_EQ(protocol::reply_result(Json{{"error", {{"code", -32602}, {"message", "bad"}}}, {"result", 1}}).error(),
            "MCP error -32602: bad");
  EXPECT_EQ(protocol::reply_result(Json{{"error", "x"}}).error(), "MCP error -1: unknown MCP error");
  EXPECT_EQ(*protocol::reply_result(Json{{"id", 1}}), Json(nullptr));

  EXPECT_EQ(sse::data_events("event: message\r\ndata: a\ndata:b\n\n: comment\ndata: c"),
            (std::vector<std::string>{"a\nb", "c"}));
  std::string growing = "data: {\"id\":2}\n\ndata: {\"id\"";
  EXPECT_EQ(sse::take_events(growing), std::vector<std::string>{"{\"id\":2}"});
  EXPECT_EQ(growing, "data: {\"id\"");
  bool found = false;
  auto r = sse::response({R"({"method":"notifications/progress"})", R"({"id":7,"result":{"ok":true}})"}, 7, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(sse::response({R"({"method":"x"})"}, 3, &found).error(),
            "HTTP MCP sse: no JSON-RPC response with id 3 in stream");
}

TEST(McpProtocol, EventStreamReadInPiecesFindsEveryEventOnce) {
  // One stream cut at every point, and fed a byte at a time: the events and
  // the rest are the same as for the whole text.
  const std::string stream =
      "data: {\"a\":1}\n\nevent: m\r\ndata: {\"b\":\r\ndata: 2}\r\n\r\ndata: {\"c\":3}\n\r\n"
      "data: {\"d\":4}\n\ndata: tail";
  const std::vector<std::string> want = {"{\"a\":1}", "{\"b\":\n2}", "{\"c\":3}", "{\"d\":4}"};
  auto feed = [](const std::vector<std::string>& pieces) {
    std::string buffer;
    size_t scanned = 0;
    std::vector<std::string> got;
    for (const auto& p : pieces) {
      buffer += p;
      for (auto& e : sse::take_events(buffer, &scanned)) got.push_back(std::move(e));
    }
    return std::pair(got, buffer);
  };
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    auto [got, rest] = feed({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(got, want) << "cut at " << cut;
    EXPECT_EQ(rest, "data: tail") << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  auto [got, rest] = feed(bytes);
  EXPECT_EQ(got, want);
  EXPECT_EQ(rest, "data: tail");
}

TEST(McpProtocol, ScopeArgumentChecksTimeoutsAndResults) {
  McpServerConfig c;
  c.deny = {"write_*"};
  c.allow = {"*"};
  EXPECT_EQ(scope::decide(c, "write_file").error(), "denied by rule 'write_*'");
  EXPECT_TRUE(scope::decide(c, "read_file"));
  c.deny.clear();
  c.allow = {"read"};
  EXPECT_EQ(scope::decide(c, "read_file").error(), "not in this server's allow list");
  c.allow.clear();
  c.default_scope = ScopeDefault::Deny;
  EXPECT_EQ(scope::decide(c, "x").error(), "this server is default-deny and grants no scope for it");

  Json schema = Json::parse(R"({"type":"object","required":["path","mode"],
      "properties":{"n":{"type":"integer"},"speed":{"enum":["fast","slow"]},"one":{"enum":[1]}}})");
  struct Case {
    Json args;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {Json::array(), "expects an object of arguments, got array"},
      {Json::object(), "missing required argument 'path'"},
      {Json{{"path", 1}, {"mode", 1}, {"n", 3.0}}, "argument 'n' must be integer, got number"},
      {Json{{"path", 1}, {"mode", 1}, {"speed", "medium"}},
       "argument 'speed' must be one of [String(\"fast\"), String(\"slow\")], got \"medium\""},
      {Json{{"path", 1}, {"mode", 1}, {"one", 1.0}}, "argument 'one' must be one of [Number(1)], got 1.0"},
      {Json{{"path", 1}, {"mode", 1}, {"n", 3}, {"other", "x"}}, ""},
  };
  for (const auto& k : cases) {
    auto r = validate::check(schema, k.args);
    if (k.error.empty()) EXPECT_TRUE(r) << k.args.dump();
    else EXPECT_EQ(r ? "" : r.error(), k.error) << k.args.dump();
  }
  EXPECT_TRUE(validate::check(Json{{"type", "array"}}, Json(3)));

  McpServerConfig t;
  EXPECT_EQ(timeout::resolve(t, "x"), 60u);
  t.timeout_secs = 5;
  t.tool_timeouts["slow"] = 0;
  EXPECT_EQ(timeout::resolve(t, "x"), 5u);
  EXPECT_EQ(timeout::resolve(t, "slow"), 0u);

  auto text = format_tool_result(Json::parse(
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})"));
  EXPECT_EQ(*text, "a\nb");
  EXPECT_EQ(format_tool_result(Json{{"isError", true}}).error(), "MCP tool returned an error");
  EXPECT_EQ(format_tool_result(Json::parse(R"({"content":[{"type":"text","text":"boom"}],"isError":true})")).error(),
            "boom");
  EXPECT_EQ(*format_tool_result(Json{{"structuredContent", {{"a", 1}}}}),
            "{\n  \"structuredContent\": {\n    \"a\": 1\n  }\n}");

  EXPECT_EQ(RefreshReport::diff({"a", "b"}, {"b", "c", "d"}).display(), "3 tool(s) \u00b7 +2 (c, d) \u00b7 -1 (a)");
  EXPECT_EQ(RefreshReport::diff({"a"}, {"a"}).display(), "1 tool(s) \u00b7 unchanged");
}

TEST(McpAuth, HeadersConflictsAndDiagnosticsNeverShowSecrets) {
  McpServerConfig c;
  c.url = "http://127.0.0.1:1/mcp";
  EXPECT_EQ(auth::auth_diagnostics(c),
            (std::vector<std::string>{"transport: HTTP (http://127.0.0.1:1/mcp)",
                                      "auth: not configured (HTTP may fail on protected endpoints)"}));
  c.auth_token = "tok-SECRET";
  EXPECT_EQ(auth::auth_headers(c).at("Authorization"), "Bearer tok-SECRET");
  c.headers["Authorization"] = "Basic OTHER-SECRET";
  auto conflict = HttpClient::connect(c);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().find("SECRET"), std::string::npos) << conflict.error();
  EXPECT_NE(conflict.error().find("conflicts with auth_token bearer"), std::string::npos);
  c.headers["Authorization"] = "Bearer tok-SECRET";
  EXPECT_TRUE(HttpClient::connect(c));
  c.headers["X-Key"] = "line\nSECRET";
  auto bad_value = HttpClient::connect(c);
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error(), "bad header value for 'X-Key': invalid HTTP header value");
  c.headers.erase("X-Key");
  c.headers["Bad Name"] = "v";
  EXPECT_TRUE(HttpClient::connect(c).error().starts_with("bad header name 'Bad Name': "));
  McpServerConfig blank;
  blank.url = "  ";
  EXPECT_EQ(HttpClient::connect(blank).error(), "HTTP server requires url");
  EXPECT_EQ(auth::auth_diagnostics(McpServerConfig{}),
            std::vector<std::string>{"transport: stdio (no HTTP auth headers sent)"});
}

// A scripted HTTP peer: JSON and event-stream replies, statuses, and what
// the client sent.
TEST(McpHttp, JsonAndEventStreamRepliesStatusesAndHeaders) {
  http::testing::TestServer server;
  McpServerConfig c;
  c.url = server.base_url() + "/mcp";
  c.auth_token = "tok-SECRET";
  c.headers["X-Extra"] = "1";
  using http::testing::Script;
  server.on("/mcp", std::vector<Script>{
                        Script{200, "application/json", {R"({"id":1,"jsonrpc":"2.0","result":{"a":1}})"}},
                        // An event stream split across pieces, a notification first.
                        Script{200, "Text/Event-Stream; charset=utf-8",
                               {"event: message\r\ndata: {\"method\":\"notifications/tools/list_changed\"}\r\n\r\n",
                                "data: {\"id\":2,\"jsonrpc\":\"2.0\",", "\ndata: \"result\":{\"b\":2}}\n\n"}},
                        Script{200, "text/event-stream", {"data: {\"method\":\"x\"}\n\n"}},
                        Script{401, "application/json", {"{}"}},
                        Script{200, "application/json", {"not json"}},
                        Script{200, "application/json", {R"({"id":99,"jsonrpc":"2.0","result":{"a":1}})"}},
                        Script{200, "application/json", {R"({"jsonrpc":"2.0","result":{"a":1}})"}},
                    });
  auto client = HttpClient::connect(c);
  ASSERT_TRUE(client);
  auto& t = **client;
  EXPECT_EQ((*t.send_request("a", Json::object(), std::chrono::seconds(5)))["a"], 1);
  EXPECT_EQ((*t.send_request("b", Json::object(), std::chrono::seconds(5)))["b"], 2);
  EXPECT_TRUE(t.take_tools_changed());
  EXPECT_EQ(t.send_request("c", Json::object(), std::chrono::seconds(5)).error(),
            "HTTP MCP sse: no JSON-RPC response with id 3 in stream");
  EXPECT_EQ(t.send_request("d", Json::object(), std::chrono::seconds(5)).error(), "HTTP MCP status 401 Unauthorized");
  EXPECT_EQ(t.send_request("e", Json::object(), std::chrono::seconds(5)).error(),
            "HTTP MCP json: the reply is not valid JSON");
  // A reply to another request (or to none) is refused.
  for (auto [method, error] : {std::pair{"f", "HTTP MCP json: the reply carries id 99, not 6"},
                               std::pair{"g", "HTTP MCP json: the reply carries id none, not 7"}}) {
    auto r = t.send_request(method, Json::object(), std::chrono::seconds(5));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error(), error);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-SECRET");
  EXPECT_EQ(seen[0].header("X-Extra"), "1");
  EXPECT_EQ(Json::parse(seen[1].body), Json::parse(R"({"id":2,"jsonrpc":"2.0","method":"b","params":{}})"));

  // A refused connection: the error names the failure, never a header.
  McpServerConfig closed = c;
  closed.url = "http://127.0.0.1:1/mcp";
  auto gone = (*HttpClient::connect(closed))->send_request("x", Json::object(), std::chrono::seconds(5));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("HTTP MCP POST: ")) << gone.error();
  EXPECT_EQ(gone.error().find("SECRET"), std::string::npos);
}

// Over HTTP too a stopped call ends its wait (the answer's stream is held
// open) and the server is sent notifications/cancelled with the call's id.
TEST(McpHttp, StoppedCallIsCancelled) {
  http::testing::TestServer server;
  McpServerConfig c;
  c.url = server.base_url() + "/mcp";
  using http::testing::Script;
  server.on("/mcp", std::vector<Script>{
                        Script{200, "text/event-stream", {"data: {\"method\":\"x\"}\n\n"}, false, true},
                        Script{202, "application/json", {""}},
                    });
  auto client = HttpClient::connect(c);
  ASSERT_TRUE(client);
  std::stop_source stop;
  RequestFate fate;
  fate.stop = stop.get_token();
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && server.requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto r = (*client)->send_request("tools/call", Json::object(), std::chrono::seconds(20), &fate);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCancelled);
  EXPECT_TRUE(fate.cancelled);
  EXPECT_FALSE(fate.timed_out);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto notice = Json::parse(seen[1].body);
  EXPECT_EQ(notice["method"], "notifications/cancelled");
  EXPECT_EQ(notice["params"]["requestId"], Json::parse(seen[0].body)["id"]);
}

// ------------------------------------------------------------ stdio client

// A small MCP server in Python whose answers are chosen by tool name.
constexpr const char* kFakeServer = R"PY(
import json, os, subprocess, sys, time
out = sys.stdout
def send(obj, framed=False):
    text = json.dumps(obj)
    if framed:
        out.write("Content-Length: %d\r\n\r\n%s" % (len(text.encode()), text))
    else:
        out.write(text + "\n")
    out.flush()
open(os.environ["FAKE_PID_FILE"], "w").write(str(os.getpid()))
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    m = json.loads(line)
    if "id" not in m:
        continue
    i = m["id"]
    if m["method"] == "initialize":
        out.write("a log line on standard output\n")
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        send({"jsonrpc": "2.0", "id": i, "result": {"protocolVersion": "2025-03-26"}}, framed=True)
    elif m["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": i, "result": {"tools": [
            {"name": "framed", "inputSchema": {"type": "object", "required": ["x"]}},
            {"name": "hang"}, {"name": "die"}, {"name": "toolerr", "description": "fails"}, {"name": "rpcerr"}, {"name": "badframe"},
            {"name": "slow"}, {"name": "manyitems"},
            {"description": "no name"}]}})
    else:
        name = m["params"]["name"]
        if name == "framed":
            send({"jsonrpc": "2.0", "id": 999, "result": {}}, framed=True)
            send({"jsonrpc": "2.0", "id": 50, "method": "ping"})
            send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": "framed " + json.dumps(m["params"]["arguments"])}]}}, framed=True)
        elif name == "slow":
            # Answers late, unless told first that the call was cancelled;
            # notes the call's id and every message that arrives meanwhile.
            import select
            notes = open(os.environ["FAKE_PID_FILE"] + ".notes", "a")
            notes.write(json.dumps({"call_id": i}) + "\n")
            notes.flush()
            end = time.time() + 30
            while time.time() < end:
                ready, _, _ = select.select([sys.stdin], [], [], max(0.0, end - time.time()))
                if not ready:
                    break
                note = sys.stdin.readline()
                if not note:
                    sys.exit(0)
                notes.write(note)
                notes.flush()
                if json.loads(note).get("method") == "notifications/cancelled":
                    break
            send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": "late"}]}})
        elif name == "hang":
            child = subprocess.Popen(["sleep", "300"])
            open(os.environ["FAKE_PID_FILE"] + ".child", "w").write(str(child.pid))
            time.sleep(300)
        elif name == "manyitems":
            # Well under the byte cap, yet millions of values once parsed.
            out.write('{"jsonrpc":"2.0","id":%d,"result":{"content":[' % i +
                      ",".join(['{"type":"text","text":""}'] * 1200000) + "]}}\n")
            out.flush()
        elif name == "badframe":
            out.write("Content-Length: 5\r\n\r\n{bad}")
            out.flush()
            send({"jsonrpc": "2.0", "id": i, "result": {}})
        elif name == "die":
            sys.exit(3)
        elif name == "toolerr":
            send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": "it broke"}], "isError": True}})
        else:
            send({"jsonrpc": "2.0", "id": i, "error": {"code": -32000, "message": "nope"}})
)PY";

// Gone, or dead and waiting for a parent that is not this process (a child
// of the server is reparented and reaped by whoever adopts it).
bool process_gone(pid_t pid, bool ours = true) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  if (ours) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

struct FakeServer {
  TempHome home;
  fs::path script = home.path() / "fake_mcp.py";
  fs::path pid_file = home.path() / "pid";
  FakeServer() { write_file(script, kFakeServer); }
  McpServerConfig config() const {
    McpServerConfig c;
    c.command = "python3";
    c.args = {script.string()};
    c.env["FAKE_PID_FILE"] = pid_file.string();
    c.timeout_secs = 2;
    c.startup_timeout_secs = 30;
    return c;
  }
};

TEST(McpStdio, FramingNotificationsAndServerRequests) {
  FakeServer f;
  McpServerConfig blank;
  blank.command = "   ";
  EXPECT_EQ(StdioClient::spawn(blank).error(), "stdio server requires non-empty command");
  McpServerConfig missing;
  missing.command = (f.home.path() / "no-such-program").string();
  EXPECT_TRUE(StdioClient::spawn(missing).error().starts_with("failed to spawn "));

  auto c = StdioClient::spawn(f.config());
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->initialize(std::chrono::seconds(30)));
  EXPECT_EQ((*c)->negotiated_version(), "2025-03-26");
  EXPECT_TRUE((*c)->take_tools_changed());
  EXPECT_FALSE((*c)->take_tools_changed());
  auto r = (*c)->send_request("tools/call", Json{{"name", "framed"}, {"arguments", {{"x", 1}}}},
                              std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*format_tool_result(*r), "framed {\"x\": 1}");
  pid_t pid = read_pid(f.pid_file);
  ASSERT_GT(pid, 0);
  c->reset();
  // Dropped: the server was signalled and reaped, not left as a zombie.
  EXPECT_TRUE(process_gone(pid));
}

TEST(McpManagerCalls, ToolErrorsTimeoutsAndDeadServers) {
  FakeServer f;
  McpManager m(ServerMap{{"fake", f.config()}});
  auto specs = m.list_tool_specs();
  ASSERT_EQ(specs.size(), 8u);
  EXPECT_EQ(specs[0].name, "framed");
  EXPECT_EQ(specs[1].description, "MCP tool");
  EXPECT_EQ(specs[1].input_schema, Json::parse(R"({"type":"object","properties":{}})"));

  EXPECT_EQ(m.call_tool("nope", "x", Json::object()).error(), "unknown MCP server 'nope'");
  EXPECT_EQ(m.call_tool("fake", "framed", Json::object()).error(),
            "MCP fake/framed: invalid call \u2014 missing required argument 'x'");
  // A tool's error is the tool's answer: the server stays up.
  EXPECT_EQ(m.call_tool("fake", "toolerr", Json::object()).error(), "it broke");
  EXPECT_EQ(m.call_tool("fake", "rpcerr", Json::object()).error(), "MCP error -32000: nope");
  // A frame that does not parse fails its request only.
  EXPECT_EQ(m.call_tool("fake", "badframe", Json::object()).error(), "MCP json: the message is not valid JSON");
  // A reply of a million items is refused before it is parsed.
  EXPECT_EQ(m.call_tool("fake", "manyitems", Json::object()).error(),
            "MCP json: message refused: more than 1000000 array elements and object members");
  EXPECT_EQ(m.call_tool("fake", "toolerr", Json::object()).error(), "it broke");
  EXPECT_EQ((*m.instance("fake"))->state, McpState::Running);
  EXPECT_EQ((*m.instance("fake"))->crashes, 0u);
  pid_t first = read_pid(f.pid_file);

  // Past its bound the server is stopped with its group (the child too).
  auto hung = m.call_tool("fake", "hang", Json::object());
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(),
            "MCP fake/hang: exceeded its 2s bound and was killed (MCP request timed out after 2s; the server was "
            "stopped)");
  pid_t child = read_pid(f.pid_file.string() + ".child");
  EXPECT_TRUE(process_gone(first));
  for (int i = 0; i < 100 && !process_gone(child, false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(child, false));
  EXPECT_EQ((*m.instance("fake"))->state, McpState::Failed);

  // The next call starts it again; a server that dies is reaped and counted.
  fs::remove(f.pid_file);
  auto died = m.call_tool("fake", "die", Json::object());
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "MCP server closed the stream (process died or was killed)");
  pid_t second = read_pid(f.pid_file);
  EXPECT_TRUE(process_gone(second));
  EXPECT_EQ((*m.instance("fake"))->crashes, 2u);
  ASSERT_TRUE(m.call_tool("fake", "toolerr", Json::object()).error() == "it broke");
  (void)m.call_tool("fake", "die", Json::object());
  EXPECT_EQ(m.call_tool("fake", "toolerr", Json::object()).error(), "server fake exceeded max restarts");
  ASSERT_TRUE(m.restart("fake"));
  EXPECT_EQ(m.call_tool("fake", "toolerr", Json::object()).error(), "it broke");
  EXPECT_EQ(m.restart("other").error(), "unknown MCP server 'other'");
}

// A call stopped by the user (Ctrl-C stops the turn's token) ends at once:
// the server is sent notifications/cancelled with the call's id and stays in
// service, its late reply passed over. A call stopped before it starts never
// reaches the server.
TEST(McpManagerCalls, StoppedCallIsCancelledAndTheServerKept) {
  FakeServer f;
  auto config = f.config();
  config.timeout_secs = 20;
  McpManager m(ServerMap{{"fake", config}});
  ASSERT_EQ(m.list_tool_specs().size(), 8u);
  const pid_t pid = read_pid(f.pid_file);
  const fs::path notes = f.pid_file.string() + ".notes";
  std::stop_source stop;
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !fs::exists(notes); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  auto slow = m.call_tool("fake", "slow", Json::object(), stop.get_token());
  stopper.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "MCP fake/slow: cancelled \u2014 the user interrupted the call");
  // The server heard of it, naming the call it received.
  std::vector<Json> seen;
  for (int i = 0; i < 500 && seen.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen.clear();
    std::ifstream in(notes);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) seen.push_back(Json::parse(line));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["method"], "notifications/cancelled");
  EXPECT_EQ(seen[1]["params"]["requestId"], seen[0]["call_id"]);
  EXPECT_EQ((*m.instance("fake"))->state, McpState::Running);
  EXPECT_EQ(m.call_tool("fake", "toolerr", Json::object()).error(), "it broke");
  EXPECT_EQ(read_pid(f.pid_file), pid) << "the same server went on";

  fs::remove(notes);
  EXPECT_EQ(m.call_tool("fake", "slow", Json::object(), stop.get_token()).error(),
            "MCP fake/slow: cancelled \u2014 the user interrupted the call");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(notes)) << "a call stopped before it starts is not sent";
}

// A server whose listing comes from the file LISTING (JSON), that never answers the
// handshake when HANG is set, and whose tool "env" answers the names of its
// environment. It writes its pid to PID_FILE and starts a helper of its own
// (a sleep) whose pid goes to PID_FILE.child.
constexpr const char* kListingServer = R"PY(
import json, os, subprocess, sys, time
child = subprocess.Popen(["sleep", "300"])
open(os.environ["PID_FILE"] + ".child", "w").write(str(child.pid))
open(os.environ["PID_FILE"], "w").write(str(os.getpid()))
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        if os.environ.get("HANG"):
            time.sleep(300)
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"protocolVersion": "2025-06-18"}})
    elif os.environ.get("DEEP"):
        # Written as text: Python's own reader and writer refuse such depth.
        n = int(os.environ["DEEP"])
        sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":{"tools":%s}}\n' % (m["id"], "[" * n + "]" * n))
        sys.stdout.flush()
    elif m["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": json.load(open(os.environ["LISTING"]))}})
    else:
        text = " ".join(sorted(os.environ))
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": text}]}})
)PY";

// The pid a server wrote, waiting for it as long as a loaded machine may
// take to start Python.
pid_t started_pid(const fs::path& p) {
  for (int i = 0; i < 6000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return read_pid(p);
}

struct ListingServers {
  TempHome home;
  fs::path script = home.path() / "listing_mcp.py";
  ListingServers() { write_file(script, kListingServer); }
  fs::path pid_file(const std::string& name) const { return home.path() / (name + ".pid"); }
  McpServerConfig config(const std::string& name, const Json& listing, bool hang = false) const {
    McpServerConfig c;
    c.command = "python3";
    c.args = {script.string()};
    c.env["PID_FILE"] = pid_file(name).string();
    fs::path listing_file = home.path() / (name + ".json");
    write_file(listing_file, listing.dump());
    c.env["LISTING"] = listing_file.string();
    if (hang) c.env["HANG"] = "1";
    // A loaded machine may take long to start Python; the tests that need a
    // short limit set their own.
    c.startup_timeout_secs = 120;
    return c;
  }
};

Json tool_entry(const std::string& name, Json schema = Json{{"type", "object"}}) {
  return Json{{"name", name}, {"inputSchema", std::move(schema)}};
}

TEST(McpListing, NamesUniqueSchemasObjectsAndBounds) {
  ListingServers f;
  Json many = Json::array();
  for (size_t i = 0; i < kMaxToolsPerServer + 5; ++i) many.push_back(tool_entry(fmt::format("t{}", i)));
  // Schemas big enough that the second server passes the total.
  Json big = Json::array();
  std::string filler(kMaxSchemaBytes / 3, 'x');
  for (int i = 0; i < 4; ++i)
    big.push_back(tool_entry(fmt::format("big{}", i), Json{{"type", "object"}, {"description", filler}}));
  struct Case {
    std::string name;
    Json listing;
    std::vector<std::string> passed;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"a name listed twice", Json::array({tool_entry("echo"), tool_entry("echo", Json{{"type", "object"}, {"x", 1}}),
                                           tool_entry("add")}),
       {"echo", "add"},
       {"echo: listed more than once; the first kept"}},
      {"schemas that are not object schemas",
       Json::array({tool_entry("text", "not an object"), tool_entry("str", Json{{"type", "string"}}),
                    tool_entry("arr", Json::array()), tool_entry("ok"), Json{{"name", "bare"}}}),
       {"ok", "bare"},
       {"text: its inputSchema is not an object schema", "str: its inputSchema is not an object schema",
        "arr: its inputSchema is not an object schema"}},
      {"names no terminal should see",
       Json::array({tool_entry("ok"), tool_entry("evil\x1b]0;owned\x07"), tool_entry(""), tool_entry(std::string(129, 'n'))}),
       {"ok"},
       {"evil?]0;owned?: its name is empty, longer than 128 bytes or holds a control character",
        ": its name is empty, longer than 128 bytes or holds a control character",
        std::string(40, 'n') + ": its name is empty, longer than 128 bytes or holds a control character"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpManager m(ServerMap{{"s", f.config("s", c.listing)}});
    std::vector<std::string> passed;
    for (const auto& spec : m.list_tool_specs()) passed.push_back(spec.name);
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(m.status("s")->refused, c.refused);
  }
  // Bounds: tools per server, and schema bytes over all servers.
  McpManager m(ServerMap{{"a", f.config("a", many)}, {"b", f.config("b", big)}});
  size_t from_a = 0, from_b = 0, bytes = 0;
  for (const auto& spec : m.list_tool_specs()) {
    (spec.server == "a" ? from_a : from_b)++;
    bytes += protocol::dump(spec.input_schema).size();
  }
  EXPECT_EQ(from_a, kMaxToolsPerServer);
  EXPECT_EQ(m.status("a")->refused.size(), 5u);
  EXPECT_LT(from_b, 4u);
  EXPECT_GT(from_b, 0u);
  EXPECT_LE(bytes, kMaxSchemaBytes);
  ASSERT_FALSE(m.status("b")->refused.empty());
  EXPECT_NE(m.status("b")->refused[0].find("schemas would pass"), std::string::npos);
}

TEST(McpStart, ServersStartTogetherAndOneThatNeverAnswersIsNamed) {
  ListingServers f;
  std::vector<std::string> reports;
  std::mutex reports_m;
  ServerMap servers;
  for (auto name : {"hang1", "hang2", "hang3"}) {
    servers[name] = f.config(name, Json::array(), true);
    servers[name].startup_timeout_secs = 120;
  }
  servers["good"] = f.config("good", Json::array({tool_entry("echo")}));
  servers["quick"] = f.config("quick", Json::array(), true);
  servers["quick"].startup_timeout_secs = 1;
  {
    McpManager m(servers, [&](std::string_view line) {
      std::lock_guard l(reports_m);
      reports.emplace_back(line);
    });
    m.start_in_background();
    // Every server is started at once: the three that never answer are all
    // running while the first of them still waits for its handshake.
    for (auto name : {"hang1", "hang2", "hang3", "good"}) {
      pid_t pid = started_pid(f.pid_file(name));
      EXPECT_GT(pid, 0) << name << " was not started alongside the others";
    }
    // The ones still waiting are ended; the listing goes on without them.
    for (auto name : {"hang1", "hang2", "hang3"})
      if (pid_t pid = started_pid(f.pid_file(name)); pid > 0) ::kill(-pid, SIGKILL);
    std::vector<std::string> listed;
    for (const auto& spec : m.list_tool_specs()) listed.push_back(spec.server + "/" + spec.name);
    EXPECT_EQ(listed, std::vector<std::string>{"good/echo"});
  }
  std::sort(reports.begin(), reports.end());
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(reports[0].starts_with("MCP server 'hang1' did not start: ")) << reports[0];
  EXPECT_EQ(reports[3],
            "MCP server 'quick' did not start: no answer to the handshake within 1s; the server was stopped");
}

TEST(McpListing, AReplyNestedTooDeepIsRefusedNamingTheServer) {
  ListingServers f;
  std::vector<std::string> reports;
  ServerMap servers;
  servers["deep"] = f.config("deep", Json::array());
  servers["deep"].env["DEEP"] = "100000";
  servers["edge"] = f.config("edge", Json::array());
  servers["edge"].env["DEEP"] = "120";  // with the envelope, within the bound
  servers["good"] = f.config("good", Json::array({tool_entry("echo")}));
  McpManager m(servers, [&](std::string_view line) { reports.emplace_back(line); });
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> listed;
    for (const auto& spec : m.list_tool_specs()) listed.push_back(spec.server + "/" + spec.name);
    EXPECT_EQ(listed, std::vector<std::string>{"good/echo"});
  }
  // Said once, not on every listing.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "MCP server 'deep' offers no tools: tools/list failed: MCP json: message refused: "
                        "arrays and objects nest deeper than 128 levels");
  // The refusal costs the request, not the server: a call is still answered
  // (and refused the same way), and the other servers go on.
  auto called = m.call_tool("deep", "x", Json::object());
  ASSERT_FALSE(called);
  EXPECT_NE(called.error().find("nest deeper than 128 levels"), std::string::npos) << called.error();
  EXPECT_EQ(m.status("deep")->state, McpState::Running);
  EXPECT_TRUE(m.call_tool("good", "echo", Json::object()));
}

TEST(McpExit, EndingEveryChildGroupEndsTheServersAndTheirHelpers) {
  ListingServers f;
  auto client = StdioClient::spawn(f.config("s", Json::array()));
  ASSERT_TRUE(client) << client.error();
  pid_t helper = started_pid(f.pid_file("s").string() + ".child");
  ASSERT_GT(helper, 0);
  EXPECT_EQ(tracked_server_groups(), 1u);
  // What the second Ctrl-C runs (and what SIGTERM, SIGHUP and exit run),
  // in a child process so that this one may still start children.
  pid_t ender = ::fork();
  if (ender == 0) {
    util::end_all_child_groups();
    ::_exit(0);
  }
  ASSERT_GT(ender, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ender, &status, 0), ender);
  for (int i = 0; i < 200 && !process_gone(helper, false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(helper, false));
  pid_t server = (*client)->pid();
  client->reset();
  EXPECT_TRUE(process_gone(server));
  EXPECT_EQ(tracked_server_groups(), 0u);
}

TEST(McpStdio, ServersGetNoProviderKeys) {
  ListingServers f;
  testing::EnvGuard env;
  env.set("ANTHROPIC_API_KEY", "sk-secret");
  env.set("OPENAI_BASE_URL", "http://x");
  env.set("MY_SERVICE_API_KEY", "k");
  env.set("PLAIN_SETTING", "1");
  // The agent's own secrets besides the provider keys: the server token and
  // a key an environment file of ours loaded.
  env.set("VEK_SERVE_TOKEN", "serve-secret");
  util::tool_child::mark_secret("MCP_TEST_LOADED_TOKEN");
  env.set("MCP_TEST_LOADED_TOKEN", "loaded");
  McpServerConfig c = f.config("s", Json::array({tool_entry("env")}));
  c.env["OWN_API_KEY"] = "given";
  McpManager m(ServerMap{{"s", c}});
  auto names = m.call_tool("s", "env", Json::object());
  ASSERT_TRUE(names) << names.error();
  std::istringstream in(*names);
  std::set<std::string> seen;
  for (std::string w; in >> w;) seen.insert(w);
  for (auto gone : {"ANTHROPIC_API_KEY", "OPENAI_BASE_URL", "MY_SERVICE_API_KEY", "VEK_SERVE_TOKEN", "MCP_TEST_LOADED_TOKEN"})
    EXPECT_FALSE(seen.contains(gone)) << gone;
  for (auto kept : {"PLAIN_SETTING", "OWN_API_KEY", "PID_FILE"}) EXPECT_TRUE(seen.contains(kept)) << kept;
}

TEST(McpCommand, AddSplitsLikeAShellAndListMasksAndTells) {
  TempHome home;
  McpManager m(ServerMap{});
  auto run = [&](std::string_view args) {
    std::ostringstream out;
    EXPECT_TRUE(run_command(args, out, m, nullptr));
    return out.str();
  };
  struct Case {
    std::string line;
    std::string command;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {R"x(add py python3 -c "print(1)")x", "python3", {"-c", "print(1)"}},
      {R"x(add q node 'a b' c\ d "$HOME")x", "node", {"a b", "c d", "$HOME"}},
      {R"x(add e "my server" --flag="x y")x", "my server", {"--flag=x y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    run(c.line);
    auto all = config::load_all_servers_from(*config::file_path());
    ASSERT_TRUE(all) << all.error();
    std::string name = c.line.substr(4, c.line.find(' ', 4) - 4);
    EXPECT_EQ((*all)[name].command, c.command);
    EXPECT_EQ((*all)[name].args, c.args);
  }
  EXPECT_NE(run(R"x(add bad node "open)x").find("unbalanced quote"), std::string::npos);

  McpServerConfig web;
  web.url = "https://me:hunter2@example.test/mcp";
  ASSERT_TRUE(config::add_server("web", web));
  write_file(*config::file_path(), testing::read_file(*config::file_path()) + "[servers.broken]\ntimeout_secs = -5\n");
  std::string listed = run("list");
  EXPECT_EQ(listed.find("hunter2"), std::string::npos) << listed;
  EXPECT_NE(listed.find("url: https://me:****@example.test/mcp"), std::string::npos) << listed;
  EXPECT_NE(listed.find("server 'broken': "), std::string::npos) << listed;
  EXPECT_NE(listed.find("py [stdio, enabled]"), std::string::npos) << listed;
}

// ------------------------------------------------------------ the real peer

std::optional<fs::path> everything_entry() {
  fs::path p = fs::path(VEK_MCP_FIXTURE) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(p)) return std::nullopt;
  return p;
}

#define NEED_EVERYTHING(entry)                                                                              \
  auto entry = everything_entry();                                                                          \
  if (!entry) GTEST_SKIP() << "the MCP test server is not installed (run scripts/setup): the MCP client was " \
                              "not run against it"

McpServerConfig everything_stdio(const fs::path& entry) {
  McpServerConfig c;
  c.command = "node";
  c.args = {entry.string(), "stdio"};
  c.startup_timeout_secs = 30;
  return c;
}

void exercise_everything(McpManager& m, const std::string& server) {
  auto specs = m.list_tool_specs();
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.name);
  for (auto want : {"echo", "get-sum", "trigger-long-running-operation"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_EQ(*m.call_tool(server, "echo", Json{{"message", "hi there"}}), "Echo: hi there");
  EXPECT_EQ(*m.call_tool(server, "get-sum", Json{{"a", 2}, {"b", 3}}), "The sum of 2 and 3 is 5.");
  auto long_run = m.call_tool(server, "trigger-long-running-operation", Json{{"duration", 1}, {"steps", 3}});
  ASSERT_TRUE(long_run) << long_run.error();
  EXPECT_NE(long_run->find("Long running operation completed"), std::string::npos) << *long_run;
  // Bad arguments are refused, by our check against the listed schema or,
  // when the server announced a changed list since, by the server as the
  // tool's error; either way the server keeps running.
  auto bad = m.call_tool(server, "get-sum", Json{{"a", "x"}, {"b", 1}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("number"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("string"), std::string::npos) << bad.error();
  auto unknown = m.call_tool(server, "no-such-tool", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("no-such-tool"), std::string::npos) << unknown.error();
  EXPECT_EQ((*m.instance(server))->state, McpState::Running);
  EXPECT_EQ(*m.call_tool(server, "echo", Json{{"message", "again"}}), "Echo: again");
}

// A long-running tool reports its progress while the call waits.
void long_run_reports_progress(const McpServerConfig& c) {
  auto t = start_transport(c);
  ASSERT_TRUE(t) << t.error();
  RequestFate fate;
  auto r = (*t)->send_request(
      "tools/call",
      with_progress_token(Json{{"arguments", {{"duration", 1}, {"steps", 3}}}, {"name", "trigger-long-running-operation"}},
                          "p1"),
      std::chrono::seconds(30), &fate);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fate.progress, 3);
}

TEST(McpEverything, StdioListsAndCallsTools) {
  NEED_EVERYTHING(entry);
  McpManager m(ServerMap{{"every", everything_stdio(*entry)}});
  exercise_everything(m, "every");
  long_run_reports_progress(everything_stdio(*entry));
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

TEST(McpEverything, StreamableHttpKeepsItsSessionAndCallsTools) {
  NEED_EVERYTHING(entry);
  int port = free_port();
  // The server runs in a thread through the process helper, which ends its
  // group when the test stops it.
  std::stop_source stop;
  std::jthread server([&] {
    util::ProcessSpec spec;
    spec.argv = {"node", entry->string(), "streamableHttp"};
    auto env = util::env::snapshot();
    env["PORT"] = std::to_string(port);
    spec.env = env;
    spec.timeout = std::chrono::seconds(120);
    spec.stop = stop.get_token();
    (void)util::run_process(spec);
  });
  // Ends the server on every way out of the test, failed assertions too.
  struct Stop {
    std::stop_source& s;
    ~Stop() { s.request_stop(); }
  } stop_on_exit{stop};
  McpServerConfig c;
  c.url = fmt::format("http://127.0.0.1:{}/mcp", port);
  c.auth_token = "not-checked-by-this-server";
  // Wait for it to listen.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto t = start_transport(c);
    up = bool(t);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "the HTTP server did not come up";
  {
    auto client = HttpClient::connect(c);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->initialize(std::chrono::seconds(30)));
    EXPECT_TRUE((*client)->session_id().has_value());
    McpManager m(ServerMap{{"web", c}});
    exercise_everything(m, "web");
    long_run_reports_progress(c);
  }
}

TEST(McpEverything, RefreshFollowsTheFileAndDropsARemovedServer) {
  NEED_EVERYTHING(entry);
  TempHome home;
  ASSERT_TRUE(config::add_server("every", everything_stdio(*entry)));
  McpManager m(config::load_servers());
  auto first = m.refresh("every");
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(first->total, 3u);
  EXPECT_EQ(first->added.size(), first->total);
  auto same = m.refresh("every");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->display().ends_with(" \u00b7 unchanged")) << same->display();

  ASSERT_TRUE(config::remove_server("every"));
  auto after = m.refresh("every");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "unknown MCP server 'every'");
  EXPECT_TRUE(m.list_tool_specs().empty());
  EXPECT_EQ(m.call_tool("every", "echo", Json{{"message", "x"}}).error(), "unknown MCP server 'every'");
}

// The tool registry's MCP client over a manager of the test's own.
class LocalClient final : public tool::mcp::Client {
 public:
  explicit LocalClient(McpManager& m) : m_(m) {}
  std::vector<tool::mcp::McpToolSpec> list_tool_specs() override {
    std::vector<tool::mcp::McpToolSpec> out;
    for (auto& s : m_.list_tool_specs()) out.push_back({s.server, s.name, s.description, s.input_schema});
    return out;
  }
  std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                    const nlohmann::json& arguments) override {
    return m_.call_tool(server, tool, arguments);
  }

 private:
  McpManager& m_;
};

TEST(McpCommand, EditsTheFileAndRefreshDropsARemovedServersTools) {
  NEED_EVERYTHING(entry);
  TempHome home;
  testing::TempDir work;
  McpManager m(ServerMap{});
  tool::mcp::set_client(std::make_shared<LocalClient>(m));
  engine::Engine engine(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                        permissions::PermissionRules{}, work.path(), vek::config::IdentityConfig{});
  session::Session session = session::Session::create(work.path());
  vek::config::LoadedConfig loaded;
  commands::Services services;
  services.mcp = [&](commands::CommandContext& ctx) { return run_command(ctx.args, ctx.out, m, &ctx.engine); };
  auto run = [&](std::string_view line) {
    std::ostringstream out, err;
    commands::CommandContext ctx{engine, session, loaded, services, out, err};
    EXPECT_TRUE(commands::handle_cmd(ctx, line));
    return out.str();
  };
  auto offers = [&](std::string_view name) {
    for (const auto& t : engine.tools())
      if (t->name() == name) return true;
    return false;
  };
  const std::string G = "\x1b[32m", C = "\x1b[36m", Y = "\x1b[33m", R = "\x1b[31m", X = "\x1b[0m";
  std::string file = (home.path() / ".vek" / "mcp.toml").string();

  EXPECT_EQ(run("/mcp list"), C + "no MCP servers in " + file + X + "\n");
  EXPECT_EQ(run("/mcp add every node " + entry->string() + " stdio"),
            G + "MCP server 'every' saved to " + file + X + "\n");
  EXPECT_EQ(run("/mcp list"), "every [stdio, enabled]\n  command: node " + entry->string() + " stdio\n" + C +
                                  "1 server(s) in " + file + X + "\n");
  std::string refreshed = run("/mcp refresh every");
  EXPECT_TRUE(refreshed.starts_with(G + "every: ")) << refreshed;
  EXPECT_NE(refreshed.find("+"), std::string::npos);
  EXPECT_TRUE(offers("mcp__every__echo"));
  EXPECT_TRUE(run("/mcp refresh every").ends_with(" \u00b7 unchanged" + X + "\n"));
  EXPECT_EQ(run("/mcp deny every get-*"), G + "every/get-*: denied in " + file + X + "\n");
  EXPECT_EQ(run("/mcp scope every"), C + "every: default = Allow" + X + "\n" + C + "  allow: (none)" + X + "\n" + C +
                                         "  deny:  get-*   (deny always wins)" + X + "\n");

  EXPECT_EQ(run("/mcp remove every"), G + "removed 'every' from " + file + X + "\n");
  EXPECT_EQ(run("/mcp refresh every"), R + "unknown MCP server 'every'" + X + "\n");
  EXPECT_FALSE(offers("mcp__every__echo"));
  EXPECT_EQ(run("/mcp remove every"), Y + "no server named 'every' in " + file + X + "\n");
  EXPECT_EQ(run("/mcp frob"), R + "unknown /mcp subcommand: frob" + X + "\nUsage:\n  /mcp list\n"
                                  "  /mcp add <name> <command> [args...]\n  /mcp remove <name>\n"
                                  "  /mcp test <name>\n  /mcp auth [<name> [token]]\n"
                                  "  /mcp refresh <name>          re-list tools now, report what changed\n"
                                  "  /mcp restart <name>          drop the connection; reconnect on next use\n"
                                  "  /mcp enable|disable <name>   flip the server on/off without deleting it\n"
                                  "  /mcp allow|deny <name> <tool>  grant or block ONE tool (deny always wins)\n"
                                  "  /mcp scope <name>            show the permission rules in force\n");
  tool::mcp::set_client(nullptr);
}

}  // namespace
}  // namespace vek::mcp
