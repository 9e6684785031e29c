#include "lsp/lsp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/env_file.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "tool/lsp_tools.hpp"
#include "tool/registry.hpp"

namespace vek::lsp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

const fs::path kFixtures = VEK_LSP_FIXTURES;

// The message of a failed call; "" when it succeeded.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// The children of this process whose name begins with `name`.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string id = entry.path().filename();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // clangd names its main thread "clangd.main".
    if (comm.starts_with(name) && ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

TEST(LspConfig, ServersFile) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {}},
      {"[servers.py]\ncommand = \"pyls\"\nextensions = {\".py\" = \"python\"}\nother = 1\n", {"py"}},
      // An empty command drops that server only.
      {"[servers.a]\ncommand = \"\"\n[servers.b]\ncommand = \"b\"\n", {"b"}},
      // A missing command, a wrong type or a key given twice: no servers.
      {"[servers.a]\nargs = []\n[servers.b]\ncommand = \"b\"\n", {}},
      {"[servers.a]\ncommand = \"a\"\nargs = \"-x\"\n", {}},
      {"[servers.a]\ncommand = \"a\"\ncommand = \"b\"\n", {}},
      {"[servers.a]\ncommand = \"a\"\nextensions = {\".c\" = 3}\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& [name, _] : parse_servers(c.text)) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(LspConfig, ExtensionsAndLanguages) {
  EXPECT_EQ(ext_key("src/X.PY"), ".py");
  EXPECT_EQ(ext_key("a.tar.Gz"), ".gz");
  EXPECT_EQ(ext_key(".env"), std::nullopt);
  EXPECT_EQ(ext_key("Makefile"), std::nullopt);
  EXPECT_EQ(ext_key("bad.\xff"), std::nullopt);
  ServerConfig config{"srv", {}, {{".PY", "python"}, {".cpp", "cpp"}, {"c", "c"}}};
  EXPECT_EQ(language_for_ext(config, ".py"), std::nullopt);
  EXPECT_EQ(language_for_ext(config, ".PY"), "python");
  EXPECT_EQ(language_for_ext(config, ".CPP"), "cpp");
  EXPECT_EQ(language_for_ext(config, ".c"), std::nullopt);
  EXPECT_EQ(language_for_ext(ServerConfig{"srv", {}, {}}, ".c"), std::nullopt);
}

TEST(LspRegistry, BoundsPerDocumentAndInAll) {
  json fifteen = json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back({{"message", std::to_string(i)}});
  register_diagnostics("file:///r/one", fifteen);
  auto one = take_diagnostics("file:///r/one");
  ASSERT_EQ(one.size(), 10u);
  EXPECT_EQ(one.front()["message"], "0");
  EXPECT_TRUE(take_diagnostics("file:///r/one").empty());

  json ten(std::vector<json>(10, json{{"message", "x"}}));
  for (int i = 0; i < 4; ++i) register_diagnostics(fmt::format("file:///r/{}", i), ten);
  EXPECT_EQ(diagnostics_total(), 30u);
  // The newest document is never the one evicted.
  EXPECT_EQ(take_diagnostics("file:///r/3").size(), 10u);
  for (int i = 0; i < 3; ++i) clear_diagnostics(fmt::format("file:///r/{}", i));
  EXPECT_EQ(diagnostics_total(), 0u);
}

// A workspace whose home configures the given server for ".x" and ".cpp".
struct Workspace {
  TempHome home;
  TempDir root;
  explicit Workspace(const std::string& server_toml) {
    write_file(home.path() / ".vek" / "lsp.toml", server_toml);
  }
};

std::string fake_toml() {
  return fmt::format("[servers.fake]\ncommand = \"/usr/bin/python3\"\nargs = [\"{}\"]\n"
                     "extensions = {{\".x\" = \"xlang\"}}\n",
                     (kFixtures / "fake_server.py").string());
}

TEST(LspClient, AnswersServerRequestsAndReopensWithHigherVersions) {
  Workspace ws(fake_toml());
  write_file(ws.root.path() / "a.x", "text\n");
  auto lsp = tool::lsp_tools::service();
  // The server asks for configuration and a progress token before it
  // answers initialize; without answers the first call would never return.
  auto pid = lsp->lsp_request(ws.root.path(), "a.x", "test/pid", json::object());
  ASSERT_TRUE(pid.has_value()) << pid.error();
  const std::string uri = lsp->file_uri(ws.root.path(), "a.x");
  // An edited document is sent again with a higher version; an unchanged
  // one is not, and its last diagnostics are filed again.
  const char* expected[] = {"didChange v2", "didChange v3", "didChange v3"};
  for (int round = 0; round < 3; ++round) {
    if (round < 2) write_file(ws.root.path() / "a.x", fmt::format("text {}\n", round));
    ASSERT_TRUE(lsp->await_diagnostics(ws.root.path(), "a.x").has_value());
    auto diags = lsp->take_diagnostics(uri);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0]["message"], expected[round]);
  }
  // The root reached through a link, or spelled with "./", is the same
  // workspace with the same server.
  fs::create_directory_symlink(ws.root.path(), ws.home.path() / "via-link");
  for (const fs::path& root : {ws.home.path() / "via-link", ws.root.path() / "."}) {
    auto same = lsp->lsp_request(root, "a.x", "test/pid", json::object());
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(*same, *pid) << root;
  }
  auto failed = lsp->lsp_request(ws.root.path(), "a.x", "test/fail", json::object());
  EXPECT_EQ(err(failed), "LSP error -32000: nope");
  EXPECT_EQ(err(lsp->lsp_request(ws.root.path(), "a.y", "test/pid", json::object())),
            fmt::format("no LSP server for {}", (ws.root.path() / "a.y").string()));
  write_file(ws.root.path() / "bad.x", "\xff\xfe");
  EXPECT_TRUE(err(lsp->lsp_request(ws.root.path(), "bad.x", "test/pid", json::object())).starts_with("read "));
}

