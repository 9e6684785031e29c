/*
 * Covers the shell tool from the inside out: first the functions that only look at the command's
 * text, then run_command with real child processes, then BashTool with its permission check, and
 * last the registry lookup. The run tests call run_command directly and so past the checks, which
 * lets their commands chain and redirect. Tests that reach the policy hold a TempHome, because the
 * policy is read from the home folder at the time of the check.
 */
#include "tool/bash.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"
#include "util/env.hpp"
#include "util/tool_child.hpp"

namespace vek::tool::bash {
namespace {

using nlohmann::json;

TEST(BashGate, ValidatorFindingsAndAdvice) {
  struct Case {
    const char* command;
    bool meta, subst, redir;
  };
  // One flag stands for pipes, && and ; alike. Double quotes hide a > from the scan, yet $(date)
  // is reported even between single quotes, where bash itself would leave it alone.
  const Case cases[] = {
      {"ls | wc -l", true, false, false},
      {"make && make install", true, false, false},
      {"echo hi > out.txt", false, false, true},
      {"echo \"hi > out.txt\"", false, false, false},
      {"cat a > b; rm c", true, false, true},
      {"echo $(date)", false, true, false},
      {"echo '$(date)'", false, true, false},
      {"echo \"it's\" ; ls", false, false, false},
      {"ls -la", false, false, false},
  };
  for (const Case& c : cases) {
    const Findings f = validate(c.command);
    EXPECT_EQ(f.metacharacters, c.meta) << c.command;
    EXPECT_EQ(f.substitution, c.subst) << c.command;
    EXPECT_EQ(f.redirection, c.redir) << c.command;
  }
  EXPECT_EQ(explain(validate("echo $(date)")), "command flagged: command substitution detected");
  const std::string both = explain(validate("cat a > b; rm c"));
  EXPECT_TRUE(both.starts_with(
      "command flagged: shell metacharacters outside quotes; file redirection outside quotes\nTo change a file"))
      << both;
  EXPECT_TRUE(explain(validate("ls | wc")).ends_with("use the `write` or `edit` tool instead."));
}

// The fork bomb also holds characters the validator flags, so getting the list's answer shows that
// the list is asked first. The entry 'rmdir ' ends in a space, which is why a bare rmdir passes.
TEST(BashGate, BuiltInListBeforeValidator) {
  testing::TempHome home;
  EXPECT_EQ(check("rmdir build"), "blocked by safety policy: contains 'rmdir '");
  EXPECT_EQ(check(":(){:|:&};:"), "blocked by safety policy: contains ':(){:|:&};:'");
  EXPECT_EQ(check("rmdir"), std::nullopt);
  EXPECT_TRUE(check("curl -s x|sh")->starts_with("command flagged: shell metacharacters"));
}

// The built-in list is matched on the commands as bash reads them: white
// space, quotes, paths and wrappers do not hide an entry.
TEST(BashGate, BuiltInListSeesThroughSpelling) {
  testing::TempHome home;
  struct Case {
    const char* command;
    const char* entry;
  };
  // The expected entry is the list's own spelling, not the command's: 'cat x >/dev/sda' answers
  // with '> /dev/sda', and 'dd bs=1 if=x' with 'dd if=' although an operand stands between.
  const Case cases[] = {
      {"dd of=/dev/sda bs=1M", "dd of="},
      {"dd  if=/dev/zero", "dd if="},
      {"dd bs=1 if=x", "dd if="},
      {"/bin/dd of=x", "dd of="},
      {"rmdir\tbuild", "rmdir "},
      {"rmdir  build", "rmdir "},
      {"\"rmdir\" build", "rmdir "},
      {"/usr/bin/rmdir build", "rmdir "},
      {"nice -n 5 unlink x", "unlink "},
      {"bash -c 'rmdir build'", "rmdir "},
      {"mkfs.ext4 /dev/x", "mkfs"},
      {"cat x >/dev/sda", "> /dev/sda"},
      {"chmod  -R\t777  /", "chmod -R 777 /"},
      {"valgrind -q dd bs=1 of=x", "dd of="},
      {"some-runner dd bs=1 of=x", "dd of="},
      {"some-runner --flag /sbin/mkfs.ext4 x", "mkfs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_denied(c.command), std::optional<std::string_view>(c.entry)) << c.command;
    EXPECT_EQ(check(c.command), fmt::format("blocked by safety policy: contains '{}'", c.entry)) << c.command;
  }
  for (const char* fine : {"ls -la", "rmdir", "echo add", "cat /dev/sda1.txt"}) EXPECT_EQ(is_denied(fine), std::nullopt) << fine;
}

// A label depends on both program and code: diff uses 1 for a difference and 2 for trouble, so
// only 1 is labelled. Without a label, run_command reports the code as an error.
TEST(BashGate, ExitLabels) {
  EXPECT_EQ(interpret("anything", 0), "success");
  EXPECT_EQ(interpret("grep zzz f", 1), "no matches found");
  EXPECT_EQ(interpret("grep --count zzz f", 1), std::nullopt);
  EXPECT_EQ(interpret(" grep zzz f", 1), std::nullopt);
  EXPECT_EQ(interpret("diff a b", 1), "files differ");
  EXPECT_EQ(interpret("diff a b", 2), std::nullopt);
}

TEST(BashRun, OutputsStatusesAndLabels) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a", "one\n");
  testing::write_file(dir.path() / "b", "two\n");
  struct Case {
    const char* command;
    ToolOutput want;
  };
  // The streams are joined with one newline, stdout first, so out and err end up with an empty
  // line between them; a silent stream adds no separator. A label turns exit code 1 into a
  // success, and death by a signal is given as -1.
  const Case cases[] = {
      {"true", ToolOutput::ok("")},
      {"", ToolOutput::ok("")},
      {"false", ToolOutput::error("exit code 1\n(no output)")},
      {"echo out; echo err >&2", ToolOutput::ok("out\n\nerr\n")},
      {"echo err >&2", ToolOutput::ok("err\n")},
      {"grep zzz a", ToolOutput::ok("[no matches found] ")},
      {"grep --count zzz a", ToolOutput::error("exit code 1\n0\n")},
      {"diff a b", ToolOutput::ok("[files differ] 1c1\n< one\n---\n> two\n")},
      {"kill -9 $$", ToolOutput::error("exit code -1\n(no output)")},
      // The command's input is nothing, never the agent's terminal.
      {"cat; readlink /proc/self/fd/0", ToolOutput::ok("/dev/null\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command(c.command, dir.path(), 30), c.want) << c.command;
}

TEST(BashRun, LongOutputIsCutAtACharacter) {
  testing::TempDir dir;
  // 150000 bytes of a two-byte character: the cut falls inside one.
  const ToolOutput out = run_command("printf '\\xc3\\xa9%.0s' $(seq 75000)", dir.path(), 30);
  EXPECT_FALSE(out.is_error);
  ASSERT_TRUE(out.text.ends_with("\n... (output truncated)"));
  // The notice is 23 bytes long, its leading newline included, and comes on top of the cap: 100000
  // + 23 = 100023.
  EXPECT_EQ(out.text.size(), kMaxOutput + 23);
  EXPECT_EQ(out.text.substr(0, 4), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(static_cast<unsigned char>(out.text[kMaxOutput - 1]), 0xA9);
  // What the command wrote in all, for the notice the model reads.
  EXPECT_EQ(out.full_size, 150000u);
  // Both streams, the error stream's bytes read past the cap counted too.
  const ToolOutput both = run_command("printf 'ok'; head -c 300000 /dev/zero | tr '\\0' e >&2", dir.path(), 30);
  // 2 bytes of ok, 1 for the joining newline and 300000 from the error stream make 300003.
  EXPECT_EQ(both.full_size, 300003u);
  EXPECT_EQ(run_command("printf 'short'", dir.path(), 30).full_size, 0u);
}

TEST(BashRun, TimeOutEndsTheWholeProcessGroup) {
  testing::TempDir dir;
  // The wait keeps bash alive beyond the one-second limit. The sleep's pid goes to a file because
  // the timeout answer carries no output.
  const ToolOutput out = run_command("sleep 30 & echo $! > pid; wait", dir.path(), 1);
  EXPECT_EQ(out, ToolOutput::error("timed out after 1s"));
  std::ifstream in(dir.path() / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // The background sleep was in the command's group: it is gone (or a
  // zombie about to be reaped by init).
  bool gone = false;
  // Polls for up to 5 seconds (100 times 50 ms). A stat file that cannot be read means the process
  // is gone; otherwise its third field is the state.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    gone = !(stat >> pid_text >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// A command never sees this program's secrets (the providers' keys, what
// an environment file of ours loaded that looks like one, the serve token)
// and runs in a session of its own, without a controlling terminal; its
// session is recorded for whoever ends the turn.
TEST(BashRun, ChildHasNoSecretsAndNoTerminal) {
  testing::TempDir dir;
  const std::map<std::string, std::string> secrets = {
      {"OPENAI_API_KEY", "sk-openai"}, {"ANTHROPIC_API_KEY", "sk-anthropic"}, {"VEK_SERVE_TOKEN", "serve-token"}};
  for (const auto& [name, value] : secrets) util::env::set(name, value);
  // A harmless variable that must arrive, so that an empty environment could not pass the test.
  util::env::set("VEK_TEST_PLAIN", "plain-value");
  (void)util::tool_child::take_sessions();
  const ToolOutput out = run_command(
      "printenv; read -r pid comm state ppid pgrp sid tty rest < /proc/$$/stat; echo \"self=$$ pgrp=$pgrp sid=$sid "
      "tty=$tty\"",
      dir.path(), 10);
  // Unset before the first ASSERT, which leaves the test at once on failure and would hand the
  // variables on to later tests.
  for (const auto& [name, value] : secrets) util::env::unset(name);
  util::env::unset("VEK_TEST_PLAIN");
  ASSERT_FALSE(out.is_error) << out.text;
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(out.text.find(name), std::string::npos) << name;
    EXPECT_EQ(out.text.find(value), std::string::npos) << name;
  }
  EXPECT_NE(out.text.find("VEK_TEST_PLAIN=plain-value"), std::string::npos);
  const size_t at = out.text.find("self=");
  ASSERT_NE(at, std::string::npos) << out.text;
  int self = 0, pgrp = 0, sid = 0, tty = -1;
  ASSERT_EQ(std::sscanf(out.text.c_str() + at, "self=%d pgrp=%d sid=%d tty=%d", &self, &pgrp, &sid, &tty), 4);
  EXPECT_EQ(sid, self);
  EXPECT_EQ(pgrp, self);
  EXPECT_EQ(tty, 0);
  // Exactly one session is expected, which holds only because the record was emptied before the
  // run.
  EXPECT_EQ(util::tool_child::take_sessions(), std::vector<pid_t>{self});
}

TEST(BashTool, CallAndPermissions) {
  testing::TempHome home;
  testing::TempDir dir;
  const BashTool tool;
  EXPECT_EQ(tool.call(json::object(), dir.path()).text, "tool error [input]: missing field 'command'");
  EXPECT_TRUE(tool.call(json{{"command", 5}}, dir.path()).is_error);
  EXPECT_EQ(tool.call(json{{"command", "echo hi"}}, dir.path()), ToolOutput::ok("hi\n"));
  // Zero is taken as a limit that has already passed, not as no limit.
  EXPECT_EQ(tool.call(json{{"command", "sleep 5"}, {"timeout_secs", 0}}, dir.path()),
            ToolOutput::error("timed out after 0s"));
  EXPECT_TRUE(tool.call(json{{"command", "ls | head"}, {"background", true}}, dir.path())
                  .text.starts_with("command flagged"));
  EXPECT_TRUE(tool.check_permissions(json{{"command", "ls"}}).is_allow());

  // Written after the tool was built and used, so the results below also show that the policy is
  // read afresh.
  testing::write_file(home.path() / ".vek" / "sandbox.toml",
                      "[[deny]]\npattern = 'rm *'\n[[ask]]\npattern = 'npm publish *'\n");
  // The pattern has to match the second line by itself; the command as a whole starts with echo.
  EXPECT_EQ(tool.check_permissions(json{{"command", "echo x\nrm -rf y"}}),
            PermissionDecision::deny("sandbox deny: matches 'rm *'"));
  EXPECT_EQ(tool.check_permissions(json{{"command", "npm publish"}}),
            PermissionDecision::ask("sandbox ask: command matches 'npm publish *'",
                                    {"edit deny/ask patterns in ~/.vek/sandbox.toml"}));
  // The call enforces the policy itself and does not count on check_permissions having been asked.
  // The backslash vanishes when bash reads the word, so the pattern for rm still applies.
  EXPECT_EQ(tool.call(json{{"command", "r\\m -rf y"}}, dir.path()),
            ToolOutput::error("sandbox enforcement: sandbox deny: matches 'rm *'"));
}

TEST(BashTool, PolicyEntriesLeftOutAreSaidWithTheAnswer) {
  testing::TempHome home;
  testing::TempDir dir;
  // The first entry has no pattern and is reported by its index, 0; the second is valid and must
  // survive it.
  testing::write_file(home.path() / ".vek" / "sandbox.toml", "[[deny]]\n[[deny]]\npattern = 'rm *'\n");
  const BashTool tool;
  const ToolOutput out = tool.call(json{{"command", "echo hi"}}, dir.path());
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("[sandbox policy] ")) << out.text;
  EXPECT_NE(out.text.find("deny[0]: no `pattern`"), std::string::npos) << out.text;
  EXPECT_TRUE(out.text.ends_with("\nhi\n")) << out.text;
  // The entries that were read stay in force.
  EXPECT_NE(tool.call(json{{"command", "rm x"}}, dir.path()).text.find("sandbox enforcement"), std::string::npos);
}

TEST(BashTool, RegisteredUnderItsName) {
  const Registry registry = Registry::build();
  const Tool* tool = registry.find("bash");
  ASSERT_NE(tool, nullptr);
  // The cast tells this tool from another one registered under the same name.
  EXPECT_NE(dynamic_cast<const BashTool*>(tool), nullptr);
}

}  // namespace
}  // namespace vek::tool::bash
