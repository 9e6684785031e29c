/*
 * Runs the installer functions against projects built in temporary folders and judges them by the
 * returned ProcOut. The small scripts written there echo a marker, so the output shows which of
 * them ran and in what order. Environment variables are overridden for a scope to steer the code
 * under test into those folders. Several tests grow one folder tree step by step, so their
 * assertions depend on the order of the lines above them.
 */
#include "ostrel/installers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "ostrel/paths.hpp"
#include "ostrel/service.hpp"
#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The expected front of PATH. It goes through home_folder, which looks HOME up once per process,
// so a later change to HOME would not show here.
std::string prefix() {
  return (home_folder() / ".local/bin").string() + ":/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin";
}

TEST(Installers, DevToolPath) {
  {
    // With PATH absent the result is the tool folders alone, without a trailing colon, which a
    // shell would read as the current folder.
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(installers::dev_tool_env().at("PATH"), prefix());
  }
  // The empty entry between the two colons must vanish: "/usr/bin::/bin" is expected back as
  // ":/usr/bin:/bin" behind the tool folders.
  ScopedEnv path("PATH", "/usr/bin::/bin");
  const EnvMap env = installers::dev_tool_env();
  EXPECT_EQ(env.at("PATH"), prefix() + ":/usr/bin:/bin");
  EXPECT_EQ(env.at("HOME"), home_folder().string());
}

// A project whose scripts record that they ran.
struct Project {
  // Must stay declared before `dir`, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir d;
  fs::path dir = d / "src";
  Project() { fs::create_directories(dir); }
  void script(const std::string& name, const std::string& body) { write_file(dir / name, body); }
};

TEST(Installers, ScriptOrder) {
  {
    Project p;
    p.script("build.command", "echo build-script; echo e1 >&2\n");
    p.script("install.command", "echo install-script\n");
    ProcOut r = installers::install_cli(p.dir.string());
    EXPECT_TRUE(r.ok()) << r.err;
    // Exact equality: a run of install.command would add "install-script", so this shows that
    // build.command replaces it.
    EXPECT_EQ(r.out, "build-script\n");
    EXPECT_EQ(r.err, "e1\n");
  }
  {
    // No scripts: the release build runs (and fails here, having no project), and nothing else.
    Project p;
    ProcOut r = installers::install_cli(p.dir.string());
    EXPECT_NE(r.code, 0);
  }
  {
    // A build that succeeds but no install script: refused with the folder named.
    Project p;
    // NONE enables no language, so configuring needs no compiler. cmake and ninja themselves must
    // be on the PATH for this block to pass.
    write_file(p.dir / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\n");
    ProcOut r = installers::install_cli(p.dir.string());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "no build.command or install.command in " + p.dir.string());
    p.script("install.command", "echo installed; echo e2 >&2; exit 5\n");
    ProcOut both = installers::install_cli(p.dir.string());
    // The install script's own exit status becomes the status of the whole run.
    EXPECT_EQ(both.code, 5);
    // The line feed in front shows that the build's output precedes the install script's in the
    // joined text.
    EXPECT_NE(both.out.find("\ninstalled\n"), std::string::npos) << both.out;
    // Only the last three characters are compared, as the build may have written to standard error
    // first.
    EXPECT_EQ(both.err.substr(both.err.size() - 3), "e2\n");
  }
}

TEST(Installers, DesktopAndEngineFolders) {
  TempDir d;
  fs::create_directories(d / "a/b/src/desktop");
  const std::string project = (d / "a/b/src").string();
  // The desktop folder exists at this point, so it is the missing script that leads to the
  // refusal.
  EXPECT_EQ(installers::install_desktop(project).err, "no desktop/build.command found under " + project);
  write_file(d / "a/b/src/desktop/build.command", "echo desktop-built\n");
  EXPECT_EQ(installers::install_desktop(project).out, "desktop-built\n");

  EXPECT_FALSE(installers::engine_dir(project));
  EXPECT_EQ(installers::install_engine(project).err, "no varnix project found next to " + project);
  // A project that carries its engine inside, as long as none lies beside it.
  write_file(d / "a/b/src/varnix/build.command", "echo engine-inside\n");
  EXPECT_EQ(installers::engine_dir(project), project + "/varnix");
  EXPECT_EQ(installers::install_engine(project).out, "engine-inside\n");
  // The candidates are added from least to most preferred, so each new folder has to displace the
  // one before: src/varnix, then a/varnix, then a/b/varnix. The last two are empty, which shows
  // that a folder counts without any script in it.
  fs::create_directories(d / "a/varnix");
  EXPECT_EQ(installers::engine_dir(project), (d / "a/varnix").string());
  fs::create_directories(d / "a/b/varnix");
  EXPECT_EQ(installers::engine_dir(project), (d / "a/b/varnix").string());
}

