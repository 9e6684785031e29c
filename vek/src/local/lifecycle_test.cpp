#include "local/lifecycle.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// The registry holds process IDs as unsigned 32-bit numbers, so the signed pid_t is converted once
// here for the comparisons below.
std::uint32_t me() { return static_cast<std::uint32_t>(::getpid()); }

// For waits that are meant to run out. The 1500 ms limits appear as "within 1s" in the expected
// errors, since the message counts whole seconds and drops the remaining 500 ms.
const WaitTimes kShort{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(50)};

// A varnix-server stand-in: a small Python HTTP server whose /health says
// "loading" for its first answers, then "ready" naming the last part of
// its --model (or "error", with the reason on /v1/models, when `fails`).
// With `reload` it offers the reload route. It logs its arguments and
// writes its process ID.
void fake_var_nix(const FakeBin& fake, int loading_answers, bool fails = false, bool reload = false) {
  // The Python source is pasted together from raw string pieces, with the C++ arguments spliced in
  // as Python literals. The counter grows with each /health request and is compared with "greater
  // than": for loading_answers 2, requests one and two say "loading" and the third says "ready".
  // The values a handler changes sit in one-element lists, so methods can replace them without a
  // global declaration. A POST is logged before the `reload` check, so a refused switch leaves a
  // trace too.
  vek::testing::write_file(fake.file("server.py"), R"(import http.server, json, os, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
model = [sys.argv[sys.argv.index("--model") + 1].rstrip("/").rsplit("/", 1)[-1]]
open(sys.argv[-1] + ".pid", "w").write(str(os.getpid()))
answers = [0]
fails = )" + std::string(fails ? "True" : "False") + R"(
reload = )" + std::string(reload ? "True" : "False") + R"(
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/v1/models":
            self.answer(503, {"error": "model not loaded", "state": "error", "reason": "no config.json here"})
            return
        answers[0] += 1
        ready = answers[0] > )" + std::to_string(loading_answers) + R"(
        status = ("error" if fails else "ready") if ready else "loading"
        self.answer(200, {"status": status, "model": model[0] if status == "ready" else ""})
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        open(sys.argv[-1] + ".reloads", "a").write(body["model"] + "\n")
        if not reload:
            self.answer(404, {})
            return
        model[0] = body["model"].rstrip("/").rsplit("/", 1)[-1]
        self.answer(200, {"reloaded": True, "state": "ready", "generation": 2, "error": ""})
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)");
  // The --version probe exits before the echo, so starts.log holds real starts only. The wrapper
  // appends the path of "server" as a last argument; the Python code reads it as sys.argv[-1] and
  // adds ".pid" or ".reloads" to it. That extra argument is not in the log, because the echo runs
  // first.
  fake.script("varnix-server", "[ \"$1\" = --version ] && exit 1\necho \"$*\" >> '" + fake.file("starts.log").string() +
                                   "'\nexec /usr/bin/python3 '" + fake.file("server.py").string() + "' \"$@\" '" +
                                   fake.file("server").string() + "'");
}

// Kills the fake server whose process ID file the fake wrote.
void stop_fake(const FakeBin& fake) {
  // The Python code writes its process ID before it opens the port, so a server that has answered
  // has this file already. If the file does not appear within two seconds, nothing is killed.
  if (testing::wait_for_file(fake.file("server.pid"), std::chrono::seconds(2))) {
    ::kill(std::stoi(fake.read("server.pid")), SIGKILL);
  }
}

// The server reports "m" while "org/m" is wanted, and that counts as the same model: the last path
// part decides. Both flags in the saved state are false because this call neither started a server
// nor loaded a model, which on_exit later relies on to leave both alone.
TEST(LocalLifecycle, ARunningReadyServerIsOnlyRegistered) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  TestServer server;
  server.on("/health", Script{200, "application/json", {R"({"status":"ready","model":"m"})"}});
  env.set("VEK_MLX_PORT", std::to_string(server.port()));
  env.set("VEK_MLX_MODEL", "org/m");
  auto r = ensure_running(kShort);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(registry::load(), (registry::State{"var_nix", "org/m", false, false, {me()}}));
  EXPECT_EQ(fake.read("starts.log"), "");
}

