/*
 * Tests the order in which run_cli picks a command, the start-up environment bridges and the
 * vek-dev launcher. Command lines go through the real parser into run_cli, and the error or the
 * captured output shows which branch answered. The tests change process-wide state, namely
 * environment variables, standard input and the client constructor, so they set up guards and put
 * replaced values back.
 */
#include "app/dispatch.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/dev_proxy.hpp"
#include "provider/client_factory.hpp"
#include "provider/fake_provider.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::app {
namespace {

using testing::EnvGuard;

// Each row ends in an error that belongs to one command, so the exact text proves which one was
// chosen. With doctor and crucible both given, for example, the message about slot 'x' shows that
// crucible came first.
TEST(Dispatch, FirstApplicableCommandWins) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"remote before crucible", {"vek", "remote", "restart", "--doctor"},
       "Unknown remote subcommand 'restart'. Use: start | stop | status"},
      {"crucible", {"vek", "crucible", "rollback", "x"}, "no history to roll back to for slot 'x'"},
      {"crucible before doctor", {"vek", "doctor", "crucible", "rollback", "x"},
       "no history to roll back to for slot 'x'"},
      {"re verbs are exact", {"vek", "re", "Locate", "--doctor"},
       "unknown `vek re` subcommand 'Locate'. Use: addr | info | funcscan | locate | save | new"},
      {"re alone is info", {"vek", "re"}, "usage: vek re info <bin>"},
      // Bound beyond loopback without a token, the app-server refuses to start.
      // --arena comes first: the words after serve are serve's own.
      {"serve before arena", {"vek", "--arena", "a", "serve", "--host", "0.0.0.0"},
       "binding 0.0.0.0 beyond loopback needs a token in VEK_SERVE_TOKEN"},
      {"arena needs a prompt", {"vek", "--arena", "a"}, "--arena requires --prompt"},
  };
  // The agent path resolves the configured provider ("mlx" by default)
  // before it stops; a stand-in local client lets it get that far.
  auto local = [](const provider::factory::ClientArgs&) -> Result<provider::ProviderPtr> {
    // The reply list is empty because the cases here stop before a model is asked for anything.
    return std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{});
  };
  // The constructor table is shared by the whole process. The previous entry is kept and put back
  // at the end of the test.
  auto saved = provider::factory::set_client_constructor(provider::factory::ClientKind::MlxNative, local);
  for (const auto& c : cases) {
    // run_cli writes environment variables through its bridges, so each case gets its own guard
    // and home folder.
    EnvGuard env;
    testing::TempHome home;
    auto cli = cli::Cli::parse(c.args);
    ASSERT_TRUE(cli) << c.name << ": " << cli.error().display();
    config::LoadedConfig loaded;
    loaded.config = config::AppConfig::builtin();
    auto r = run_cli(*cli, loaded);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // The agent path without a prompt and without a terminal runs the classic
  // loop over standard input: an empty input ends it at once, successfully.
  {
    EnvGuard env;
    testing::TempHome home;
    // run_cli reads descriptor 0 itself, so the real standard input is duplicated first and
    // restored right after the call, before the result is checked.
    int saved_stdin = ::dup(0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, 0);
    ::close(null_fd);
    auto cli = cli::Cli::parse(std::vector<std::string>{"vek"});
    ASSERT_TRUE(cli);
    config::LoadedConfig loaded;
    loaded.config = config::AppConfig::builtin();
    auto r = run_cli(*cli, loaded);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    EXPECT_TRUE(r) << r.error().display();
  }
  provider::factory::set_client_constructor(provider::factory::ClientKind::MlxNative, saved);
}

