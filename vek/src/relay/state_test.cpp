/*
 * Checks the relay's state files and its start, stop, status and streaming calls against real
 * files and real child processes, with small Python scripts standing in for the relay. A Sandbox
 * points the runtime folder at a temporary one, so a test that makes files does so under its own
 * paths. The session name, ACTIVE and the environment belong to the whole process, so tests that
 * change them must put them back or they leak into the next test. Children started through spawn
 * belong to the test, which must reap them; the relays started by handle_remote_vek are ended
 * through handle_remote_stop.
 */
#include "relay/state.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "relay/control.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

extern char** environ;

namespace vek::relay {
namespace {

using testing::EnvGuard;

// A private runtime folder and home for one test; the session name reset.
struct Sandbox {
  // Members are destroyed in reverse order, so env goes before the two folders, and all three go
  // after the destructor body has reset the session name.
  testing::TempHome home;
  testing::TempDir runtime;
  EnvGuard env;
  Sandbox() {
    // The state folder becomes runtime/vek. It is not created here, so each test decides what
    // stands at that name before the first call.
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    session::set_session("");
  }
  ~Sandbox() { session::set_session(""); }
  std::filesystem::path dir() const { return runtime.path() / "vek"; }
};

// A child process that runs `argv` (found on PATH); reaped by the caller.
pid_t spawn(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is taken by value and so outlives the spawn
  // call. The closing null pointer marks the end of the array for posix_spawnp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Ends and reaps a child this test started; true when it was still running.
bool end_child(pid_t pid) {
  // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended. The
  // answer has to be taken before the kill, after which every child would look ended.
  const bool running = ::waitpid(pid, nullptr, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return running;
}

// Each unwanted character becomes one underscore, without merging: the six characters of "../../"
// give six underscores, and the slash before x gives one more. The single dot in "v1.2" stays, and
// of the escape sequence only the control character is replaced.
TEST(RelayState, SuffixesNameNoOtherFolder) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"", ""},
      {"default", ""},
      {"my phone", "-my_phone"},
      {"a/b\\c", "-a_b_c"},
      {"../../etc/x", "-______etc_x"},
      {"v1.2", "-v1.2"},
      {"\x1b[31mred", "-_[31mred"},
  };
  for (const auto& c : cases) EXPECT_EQ(state::paths::suffix_for(c.name), c.want) << c.name;
}

// Path building only: the expected folders need not exist, because these functions compute names
// without touching the disk.
TEST(RelayState, Folders) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> tmpdir;
    const char* want;
  } cases[] = {{std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/tmp/", "/var/tmp"}, {"/", ""}};
  // An empty TMPDIR counts as unset. "/" loses its only character as the trailing slash, so the
  // result is an empty string, not "/tmp".
  for (const auto& c : cases) {
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(state::paths::temp_dir(), c.want);
  }
  env.set("TMPDIR", "/scratch/");
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(state::paths::state_dir(), std::filesystem::path(fmt::format("/scratch/vek-{}", ::getuid())));
  // A relative XDG_RUNTIME_DIR is passed over like an unset one, so the folder under TMPDIR is
  // used again.
  env.set("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(state::paths::state_dir(), std::filesystem::path(fmt::format("/scratch/vek-{}", ::getuid())));
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(state::paths::state_dir(), std::filesystem::path("/run/user/7/vek"));
  // The session name changes the file names but not the folder. In the LAN file's name the "-lan"
  // part comes after the session suffix.
  session::set_session("my phone");
  EXPECT_EQ(state::paths::pid_file(), std::filesystem::path("/run/user/7/vek/vek-remote-my_phone.pid"));
  EXPECT_EQ(state::paths::lan_url_file(), std::filesystem::path("/run/user/7/vek/vek-remote-my_phone-lan.url"));
  session::set_session("");
  EXPECT_EQ(state::paths::log_file(), std::filesystem::path("/run/user/7/vek/vek-remote.log"));
}

TEST(RelayState, PrivateFolderAndFiles) {
  Sandbox box;
  // No folder exists yet, and each reader has its own answer for that: nothing for the pid, a
  // placeholder for the URL, an empty text for the LAN URL.
  EXPECT_FALSE(state::pid::read());
  EXPECT_EQ(state::url::read(), "(URL pending)");
  EXPECT_EQ(state::lan_url::read(), "");
  ASSERT_TRUE(state::pid::write(4242));
  // lstat reports on a link itself instead of its target, so a link at either name would not pass
  // for the real thing. The mask 07777 drops the file type and keeps the permission and special
  // bits.
  struct stat st {};
  ASSERT_EQ(::lstat(box.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(state::paths::pid_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(state::pid::read(), "4242");
  // The blanks and the line end around the address are there to show that reading trims them,
  // while write_file takes the text as it is given.
  ASSERT_TRUE(state::write_file(state::paths::url_file().filename(), "  http://127.0.0.1:9/x \n"));
  EXPECT_EQ(state::url::read(), "http://127.0.0.1:9/x");
  state::remove_files();
  EXPECT_FALSE(std::filesystem::exists(state::paths::pid_file()));
  EXPECT_FALSE(std::filesystem::exists(state::paths::url_file()));

  // A link at a file's name is neither followed for writing nor read.
  const auto target = box.runtime.path() / "elsewhere";
  testing::write_file(target, "1234");
  // Creating the link works only because remove_files has just freed the pid file's name. The
  // target holds a valid pid text, so an empty read shows that the link was not followed, and the
  // unchanged "1234" shows that the write neither cut nor replaced the target.
  std::filesystem::create_symlink(target, state::paths::pid_file());
  EXPECT_FALSE(state::pid::write(99));
  EXPECT_FALSE(state::pid::read());
  EXPECT_EQ(testing::read_file(target), "1234");
}

// Each case puts something unfit at the folder's name before first use. Opening must then fail
// even with creation allowed: what already stands there is neither accepted nor repaired.
TEST(RelayState, FoldersThatAreNotPrivateAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
  } cases[] = {
      {"open to others", [](const auto& dir, const auto&) {
         // The umask can take bits away from the mode given at creation, so chmod sets the exact
         // mode the case needs.
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 0755);
       }},
      {"a link to a private folder", [](const auto& dir, const auto& other) {
         // The link's target is itself owned by this user and 0700, so the link is the only ground
         // left for refusing it.
         std::filesystem::create_directory(other);
         ::chmod(other.c_str(), 0700);
         std::filesystem::create_directory_symlink(other, dir);
       }},
      {"a file", [](const auto& dir, const auto&) { testing::write_file(dir, "x"); }},
  };
  for (const auto& c : cases) {
    Sandbox box;
    c.make(box.dir(), box.runtime.path() / "other");
    EXPECT_FALSE(state::open_state_dir(true)) << c.name;
    EXPECT_FALSE(state::pid::write(1234)) << c.name;
    // The session name is empty here, so a write that went through the link would have left
    // exactly this file name in the other folder.
    EXPECT_FALSE(std::filesystem::exists(box.runtime.path() / "other" / "vek-remote.pid")) << c.name;
  }
}

// Accepted values run from 2 to 2147483647, the largest 32-bit pid_t. 0 and -1 must be refused
// because kill takes them as groups of processes, and 1 is the init process. A sign, a trailing
// letter or an inner blank spoils the whole text; no leading number is salvaged.
TEST(RelayState, PidTexts) {
  struct Case {
    const char* text;
    std::optional<pid_t> want;
  } cases[] = {
      {"1234", 1234}, {"2", 2},       {"1", {}},     {"0", {}},           {"-1", {}},
      {"12a", {}},    {"", {}},       {"+5", {}},    {"2147483647", 2147483647},
      {"2147483648", {}}, {"99999999999", {}}, {"1 2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(state::pid::parse(c.text), c.want) << c.text;
}

TEST(RelayState, OnlyOurRelayScriptCounts) {
  Sandbox box;
  const auto script = box.home.path() / ".vek" / "skills" / "remote-vek" / "relay.py";
  testing::write_file(script, "import time\ntime.sleep(60)\n");
  ASSERT_EQ(discover::relay_dir(), script.parent_path());
  // Same file name and content as the real script but outside the candidate folders, so only the
  // path can tell the two processes apart.
  const auto elsewhere = box.home.path() / "relay.py";
  testing::write_file(elsewhere, "import time\ntime.sleep(60)\n");

  const pid_t relay = spawn({"/usr/bin/python3", script.string()});
  const pid_t other = spawn({"/usr/bin/python3", elsewhere.string()});
  const pid_t sleeper = spawn({"sleep", "60"});
  EXPECT_TRUE(state::pid::is_our_relay(relay));
  EXPECT_FALSE(state::pid::is_our_relay(other));
  EXPECT_FALSE(state::pid::is_our_relay(sleeper));
  EXPECT_FALSE(state::pid::is_our_relay(::getpid()));
  EXPECT_FALSE(state::pid::is_our_relay(1));

  // A pid file naming an unrelated process: stop signals nothing.
  std::ostringstream out, err;
  // The sleeper is a live child of this user, so nothing but the command line check keeps stop
  // from signalling it. The pid file is removed all the same.
  ASSERT_TRUE(state::pid::write(static_cast<uint32_t>(sleeper)));
  EXPECT_TRUE(handle_remote_stop(out, err));
  EXPECT_FALSE(state::pid::read());
  EXPECT_EQ(out.str(), "Vek Remote was not running (PID file named no relay process; cleaned up).\n");
  // Status treats a live process that is no relay as a relay that is gone. The stream still holds
  // the earlier stop message, hence the search for a part of the text instead of a full
  // comparison.
  ASSERT_TRUE(state::pid::write(static_cast<uint32_t>(other)));
  EXPECT_TRUE(handle_remote_status(out, err));
  EXPECT_NE(out.str().find(fmt::format("Vek Remote: PID {} is no longer running (cleaned up).", other)),
            std::string::npos);

  // Our relay: stopped, and "stopped" only once it has ended (a zombie has
  // ended; this test reaps it afterwards).
  out.str("");
  ASSERT_TRUE(state::pid::write(static_cast<uint32_t>(relay)));
  EXPECT_TRUE(handle_remote_stop(out, err));
  EXPECT_EQ(out.str(), fmt::format("Vek Remote stopped (PID {}).\n", relay));
  // This test is the relay's parent, so the ended relay stays a zombie until the waitpid below.
  // is_our_relay must already say no at this point, or stop would wait for a process that only its
  // caller can clear away.
  EXPECT_FALSE(state::pid::is_our_relay(relay));
  int status = 0;
  ASSERT_EQ(::waitpid(relay, &status, 0), relay);
  // Ending by SIGTERM shows that the polite signal was enough and no SIGKILL was needed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // True for both means that neither stop nor status has ended an unrelated process.
  EXPECT_TRUE(end_child(other));
  EXPECT_TRUE(end_child(sleeper));
}

// Runs the whole cycle for each case: start, printed text, pid file, stop, and the environment the
// script saw. The reports are Python lines pasted into the script before it goes to sleep.
TEST(RelayControl, StartFromTheRepl) {
  struct Case {
    const char* name;
    const char* reports;  // what the stand-in prints before it idles
    std::optional<std::string_view> args;
    const char* want;
    bool active;
  } cases[] = {
      {"both addresses", R"(print('{"type":"url","data":"http://127.0.0.1:9/?t=1"}'))"
                         "\n"
                         R"(print('{"type":"lan_url","data":"http://192.0.2.1:9/?t=1"}'))"
                         "\n"
                         R"(print('{"type":"status","data":"ready"}'))",
       "\"my phone\"", "Remote Vek [my phone]: http://127.0.0.1:9/?t=1\nLAN: http://192.0.2.1:9/?t=1\n", true},
      {"LAN only", R"(print('{"type":"lan_url","data":"http://192.0.2.1:9/"}'))"
                   "\n"
                   R"(print('{"type":"status","data":"ready"}'))",
       std::nullopt, "Remote Vek [default] (LAN only): http://192.0.2.1:9/\n", true},
      {"ready without an address", R"(print('{"type":"status","data":"ready"}'))", "x",
       "Remote Vek [x] has not reported ready yet. Check with: vek remote status\n", true},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const auto script = box.home.path() / ".vek" / "vek-skills" / "remote-vek" / "relay.py";
    // The script opens env.txt by a relative name and the test reads it beside the script, so the
    // relay has to be started in the script's own folder. Python buffers output that does not go
    // to a terminal; without the flush the reports would stay inside the sleeping process.
    testing::write_file(script, fmt::format("import os, sys, time\n"
                                            "open('env.txt', 'w').write(os.environ.get('VEK_REMOTE_SESSION', '-') + "
                                            "'|' + os.environ['VEK_WORK_DIR'])\n{}\nsys.stdout.flush()\n"
                                            "time.sleep(60)\n",
                                            c.reports));
    std::ostringstream out, err;
    handle_remote_vek("/the/work", c.args, out, err);
    EXPECT_EQ(out.str(), std::string(c.want) +
                             "It stops when this session ends (for one that keeps running: vek remote start).\n")
        << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
    EXPECT_EQ(state::ACTIVE.load(), c.active) << c.name;
    EXPECT_TRUE(state::relay_alive()) << c.name;
    // The pid has to be read before the stop, which removes the file. A missing file becomes an
    // empty text, which parse refuses.
    auto pid = state::pid::parse(state::pid::read().value_or(""));
    ASSERT_TRUE(pid) << c.name;
    // The session name chooses the state files (and reaches the script).
    EXPECT_EQ(state::paths::pid_file().filename(),
              std::string("vek-remote") + state::paths::suffix_for(extract_session_name(c.args)) + ".pid");
    std::ostringstream stop_out;
    EXPECT_TRUE(handle_remote_stop(stop_out, err)) << c.name;
    EXPECT_EQ(stop_out.str(), fmt::format("Vek Remote stopped (PID {}).\n", *pid)) << c.name;
    EXPECT_FALSE(state::relay_alive()) << c.name;
    const std::string env_seen = testing::read_file(script.parent_path() / "env.txt");
    // The same argument serves as session name and as work folder, but only the name loses its
    // quotes: "my phone" gives my phone|"my phone". Without an argument the script sees
    // |/the/work, so the session variable is set but empty; an unset one would show as "-".
    EXPECT_EQ(env_seen, extract_session_name(c.args) + "|" + resolve_workdir(c.args, "/the/work")) << c.name;
    // The Sandbox does not reset this flag, so it is cleared here for the next case.
    state::ACTIVE = false;
  }
}

TEST(RelayControl, StreamingModeTurnsOutputIntoJsonLines) {
  Sandbox box;
  std::ostringstream none;
  // With no script in the home folder the call still succeeds: the failure is told in the stream
  // as an error line, and the done line follows so that a reader knows the stream is over.
  ASSERT_TRUE(launch_remote_streaming("/w", "T", "", true, std::nullopt, none));
  EXPECT_EQ(none.str(), "{\"type\":\"error\",\"data\":\"remote-vek relay not found\"}\n"
                        "{\"type\":\"done\",\"data\":\"\"}\n");

  const auto script = box.home.path() / ".vek" / "skills" / "remote-vek" / "relay.py";
  // Mixes the accepted forms: a JSON report, REMOTE_ lines in the key=value form, and plain text.
  // The number-typed report and the empty line together leave a single empty log line. The last
  // line echoes the environment, where the false argument arrives as 0.
  testing::write_file(script,
                      "import os, sys\n"
                      "print('{\"type\": \"url\", \"data\": \"http://127.0.0.1:5/\"}')\n"
                      "print('{\"type\": 7}')\n"
                      "print('')\n"
                      "print('REMOTE_PUBLIC_URL=http://127.0.0.1:6/')\n"
                      "sys.stdout.flush()\n"
                      "print('REMOTE_STATE=ready', file=sys.stderr)\n"
                      "print('careful \"quotes\" \\\\ and \\x1b', file=sys.stderr)\n"
                      "sys.stderr.flush()\n"
                      "print(os.environ['VEK_WORK_DIR'] + '|' + os.environ['VEK_REMOTE_TITLE'] + '|' + "
                      "os.environ['VEK_REMOTE_AUTO_ROUTE'] + '|' + os.environ['VEK_REMOTE_MODEL'])\n");
  std::ostringstream out;
  ASSERT_TRUE(launch_remote_streaming("/the work", "Vek Remote", "", false, std::nullopt, out));
  // The two streams interleave as they come; each keeps its own order.
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One starting line, four from standard output, two from standard error and one done line make
  // eight.
  ASSERT_EQ(lines.size(), 8u) << out.str();
  EXPECT_EQ(lines.front(), "{\"type\":\"status\",\"data\":\"starting\"}");
  EXPECT_EQ(lines.back(), "{\"type\":\"done\",\"data\":\"\"}");
  std::vector<std::string> middle(lines.begin() + 1, lines.end() - 1);
  std::vector<std::string> from_out, from_err;
  // Sorts by content, since the stream itself does not say where a line came from. It works
  // because no standard output line of the script contains "ready" or "[stderr]".
  for (const auto& line : middle) (line.find("ready") != std::string::npos || line.find("[stderr]") != std::string::npos
                                       ? from_err
                                       : from_out)
                                      .push_back(line);
  EXPECT_EQ(from_out, (std::vector<std::string>{"{\"type\":\"url\",\"data\":\"http://127.0.0.1:5/\"}",
                                                "{\"type\":\"log\",\"data\":\"\"}",
                                                "{\"type\":\"url\",\"data\":\"http://127.0.0.1:6/\"}",
                                                "{\"type\":\"log\",\"data\":\"/the work|Vek Remote|0|\"}"}));
  EXPECT_EQ(from_err,
            (std::vector<std::string>{"{\"type\":\"status\",\"data\":\"ready\"}",
                                      "{\"type\":\"log\",\"data\":\"[stderr] careful \\\"quotes\\\" \\\\ and \\u001b\"}"}));
}

// A report needs a JSON object with a text as its type; anything else, broken JSON included, is no
// report. Missing or non-text data is tolerated and becomes an empty string.
TEST(RelayControl, ReportsAndArguments) {
  struct ReportCase {
    const char* line;
    std::optional<std::pair<std::string, std::string>> want;
  } reports[] = {
      {R"({"type":"url","data":"http://127.0.0.1:8/t"})", std::pair{"url", "http://127.0.0.1:8/t"}},
      {R"(  {"type":"status","data":"ready"}  )", std::pair{"status", "ready"}},
      {R"({"type":"lan_url"})", std::pair{"lan_url", ""}},
      {R"({"type":"url","data":5})", std::pair{"url", ""}},
      {R"({"type":1,"data":"x"})", std::nullopt},
      {R"(["type","url"])", std::nullopt},
      {"Serving on port 8", std::nullopt},
      {R"({"type":"url")", std::nullopt},
  };
  for (const auto& c : reports) {
    auto r = parse_report(c.line);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->type, c.want->first) << c.line;
    EXPECT_EQ(r->data, c.want->second) << c.line;
  }
  // Without quotes the name is the first word, so "work  more" gives work. A pair of single or
  // double quotes keeps inner blanks. An empty pair or an unclosed quote is not treated as quoting
  // and comes back as typed.
  struct NameCase {
    std::optional<std::string_view> args;
    const char* want;
  } names[] = {
      {std::nullopt, ""}, {"   ", ""}, {"\"my phone\"", "my phone"}, {"'x y'", "x y"},
      {"work  more", "work"}, {"\"\"", "\"\""}, {"\"open", "\"open"},
  };
  for (const auto& c : names) EXPECT_EQ(extract_session_name(c.args), c.want) << c.args.value_or("<none>");
  // The work folder is trimmed outside but keeps its quotes and its inner blank, unlike the
  // session name. A missing or empty argument falls back to the given folder.
  EXPECT_EQ(resolve_workdir(" \"my phone\" ", "/w"), "\"my phone\"");
  EXPECT_EQ(resolve_workdir(std::nullopt, "/w"), "/w");
  EXPECT_EQ(resolve_workdir("", "/w"), "/w");
}

}  // namespace
}  // namespace vek::relay