TEST(Installers, OnlyTheUsersOwnFoldersAreAdopted) {
  EXPECT_EQ(installers::ownership_problem(home_folder().string()), "");
  TempDir d;
  // A folder that is missing or is a file is refused, whatever the machine's
  // own folders are (a CI user's home may well be /nonexistent).
  const std::string absent = (d / "absent").string();
  EXPECT_EQ(installers::ownership_problem(absent), "no such folder: " + absent);
  write_file(d / "plain", "x");
  EXPECT_EQ(installers::ownership_problem((d / "plain").string()), (d / "plain").string() + " is not a folder");
  EXPECT_EQ(installers::ownership_problem(""), "no project folder given");
  fs::create_directories(d / "a/b/src");
  fs::create_directories(d / "a/varnix");
  write_file(d / "a/varnix/build.command", "echo engine-built\n");
  // The checks above hold for any user; only those below need to change an owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  // Another user's folder one level higher is never taken for the engine.
  ASSERT_EQ(::chown((d / "a/varnix").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(installers::engine_dir((d / "a/b/src").string()));
  EXPECT_NE(installers::ownership_problem((d / "a/varnix").string()), "");
  ProcOut r = installers::run_project_scripts((d / "a/varnix").string());
  EXPECT_EQ(r.code, 1);
  // No output means build.command, which would have echoed "engine-built", did not start.
  EXPECT_EQ(r.out, "");
  // A script of another user in the user's own project is not run either.
  fs::create_directories(d / "mine");
  // The folder keeps its owner and only the script changes hands, so the refusal has to come from
  // the check on the script itself.
  write_file(d / "mine/build.command", "echo ran\n");
  ASSERT_EQ(::chown((d / "mine/build.command").c_str(), 65534, 65534), 0);
  ProcOut s = installers::run_project_scripts((d / "mine").string());
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.out, "");
}

// The engine's service definition: written once from the actions, read
// back by the service layer as the command it runs; refused when a piece
// is missing; the user's own unit kept.
TEST(Installers, EngineServiceDefinition) {
  TempDir d;
  ScopedEnv config("XDG_CONFIG_HOME", (d / "config").string());
  ScopedEnv prefix("PREFIX", (d / "prefix").string());
  // The space in the model path is deliberate: the command read back below must still hold it as
  // one argument.
  write_file(d / "defaults.yaml", "mlx:\n  model: \"/models/demo x\"\n");
  ManagerActions a;
  a.launch_agent = "dev.test.engine";
  a.defaults_path = (d / "defaults.yaml").string();
  a.server_port = "9123";
  a.server_log = (d / "engine.log").string();
  // One refusal case: `edit` spoils a copy of the good actions, and `refusal` is the exact error
  // expected.
  struct Case {
    const char* what;
    std::function<void(ManagerActions&)> edit;
    std::string refusal;  // empty: written
  };
  // server_bin is left unset, so the engine is looked for under $PREFIX/bin.
  const std::string bin = (d / "prefix/bin/varnix-server").string();
  const std::vector<Case> cases = {
      {"no label", [](ManagerActions& x) { x.launch_agent.clear(); }, ""},
      {"no engine installed", [](ManagerActions&) {}, "no installed engine at " + bin + " to write the service for"},
      {"no model", [&](ManagerActions& x) { x.defaults_path = (d / "none.yaml").string(); },
       "no mlx.model configured in " + (d / "none.yaml").string() + " for the service to serve"},
      {"a port that is none", [](ManagerActions& x) { x.server_port = "80; rm"; },
       "server_port is not a port number: 80; rm"},
      {"a label leading out", [](ManagerActions& x) { x.launch_agent = "../x"; }, "a label must not contain a slash"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The engine appears only from the third row on: the second row needs it missing, and the
    // later rows must get past that check. The index is tied to the row order, so a row added
    // earlier means changing it.
    if (i == 2) write_file(bin, "#!/bin/sh\n", fs::perms::owner_all);
    ManagerActions x = a;
    cases[i].edit(x);
    ProcOut r = installers::write_engine_service(x);
    if (cases[i].refusal.empty()) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, cases[i].refusal);
    }
    // No case may leave a definition behind; the successful write below also relies on that.
    EXPECT_FALSE(fs::exists(service::unit_path(a.launch_agent)));
  }
  ProcOut r = installers::write_engine_service(a);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "wrote the service definition " + service::unit_path(a.launch_agent).string() + "\n");
  EXPECT_EQ(service::exec_start(a.launch_agent),
            (std::vector<std::string>{bin, "--host", "127.0.0.1", "--port", "9123", "--model", "/models/demo x"}));
  EXPECT_NE(testing::read_file(service::unit_path(a.launch_agent)).find("StandardOutput=append:" + a.server_log),
            std::string::npos);
  // A different unit under the same label: the second call must report it as kept and leave its
  // bytes alone.
  write_file(service::unit_path(a.launch_agent), "[Service]\nExecStart=/bin/true\n");
  r = installers::write_engine_service(a);
  EXPECT_EQ(r.out, "kept the service definition " + service::unit_path(a.launch_agent).string() + "\n");
  EXPECT_EQ(testing::read_file(service::unit_path(a.launch_agent)), "[Service]\nExecStart=/bin/true\n");
}

TEST(Installers, SeedConfig) {
  EXPECT_EQ(installers::seed_config(Identity{}).err, "no installed binary found to seed config from");
  TempDir d;
  // The script echoes its first argument, so "seeded --version" shows both that it ran and what it
  // was given.
  write_file(d / "vek", "#!/bin/sh\necho \"seeded $1\"\n", fs::perms::owner_all);
  Identity id;
  // The first entry does not exist and must be skipped in favour of the second.
  id.binaries = {(d / "missing").string(), (d / "vek").string()};
  EXPECT_EQ(installers::seed_config(id).out, "seeded --version\n");
}

}  // namespace
}  // namespace ostrel
