/*
 * Tests a run that ends without the full-screen interface, from set-up to the files it leaves
 * behind. The bootstrap tests check how options, project files and home files combine into an
 * engine and a session. TurnRun then puts such an engine on scripted replies and captures its
 * output, and the later tests pass it to dispatch or run_auto::run and compare the output with
 * what was saved. Tests that touch settings or saved files work in a temporary home, and
 * process-wide flags are put back by the test that set them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "bootstrap/bootstrap.hpp"
#include "app/frontend.hpp"
#include "app/run_auto.hpp"
#include "log/trace.hpp"
#include "provider/fake_provider.hpp"
#include "record/record.hpp"
#include "session/session_file.hpp"
#include "teacher/teacher.hpp"
#include "testing/test_support.hpp"
#include "util/idle.hpp"

namespace vek::app {
namespace {

namespace fs = std::filesystem;
using permissions::PermissionMode;
using provider::FakeProvider;
using provider::FakeReply;
using testing::read_file;
using testing::write_file;

// A recognised command-line mode comes first, then the permissions file, then the configured text.
// An unknown word is skipped rather than reported: "sideways" leaves Ask from the file, or Bypass
// from the configuration when there is no file.
TEST(Bootstrap, EffectiveModeTable) {
  permissions::PermissionRules::Loaded none;
  none.rules.mode = PermissionMode::AcceptEdits;
  // Ask appears in no other input of the table, so a result of Ask shows that the file's rules
  // decided.
  permissions::PermissionRules::Loaded file = none;
  file.rules.mode = PermissionMode::Ask;
  file.source = fs::path("/p/.vek/permissions.json");
  struct Case {
    const char* name;
    const permissions::PermissionRules::Loaded& loaded;
    std::string configured;
    std::optional<std::string> cli;
    PermissionMode want;
  };
  const Case cases[] = {
      {"no file, configured bypass", none, "bypass", std::nullopt, PermissionMode::Bypass},
      {"no file, configured nonsense", none, "nonsense", std::nullopt, PermissionMode::AcceptEdits},
      {"file wins over configuration", file, "bypass", std::nullopt, PermissionMode::Ask},
      {"command line wins over file", file, "bypass", "auto", PermissionMode::Auto},
      {"bad command line ignored", file, "bypass", "sideways", PermissionMode::Ask},
      {"bad command line, configured", none, "bypass", "sideways", PermissionMode::Bypass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootstrap::effective_mode(c.loaded, c.configured, c.cli), c.want) << c.name;
  }
}

TEST(Bootstrap, InsightsFileTable) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool logging, debug, console;
  };
  // One value of the wrong type discards the whole table, not just that key: with debug = "yes"
  // the valid logging = false is dropped too, and logging comes back as true.
  const Case cases[] = {
      {"missing file", std::nullopt, true, false, false},
      {"switches set", "[insights]\nlogging = false\ndebug = true\nconsole = true\n", false, true, true},
      {"no table", "other = 1\n", true, false, false},
      {"wrong type gives defaults", "[insights]\nlogging = false\ndebug = \"yes\"\n", true, false, false},
      {"not toml", "[insights\n", true, false, false},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file so that no row reads another's text; removing a file that is
    // not there is no error.
    fs::remove(home.path() / ".vek" / "insights.toml");
    if (c.text) write_file(home.path() / ".vek" / "insights.toml", *c.text);
    auto f = bootstrap::load_insights();
    EXPECT_EQ(f.logging, c.logging) << c.name;
    EXPECT_EQ(f.debug, c.debug) << c.name;
    EXPECT_EQ(f.console, c.console) << c.name;
  }
}

// Sets only what bootstrap needs here, a folder and a provider name; tests change further fields
// on the returned copy.
config::LoadedConfig loaded_for(const fs::path& workdir) {
  config::LoadedConfig loaded;
  loaded.workdir = workdir;
  loaded.config.provider.default_ = "fake";
  return loaded;
}

TEST(Bootstrap, BuildsEngineAndStampedSessionWithEventLog) {
  testing::TempHome home;
  testing::TempDir work;
  // A HEAD file alone is enough for the branch name: "ref: refs/heads/feature" is stamped on the
  // session as "feature".
  write_file(work.path() / ".git" / "HEAD", "ref: refs/heads/feature\n");
  write_file(work.path() / ".vek" / "permissions.json", R"({"mode":"ask","allow":[],"deny":[]})");
  cli::Cli cli;
  // Contradicts the file's "ask" on purpose. The second bootstrap below has no such option and
  // ends in Ask, which shows that the file was read.
  cli.permission_mode = "bypass";
  auto ctx = bootstrap::bootstrap(loaded_for(work.path()), std::make_unique<FakeProvider>(std::vector<FakeReply>{}),
                                  cli);
  ASSERT_TRUE(ctx.engine);
  EXPECT_EQ(ctx.engine->rules().mode, PermissionMode::Bypass);
  EXPECT_EQ(ctx.session.workdir, work.path());
  EXPECT_EQ(ctx.session.branch, "feature");
  EXPECT_EQ(ctx.session.provider, "fake");
  EXPECT_EQ(ctx.session.model, "fake-model");
  // The event log opens once the thread waits on the model's server (or at
  // its first line), not during the set-up before the request.
  const auto log_file = home.path() / ".vek" / "logs" / (ctx.session.id + ".jsonl");
  EXPECT_FALSE(fs::exists(log_file));
  // Runs the work that was put off until an idle moment, here the opening of the log.
  util::idle::run();
  EXPECT_TRUE(fs::exists(log_file));

  // With logging off no log is opened.
  write_file(home.path() / ".vek" / "insights.toml", "[insights]\nlogging = false\ntrace_tools = true\n");
  // With the folder gone, finding it again at the end could only mean that a log had been opened.
  fs::remove_all(home.path() / ".vek" / "logs");
  auto quiet = bootstrap::bootstrap(loaded_for(work.path()),
                                    std::make_unique<FakeProvider>(std::vector<FakeReply>{}), cli::Cli{});
  EXPECT_TRUE(log::debug_flag::TOOLS.load());
  // The trace flag belongs to the process, not to the context, so it would stay on for later
  // tests. It was set although logging is off.
  log::debug_flag::TOOLS = false;
  // Without this run the missing folder would prove nothing, since opening a log is put off
  // anyway.
  util::idle::run();
  EXPECT_FALSE(fs::exists(home.path() / ".vek" / "logs"));
  EXPECT_EQ(quiet.engine->rules().mode, PermissionMode::Ask);
}

// Memory that cannot be opened does not stop the set-up: the engine is still built, with a null
// memory.
TEST(Bootstrap, AttachesMemoryWhenItOpensAndSetsTheTeacherFlags) {
  testing::TempHome home;
  testing::TempDir work;
  struct Case {
    const char* name;
    bool enabled;
    bool root_is_file;
    bool attached;
  };
  const Case cases[] = {
      {"memory off", false, false, false},
      {"memory on", true, false, true},
      {"root cannot be made", true, true, false},
  };
  for (const auto& c : cases) {
    auto loaded = loaded_for(work.path());
    // The row's name doubles as its folder, so the rows never share a root.
    fs::path root = home.path() / c.name;
    // A plain file where the root folder should be makes creating "notes" below it impossible.
    if (c.root_is_file) write_file(root, "x");
    loaded.config.memory.enabled = c.enabled;
    loaded.config.memory.paths.root = root;
    auto ctx = bootstrap::bootstrap(loaded, std::make_unique<FakeProvider>(std::vector<FakeReply>{}), cli::Cli{});
    EXPECT_EQ(ctx.engine->memory() != nullptr, c.attached) << c.name;
    EXPECT_EQ(fs::is_directory(root / "notes"), c.attached) << c.name;
  }

  // Upper case is accepted for the verbosity, while the trailing space in the second file, "terse
  // ", is enough to make it unknown.
  write_file(home.path() / ".vek" / "teacher.toml", "[teacher]\nenabled = true\nverbosity = \"TERSE\"\n");
  (void)bootstrap::bootstrap(loaded_for(work.path()), std::make_unique<FakeProvider>(std::vector<FakeReply>{}),
                             cli::Cli{});
  EXPECT_TRUE(teacher::flags::ENABLED.load());
  EXPECT_TRUE(teacher::flags::TERSE.load());
  write_file(home.path() / ".vek" / "teacher.toml", "[teacher]\nenabled = true\nverbosity = \"terse \"\n");
  (void)bootstrap::bootstrap(loaded_for(work.path()), std::make_unique<FakeProvider>(std::vector<FakeReply>{}),
                             cli::Cli{});
  EXPECT_FALSE(teacher::flags::TERSE.load());
  // These flags outlive the test too; applying a default value keeps the settings above from
  // reaching later tests.
  teacher::flags::apply({});
}

// An engine on a scripted provider whose output is captured.
struct TurnRun {
  // Member order matters. The temporary home must exist before the constructor calls bootstrap,
  // and since members are destroyed in reverse, `ctx` goes before the mutex and the string its
  // console callback writes to, and before both folders.
  testing::TempHome home;
  testing::TempDir work;
  std::mutex m;
  std::string out;
  bootstrap::BootContext ctx;
  FakeProvider* fake = nullptr;

  explicit TurnRun(std::vector<FakeReply> script) {
    auto provider = std::make_unique<FakeProvider>(std::move(script));
    fake = provider.get();
    ctx = bootstrap::bootstrap(loaded_for(work.path()), std::move(provider), cli::Cli{});
    // The callback captures `this`, so the object must stay where it was built. The lock keeps
    // appended pieces whole should output come from more than one thread; error output is dropped.
    ctx.engine->set_console(engine::Console{[this](std::string_view t) { std::lock_guard l(m); out += t; },
                                            [](std::string_view) {}});
    // Fixes the answer, so that a run does not depend on whether the tests were started from a
    // terminal.
    ctx.engine->set_stdin_is_terminal([] { return false; });
  }
  // Reads `out` without the lock, so call it only after the turn has returned. The final line feed
  // adds no empty entry: "a\nb\n" gives two lines.
  std::vector<std::string> lines() {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

TEST(FrontEnd, OneShotTurnInJsonAndLineMode) {
  for (bool json : {true, false}) {
    // The reply comes in two pieces; finding "Hello" in line mode shows that they are written with
    // nothing between them.
    TurnRun r({FakeReply::text({"Hel", "lo"})});
    cli::Cli cli;
    cli.prompt = "hi";
    cli.json = json;
    ASSERT_TRUE(repl_dispatch::dispatch(cli, loaded_for(r.work.path()), *r.ctx.engine, r.ctx.session, "fake-model"));
    auto lines = r.lines();
    ASSERT_FALSE(lines.empty());
    if (json) {
      EXPECT_EQ(lines[0], R"({"content":"model: fake-model","type":"status"})");
      EXPECT_NE(r.out.find(R"("type":"text")"), std::string::npos);
    } else {
      EXPECT_EQ(r.out.find("status"), std::string::npos);
      EXPECT_NE(r.out.find("Hello"), std::string::npos);
    }
    EXPECT_EQ(r.ctx.session.messages.front(), provider::ApiMessage::user_text("hi"));
    // Dispatch saves before it returns, so the file can be read back at once and must hold the
    // same messages as the session in memory.
    auto saved = session::storage::load_from_file(r.home.path() / ".vek" / "sessions" / (r.ctx.session.id + ".toml"));
    ASSERT_TRUE(saved) << "json=" << json;
    EXPECT_EQ(saved->messages, r.ctx.session.messages);
  }
}

// Without a prompt and with standard input a pipe (`echo hi | vek`), each
// line is one prompt; no JSON status line is written outside JSON mode.
TEST(FrontEnd, WithoutPromptPipedLinesArePrompts) {
  // One scripted reply for each of the two lines piped in below.
  TurnRun r({FakeReply::text({"first answer"}), FakeReply::text({"second answer"})});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "hi\nagain\n";
  // The few bytes fit in the pipe's buffer, so writing before anyone reads does not block. Closing
  // the write end afterwards gives the loop its end of input.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // Keeps the real standard input so that it can be put back. That happens before the first
  // assertion on the result, because a failing ASSERT leaves the test at once and would leave the
  // pipe in place.
  int saved_stdin = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  auto res = repl_dispatch::dispatch(cli::Cli{}, loaded_for(r.work.path()), *r.ctx.engine, r.ctx.session, "m");
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_NE(r.out.find("first answer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("second answer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(R"("type":"status")"), std::string::npos) << r.out;
  // At least both prompts and the answer between them.
  ASSERT_GE(r.ctx.session.messages.size(), 3u);
  EXPECT_EQ(r.ctx.session.messages.front(), provider::ApiMessage::user_text("hi"));
}

TEST(FrontEnd, StatusLineEscapesTheModel) {
  EXPECT_EQ(repl_dispatch::status_line("a\"b\\c"), "{\"content\":\"model: a\\\"b\\\\c\",\"type\":\"status\"}\n");
}

TEST(RunAuto, TaskResolution) {
  testing::TempDir dir;
  write_file(dir.path() / "task.md", "from file\n");
  struct Case {
    const char* name;
    std::optional<fs::path> file;
    std::optional<std::string> prompt;
    std::string stdin_text;
    std::optional<std::string> want;
    std::string error = "";
  };
  // The order is file, prompt, then standard input. Text of nothing but white space counts as
  // absent, both for the prompt and for the input, while a task that is found keeps its line feed:
  // "piped\n" comes back unchanged.
  const Case cases[] = {
      {"file wins over prompt", dir.path() / "task.md", "words", "", "from file\n"},
      {"prompt", std::nullopt, "do it", "piped", "do it"},
      {"blank prompt falls to stdin", std::nullopt, "  \t", "piped\n", "piped\n"},
      {"nothing anywhere", std::nullopt, " ", " \n", std::nullopt,
       "no task: pass --task FILE, a prompt, or pipe stdin"},
      {"missing file", dir.path() / "missing.md", "words", "", std::nullopt,
       "--task " + (dir.path() / "missing.md").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.stdin_text);
    auto got = run_auto::task::resolve(c.file, c.prompt, in);
    // A row with no wanted text expects a failure, and its error text is compared in full.
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST(RunAuto, TombstoneSummaryAndTomlText) {
  // Each accented letter takes two bytes in UTF-8, so 250 of them are 500 bytes and the right cut
  // leaves 400. A cut at 200 bytes would leave only 100 letters.
  std::string accents, accents_200;
  for (int i = 0; i < 250; ++i) accents += "\u00e9";
  for (int i = 0; i < 200; ++i) accents_200 += "\u00e9";
  struct Case {
    const char* name;
    std::string task;
    std::string want;
  };
  // Only the text before the first line feed counts, so a task that starts with one has an empty
  // summary instead of taking the next line.
  const Case cases[] = {
      {"first line", "fix it\nthen more", "fix it"},
      {"carriage return", "fix it\r\nmore", "fix it"},
      {"quotes to apostrophes", "say \"hi\"", "say 'hi'"},
      {"leading line feed", "\nrest", ""},
      {"cut to 200 characters", std::string(250, 'x'), std::string(200, 'x')},
      {"characters, not bytes", accents, accents_200},
  };
  for (const auto& c : cases) EXPECT_EQ(run_auto::tombstone::summary(c.task), c.want) << c.name;

  // Backslashes and control characters still read back as TOML.
  std::string text = run_auto::tombstone::render("s-1", "ok", 0, 42, "a\\b 'c' \x01 \t end\nnext");
  auto tree = record::parse_toml(text);
  ASSERT_TRUE(tree) << text;
  // The part after the line feed is gone, since the stored task is one line, while the backslash,
  // the tab and the control character survive the round trip.
  EXPECT_EQ(tree->find("task")->text, "a\\b 'c' \x01 \t end");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that also fixes the order of the keys.
  EXPECT_EQ(text.rfind("run_id = \"s-1\"\nstatus = \"ok\"\nexit_code = 0\nepoch_secs = 42\ntask = ", 0), 0u) << text;
}

TEST(RunAuto, EventsAndTombstoneAroundOneTurn) {
  struct Case {
    const char* name;
    std::vector<FakeReply> script;
    std::string status;
  };
  std::vector<Case> cases;
  cases.push_back({"ok", {FakeReply::text({"done"})}, "ok"});
  cases.push_back({"failing turn", {FakeReply::failure(Error::provider("refused"))}, "error"});
  for (auto& c : cases) {
    TurnRun r(std::move(c.script));
    // Skips the real wait between attempts, so a failing provider does not slow the test; true
    // lets the engine carry on.
    r.ctx.engine->set_retry_sleep([](std::chrono::milliseconds, std::stop_token) { return true; });
    cli::Cli cli;
    cli.run_auto = true;
    cli.prompt = "the \"task\"";
    std::istringstream in;
    auto res = run_auto::run(*r.ctx.engine, r.ctx.session, cli, in);
    // A failed turn is returned as an error, yet the checks below still expect its closing line
    // and its tombstone.
    EXPECT_EQ(res.has_value(), c.status == "ok") << c.name;
    auto lines = r.lines();
    ASSERT_GE(lines.size(), 2u) << c.name;
    const std::string& id = r.ctx.session.id;
    // The opening line has a null tombstone; only the closing one gives the path.
    EXPECT_EQ(lines.front(),
              R"({"run_id":")" + id + R"(","status":"run --auto: starting","tombstone":null,"type":"status"})");
    fs::path stone = r.home.path() / ".vek" / "runs" / (id + ".toml");
    EXPECT_EQ(lines.back(), R"({"run_id":")" + id + R"(","status":")" + c.status + R"(","tombstone":")" +
                                stone.string() + R"(","type":"result"})")
        << c.name;
    std::string text = read_file(stone);
    EXPECT_NE(text.find("status = \"" + c.status + "\""), std::string::npos) << text;
    // The summary turned the double quotes of the prompt into apostrophes.
    EXPECT_NE(text.find("task = \"the 'task'\""), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(::stat(stone.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must let only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(RunAuto, NoTaskWritesNothing) {
  TurnRun r({});
  cli::Cli cli;
  cli.run_auto = true;
  cli.run_task = (r.work.path() / "missing.md").string();
  // Input is there to be read, but a task file that was named and is missing is an error, not a
  // reason to fall back to it.
  std::istringstream in("ignored");
  auto res = run_auto::run(*r.ctx.engine, r.ctx.session, cli, in);
  ASSERT_FALSE(res);
  // The task is settled before the first status line and before the runs folder is made, so a
  // failure here leaves no trace of a run.
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(r.home.path() / ".vek" / "runs"));
}

}  // namespace
}  // namespace vek::app
