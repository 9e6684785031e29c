// Hook configuration (reading ~/.vek/hooks.toml, matching) and hook runs
// with real commands: payload on standard input, replies, failures.

#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/seams.hpp"
#include "hooks/config.hpp"
#include "hooks/run.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"
#include "util/text_file.hpp"

namespace vek::hooks {
namespace {

using nlohmann::json;

// Reads only the PreToolUse list, so a bad entry that a case puts under another event must leave
// this result unchanged.
std::vector<HookCommand> pre_commands(const HookEventsToml& cfg, std::string_view tool) {
  return config::matching_commands(cfg.of(HookEvent::PreToolUse), tool);
}

// The hooks of a text that reads without a problem.
std::optional<HookEventsToml> clean(std::string_view text) {
  auto parsed = config::parse(text);
  // One problem rejects the whole text, so a test that goes on to use these hooks knows that no
  // entry was silently left out of them.
  if (!parsed.problems.empty()) return std::nullopt;
  return std::move(parsed.hooks);
}

// One bad entry is left out and named; the other entries stay in force.
TEST(HooksConfig, BadEntriesAreLeftOutAndNamed) {
  const char* good_pre = "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"a\"}]\n";
  struct Case {
    const char* name;
    std::string extra;
    // Compared as a substring, so it may give only the start or the telling part of the message.
    std::string problem;  // the one problem reported
    std::vector<HookCommand> pre;  // what PreToolUse still runs for any tool
  };
  const std::vector<HookCommand> a = {{"a", 60}};
  // Only the first two cases lose the good command as well. A syntax error spoils the whole text,
  // and naming one event by both its key and its alias drops both lists. In the negative timeout
  // case only the faulty handler goes: "c", its neighbour in the same group, still runs with the
  // default of 60 seconds.
  const Case cases[] = {
      {"not toml", "[[hooks.PreToolUse]\n", "at line 3", {}},
      {"event and alias both", "[[hooks.pre_tool]]\nhooks = []\n",
       "hooks.PreToolUse and hooks.pre_tool: one event given twice", {}},
      {"handler without type", "[[hooks.Stop]]\nhooks = [{command = \"x\"}]\n", "hooks.Stop[0].hooks[0]: no `type`", a},
      {"type not text", "[[hooks.Stop]]\nhooks = [{type = 1, command = \"x\"}]\n",
       "hooks.Stop[0].hooks[0]: `type` is not text", a},
      {"command missing in a never-fired event", "[[hooks.Stop]]\nhooks = [{type = \"command\"}]\n",
       "hooks.Stop[0].hooks[0]: no `command`", a},
      {"command not text", "[[hooks.PostToolUse]]\nhooks = [{type = \"command\", command = 3}]\n",
       "hooks.PostToolUse[0].hooks[0]: `command` is not text", a},
      {"negative timeout",
       "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"b\", timeout = -1}, "
       "{type = \"command\", command = \"c\"}]\n",
       "hooks.PreToolUse[1].hooks[0]: `timeout` is not a whole number of seconds", {{"a", 60}, {"c", 60}}},
      {"fractional timeout", "[[hooks.PostToolUse]]\nhooks = [{type = \"command\", command = \"b\", timeout = 1.5}]\n",
       "hooks.PostToolUse[0].hooks[0]: `timeout`", a},
      {"text timeout", "[[hooks.PostToolUse]]\nhooks = [{type = \"command\", command = \"b\", timeout = \"5\"}]\n",
       "hooks.PostToolUse[0].hooks[0]: `timeout`", a},
      {"matcher not text", "[[hooks.PostToolUse]]\nmatcher = 1\n", "hooks.PostToolUse[0]: `matcher` is not text", a},
      {"event not an array", "[hooks]\nSessionEnd = \"x\"\n", "hooks.SessionEnd: not an array of tables", a},
      {"group hooks not an array", "[[hooks.PostToolUse]]\nhooks = \"x\"\n",
       "hooks.PostToolUse[0]: `hooks` is not an array", a},
      {"handler not a table", "[[hooks.post_tool]]\nhooks = [\"x\"]\n", "hooks.post_tool[0].hooks[0]: not a table", a},
  };
  // Shows that the common part reads without a problem, so the single problem counted in each case
  // below must come from what the case adds.
  ASSERT_TRUE(clean(good_pre));
  for (const auto& c : cases) {
    auto parsed = config::parse(std::string(good_pre) + c.extra);
    // Stops the test here on a wrong count, because the next line indexes the first problem.
    ASSERT_EQ(parsed.problems.size(), 1u) << c.name;
    EXPECT_NE(parsed.problems[0].find(c.problem), std::string::npos) << c.name << ": " << parsed.problems[0];
    // The groups used here have no matcher, so any tool name selects them.
    EXPECT_EQ(pre_commands(parsed.hooks, "any"), c.pre) << c.name;
  }
  // With `hooks` itself of the wrong type there is no single entry to leave out, so the message
  // says that the whole file is without effect.
  auto scalar = config::parse("hooks = 5\n");
  EXPECT_TRUE(pre_commands(scalar.hooks, "any").empty());
  EXPECT_EQ(scalar.problems, std::vector<std::string>{"hooks: not a table; no hook of this file runs"});
}

// Unknown names are not problems: the misspelt PreToolUs and the unaccepted pre_tool_use are
// passed over, as are extra keys in a group or handler. The type is compared with its case, so
// "Command" counts as unsupported just as "http" does, and both are skipped without a message.
TEST(HooksConfig, AliasesUnknownKeysDefaultsAndUnsupportedTypes) {
  auto cfg = clean(R"(
other = 1
[hooks]
PreToolUs = [{hooks = [{type = "command", command = "never"}]}]
pre_tool_use = [{hooks = [{type = "command", command = "never"}]}]
[[hooks.pre_tool]]
extra = true
hooks = [
  {type = "Command", command = "skipped"},
  {type = "command", command = "first"},
  {type = "http", url = 5},
  {type = "command", command = "second", timeout = 0, note = "x"},
]
[[hooks.post_tool]]
matcher = "write"
hooks = [{type = "command", command = "after", timeout = 7}]
)");
  ASSERT_TRUE(cfg);
  // An absent timeout becomes 60, while a written 0 is kept as 0 here; it is raised to one second
  // only when the command is run.
  EXPECT_EQ(pre_commands(*cfg, "read"),
            (std::vector<HookCommand>{{"first", 60}, {"second", 0}}));
  EXPECT_EQ(config::matching_commands(cfg->of(HookEvent::PostToolUse), "write"),
            (std::vector<HookCommand>{{"after", 7}}));
  // The same group that answered for "write" gives nothing for "read", so the matcher was kept
  // under the alias too.
  EXPECT_TRUE(config::matching_commands(cfg->of(HookEvent::PostToolUse), "read").empty());
}

// The groups cover an alternation, an empty matcher, an anchored one, an invalid expression, a
// different letter case and a group without handlers. The last group repeats the command "we", to
// show that equal commands from different groups are not merged.
TEST(HooksConfig, Matching) {
  auto cfg = clean(R"(
[[hooks.PreToolUse]]
matcher = "write|edit"
hooks = [{type = "command", command = "we"}]
[[hooks.PreToolUse]]
matcher = ""
hooks = [{type = "command", command = "all"}]
[[hooks.PreToolUse]]
matcher = "^bash$"
hooks = [{type = "command", command = "bash-only"}]
[[hooks.PreToolUse]]
matcher = "(bash"
hooks = [{type = "command", command = "bad-expr"}]
[[hooks.PreToolUse]]
matcher = "WRITE"
hooks = [{type = "command", command = "caps"}]
[[hooks.PreToolUse]]
matcher = "write"
[[hooks.PreToolUse]]
matcher = "multi_edit"
hooks = [{type = "command", command = "we"}]
)");
  ASSERT_TRUE(cfg);
  struct Case {
    std::string tool;
    std::vector<std::string> commands;
  };
  // A matcher is searched for inside the name, so "write|edit" finds "edit" in "multi_edit"; the
  // last group then adds "we" a second time. "^bash$" is anchored and so passes over "bashful".
  // "(bash" is no valid expression and matches only a tool of exactly that name. "WRITE" and
  // "write" do not match each other.
  const Case cases[] = {
      {"write", {"we", "all"}},
      {"multi_edit", {"we", "all", "we"}},
      {"bash", {"all", "bash-only"}},
      {"bashful", {"all"}},
      {"(bash", {"all", "bad-expr"}},
      {"WRITE", {"all", "caps"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Timeouts are left aside; the list compares the commands with their order and repeats.
    for (auto& [command, timeout] : pre_commands(*cfg, c.tool)) got.push_back(command);
    EXPECT_EQ(got, c.commands) << c.tool;
  }
}

TEST(HooksConfig, LoadReadsTheHomeFileAndNamesItInProblems) {
  // Must exist before the first load, which looks for the file under the home folder of that
  // moment.
  testing::TempHome home;
  auto none = config::load();
  EXPECT_TRUE(pre_commands(none.hooks, "x").empty()) << "no file";
  EXPECT_TRUE(none.problems.empty());
  auto file = home.path() / ".vek" / "hooks.toml";
  testing::write_file(file, "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"c\"}, {type = \"command\"}]\n");
  auto one_bad = config::load();
  // The handler with a command survives although its neighbour in the same group was refused.
  EXPECT_EQ(pre_commands(one_bad.hooks, "x").size(), 1u);
  EXPECT_EQ(one_bad.problems, std::vector<std::string>{"hooks file '" + file.string() +
                                                       "': hooks.PreToolUse[0].hooks[1]: no `command`; "
                                                       "this entry is ignored"});
  struct Case {
    const char* name;
    // Called in the loop just before the load, not while the table is built, since all cases share
    // one path and each needs its own state of it.
    std::function<void()> make;
    const char* problem;
  };
  // The folder case has to stay last: it replaces the file with a directory, and a later case
  // could no longer write a file at that path. The oversized file is one byte above the limit and
  // consists of '#' only, which is a valid TOML comment, so nothing but its size can be refused.
  const Case cases[] = {
      {"not UTF-8",
       [&] { testing::write_file(file, "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"\xff\"}]\n"); },
       "valid UTF-8"},
      {"too large", [&] { testing::write_file(file, std::string(util::kMaxSettingsFileBytes + 1, '#')); }, "larger than"},
      {"nested too deep", [&] { testing::write_file(file, "a" + std::string(20000, '.') + " = 1\n"); }, "recursion"},
      {"a folder",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directories(file);
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    c.make();
    auto loaded = config::load();
    EXPECT_TRUE(pre_commands(loaded.hooks, "x").empty()) << c.name;
    // An unreadable file gives one problem for the whole file, not one for each entry.
    ASSERT_EQ(loaded.problems.size(), 1u) << c.name;
    EXPECT_NE(loaded.problems[0].find(file.string()), std::string::npos) << loaded.problems[0];
    EXPECT_NE(loaded.problems[0].find(c.problem), std::string::npos) << loaded.problems[0];
  }
}

TEST(HookRun, SplitCommand) {
  using W = std::vector<std::string>;
  struct Case {
    std::string command;
    // No value means that the text cannot be split; an empty list means that it holds no words.
    // The runner reports the two with different errors.
    std::optional<W> words;
  };
  // Quotes and backslashes work as in a shell, but nothing is expanded or run: "|", ">", "$HOME"
  // and "*" stay plain text. Within double quotes a backslash goes only before a few characters,
  // so \" becomes a quote while \n keeps both of its characters. A '#' starts a comment only at
  // the start of a word. Two single quotes make one empty word, blanks make none.
  const Case cases[] = {
      {"a b  c", W{"a", "b", "c"}},
      {"sh -c 'echo one two'", W{"sh", "-c", "echo one two"}},
      {R"(x "a \"q\" \n $" y)", W{"x", R"(a "q" \n $)", "y"}},
      {R"(a\ b c\|d)", W{"a b", "c|d"}},
      {"a | b > c", W{"a", "|", "b", ">", "c"}},
      {"echo $HOME *", W{"echo", "$HOME", "*"}},
      {"a #comment here\nb", W{"a", "b"}},
      {"a#b", W{"a#b"}},
      {"''", W{""}},
      {"   ", W{}},
      {"a 'open", std::nullopt},
      {"a \"open", std::nullopt},
      {"a \\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run::split_command(c.command), c.words) << c.command;
}

TEST(HookRun, ParseResponse) {
  using O = HookOutcome;
  struct Case {
    std::string reply;
    O outcome;
  };
  // When `stopReason` is present it decides alone: an empty one gives an empty reason, and one
  // that is not text gives the default, even with a usable `reason` beside it. The text "false" is
  // not the boolean and does not block. An `updatedInput` of null is a replacement by null, not a
  // missing key, and a reply that is no object means continue.
  const Case cases[] = {
      {R"({"continue":false})", O{O::Block{"hook blocked execution"}}},
      {R"({"continue":false,"stopReason":"s","reason":"r"})", O{O::Block{"s"}}},
      {R"({"continue":false,"stopReason":"","reason":"r"})", O{O::Block{""}}},
      {R"({"continue":false,"reason":"r"})", O{O::Block{"r"}}},
      {R"({"continue":false,"stopReason":1,"reason":"r"})", O{O::Block{"hook blocked execution"}}},
      {R"({"continue":true})", O{O::Continue{}}},
      {R"({"continue":"false"})", O{O::Continue{}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", O{O::Block{"hook denied tool"}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no"}})", O{O::Block{"no"}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"a":1}}})",
       O{O::UpdatedInput{json{{"a", 1}}}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"ask"}})", O{O::Continue{}}},
      {R"({"hookSpecificOutput":{"updatedInput":null}})", O{O::UpdatedInput{json(nullptr)}}},
      {R"([1,2])", O{O::Continue{}}},
  };
  for (const auto& c : cases) {
    auto got = run::parse_hook_response(c.reply);
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ(*got, c.outcome) << c.reply;
  }
  // An answer nested past the bound is refused before it is read (a copy
  // of it would overflow the stack).
  const std::string deep = R"({"hookSpecificOutput":{"updatedInput":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  // Covers plain text, extra text after a complete value, a value that breaks off, and the deep
  // nesting; each must come back as an error rather than as an exception.
  for (std::string bad : {std::string("ok"), std::string("{} x"), std::string("{\"a\":"), deep}) {
    auto got = run::parse_hook_response(bad);
    // Cut to 40 characters so that a failure does not print the 200,000 brackets of the deep
    // reply.
    ASSERT_FALSE(got) << bad.substr(0, 40);
    EXPECT_TRUE(got.error().starts_with("parse hook JSON: ")) << got.error();
  }
  EXPECT_EQ(run::parse_hook_response(deep).error(), "parse hook JSON: arrays and objects nest deeper than 128 levels");
}

// Hook scripts in a temporary folder; each records its standard input.
struct Scripts {
  testing::TempDir dir;
  // Writes an executable script and returns its full path, which the tests use unquoted as the
  // hook command. The path goes through split_command, so neither the folder nor the name may hold
  // blanks or quotes.
  std::string add(const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    testing::write_file(path, "#!/bin/bash\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  // Works only for a script whose body copies its input to "<name>.in" in this folder.
  std::string seen(const std::string& name) { return testing::read_file(dir.path() / (name + ".in")); }
};

TEST(HookRun, CommandOutcomesAndFailures) {
  Scripts s;
  std::string dir = s.dir.path().string();
  // The keys are given out of order at both levels, so that the recorded text can show the
  // sorting.
  const provider::JsonValue payload(json{{"tool_name", "write"}, {"b", json{{"z", 1}, {"a", 2}}}});
  struct Case {
    std::string name;
    std::string command;
    uint64_t timeout;
    // No value means that the run must fail, and then `error_prefix` is compared; otherwise the
    // prefix is unused.
    std::optional<HookOutcome> outcome;
    std::string error_prefix;
  };
  // Blanks around a reply and around standard error are trimmed before use. A timeout of 0 still
  // waits one second, yet the message names the configured 0. The flooding scripts write 3,000,000
  // bytes against a cap of 1,048,576: on standard output that is an error by itself, while on
  // standard error the exit status is still what gets reported.
  std::vector<Case> cases = {
      {"silent", s.add("silent", "cat > " + dir + "/silent.in\n"), 5, HookOutcome{}, ""},
      {"block", s.add("block", "cat >/dev/null; echo '  {\"continue\":false,\"reason\":\"no\"}  '\n"), 5,
       HookOutcome{HookOutcome::Block{"no"}}, ""},
      {"not json", s.add("ok", "cat >/dev/null; echo ok\n"), 5, std::nullopt, "parse hook JSON: "},
      {"exit 2", s.add("two", "cat >/dev/null; echo ' bad thing ' >&2; exit 2\n"), 5, std::nullopt,
       "hook exited exit status: 2: bad thing"},
      {"no program", dir + "/missing", 5, std::nullopt, "spawn `" + dir + "/missing`: "},
      {"unbalanced", "a 'b", 5, std::nullopt, "invalid hook command: a 'b"},
      {"empty", "  ", 5, std::nullopt, "empty hook command:   "},
      {"timeout zero waits a second", s.add("slow", "sleep 5\n"), 0, std::nullopt,
       "hook timed out after 0s: "},
      {"reads no input", s.add("deaf", "exit 0\n"), 5, HookOutcome{}, ""},
      // Output is read up to a cap and the rest dropped; a cut reply is refused.
      {"floods its output", s.add("flood", "cat >/dev/null; head -c 3000000 /dev/zero | tr '\\0' x\n"), 5,
       std::nullopt, "hook output larger than 1048576 bytes, the rest dropped: "},
      {"floods its errors", s.add("flood_err", "cat >/dev/null; head -c 3000000 /dev/zero | tr '\\0' x >&2; exit 1\n"),
       5, std::nullopt, "hook exited exit status: 1: xxx"},
  };
  for (const auto& c : cases) {
    auto got = run::run_command_hook(c.command, payload, c.timeout);
    if (c.outcome) {
      // The assertion prints the error, which exists only when the run failed.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << c.name << ": " << got.error();
    }
  }
  // Ascending keys inside the nested object too, and no blanks: the exact bytes that a script
  // receives.
  EXPECT_EQ(s.seen("silent"), R"({"b":{"a":2,"z":1},"tool_name":"write"})");
  auto flood = run::run_command_hook(s.add("flood_err2", "cat >/dev/null; head -c 3000000 /dev/zero | tr '\\0' x >&2; exit 1\n"),
                                     payload, 5);
  ASSERT_FALSE(flood);
  // The 200 bytes leave room for the words around the captured text, that is the exit status in
  // front and the note about the cut behind.
  EXPECT_LT(flood.error().size(), run::kMaxHookOutputBytes + 200);
  EXPECT_TRUE(flood.error().ends_with(" (standard error cut at 1048576 bytes)"));

  // A payload larger than a pipe holds, to a command that never reads it:
  // the failed write must not end this program.
  const provider::JsonValue big(json{{"content", std::string(1 << 20, 'x')}});
  auto deaf = run::run_command_hook(s.add("deaf_big", "exit 0\n"), big, 5);
  ASSERT_TRUE(deaf) << deaf.error();
  // Exit status 0 with no output counts as continue, even though the input was never taken.
  EXPECT_EQ(*deaf, HookOutcome{});

  // A hook sees none of this program's secrets and has no terminal of its own.
  util::env::set("ANTHROPIC_API_KEY", "sk-hook-secret");
  util::env::set("VEK_SERVE_TOKEN", "serve-secret");
  // The script saves its environment and its session id to files, because its standard output
  // would be read as a reply.
  auto env = run::run_command_hook(
      s.add("env", "cat >/dev/null; env > " + dir + "/env.out; ps -o sid= -p $$ > " + dir + "/sid.out\n"), payload,
      5);
  // Cleared before the first assertion, which may leave the test early and would otherwise let the
  // values reach later tests.
  util::env::unset("ANTHROPIC_API_KEY");
  util::env::unset("VEK_SERVE_TOKEN");
  ASSERT_TRUE(env) << env.error();
  const std::string seen = testing::read_file(s.dir.path() / "env.out");
  EXPECT_EQ(seen.find("sk-hook-secret"), std::string::npos);
  EXPECT_EQ(seen.find("serve-secret"), std::string::npos);
  // The environment is filtered, not emptied. This also proves that the file was written; with an
  // empty one the two checks above would pass without meaning anything.
  EXPECT_NE(seen.find("PATH="), std::string::npos);
  // A session id different from this process's own shows that the hook ran in another session. The
  // number may be padded with blanks, which stoi skips.
  EXPECT_NE(std::stoi(testing::read_file(s.dir.path() / "sid.out")), ::getsid(0));
}

TEST(HookRun, PreToolChainsReplacementsAndStopsAtBlock) {
  Scripts s;
  std::string dir = s.dir.path().string();
  // Records its input first and then replies with a replacement, so the test can see both what
  // this hook was given and what the next one gets.
  std::string first = s.add("first", "cat > " + dir + "/first.in\n"
                                     "echo '{\"hookSpecificOutput\":{\"updatedInput\":{\"path\":\"new\"}}}'\n");
  std::string second = s.add("second", "cat > " + dir + "/second.in\n");
  std::string failing = s.add("failing", "cat >/dev/null; exit 1\n");
  // Leaves a file behind if it ever runs; its absence is the proof that the chain stopped.
  std::string never = s.add("never", "touch " + dir + "/never.ran\n");
  // The doubled braces come out of fmt::format as the single braces of TOML inline tables, and
  // each "{}" takes one script path in order.
  auto cfg = clean(fmt::format(R"(
[[hooks.PreToolUse]]
matcher = "^write$"
hooks = [{{type = "command", command = "{}"}}, {{type = "command", command = "{}"}}]
[[hooks.PreToolUse]]
matcher = "^edit$"
hooks = [{{type = "command", command = "{}"}}, {{type = "command", command = "{}"}}]
)",
                                       first, second, failing, never));
  ASSERT_TRUE(cfg);

  auto ran = run_pre_tool(*cfg, "write", "call_1", json{{"path", "old"}});
  EXPECT_FALSE(ran.block_reason);
  // The silent second hook leaves the first one's replacement in place.
  EXPECT_EQ(ran.input.get(), (json{{"path", "new"}}));
  EXPECT_EQ(s.seen("first"),
            R"({"hook_event_name":"PreToolUse","tool_input":{"path":"old"},"tool_name":"write","tool_use_id":"call_1"})");
  // The second hook sees "new", not the caller's "old": each payload is built from the input as
  // the hooks before it left it.
  EXPECT_EQ(s.seen("second"),
            R"({"hook_event_name":"PreToolUse","tool_input":{"path":"new"},"tool_name":"write","tool_use_id":"call_1"})");

  auto blocked = run_pre_tool(*cfg, "edit", "call_2", json::object());
  ASSERT_TRUE(blocked.block_reason);
  // A hook that fails blocks the tool just as an explicit refusal does. Nothing was written to
  // standard error, so the message ends after the colon and blank.
  EXPECT_EQ(*blocked.block_reason, "pre_tool hook failed: hook exited exit status: 1: ");
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "never.ran"));

  // No matcher fits "read", so no command runs and the input comes back unchanged.
  auto untouched = run_pre_tool(*cfg, "read", "call_3", json{{"k", 1}});
  EXPECT_FALSE(untouched.block_reason);
  EXPECT_EQ(untouched.input.get(), (json{{"k", 1}}));
}

TEST(HookRun, PostToolWarnsAndIgnoresReplies) {
  Scripts s;
  std::string dir = s.dir.path().string();
  std::string fails = s.add("fails", "cat >/dev/null; echo oops >&2; exit 3\n");
  std::string blocks = s.add("blocks", "cat > " + dir + "/blocks.in; echo '{\"continue\":false}'\n");
  auto cfg = clean(fmt::format(
      "[[hooks.PostToolUse]]\nhooks = [{{type = \"command\", command = \"{}\"}}, {{type = \"command\", command = \"{}\"}}]\n",
      fails, blocks));
  ASSERT_TRUE(cfg);
  // The failing hook comes first, so the recorded input of "blocks" shows that a failure does not
  // end the chain here, unlike before a tool.
  auto warnings = run_post_tool(*cfg, "write", "id9", json{{"p", 1}}, "done", false);
  // Only the failure is reported; the second hook's {"continue":false} leaves no trace, since the
  // tool has already run.
  EXPECT_EQ(warnings, std::vector<std::string>{"hook exited exit status: 3: oops"});
  EXPECT_EQ(s.seen("blocks"),
            R"({"hook_event_name":"PostToolUse","tool_input":{"p":1},"tool_name":"write",)"
            R"("tool_response":{"content":"done","is_error":false},"tool_use_id":"id9"})");
}

}  // namespace
}  // namespace vek::hooks

namespace vek::hooks {
namespace {

bool gone(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means that it
  // does not; another error, such as a refused permission, would still mean a living process.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A reparented child that died waits for its adopter, not for us.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // Stays empty if the process vanished in the meantime. The answer is then false, and the
  // caller's next round gets ESRCH.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold a ')', so the last one is the right
  // mark. The state letter follows one blank later: in "12 (sleep) Z 1" the ')' is at 9 and the
  // 'Z', a zombie, at 11.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A hook that hangs is ended at its limit with everything it started; one
// that never reads a payload larger than a pipe holds and hangs too does
// not hold the agent past the limit either.
TEST(HookRun, HangingHooksEndWithTheirProcessGroup) {
  Scripts s;
  std::string dir = s.dir.path().string();
  // The script starts a child in the background, notes both process ids and then waits for that
  // child, so only the limit can end it in time. Ending the script alone would leave the child
  // running for 300 seconds.
  std::string hang = s.add("hang", "sleep 300 &\necho $! > " + dir + "/child.pid\necho $$ > " + dir +
                                       "/hook.pid\ncat >/dev/null\nwait\n");
  const provider::JsonValue small(json{{"tool_name", "write"}});
  auto r = run::run_command_hook(hang, small, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hook timed out after 1s: " + hang);
  for (const char* f : {"/child.pid", "/hook.pid"}) {
    pid_t pid = std::stoi(testing::read_file(dir + f));
    // Death after a signal is not immediate, so this polls for up to 100 rounds of 10 ms, about a
    // second, before it counts as a failure.
    for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(pid)) << f;
  }

  std::string deaf = s.add("deaf_hang", "sleep 300\n");
  // Four MiB, so the write is still unfinished when the limit of one second comes.
  const provider::JsonValue big(json{{"content", std::string(4 << 20, 'x')}});
  auto d = run::run_command_hook(deaf, big, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "hook timed out after 1s: " + deaf);
}

// What hooks have to tell the user reaches the engine's notices, where the
// full-screen interface shows them, never standard error alone; text a hook
// or the file brings is shown without its control characters.
TEST(HookNotices, FileProblemsAndWarningsReachTheEngineAsVisibleLines) {
  // The hooks file is read once per process, on the first call of config::get. The temporary home
  // and the file in it must therefore be in place before engine_hooks below, and no earlier test
  // in the same process may have caused that load.
  testing::TempHome home;
  Scripts s;
  // The script's printf turns the octal escapes into an escape byte and a bell, and adds a line
  // break in the middle of the text.
  std::string noisy = s.add("noisy", "cat >/dev/null; printf 'bad\\033]0;owned\\007\\nline' >&2; exit 1\n");
  auto file = home.path() / ".vek" / "hooks.toml";
  // The bad handler supplies the notice about the file, and the good one beside it the warning
  // after a tool.
  testing::write_file(file, fmt::format("[[hooks.PostToolUse]]\nhooks = [{{type = \"command\", command = \"{}\"}}, "
                                        "{{type = \"command\"}}]\n",
                                        noisy));
  auto seam = engine_hooks();
  auto notices = seam->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("hooks.PostToolUse[0].hooks[1]: no `command`"), std::string::npos) << notices[0];
  EXPECT_TRUE(seam->take_notices().empty()) << "told once";

  auto warnings = seam->post_tool_use("write", "id1", provider::JsonValue(json::object()), "done", false);
  ASSERT_EQ(warnings.size(), 1u);
  // The escape byte and the bell each become '?', and the line break a blank, which keeps the
  // warning on one line.
  EXPECT_EQ(warnings[0], "hook exited exit status: 1: bad?]0;owned? line");
}

}  // namespace
}  // namespace vek::hooks