// A language server runs what the project configures: it gets the agent's
// environment without the provider keys, those of the user's own variables
// and those vek.env loaded, and it runs in a session of its own.
TEST(LspClient, ServerGetsNoKeysAndASessionOfItsOwn) {
  Workspace ws(fake_toml());
  testing::EnvGuard env;
  env.set("ANTHROPIC_API_KEY", "sk-ant-from-user");
  env.set("OPENAI_API_KEY", "sk-openai-from-user");
  env.set("DEEPSEEK_API_KEY", std::nullopt);
  env.set("VEK_LSP_PLAIN", "passed on");
  write_file(ws.home.path() / ".vek" / "vek.env", "DEEPSEEK_API_KEY=sk-deepseek-from-file\n");
  ASSERT_TRUE(provider::env_parser::source_env_file(ws.home.path() / ".vek" / "vek.env"));
  ASSERT_EQ(util::env::get("DEEPSEEK_API_KEY"), "sk-deepseek-from-file");
  write_file(ws.root.path() / "a.x", "text\n");
  auto got = tool::lsp_tools::service()->lsp_request(ws.root.path(), "a.x", "test/env", json::object());
  ASSERT_TRUE(got.has_value()) << got.error();
  const json& seen = (*got)["env"];
  for (const char* key : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY"})
    EXPECT_FALSE(seen.contains(key)) << key;
  EXPECT_EQ(seen.value("VEK_LSP_PLAIN", ""), "passed on");
  EXPECT_EQ((*got)["sid"], (*got)["pid"]) << "the server leads a session of its own";
}

// A server that says nothing is given up on after the configured limit, and
// the message names it: at the handshake of one that never starts, and at a
// request of a running one (which stays in service for the next call).
TEST(LspClient, SilentServerTimesOutNamingIt) {
  Workspace ws(fake_toml() + fmt::format("[servers.mute]\ncommand = \"/usr/bin/python3\"\nargs = [\"{}\", \"--mute\"]\n"
                                         "extensions = {{\".m\" = \"mlang\"}}\n",
                                         (kFixtures / "fake_server.py").string()));
  testing::EnvGuard env;
  env.set("VEK_LSP_TIMEOUT_SECS", "1");
  write_file(ws.root.path() / "a.x", "text\n");
  write_file(ws.root.path() / "b.m", "text\n");
  auto lsp = tool::lsp_tools::service();
  struct Case {
    const char* file;
    const char* method;
    std::string want;
  };
  const Case cases[] = {
      {"b.m", "test/pid", "language server mute did not answer within 1s (the lsp_timeout setting)"},
      {"a.x", "test/silent", "language server fake did not answer within 1s (the lsp_timeout setting)"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(lsp->lsp_request(ws.root.path(), c.file, c.method, json::object())), c.want);
  EXPECT_TRUE(lsp->lsp_request(ws.root.path(), "a.x", "test/pid", json::object()).has_value());
  // A limit that is no number of seconds in range leaves the default.
  for (const char* bad : {"0", "-3", "ten", "4000", ""}) {
    env.set("VEK_LSP_TIMEOUT_SECS", bad);
    EXPECT_EQ(request_limit(), std::chrono::seconds(10)) << bad;
  }
  env.set("VEK_LSP_TIMEOUT_SECS", "30");
  EXPECT_EQ(request_limit(), std::chrono::seconds(30));
}

bool process_gone(pid_t pid) {
  // Reaped children are gone; a zombie would still answer kill(pid, 0).
  return ::kill(pid, 0) != 0;
}

TEST(LspClient, ExitedServerIsReapedRestartedAndItsDiagnosticsCleared) {
  Workspace ws(fake_toml());
  write_file(ws.root.path() / "a.x", "text\n");
  auto lsp = tool::lsp_tools::service();
  write_file(ws.root.path() / "b.x", "bee\n");
  ASSERT_TRUE(lsp->lsp_request(ws.root.path(), "b.x", "test/pid", json::object()).has_value());
  auto first = lsp->lsp_request(ws.root.path(), "a.x", "test/pid", json::object());
  ASSERT_TRUE(first.has_value()) << first.error();
  // The open before the request published a diagnostic for the document.
  const std::string uri = lsp->file_uri(ws.root.path(), "a.x");
  // A server that dies on a request is sent it once more by a new server,
  // which dies too: two exits.
  EXPECT_EQ(err(lsp->lsp_request(ws.root.path(), "a.x", "test/exit", json::object())),
            "LSP read: the server closed its output");
  auto second = lsp->lsp_request(ws.root.path(), "a.x", "test/pid", json::object());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(process_gone(first->get<pid_t>()));
  // The old server's diagnostics went with it (b.x was open only there);
  // the new one opened a.x afresh (version 1) and publishes for an edit as
  // version 2.
  EXPECT_TRUE(lsp->take_diagnostics(lsp->file_uri(ws.root.path(), "b.x")).empty());
  write_file(ws.root.path() / "a.x", "edited\n");
  ASSERT_TRUE(lsp->await_diagnostics(ws.root.path(), "a.x").has_value());
  auto diags = lsp->take_diagnostics(uri);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]["message"], "didChange v2");

  // Killed from outside, mid-session: the next call starts a new one.
  ::kill(second->get<pid_t>(), SIGKILL);
  auto third = lsp->lsp_request(ws.root.path(), "a.x", "test/pid", json::object());
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(process_gone(second->get<pid_t>()));
  // Four exits are the limit.
  ::kill(third->get<pid_t>(), SIGKILL);
  EXPECT_EQ(err(lsp->lsp_request(ws.root.path(), "a.x", "test/pid", json::object())),
            "server fake exceeded max restarts");
}