// With nobody listening on the port and autostart off, the call must give up without starting
// anything. A failed call must not leave a registry either, or this process would count as a user
// of a server that does not run.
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
  // Two "loading" answers force the wait for the model to go through several polls: the third
  // /health answer is the first that says "ready".
  fake_var_nix(fake, 2);
  const int port = testing::closed_port();
  env.set("VEK_MLX_PORT", std::to_string(port));
  env.set("VEK_MLX_MODEL", "/models/tiny");
  auto r = ensure_running(WaitTimes{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::milliseconds(50)});
  // Stopped before the assertions, because a failing ASSERT leaves the test at once and the Python
  // process would keep running.
  stop_fake(fake);
  ASSERT_TRUE(r) << r.error().display();
  // One exact line shows a single start, and that the configured path is passed whole although
  // /health names just its last part, "tiny".
  EXPECT_EQ(fake.read("starts.log"), fmt::format("--model /models/tiny --host 127.0.0.1 --port {}\n", port));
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
    // The program exits at once, yet the call is expected to use up the full server wait: the
    // outcome depends on the port answering, not on the process staying alive.
    fake.script("varnix-server", "exit 0");
    const int port = testing::closed_port();
    env.set("VEK_MLX_PORT", std::to_string(port));
    const auto start = std::chrono::steady_clock::now();
    auto r = ensure_running(kShort);
    // The clock is read before the call, so the measured time includes the whole wait and cannot
    // fall below the limit through timing noise.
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
    // The fake lms succeeds at whatever it is asked and just logs its arguments, so the load
    // command appears to work while the model list stays the same.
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
    // The log has no "server start" because the port already answers; what remains is the version
    // probe and the load. Although the load was requested, the timeout leaves no registry behind.
    EXPECT_EQ(fake.read("lms.log"), "version\nload org/m -y --gpu max\n");
    EXPECT_FALSE(registry::exists());
  }
}

TEST(LocalLifecycle, StartFailuresPassThroughUnchanged) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  // No varnix-server script is placed here and keep_system is false, so the lookup has nothing to
  // find. Just the start of the message is compared.
  FakeBin fake(env, /*keep_system=*/false);
  env.set("VEK_MLX_PORT", std::to_string(testing::closed_port()));
  auto r = ensure_running(kShort);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("MLX backend unavailable: `varnix-server` is neither beside vek"));
  EXPECT_FALSE(registry::exists());
}

// Each row gives the two switches, what the registry says vek did, and the lms calls expected from
// that. An action needs both its switch and its flag: with started and loaded false, switches set
// to "1" still lead to no call. In the first row the unload comes before the stop, and a version
// probe precedes each of the two.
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
    // The saved state below names lmstudio in every row, so the last row differs from the first
    // just in this variable, and that alone keeps lms from being called.
    env.set("VEK_MLX_BACKEND", c.backend);
    env.set("VEK_MLX_MODEL", "org/m");
    env.set("VEK_MLX_AUTO_UNLOAD", c.unload);
    env.set("VEK_MLX_AUTO_STOP", c.stop);
    // Only ended processes are listed, and this one never registered.
    registry::save({"lmstudio", "org/m", c.started, c.loaded, {999999999}});
    // The listed process ID, 999999999, lies above the process ID limits of Linux and macOS, so it
    // cannot belong to a live process. No users remain, and the registry must disappear even in
    // the rows where no command runs.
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
  // Checking the directory rather than the registry file also catches a lock file or an empty
  // directory left by the call.
  EXPECT_FALSE(std::filesystem::exists(registry::vek_dir()));
  // Another live user keeps the server.
  const auto parent = static_cast<std::uint32_t>(::getppid());
  // The parent process is the test's launcher, a second user that is really alive. Both flags are
  // true and stopping is switched on, so its presence is what holds the stop back.
  registry::save({"lmstudio", "org/m", true, true, {me(), parent}});
  on_exit();
  EXPECT_EQ(registry::load().pids, std::vector<std::uint32_t>{parent});
  EXPECT_EQ(fake.read("lms.log"), "");
}

// Signal 0 delivers nothing and just tests whether the process exists. A child that has exited but
// has not been reaped still exists in this sense, so false after a stop means it was also
// collected. A process ID file that does not appear gives false as well.
bool alive(const FakeBin& fake) {
  if (!testing::wait_for_file(fake.file("server.pid"), std::chrono::seconds(2))) return false;
  return ::kill(std::stoi(fake.read("server.pid")), 0) == 0;
}

// Generous limits for tests that expect an answer or an early end; the wait returns as soon as the
// outcome is known, so the 30 seconds are normally not spent.
const WaitTimes kLong{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::milliseconds(50)};

TEST(LocalLifecycle, AFailedLoadEndsTheWaitWithTheServersReason) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  // The first /health answer is "loading" and the second "error", so the failure shows up in the
  // middle of the wait. The reason is not part of /health; it has to be fetched from /v1/models,
  // which answers with status 503.
  fake_var_nix(fake, 1, /*fails=*/true);
  const int port = testing::closed_port();
  env.set("VEK_MLX_PORT", std::to_string(port));
  env.set("VEK_MLX_MODEL", "/models/empty");
  auto r = ensure_running(kLong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("provider error: var_nix server at http://127.0.0.1:{} could not load model `/models/empty`: "
                        "no config.json here",
                        port));
  // The server this call started is stopped, not left for the next run.
  EXPECT_FALSE(alive(fake));
  EXPECT_FALSE(registry::exists());
}

