/*
 * Exercises the local backends and probes without a real model server. Shell scripts from FakeBin
 * play `lms`, `varnix-server` and `python3` and write down how they were called, while TestServer
 * gives canned HTTP answers. Many tests walk a table of cases, with a new fake or server for each
 * case where a log or a request count is compared, so nothing carries over. Some tests change the
 * working folder or look at the process's children, which belong to the whole process, so these
 * tests must not run side by side in one process.
 */
#include "util/dev.hpp"
#include "local/backends.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <netdb.h>
#include <netinet/in.h>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "http/test_server.hpp"
#include "local/child.hpp"
#include "local/test_fakes.hpp"
#include "util/dev.hpp"

namespace vek::local {
namespace {

using http::testing::Script;
using http::testing::TestServer;
using testing::EnvGuard;
using testing::FakeBin;

MlxSettings settings_for(int port, std::string model = "org/m") {
  MlxSettings s;
  s.port = static_cast<std::uint16_t>(port);
  s.model = std::move(model);
  return s;
}

// Fixed at status 200; cases that need a 404, 409, 500 or 503 build their Script directly.
Script json_answer(std::string body) { return Script{200, "application/json", {std::move(body)}}; }

// A fake `lms` that logs each call's arguments; `fail_on` makes calls whose
// first argument matches exit with status 3.
void fake_lms(const FakeBin& fake, const std::string& fail_on = "none") {
  // `$*` joins the arguments with spaces, giving one log line per call, and `>>` keeps the calls
  // in order. The line is written before the exit test, so a failing call is logged too.
  fake.script("lms", "echo \"$*\" >> '" + fake.file("lms.log").string() + "'\nif [ \"$1\" = '" + fail_on +
                         "' ]; then exit 3; fi\nexit 0");
}

// Each expected log begins with "version", because every LM Studio action first checks that `lms`
// runs. A ttl of 600 adds "--ttl 600" at the end, and 0 adds nothing.
TEST(LocalBackends, LmStudioCommandLines) {
  struct Case {
    const char* what;
    std::uint32_t ttl;
    // One signature for all operations; the lambdas capture nothing, so they convert to this plain
    // pointer.
    Result<void> (*op)(const ServerBackend&, const MlxSettings&);
    std::string log;
  } cases[] = {
      {"start", 0,
       [](const ServerBackend& b, const MlxSettings& s) -> Result<void> {
         // start_server returns a StartedServer and the others nothing, so its value is dropped
         // here to fit the common signature.
         if (auto r = b.start_server(s); !r) return Unexpected(r.error());
         return {};
       },
       "version\nserver start --port 4321\n"},
      {"load without ttl", 0, [](const ServerBackend& b, const MlxSettings& s) { return b.load_model(s); },
       "version\nload org/m -y --gpu max\n"},
      {"load with ttl", 600, [](const ServerBackend& b, const MlxSettings& s) { return b.load_model(s); },
       "version\nload org/m -y --gpu max --ttl 600\n"},
      {"unload", 0, [](const ServerBackend& b, const MlxSettings& s) { return b.unload_model(s); },
       "version\nunload org/m\n"},
      {"stop", 0, [](const ServerBackend& b, const MlxSettings& s) { return b.stop_server(s); },
       "version\nserver stop\n"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // A new folder per case starts with no log, so each comparison sees only its own calls.
    FakeBin fake(env);
    fake_lms(fake);
    auto s = settings_for(4321);
    s.ttl = c.ttl;
    auto r = c.op(backend_for(BackendKind::LmStudio), s);
    // error() may be read only on a failure, hence the test of `r` inside the message.
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().display());
    EXPECT_EQ(fake.read("lms.log"), c.log) << c.what;
  }
}

// Three failures that must stay distinct or fall together as stated: no `lms` at all, a command
// that `lms` refuses, and a version check that itself fails.
TEST(LocalBackends, LmStudioFailures) {
  {
    EnvGuard env;
    // Without the system folders on PATH, an `lms` installed on the machine running the tests
    // cannot be found.
    FakeBin fake(env, /*keep_system=*/false);
    auto r = backend_for(BackendKind::LmStudio).load_model(settings_for(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "provider error: LM Studio CLI `lms` not found on PATH. Install LM Studio and run `npx lmstudio "
              "install-cli`, or set `mlx.backend: mlx_lm` to use a Python mlx_lm.server instead.");
    EXPECT_FALSE(lms_on_path());
  }
  {
    EnvGuard env;
    FakeBin fake(env);
    fake_lms(fake, "load");
    auto r = backend_for(BackendKind::LmStudio).load_model(settings_for(1));
    ASSERT_FALSE(r);
    // Only "load" fails, so the version check passes and the error comes from the second call,
    // with its command line and status 3.
    EXPECT_EQ(r.error().display(), "provider error: `lms load org/m -y --gpu max` exited with exit status: 3");
  }
  {
    // `lms version` itself failing counts as no `lms`.
    EnvGuard env;
    FakeBin fake(env);
    fake_lms(fake, "version");
    EXPECT_FALSE(lms_on_path());
    EXPECT_FALSE(backend_for(BackendKind::LmStudio).stop_server(settings_for(1)));
  }
}

// PATH holds no programs at all, so an operation that tried to run one would return an error.
// Success therefore shows that these calls start nothing.
TEST(LocalBackends, OnlyLmStudioActsOnLoadUnloadAndStop) {
  EnvGuard env;
  FakeBin fake(env, /*keep_system=*/false);
  for (auto kind : {BackendKind::VarNix, BackendKind::MlxLm}) {
    const auto& b = backend_for(kind);
    EXPECT_TRUE(b.load_model(settings_for(1)));
    EXPECT_TRUE(b.unload_model(settings_for(1)));
    EXPECT_TRUE(b.stop_server(settings_for(1)));
  }
  EXPECT_TRUE(backend_for(BackendKind::MlxLm).loads_lazily());
  EXPECT_FALSE(backend_for(BackendKind::VarNix).loads_lazily());
  EXPECT_FALSE(backend_for(BackendKind::LmStudio).loads_lazily());
}

// The steps build on one another in a single fake folder: first it is empty, then it holds a
// server that cannot start, then also a python3 that refuses the import.
TEST(LocalBackends, MissingProgramsGiveTheirMessages) {
  EnvGuard env;
  FakeBin fake(env, /*keep_system=*/false);
  auto var_nix = backend_for(BackendKind::VarNix).start_server(settings_for(1));
  ASSERT_FALSE(var_nix);
  // The message names where the server was looked for: beside the running
  // program (here the test program) and PATH.
  const auto self = util::current_exe();
  ASSERT_TRUE(self);
  EXPECT_EQ(var_nix.error().display(),
            fmt::format("provider error: MLX backend unavailable: `varnix-server` is neither beside vek (in {}) nor "
                        "on PATH.\nPut it in one of those places and retry, or set `mlx.backend: mlx_lm`/`lmstudio` "
                        "(via `/server backend`) to use another local server.",
                        self->parent_path().string()));
  // One that is found but cannot be started says so, with its path.
  vek::testing::write_file(fake.bin() / "varnix-server", "#!/no/such/interpreter\n");
  ::chmod((fake.bin() / "varnix-server").c_str(), 0755);
  // The file exists and is executable, so the search accepts it. The kernel then reports ENOENT
  // for the missing interpreter, which is why the message speaks of no such file.
  auto broken = backend_for(BackendKind::VarNix).start_server(settings_for(1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            fmt::format("provider error: MLX backend unavailable: `{}` cannot be started (No such file or directory "
                        "(os error 2)).\nMend it and retry, or set `mlx.backend: mlx_lm`/`lmstudio` (via `/server "
                        "backend`) to use another local server.",
                        (fake.bin() / "varnix-server").string()));
  // A python3 without the package.
  fake.script("python3", "exit 1");
  // The fake exits with 1 for the `-c` import check, so the start ends there and no server is
  // spawned.
  auto mlx_lm = backend_for(BackendKind::MlxLm).start_server(settings_for(1));
  ASSERT_FALSE(mlx_lm);
  EXPECT_EQ(mlx_lm.error().display(),
            "provider error: MLX backend unavailable: `mlx-lm` is not installed for the active python3.\nInstall it "
            "once with:  python3 -m pip install mlx-lm  (requires Apple Silicon),\nor set `mlx.backend: lmstudio` "
            "(via `/server backend lmstudio`) to use LM Studio.");
}

// The fields of /proc/<pid>/stat after the command name: state, ppid,
// pgrp, session.
struct ProcStat {
  long ppid = 0, pgrp = 0, session = 0;
};
ProcStat parse_stat(const std::string& line) {
  ProcStat st;
  // The command name stands in parentheses and may itself hold spaces or a ")", so the fields are
  // counted from the last one. For "4242 (sh) S 1 4240 4240", reading starts at "S" and gives ppid
  // 1, pgrp 4240 and session 4240.
  auto close = line.rfind(')');
  std::istringstream in(line.substr(close + 2));
  std::string state;
  in >> state >> st.ppid >> st.pgrp >> st.session;
  return st;
}

// A fake server that records how it was started, then waits to be killed.
void fake_server(const FakeBin& fake, const std::string& name) {
  // The script answers the two checks first: `--version` exits with 1, which must not stop a
  // start, and `-c` notes its folder and succeeds. Otherwise it writes six lines to a temporary
  // file and renames it, so a waiting reader never sees half of them. `$$` names the shell itself,
  // whose descriptors differ from those of the readlink inside `$(...)`. The `exec` keeps the
  // process ID, so the recorded one is also the sleeping process.
  const std::string out = fake.file(name + ".run").string();
  fake.script(name,
              "case \"$1\" in --version) exit 1;; -c) pwd > '" + fake.file("check.cwd").string() + "'; exit 0;; esac\n"
              "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "{ echo \"$*\"; pwd; echo \"$fds\"; cat /proc/$$/stat; } > '" +
                  out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\nexec sleep 30");
}

struct Started {
  // In order: the arguments, the working folder, the targets of descriptors 0, 1 and 2, and the
  // /proc stat line.
  std::vector<std::string> lines;
  long pid = 0;
  ProcStat stat;
};
Started read_started(const FakeBin& fake, const std::string& name) {
  Started s;
  // The start returns before the script has run, so its record has to be waited for. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  EXPECT_TRUE(testing::wait_for_file(fake.file(name + ".run")));
  std::istringstream in(fake.read(name + ".run"));
  for (std::string line; std::getline(in, line);) s.lines.push_back(line);
  // A short record leaves pid at 0, and the caller's check for six lines reports it.
  if (s.lines.size() >= 6) {
    // stol stops at the first character that is no digit, so the stat line yields just its leading
    // process ID.
    s.pid = std::stol(s.lines[5]);
    s.stat = parse_stat(s.lines[5]);
  }
  return s;
}

// The fake's `--version` exits with 1, so a successful start here also shows that only a failure
// to launch counts against the program.
TEST(LocalBackends, VarNixServerRunsDetachedWithoutZombie) {
  EnvGuard env;
  FakeBin fake(env);
  fake_server(fake, "varnix-server");
  auto settings = settings_for(4555, "/models/tiny");
  settings.host = "localhost";
  auto started = backend_for(BackendKind::VarNix).start_server(settings);
  ASSERT_TRUE(started);
  auto s = read_started(fake, "varnix-server");
  // Must stop the test when it fails, since the lines below index into the record.
  ASSERT_EQ(s.lines.size(), 6u);
  // The server listens on the host the probes use.
  EXPECT_EQ(s.lines[0], "--model /models/tiny --host localhost --port 4555");
  // varnix-server is spawned without a folder of its own and stays in ours, unlike mlx_lm, which
  // is moved to "/".
  EXPECT_EQ(s.lines[1], std::filesystem::current_path().string());
  for (int fd = 2; fd <= 4; ++fd) EXPECT_EQ(s.lines[fd], "/dev/null");
  // A session and group of its own (made by the reaped intermediate
  // child, so the server can never take a terminal), and not a child of
  // ours.
  EXPECT_NE(s.stat.session, ::getsid(0));
  // A process group equal to the session means it is the group the session leader created.
  EXPECT_EQ(s.stat.pgrp, s.stat.session);
  EXPECT_NE(s.stat.ppid, ::getpid());
  // Nothing is left for us to reap: neither the intermediate child nor the
  // server.
  int status = 0;
  // With -1, waitpid looks at any child; ECHILD says there is none, running or ended. This covers
  // the `--version` check as well.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The start names the server's group, through which vek stops it.
  ASSERT_TRUE(started->group);
  // The ID given back must be the real group, because stop_started signals whatever number it
  // holds.
  EXPECT_EQ(*started->group, s.stat.pgrp);
  stop_started(*started);
  // The sleep ends on SIGTERM, and stop_started polls until the group is empty, so signal 0 finds
  // no process here without further waiting.
  EXPECT_NE(::kill(static_cast<pid_t>(s.pid), 0), 0);
}

// A program is looked for in the folder given first (the one beside vek),
// then on PATH; only an executable regular file counts.
TEST(LocalBackends, ProgramsAreFoundInTheFirstFolderThenOnPath) {
  EnvGuard env;
  // The system folders are left out so that "nowhere" cannot be spoiled by a program of that name
  // on the machine.
  FakeBin fake(env, /*keep_system=*/false);
  const auto first = fake.file("beside");
  std::filesystem::create_directories(first);
  struct Case {
    const char* name;
    // first_runnable matters only together with first_has; it chooses between mode 0755 and 0644.
    bool first_has, first_runnable, first_is_folder, path_has;
    std::optional<std::filesystem::path> found;  // none: ENOENT
  };
  const Case cases[] = {
      {"in both", true, true, false, true, first / "prog"},
      {"beside only", true, true, false, false, first / "prog"},
      {"on PATH only", false, false, false, true, fake.bin() / "prog"},
      {"not executable beside", true, false, false, true, fake.bin() / "prog"},
      {"a folder beside", false, false, true, true, fake.bin() / "prog"},
      {"nowhere", false, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both places are emptied before each case. remove_all also clears the folder that one case
    // puts there, and the error code keeps a failure from throwing.
    std::filesystem::remove_all(first / "prog", ec);
    std::filesystem::remove_all(fake.bin() / "prog", ec);
    if (c.first_has) {
      vek::testing::write_file(first / "prog", "#!/bin/sh\n");
      ::chmod((first / "prog").c_str(), c.first_runnable ? 0755 : 0644);
    }
    if (c.first_is_folder) std::filesystem::create_directories(first / "prog");
    if (c.path_has) fake.script("prog", "exit 0");
    auto found = child::find_program("prog", first);
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      // The same ENOENT that a failed launch gives, so callers can turn either into text the same
      // way.
      EXPECT_EQ(found.error(), ENOENT);
    }
  }
  // No folder given: PATH alone; a name holding a "/" is taken as it is.
  fake.script("prog", "exit 0");
  // The last case left "prog" in neither place, so after the line above only PATH has it. The
  // "./prog" result below shows that neither the first folder nor PATH is consulted for a name
  // with a slash.
  EXPECT_EQ(child::find_program("prog").value(), fake.bin() / "prog");
  EXPECT_EQ(child::find_program("./prog", first).value(), std::filesystem::path("./prog"));
}

TEST(LocalBackends, SpawnFailureNamesTheSystemError) {
  EnvGuard env;
  FakeBin fake(env);
  fake.script("ghost", "exit 0");
  // The launch happens in another process, yet its error number must reach the caller here.
  auto missing = child::spawn_detached({"no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // The program itself exists, so this ENOENT can come only from the folder. The last line starts
  // the same program without a folder to confirm it.
  auto bad_folder = child::spawn_detached({"ghost"}, fake.file("no-such-folder"));
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error(), ENOENT);
  EXPECT_TRUE(child::spawn_detached({"ghost"}));
}

// A program that ran has a value whatever its exit status, and only one that could not be launched
// gives an error. That is why callers such as the `lms` runner test for both.
TEST(LocalBackends, WaitedProgramsReportHowTheyEnded) {
  EnvGuard env;
  FakeBin fake(env);
  fake.script("ends", "exit \"$1\"");
  struct Case {
    std::vector<std::string> argv;
    // No value means waiting without a limit.
    std::optional<std::chrono::milliseconds> limit;
    std::string status;
  } cases[] = {
      {{"ends", "0"}, std::nullopt, "exit status: 0"},
      {{"ends", "7"}, std::nullopt, "exit status: 7"},
      // A program still running at its limit is killed.
      {{"sleep", "30"}, std::chrono::milliseconds(100), "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    // The sleep would take 30 seconds; at its limit of 100 ms it is killed, and the status names
    // the signal in place of an exit code.
    auto done = child::run_quiet(c.argv, {}, c.limit);
    ASSERT_TRUE(done) << c.argv[0];
    EXPECT_EQ(done->status_text(), c.status) << c.argv[0];
  }
  auto missing = child::run_quiet({"no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(LocalBackends, MlxLmServerRunsFromANeutralFolder) {
  EnvGuard env;
  FakeBin fake(env);
  fake_server(fake, "python3");
  // A model folder named relative to the working folder keeps its meaning.
  vek::testing::TempDir project;
  std::filesystem::create_directories(project.path() / "models" / "m");
  auto old_cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is put back right after the call, before
  // any ASSERT could leave the test and strand the later ones in a deleted folder.
  std::filesystem::current_path(project.path());
  auto r = backend_for(BackendKind::MlxLm).start_server(settings_for(4556, "models/m"));
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().display();
  // The import check is waited for, so its record is there at once; the server's own record below
  // needs read_started.
  EXPECT_EQ(fake.read("check.cwd"), "/\n");
  auto s = read_started(fake, "python3");
  ASSERT_EQ(s.lines.size(), 6u);
  // "models/m" exists under the project, so it is passed as an absolute path; left relative, it
  // would mean "/models/m" once the server runs from "/".
  EXPECT_EQ(s.lines[0], "-m mlx_lm.server --model " + (project.path() / "models" / "m").string() +
                            " --host 127.0.0.1 --port 4556");
  EXPECT_EQ(s.lines[1], "/");
  EXPECT_NE(s.stat.session, ::getsid(0));
  ::kill(static_cast<pid_t>(s.pid), SIGKILL);
}

TEST(LocalBackends, AProjectFolderCannotShadowThePythonPackage) {
  // The real interpreter is needed, because a script cannot show how Python searches for modules.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  EnvGuard env;
  FakeBin fake(env, /*keep_system=*/false);
  // With only this link on PATH, no other python3 that might have the package installed is used.
  std::filesystem::create_symlink("/usr/bin/python3", fake.bin() / "python3");
  vek::testing::TempDir project;
  // With this file the folder is a valid package: an import check run from the project folder
  // would find it and succeed.
  vek::testing::write_file(project.path() / "mlx_lm" / "__init__.py", "");
  // Leaves a file behind if it is ever run, which is how the last line tells that it was not.
  vek::testing::write_file(project.path() / "mlx_lm" / "server.py",
                           "open('" + fake.file("shadow-ran").string() + "', 'w').write('yes')\n");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(project.path());
  auto r = backend_for(BackendKind::MlxLm).start_server(settings_for(1));
  std::filesystem::current_path(old_cwd);
  // Debian's python has no mlx_lm: the project's stand-in is not taken for it.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("`mlx-lm` is not installed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fake.file("shadow-ran")));
}

// Only an object whose status is exactly the string "ready" passes; "READY", true and a bare array
// do not. Each answer is asked for directly and through the backend, since VarNix must use /health
// and not the model list.
TEST(LocalBackends, HealthProbe) {
  struct Case {
    const char* what;
    Script answer;
    bool ready;
  } cases[] = {
      {"ready", json_answer(R"({"status":"ready","model":"m"})"), true},
      {"loading", json_answer(R"({"status":"loading"})"), false},
      {"capitals", json_answer(R"({"status":"READY"})"), false},
      {"not JSON", json_answer("ready"), false},
      {"not an object", json_answer(R"(["ready"])"), false},
      {"status not a string", json_answer(R"({"status":true})"), false},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.on("/health", c.answer);
    EXPECT_EQ(health_ready(settings_for(server.port())), c.ready) << c.what;
    EXPECT_EQ(backend_for(BackendKind::VarNix).model_ready(settings_for(server.port())), c.ready) << c.what;
  }
  // The probes need no outside program: nothing but an empty folder on PATH.
  TestServer server;
  server.on("/health", json_answer(R"({"status":"ready"})"));
  // The second probe needs a matching entry, because model_loaded compares the listed ids with the
  // default "org/m".
  server.on("/v1/models", json_answer(R"({"data":[{"id":"org/m"}]})"));
  EnvGuard env;
  FakeBin fake(env, /*keep_system=*/false);
  EXPECT_TRUE(health_ready(settings_for(server.port())));
  EXPECT_TRUE(model_loaded(settings_for(server.port())));
}

TEST(LocalBackends, VarNixStateKeepsTheServersReason) {
  struct Case {
    const char* what;
    Script health;
    Script models;
    // An empty {} expects NotReady with neither a model nor a reason.
    ServerState want;
  } cases[] = {
      {"ready names its model", json_answer(R"({"status":"ready","model":"tiny"})"), json_answer("{}"),
       {ServerState::Kind::Ready, "tiny", ""}},
      {"loading", json_answer(R"({"status":"loading","model":""})"), json_answer("{}"), {}},
      {"a failed load gives the model list's reason", json_answer(R"({"status":"error","model":""})"),
       Script{503, "application/json",
              {R"({"error":"model not loaded","state":"error","reason":"no config.json in /m"})"}},
       {ServerState::Kind::Failed, std::nullopt, "no config.json in /m"}},
      {"a failed load without a reason", json_answer(R"({"status":"error"})"),
       Script{503, "application/json", {R"({"error":"model not loaded","state":"error"})"}},
       {ServerState::Kind::Failed, std::nullopt, "model not loaded"}},
      {"a failed load and no readable list", json_answer(R"({"status":"error"})"), Script{503, "text/html", {"<p>"}},
       {ServerState::Kind::Failed, std::nullopt, "the server reports an error and gives no reason"}},
      {"unloaded: ready for another model", json_answer(R"({"status":"not-loaded","model":""})"), json_answer("{}"),
       {ServerState::Kind::Ready, "", ""}},
      {"ready without naming a model", json_answer(R"({"status":"ready"})"), json_answer("{}"),
       {ServerState::Kind::Ready, std::nullopt, ""}},
      {"not JSON", json_answer("ready"), json_answer("{}"), {}},
  };
  for (const auto& c : cases) {
    TestServer server;
    // Both routes are set for every case, though the model list is asked for only when the status
    // is "error". Its 503 answers must still be read, as the reason is in their body.
    server.on("/health", c.health);
    server.on("/v1/models", c.models);
    auto got = backend_for(BackendKind::VarNix).state(settings_for(server.port()));
    EXPECT_EQ(got.kind, c.want.kind) << c.what;
    // Compares optionals, so a server that names no model is kept apart from one that names "".
    EXPECT_EQ(got.model, c.want.model) << c.what;
    EXPECT_EQ(got.reason, c.want.reason) << c.what;
  }
  // No server at all: not ready, no reason.
  EXPECT_EQ(var_nix_state(settings_for(testing::closed_port())).kind, ServerState::Kind::NotReady);
}

TEST(LocalBackends, VarNixNamesItsModelByFolder) {
  vek::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "store" / "Real-Model-4bit");
  // The link's own name differs from its target's, so only resolving it can give a match.
  std::filesystem::create_symlink(dir.path() / "store" / "Real-Model-4bit", dir.path() / "alias");
  struct Case {
    std::string wanted;
    std::string served;
    bool same;
  } cases[] = {
      {(dir.path() / "store" / "Real-Model-4bit").string(), "Real-Model-4bit", true},
      {(dir.path() / "store" / "Real-Model-4bit").string() + "/", "Real-Model-4bit", true},
      // A link is served under the name of the folder it leads to.
      {(dir.path() / "alias").string(), "Real-Model-4bit", true},
      {"org/Qwen3-8B-4bit", "qwen3-8b", true},
      {"org/Qwen3-8B-4bit", "Qwen3-8B-4bit", true},
      {"org/llama", "llama_f32", false},
      {"/models/a", "b", false},
      {"/models/a", "", false},
  };
  // "org/Qwen3-8B-4bit" is compared by its last part, and both sides reduce to "qwen3-8b".
  // "llama_f32" has no dash part to drop, so it stays different from "llama".
  for (const auto& c : cases) EXPECT_EQ(var_nix_serves(c.wanted, c.served), c.same) << c.wanted << " / " << c.served;
  // The default accepts any name, even "b" for "a", because that backend's model_ready has already
  // compared them.
  EXPECT_TRUE(backend_for(BackendKind::LmStudio).serves(settings_for(1, "a"), "b"));
}

TEST(LocalBackends, VarNixSwitchesModelsThroughItsReloadRoute) {
  struct Case {
    const char* what;
    Script answer;
    std::optional<std::string> error;  // nullopt: switched
    // False when the call must return nothing at all, which differs from a switch that was tried
    // and failed.
    bool offered = true;
  } cases[] = {
      {"switched", json_answer(R"({"reloaded":true,"state":"ready","generation":2,"error":""})"), std::nullopt},
      {"the load failed",
       Script{500, "application/json", {R"({"reloaded":false,"state":"error","generation":1,"error":"no weights"})"}},
       "provider error: no weights"},
      {"busy", Script{409, "application/json", {R"({"reloaded":false,"error":"another reload is already in progress"})"}},
       "provider error: another reload is already in progress"},
      {"a bare refusal", Script{500, "text/plain", {""}}, "provider error: 500 Internal Server Error"},
      {"no such route (reloading not enabled)", Script{404, "text/plain", {""}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.on("/api/v1/models/reload", c.answer);
    auto r = backend_for(BackendKind::VarNix).switch_model(settings_for(server.port(), "/models/b"),
                                                         std::chrono::seconds(5), [] { return false; });
    // The outer optional tells whether the route exists, and the Result inside it how the switch
    // went.
    ASSERT_EQ(r.has_value(), c.offered) << c.what;
    // The 404 case ends here; the request checks below cover the others.
    if (!r) continue;
    EXPECT_EQ(*r ? std::nullopt : std::optional(r->error().display()), c.error) << c.what;
    auto seen = server.requests();
    // Exactly one request: a refused switch, such as the 409, is not tried again.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"model":"/models/b"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
  // The default returns at once without contacting port 1, so the empty cancel function is never
  // called.
  EXPECT_FALSE(backend_for(BackendKind::LmStudio).switch_model(settings_for(1), std::chrono::seconds(1), {}));
}

// The third case has four entries, but only the last has a string id, so the list is just "a".
// "org/model" matches "org/model-4bit" as a prefix, while the shorter "model" does not match it.
TEST(LocalBackends, ModelListProbe) {
  struct Case {
    const char* what;
    std::string answer;
    std::string model;
    std::vector<std::string> ids;
    bool loaded;
  } cases[] = {
      {"prefix", R"({"data":[{"id":"x"},{"id":"org/model-4bit"}]})", "org/model", {"x", "org/model-4bit"}, true},
      {"other name", R"({"data":[{"id":"model"}]})", "org/model", {"model"}, false},
      {"entries without ids", R"({"data":[{"id":1},{"name":"a"},"b",{"id":"a"}]})", "a", {"a"}, true},
      {"no data", R"({"object":"list"})", "a", {}, false},
      {"not JSON", "<html>", "a", {}, false},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.on("/v1/models", json_answer(c.answer));
    auto s = settings_for(server.port(), c.model);
    EXPECT_EQ(loaded_models(s), c.ids) << c.what;
    EXPECT_EQ(model_loaded(s), c.loaded) << c.what;
    // LM Studio keeps the default model_ready, so it must agree with model_loaded.
    EXPECT_EQ(backend_for(BackendKind::LmStudio).model_ready(s), c.loaded) << c.what;
  }
}

TEST(LocalBackends, ServerProbe) {
  TestServer server;
  EXPECT_TRUE(is_server_up(settings_for(server.port())));
  auto by_name = settings_for(server.port());
  by_name.host = "localhost";
  EXPECT_TRUE(is_server_up(by_name));
  EXPECT_EQ(server_address(by_name), fmt::format("http://localhost:{}", server.port()));
  by_name.host = "::1";
  // Only the text is checked here; nothing connects to ::1.
  EXPECT_EQ(server_address(by_name), fmt::format("http://[::1]:{}", server.port()));
  EXPECT_FALSE(is_server_up(settings_for(testing::closed_port())));
  auto unknown = settings_for(server.port());
  // The ending .invalid is reserved and never resolves, so this takes the path where the lookup
  // itself fails.
  unknown.host = "no-such-host.invalid";
  EXPECT_FALSE(is_server_up(unknown));
}


// A host name may resolve to several addresses (localhost to ::1 and
// 127.0.0.1); the probe tries each in turn, not only the first.
TEST(LocalBackends, ServerProbeTriesEveryAddress) {
  TestServer server;
  auto v4 = [](int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Address and port are stored in network byte order, hence htonl and htons.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  };
  // The list is built by hand, so the order and number of addresses do not depend on how this
  // machine resolves localhost.
  sockaddr_in closed = v4(testing::closed_port()), open = v4(server.port());
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_socktype = SOCK_STREAM;
  second.ai_addr = reinterpret_cast<sockaddr*>(&open);
  second.ai_addrlen = sizeof open;
  // Copied while `second` has no successor; the link to it is set afterwards, which makes the list
  // closed, then open. Both nodes are locals, so freeaddrinfo must not be called on them.
  addrinfo first = second;
  first.ai_addr = reinterpret_cast<sockaddr*>(&closed);
  first.ai_next = &second;
  EXPECT_TRUE(any_address_answers(&first));
  // `first` points at `second` itself, so this change is seen through the same list, which now has
  // two closed addresses and must fail.
  second.ai_addr = reinterpret_cast<sockaddr*>(&closed);
  EXPECT_FALSE(any_address_answers(&first));
}

}  // namespace
}  // namespace vek::local