// An unknown provider is no failure of the run: run_cli succeeds and the error stands inside the
// printed report. The missing search heading shows that --context was not reached, although it was
// given too.
TEST(Dispatch, ArenaRunsBeforeContext) {
  EnvGuard env;
  testing::TempHome home;
  auto cli = cli::Cli::parse(std::vector<std::string>{"vek", "--arena", "nosuch", "--prompt", "p", "--context", "x"});
  ASSERT_TRUE(cli);
  config::LoadedConfig loaded;
  loaded.config = config::AppConfig::builtin();
  ::testing::internal::CaptureStdout();
  auto r = run_cli(*cli, loaded);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(out.find("ARENA  RESULTS"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: provider error: Provider 'nosuch' not found in registry."), std::string::npos);
  EXPECT_EQ(out.find("Fast context results"), std::string::npos);
}

// The first call fills gaps from the config and leaves values the user has set: autostart = false
// becomes "0" and a TTL of 300 becomes "300", while the grep backend and the host stay. The second
// call adds varnix, which overrides.
TEST(Dispatch, EnvironmentBridgesLeaveTheUsersValues) {
  EnvGuard env;
  env.set("VEK_SEARCH_BACKEND", "grep");
  env.set("VEK_MLX_PORT", "");
  env.set("VEK_MLX_HOST", "10.0.0.1");
  env.set("VEK_MLX_BACKEND", "lmstudio");
  // No value here means the variable is absent, whatever the shell running the tests had exported,
  // so the bridge has something to fill in.
  env.set("VEK_MLX_AUTOSTART", std::nullopt);
  env.set("VEK_MLX_TTL", std::nullopt);
  env.set("VEK_MLX_MODEL", std::nullopt);
  testing::TempHome home;
  config::AppConfig cfg = config::AppConfig::builtin();
  cfg.mlx.port = 8800;
  cfg.mlx.autostart = false;
  cfg.mlx.ttl_seconds = 300;
  cli::Cli cli;
  bridge_environment(cli, cfg);
  EXPECT_EQ(util::env::get("VEK_SEARCH_BACKEND"), "grep");
  EXPECT_EQ(util::env::get("VEK_MLX_PORT"), "8800");
  EXPECT_EQ(util::env::get("VEK_MLX_HOST"), "10.0.0.1");
  EXPECT_EQ(util::env::get("VEK_MLX_AUTOSTART"), "0");
  EXPECT_EQ(util::env::get("VEK_MLX_TTL"), "300");
  EXPECT_EQ(util::env::get("VEK_MLX_BACKEND"), "lmstudio");
  // Forcing wins over values already present: the backend goes from lmstudio to var_nix and the
  // port from 8800 to 8765.
  cli.varnix = true;
  bridge_environment(cli, cfg);
  EXPECT_EQ(util::env::get("VEK_MLX_BACKEND"), "var_nix");
  EXPECT_EQ(util::env::get("VEK_MLX_PORT"), "8765");
  EXPECT_EQ(util::env::get("VEK_MLX_MODEL"), config::kDefaultLocalModel);
}

// A shell script stands in for vek-dev. It writes VEK_DEV and its arguments to a file beside
// itself and exits with its first argument, so the arguments "3" and "x y" give status 3 and the
// line "1 3 x y".
TEST(DevProxy, RunsVekDevFromThePath) {
  testing::TempDir bin;
  testing::write_file(bin.path() / "vek-dev",
                      "#!/bin/sh\necho \"$VEK_DEV $*\" > \"$(dirname \"$0\")/out\"\nexit \"$1\"\n");
  ::chmod((bin.path() / "vek-dev").c_str(), 0755);
  EnvGuard env;
  // The system folders stay on the path because the script calls dirname.
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto code = dev_proxy::run({"3", "x y"});
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(testing::read_file(bin.path() / "out"), "1 3 x y\n");
  EXPECT_EQ(*dev_proxy::run({"0"}), 0);
  // handle is tried with status 0 alone, since another status would end the test program itself.
  EXPECT_TRUE(dev_proxy::handle({"0"}));

  // A path holding one empty folder makes the spawn itself fail, which must come back as an error
  // with the build hint and not as an exit status.
  testing::TempDir empty;
  env.set("PATH", empty.path().string());
  auto missing = dev_proxy::run({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "failed to execute vek-dev: No such file or directory (os error 2)\n"
            "Hint: build it first with './build.command dev'");
}

}  // namespace
}  // namespace vek::app