TEST(LspClient, MissingProgramFailsThreeTimesThenStops) {
  Workspace ws("[servers.none]\ncommand = \"/nonexistent/server\"\nextensions = {\".x\" = \"x\"}\n");
  write_file(ws.root.path() / "a.x", "text\n");
  auto lsp = tool::lsp_tools::service();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(err(lsp->lsp_request(ws.root.path(), "a.x", "m", json::object())),
              "failed to spawn /nonexistent/server: No such file or directory");
  EXPECT_EQ(err(lsp->lsp_request(ws.root.path(), "a.x", "m", json::object())),
            "server none exceeded max restarts");
}

// clangd itself, through the tools, on a copy of the fixture project.
TEST(LspClangd, DiagnosticsReferencesAndRestartThroughTheTools) {
  if (!fs::exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed";
  Workspace ws("[servers.clangd]\ncommand = \"clangd\"\nargs = [\"--background-index=false\"]\n"
               "extensions = {\".cpp\" = \"cpp\", \".hpp\" = \"cpp\"}\n");
  fs::copy(kFixtures / "cpp", ws.root.path(), fs::copy_options::recursive);
  tool::Registry reg;
  auto run = [&](const char* name, const json& input) {
    return reg.find(name)->call(input, ws.root.path());
  };
  auto diags = run("lsp_diagnostics", {{"file_path", "main.cpp"}});
  ASSERT_FALSE(diags.is_error) << diags.text;
  EXPECT_NE(diags.text.find("missing_name"), std::string::npos) << diags.text;
  // Asked again about the unchanged file: clangd publishes for the new
  // version, and the answer is the same.
  auto twice = run("lsp_diagnostics", {{"file_path", "main.cpp"}});
  EXPECT_EQ(twice.text, diags.text);
  // `area` at its use in main.cpp line 3: its declaration, definition and
  // both uses.
  auto refs = run("lsp_references", {{"file_path", "main.cpp"}, {"line", 3}, {"character", 10}});
  ASSERT_FALSE(refs.is_error) << refs.text;
  auto found = json::parse(refs.text);
  std::vector<std::string> places;
  for (const auto& loc : found)
    places.push_back(fmt::format("{}:{}", fs::path(loc["uri"].get<std::string>()).filename().string(),
                                 loc["range"]["start"]["line"].get<int>()));
  std::sort(places.begin(), places.end());
  // Without a background index clangd knows the uses in open files.
  EXPECT_EQ(places, (std::vector<std::string>{"main.cpp:3", "main.cpp:4"}));

  // clangd killed mid-session: asking again works.
  auto running = children_named("clangd");
  ASSERT_EQ(running.size(), 1u);
  ::kill(running[0], SIGKILL);
  auto symbols = run("lsp_symbols", {{"file_path", "shapes.cpp"}});
  ASSERT_FALSE(symbols.is_error) << symbols.text;
  EXPECT_NE(symbols.text.find("\"area\""), std::string::npos);
  auto again = run("lsp_diagnostics", {{"file_path", "main.cpp"}});
  EXPECT_NE(again.text.find("missing_name"), std::string::npos) << again.text;
  auto now = children_named("clangd");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], running[0]);
}

}  // namespace
}  // namespace vek::lsp
