#include "local/lifecycle.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/test_server.hpp"
#include "local/registry.hpp"
#include "local/test_fakes.hpp"

namespace vek::local {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using testing::EnvGuard;
using testing::FakeBin;

std::uint32_t me() { return static_cast<std::uint32_t>(::getpid()); }

const WaitTimes kShort{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(50)};

// A varnix-server stand-in: a small Python HTTP server whose /health says
// "loading" for its first answers and "ready" after them. It logs its
// arguments and writes its process ID.
void fake_var_nix(const FakeBin& fake, int loading_answers) {
  vek::testing::write_file(fake.file("server.py"), R"(import http.server, json, os, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
open(sys.argv[-1] + ".pid", "w").write(str(os.getpid()))
answers = [0]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        answers[0] += 1
        ready = answers[0] > )" + std::to_string(loading_answers) + R"(
        body = json.dumps({"status": "ready" if ready else "loading"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)");
  fake.script("varnix-server", "[ \"$1\" = --version ] && exit 1\necho \"$*\" >> '" + fake.file("starts.log").string() +
                                   "'\nexec /usr/bin/python3 '" + fake.file("server.py").string() + "' \"$@\" '" +
                                   fake.file("server").string() + "'");
}

// Kills the fake server whose process ID file the fake wrote.
void stop_fake(const FakeBin& fake) {
  if (testing::wait_for_file(fake.file("server.pid"), std::chrono::seconds(2))) {
    ::kill(std::stoi(fake.read("server.pid")), SIGKILL);
  }
}

TEST(LocalLifecycle, ARunningReadyServerIsOnlyRegistered) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  TestServer server;
  server.on("/health", Script{200, "application/json", {R"({"status":"ready"})"}});
  env.set("VEK_MLX_PORT", std::to_string(server.port()));
  env.set("VEK_MLX_MODEL", "org/m");
  auto r = ensure_running(kShort);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(registry::load(), (registry::State{"var_nix", "org/m", false, false, {me()}}));
  EXPECT_EQ(fake.read("starts.log"), "");
}

TEST(LocalLifecycle, AutostartOffFailsAtOnce) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  const int port = testing::closed_port();
  env.set("VEK_MLX_PORT", std::to_string(port));
  env.set("VEK_MLX_AUTOSTART", "0");
  auto r = ensure_running(kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("provider error: var_nix server is not running at http://127.0.0.1:{} and autostart is "
                        "disabled. Start it with `/server start` or set VEK_MLX_AUTOSTART=1.",
                        port));
  EXPECT_FALSE(registry::exists());
}

TEST(LocalLifecycle, StartsTheServerAndWaitsForItsModel) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  fake_var_nix(fake, 2);
  const int port = testing::closed_port();
  env.set("VEK_MLX_PORT", std::to_string(port));
  env.set("VEK_MLX_MODEL", "/models/tiny");
  auto r = ensure_running(WaitTimes{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::milliseconds(50)});
  stop_fake(fake);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(fake.read("starts.log"), fmt::format("--model /models/tiny --port {}\n", port));
  // It started the server and waited for the model to become ready.
  EXPECT_EQ(registry::load(), (registry::State{"var_nix", "/models/tiny", true, true, {me()}}));
}

TEST(LocalLifecycle, TimeOuts) {
  {
    // The program starts but never answers.
    vek::testing::TempHome home;
    EnvGuard env;
    env.clear_local();
    FakeBin fake(env);
    fake.script("varnix-server", "exit 0");
    const int port = testing::closed_port();
    env.set("VEK_MLX_PORT", std::to_string(port));
    const auto start = std::chrono::steady_clock::now();
    auto r = ensure_running(kShort);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShort.server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("provider error: var_nix server did not come up at http://127.0.0.1:{} within 1s.", port));
    EXPECT_FALSE(registry::exists());
  }
  {
    // LM Studio answers but never lists the model.
    vek::testing::TempHome home;
    EnvGuard env;
    env.clear_local();
    FakeBin fake(env);
    fake.script("lms", "echo \"$*\" >> '" + fake.file("lms.log").string() + "'");
    TestServer server;
    server.on("/v1/models", Script{200, "application/json", {R"({"data":[{"id":"other"}]})"}});
    env.set("VEK_MLX_BACKEND", "lmstudio");
    env.set("VEK_MLX_PORT", std::to_string(server.port()));
    env.set("VEK_MLX_MODEL", "org/m");
    auto r = ensure_running(kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("provider error: model `org/m` did not become ready at http://127.0.0.1:{} within 1s.",
                          server.port()));
    EXPECT_EQ(fake.read("lms.log"), "version\nload org/m -y --gpu max\n");
    EXPECT_FALSE(registry::exists());
  }
}

TEST(LocalLifecycle, StartFailuresPassThroughUnchanged) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env, /*keep_system=*/false);
  env.set("VEK_MLX_PORT", std::to_string(testing::closed_port()));
  auto r = ensure_running(kShort);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("MLX backend unavailable: `varnix-server` is not on PATH."));
  EXPECT_FALSE(registry::exists());
}

TEST(LocalLifecycle, LeavingAsTheLastUser) {
  struct Case {
    const char* what;
    const char* backend;
    const char* unload;
    const char* stop;
    bool started, loaded;
    std::string log;
  } cases[] = {
      {"lmstudio, both asked", "lmstudio", "1", "1", true, true, "version\nunload org/m\nversion\nserver stop\n"},
      {"lmstudio, nothing vek did", "lmstudio", "1", "1", false, false, ""},
      {"lmstudio, only stop asked", "lmstudio", "0", "1", true, true, "version\nserver stop\n"},
      {"var_nix does nothing", "var_nix", "1", "1", true, true, ""},
  };
  for (const auto& c : cases) {
    vek::testing::TempHome home;
    EnvGuard env;
    env.clear_local();
    FakeBin fake(env);
    fake.script("lms", "echo \"$*\" >> '" + fake.file("lms.log").string() + "'");
    env.set("VEK_MLX_BACKEND", c.backend);
    env.set("VEK_MLX_MODEL", "org/m");
    env.set("VEK_MLX_AUTO_UNLOAD", c.unload);
    env.set("VEK_MLX_AUTO_STOP", c.stop);
    // Only ended processes are listed, and this one never registered.
    registry::save({"lmstudio", "org/m", c.started, c.loaded, {999999999}});
    on_exit();
    EXPECT_FALSE(registry::exists()) << c.what;
    EXPECT_EQ(fake.read("lms.log"), c.log) << c.what;
  }
}

TEST(LocalLifecycle, LeavingWhileOthersStayOrWithoutRegistry) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  fake.script("lms", "echo \"$*\" >> '" + fake.file("lms.log").string() + "'");
  env.set("VEK_MLX_BACKEND", "lmstudio");
  env.set("VEK_MLX_AUTO_STOP", "1");
  // Without a registry nothing is created, not even the lock file.
  on_exit();
  EXPECT_FALSE(std::filesystem::exists(registry::vek_dir()));
  // Another live user keeps the server.
  const auto parent = static_cast<std::uint32_t>(::getppid());
  registry::save({"lmstudio", "org/m", true, true, {me(), parent}});
  on_exit();
  EXPECT_EQ(registry::load().pids, std::vector<std::uint32_t>{parent});
  EXPECT_EQ(fake.read("lms.log"), "");
}

}  // namespace
}  // namespace vek::local