// Both rows start a server for /models/a and then ask for /models/b on the same port. They differ
// in whether the fake accepts the reload request, and neither may lead to a second server start.
TEST(LocalLifecycle, TheWantedModelIsServedOrRefusedNeverSwapped) {
  struct Case {
    const char* what;
    bool reload;
    std::string error;  // "" when served
  } cases[] = {
      {"a server that can switch is switched", true, ""},
      {"a server that cannot switch is refused", false,
       "provider error: var_nix server at http://127.0.0.1:{} serves `a`, not `/models/b`, and cannot switch models "
       "while it runs. Stop that server (vek then starts one for `/models/b`), or start it with VNXM_RELOAD=1 so vek "
       "can switch its model."},
  };
  for (const auto& c : cases) {
    vek::testing::TempHome home;
    EnvGuard env;
    env.clear_local();
    FakeBin fake(env);
    fake_var_nix(fake, 0, false, c.reload);
    const int port = testing::closed_port();
    env.set("VEK_MLX_PORT", std::to_string(port));
    env.set("VEK_MLX_MODEL", "/models/a");
    ASSERT_TRUE(ensure_running(kLong)) << c.what;
    // The model asked for (-m) wins over the configured one.
    auto r = ensure_running(kLong, EnsureOptions{"/models/b", {}});
    // Expected in both rows: the fake notes the request before refusing it with 404, so this shows
    // that a switch was tried before the call gave up.
    EXPECT_EQ(fake.read("server.reloads"), "/models/b\n") << c.what;
    EXPECT_EQ(fake.read("starts.log"), fmt::format("--model /models/a --host 127.0.0.1 --port {}\n", port)) << c.what;
    stop_fake(fake);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_EQ(registry::load(), (registry::State{"var_nix", "/models/b", true, true, {me()}})) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      // The expected text comes from the table at run time, so fmt::runtime is needed in place of
      // a format string checked at compile time.
      EXPECT_EQ(r.error().display(), fmt::format(fmt::runtime(c.error), port)) << c.what;
      // A refused switch must leave the registry naming the model that is still being served.
      EXPECT_EQ(registry::load().model, "/models/a") << c.what;
    }
  }
}

TEST(LocalLifecycle, AGivenModelIsTheOneStarted) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  fake_var_nix(fake, 0);
  const int port = testing::closed_port();
  env.set("VEK_MLX_PORT", std::to_string(port));
  env.set("VEK_MLX_MODEL", "/models/configured");
  auto r = ensure_running(kLong, EnsureOptions{"/models/asked", {}});
  stop_fake(fake);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(fake.read("starts.log"), fmt::format("--model /models/asked --host 127.0.0.1 --port {}\n", port));
}

TEST(LocalLifecycle, TwoCallersAtOnceStartOneServer) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  fake_var_nix(fake, 2);
  const int port = testing::closed_port();
  env.set("VEK_MLX_PORT", std::to_string(port));
  env.set("VEK_MLX_MODEL", "/models/tiny");
  // Each thread writes its own element, and the jthread destructors join at the end of the inner
  // block, so the results are read after both calls have finished.
  Result<void> results[2];
  {
    std::jthread a([&] { results[0] = ensure_running(kLong); });
    std::jthread b([&] { results[1] = ensure_running(kLong); });
  }
  stop_fake(fake);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().display();
  // Two starts would log two lines. Both callers must succeed on the one server, whichever of them
  // started it.
  EXPECT_EQ(fake.read("starts.log"), fmt::format("--model /models/tiny --host 127.0.0.1 --port {}\n", port));
}

TEST(LocalLifecycle, AnInterruptEndsTheWait) {
  vek::testing::TempHome home;
  EnvGuard env;
  env.clear_local();
  FakeBin fake(env);
  // A server that starts but never answers.
  fake.script("varnix-server", "[ \"$1\" = --version ] && exit 1\necho $$ > '" + fake.file("server.pid").string() +
                                   "'\nexec sleep 60");
  env.set("VEK_MLX_PORT", std::to_string(testing::closed_port()));
  // Declared before the thread that sets it, so it outlives that thread: the jthread is destroyed,
  // and thereby joined, first.
  std::atomic<bool> stop{false};
  std::jthread press([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  // The flag flips after about 300 ms while the limits are 30 seconds, so the expected error can
  // come just from the callback being polled during the wait. Passing nullopt leaves the choice of
  // model to the settings.
  auto r = ensure_running(kLong, EnsureOptions{std::nullopt, [&] { return stop.load(); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "provider error: the wait for the local server was interrupted");
  EXPECT_FALSE(registry::exists());
  // The shell wrote its own process ID before `exec`, which keeps that ID, so the number in the
  // file is that of the running sleep.
  stop_fake(fake);
}

}  // namespace
}  // namespace vek::local
