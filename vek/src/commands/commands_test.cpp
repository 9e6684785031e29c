// The slash-command road: every built-in command dispatched with good and bad
// arguments, its printed text compared whole; the fallbacks to skills and
// file commands; the files the commands write.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint.hpp"
#include "commands/compact.hpp"
#include "commands/help.hpp"
#include "commands/info.hpp"
#include "commands/registry.hpp"
#include "commands/switch_env.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "monitor/monitor.hpp"
#include "permissions/check.hpp"
#include "provider/fake_provider.hpp"
#include "provider/request_controls.hpp"
#include "session/session.hpp"
#include "subagent/spawn.hpp"
#include "subagent/worktree.hpp"
#include "session/session_file.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "tool/computer_tools.hpp"
#include "tui/text.hpp"
#include "util/process.hpp"

namespace vek::commands {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;
using provider::Event;
using provider::FakeProvider;
using provider::FakeReply;
using ::testing::HasSubstr;

// The same byte sequences as the sgr constants, spelled out again so that expected text is
// compared with fixed bytes and a changed constant shows up as a failing comparison. They are
// std::string, not char arrays, so that R + "text" concatenates.
const std::string R = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", C = "\x1b[36m", D = "\x1b[2m", B = "\x1b[1m",
                  X = "\x1b[0m";

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. Example: "{home}/a" with "/tmp/h" becomes "/tmp/h/a" and the search goes on at
// position 6. `from` must not be empty, because find would match at every position and the loop
// would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// What one dispatched line left behind. The value in `result` is the wish to quit, an Error in it
// is a failure the command handed back instead of printing it, and the two texts are kept apart
// because some messages go to `err` and others to `out`.
struct Outcome {
  Result<bool> result;
  std::string out, err;
};

// One engine with a scripted provider, one session and configuration, and
// the services a test fills in.
struct Harness {
  // Members are built in declaration order and destroyed in reverse, so the home folder is in
  // place before the session and the engine exist and outlives both. The commands' .vek files are
  // looked for below it.
  testing::TempHome home;
  testing::TempDir work;
  // Not owned: the engine holds the provider. A test may read through this pointer only while that
  // provider is still installed; the /auto-route part of ModelSwitchAndAutoRoute swaps in another
  // one and no longer touches it.
  FakeProvider* fake = nullptr;
  std::unique_ptr<engine::Engine> engine;
  // Needs `work` to be built already, so it has to stay declared after it.
  session::Session session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  Services services;
  // Text the engine writes through its console. It is kept out of Outcome, so the tables compare
  // what the command itself wrote to its two streams.
  std::string engine_out;

  // The script holds the provider's replies in the order they are to be served, and the rules are
  // the permissions the engine starts with. With the default empty script a harness suits commands
  // that run no turn.
  explicit Harness(std::vector<FakeReply> script = {}, permissions::PermissionRules rules = {}) {
    auto p = std::make_unique<FakeProvider>(std::move(script));
    // Taken before the move into the engine, since `p` is null afterwards.
    fake = p.get();
    engine = std::make_unique<engine::Engine>(std::move(p), rules, work.path(), config::IdentityConfig{});
    // Both callbacks capture `this`, so a Harness must stay where it was built; a moved one would
    // leave them writing to the old object.
    engine->set_console(engine::Console{[this](std::string_view t) { engine_out += t; },
                                        [this](std::string_view t) { engine_out += t; }});
    // Session, engine and configuration start with the same folder. The /diff test later changes
    // this one alone, because it is the folder that command follows.
    loaded.workdir = work.path();
    // Fixed to off, so the results do not depend on a configuration. Tests of computer use replace
    // the callback halfway, which shows both answers on one harness.
    services.computer_enabled = [] { return false; };
  }

  // The streams are new for each line, so an Outcome holds the text of one command. Engine,
  // session, configuration and services are the harness's own and carry over, which lets one line
  // prepare the state that the next one shows.
  Outcome run(std::string_view line) {
    std::ostringstream out, err;
    CommandContext ctx{*engine, session, loaded, services, out, err};
    auto r = handle_cmd(ctx, line);
    return {std::move(r), out.str(), err.str()};
  }

  // The placeholders {home} and {work} in an expected text.
  std::string expand(std::string s) const {
    s = replace_all(std::move(s), "{home}", home.path().string());
    return replace_all(std::move(s), "{work}", work.path().string());
  }
};

// One row of a table, filled by position. Leaving out the tail means: nothing on `err`, no quit,
// `out` compared whole. A row that asks for a substring must therefore spell the fields before it,
// as in {line, part, "", false, false}.
struct Case {
  std::string line;
  std::string out;
  std::string err = "";
  bool quit = false;
  bool exact = true;  // else `out` must occur in the output
};

// Runs the rows in order on one harness, so their order is part of the test: "/use kimi" prints
// "big model v2" because an earlier /model row set it. A failed ASSERT leaves this function only;
// the calling test continues after it.
void run_table(Harness& h, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the trace is what names the row in a failure
    // message.
    SCOPED_TRACE(c.line);
    auto o = h.run(c.line);
    // Rows are for commands that report their own failures as text. One that hands back an Error
    // has to be checked with Harness::run directly, as the dropped file and /computer stop are.
    ASSERT_TRUE(o.result.has_value()) << o.result.error().display();
    EXPECT_EQ(*o.result, c.quit);
    if (c.exact)
      EXPECT_EQ(o.out, h.expand(c.out));
    else
      EXPECT_THAT(o.out, HasSubstr(h.expand(c.out)));
    // Compared whole even when the row asks for a substring of `out`, so a row that leaves `err`
    // empty also asserts that nothing was written there.
    EXPECT_EQ(o.err, h.expand(c.err));
  }
}

// The message goes to `out` and names just the command word, without its arguments: "/nosuch arg"
// is reported as "/nosuch".
std::string unknown(std::string_view word) {
  return R + "error: unknown command: " + std::string(word) + " (try /help)" + X + "\n";
}

// --- registry and dispatch

TEST(Registry, ListsEveryCommandOnceInItsFixedOrder) {
  // The size and three positions pin the table, so adding, removing or moving a command usually
  // means changing the numbers here.
  const auto& table = builtin_commands();
  ASSERT_EQ(table.size(), 50u);
  EXPECT_EQ(table.front().name, "/add-dir");
  EXPECT_EQ(table[3].name, "/auto-route");
  EXPECT_EQ(table.back().name, "/why-model");
  // Names and aliases go into one set, so an alias that equals another command's name fails just
  // like a name listed twice.
  std::set<std::string_view> words;
  for (const auto& d : table) {
    EXPECT_TRUE(words.insert(d.name).second) << d.name;
    for (auto a : d.aliases) EXPECT_TRUE(words.insert(a).second) << a;
  }
  // An alias leads to the descriptor of its main name, so whoever looks a word up sees "/switch"
  // even when "/use" was typed.
  EXPECT_EQ(find_command("/use")->name, "/switch");
  EXPECT_EQ(find_command("/?")->name, "/help");
  EXPECT_EQ(find_command("/orch")->description,
            "Start orchestrator server; explicit pane commands use /orch pane <target> <provider>");
  EXPECT_EQ(find_command("/switch")->description, "Switch provider  e.g. /switch cloud-gemma4  (run /models to list)");
  // Lookup is exact in case and length. Completing a beginning such as "/mo" belongs to
  // complete_tab and must not happen here, or a mistyped word would run a command.
  EXPECT_EQ(find_command("/Help"), nullptr);
  EXPECT_EQ(find_command("/hel"), nullptr);
}

TEST(Registry, SplitsTheCommandWordAtUnicodeWhiteSpace) {
  // `args` is optional because "no arguments" is a result of its own: "/help   " gives nullopt,
  // not an empty text.
  struct Split {
    std::string line, word;
    std::optional<std::string> args;
  };
  // White space around the arguments goes, white space inside them stays: "  a  b \t" becomes "a
  // b" with both inner spaces. The no-break space, the ideographic space and the line separator
  // split as well, although none of them is ASCII.
  for (const auto& s : std::vector<Split>{{"/help", "/help", std::nullopt},
                                          {"/help   ", "/help", std::nullopt},
                                          {"/help  a  b \t", "/help", "a  b"},
                                          {"/help\u00a0x", "/help", "x"},
                                          {"/help\u3000 y\u2028", "/help", "y"},
                                          {"/", "/", std::nullopt}}) {
    SCOPED_TRACE(s.line);
    auto [word, args] = split_cmd(s.line);
    EXPECT_EQ(word, s.word);
    // The arguments are copied into a string so that both sides are optionals of the same type.
    EXPECT_EQ(args ? std::optional<std::string>(std::string(*args)) : std::nullopt, s.args);
  }
}

TEST(Registry, UnknownWordsAndCommandsNotBuiltYet) {
  Harness h;
  std::vector<Case> cases = {
      {"/", unknown("/")},
      {"/H", unknown("/H")},
      {"/hel", unknown("/hel")},
      {"/nosuch arg", unknown("/nosuch")},
  };
  // These words are answered with a yellow notice on `out` and the outcome false, which sets them
  // apart from the red "unknown command" rows above.
  for (std::string_view later : {"/mcp"})
    cases.push_back({std::string(later), Y + "`" + std::string(later) + "` is not available yet in this build" + X + "\n"});
  run_table(h, cases);
}

TEST(Registry, RelayAndOrchestratorCommands) {
  Harness h;
  // Points the per-user runtime directory at an empty folder, so files that a program on this
  // machine keeps there cannot change the "INACTIVE" answers below.
  testing::TempDir runtime;
  testing::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  // No relay script installed: the start says so and the REPL goes on.
  auto o = h.run("/remote-vek \"my phone\"");
  // A missing relay is no Error result: the command explains itself on `err`, in plain text, and
  // returns false so that the prompt goes on.
  ASSERT_TRUE(o.result.has_value());
  EXPECT_FALSE(*o.result);
  EXPECT_EQ(o.err, "Error: remote-vek relay not found.\n");
  // The short word gives the same answer as /remote-vek, and likewise /orch and /orchestrator
  // below lead to one command.
  EXPECT_EQ(h.run("/remote").err, "Error: remote-vek relay not found.\n");
  // The orchestrator's command answers through the same registry.
  EXPECT_EQ(h.run("/orch status").out, "Orchestrator INACTIVE. Run /orchestrator to start.\n");
  EXPECT_EQ(h.run("/orchestrator pane top_left zsh").out,
            "\x1b[31mOrchestrator inactive. Run /orch first.\x1b[0m\n");
}

TEST(Registry, AgentsListsSessionsAndBackgroundResults) {
  Harness h;
  // These rows need empty registries and so have to run before the entries below are made. The bad
  // subcommand prints a usage line after its error, hence the substring row.
  run_table(h, {
                   {"/agents", C + "no active subagent sessions" + X + "\n"},
                   {"/agents results", C + "no background subagent results \u2014 launch some with Multitask "
                                           "run_in_background=true" + X + "\n"},
                   {"/agents bogus", R + "unknown /agents subcommand: bogus" + X + "\nUsage: /agents [list|results]\n",
                    "", false, false},
               });
  // Registered in the order 2, 1 but listed as 1, 2, so the listing does not follow the order of
  // registration. The empty branch of this entry drops the whole "branch=" part from its row
  // instead of printing it blank.
  subagent::register_worktree({"subagent-2", "/w2", "/r", "", "vek", subagent::AgentPhase::Running, ""});
  subagent::register_worktree({"subagent-1", "/w1", "/r", "vek-subagent-subagent-1", "vek",
                               subagent::AgentPhase::Complete, ""});
  subagent::record_start("subagent-9", "explore");
  // The stored result mixes "\r\n" and "\n" and ends in a line feed. It is listed as two rows
  // indented by four spaces, with no stray carriage return and no empty last row.
  subagent::record_done("subagent-9", subagent::AgentPhase::Failed, "line one\r\nline two\n");
  run_table(h, {
                   {"/agents list",
                    "subagent-1  status=complete  bin=vek  branch=vek-subagent-subagent-1  worktree=/w1  repo=/r\n"
                    "subagent-2  status=running  bin=vek  worktree=/w2  repo=/r\n" +
                        C + "2 active agent(s)" + X + "\n"},
                   {"/agents results",
                    "subagent-9  phase=failed  [explore]\n    line one\n    line two\n" + C + "1 background result(s)" +
                        X + "\n"},
               });
  // The worktree registry is not part of the harness and outlives it, so entries left here would
  // appear in the /agents list of a later test in the same process.
  subagent::unregister_worktree("subagent-1");
  subagent::unregister_worktree("subagent-2");
}

TEST(Registry, DroppedFilePathsAreReadIntoATurn) {
  Harness h({FakeReply::text({"noted"})});
  testing::write_file(h.work.path() / "my notes.txt", "hello");
  std::filesystem::create_directories(h.work.path() / "a dir");
  // The space is escaped with a backslash, the way a terminal pastes a dropped path. The command
  // must undo this to find the file, and it prints the path without the backslash.
  std::string dropped = h.work.path().string() + "/my\\ notes.txt";
  auto o = h.run(dropped);
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.out, G + "Detected file drop:" + X + " " + h.work.path().string() + "/my notes.txt\n");
  // The file's message and the scripted answer; the test needs the first of them to exist before
  // it indexes into the list.
  ASSERT_GE(h.session.messages.size(), 2u);
  EXPECT_EQ(h.session.messages[0].content[0].as<ContentBlock::Text>()->text,
            "I have dropped the file `" + h.work.path().string() +
                "/my notes.txt` into the chat. Its content is:\n\n```\nhello\n```\n\n"
                "Please acknowledge this file and help me with any questions I have about it.");

  // A folder is no dropped file: the text up to the first space is the word.
  auto folder = h.run(h.work.path().string() + "/a\\ dir");
  EXPECT_EQ(folder.out, unknown(h.work.path().string() + "/a\\"));

  // These two bytes cannot occur in UTF-8. The file exists, so the line is taken as a drop and not
  // as an unknown word, but its content cannot become message text.
  testing::write_file(h.work.path() / "bin.dat", std::string("\xff\xfe", 2));
  size_t before = h.session.messages.size();
  auto bad = h.run(h.work.path().string() + "/bin.dat");
  // Unlike an unknown word, this failure comes back as an Error and is not printed by the command.
  ASSERT_FALSE(bad.result.has_value());
  EXPECT_THAT(bad.result.error().display(), HasSubstr("cannot read dropped file: "));
  // The content is checked before anything is added to the session, so a failed drop leaves no
  // half-made question behind.
  EXPECT_EQ(h.session.messages.size(), before);
}

TEST(Registry, SkillsThenFileCommandsAnswerUnknownWords) {
  // The two replies are for "/deploy to prod" and "/fix the bug". Showing a skill's usage and
  // running the command skill ask the provider nothing, so they take none.
  Harness h({FakeReply::text({"ok"}), FakeReply::text({"ok"})});
  std::vector<std::string> ran, saved;
  bool body_fails = false;
  // One skill for each way a word can go: "deploy" becomes a turn, "tool" is run as a command, and
  // "help" hides behind the built-in command of that name.
  h.services.skills.list = [] {
    return std::vector<SkillEntry>{{"deploy", "Deploy it", "/skills/deploy/SKILL.md"},
                                   {"tool", "A command skill", "/skills/tool/SKILL.md"},
                                   {"help", "shadowed", "/skills/help/SKILL.md"}};
  };
  // Captures `body_fails` by reference, so the test can turn a working skill into an unreadable
  // one later without replacing the service.
  h.services.skills.read_body = [&](const SkillEntry&) -> Result<std::string> {
    if (body_fails) return Unexpected(Error::io_text("gone"));
    return std::string("Do the deploy.");
  };
  h.services.skills.is_command = [](const SkillEntry& s) { return s.name == "tool"; };
  // Missing arguments are recorded as "-", which keeps them distinct from an empty text.
  h.services.skills.run_command = [&](const SkillEntry& s, std::optional<std::string_view> args) -> Result<void> {
    ran.push_back(s.name + ":" + std::string(args.value_or("-")));
    return {};
  };
  h.services.save_session = [&](const session::Session& s) { saved.push_back(s.id); };
  // The placeholder stands twice in the template on purpose: each occurrence has to be filled, so
  // "the bug" gives "Fix the bug now; the bug!".
  h.services.file_commands.list = [] {
    return std::vector<FileCommand>{{"fix", "Fix an issue", "/cmds/fix.md", "Fix $ARGUMENTS now; $ARGUMENTS!"}};
  };

  // Without arguments a prompt skill and a file command only describe themselves. The command
  // skill runs at once and prints nothing of its own.
  run_table(h, {
                   {"/deploy", Y + "Skill:" + X + " /deploy\n  Deploy it\n  Path: /skills/deploy/SKILL.md\n"
                                                  "  Usage: /deploy <request>\n\n"},
                   {"/fix", Y + "Command:" + X + " /fix\n  Fix an issue\n  Path: /cmds/fix.md\n"
                                                "  Usage: /fix <arguments>\n\n"},
                   {"/tool a b", ""},
               });
  EXPECT_EQ(ran, std::vector<std::string>{"tool:a b"});
  // One save, from "/tool a b". The two usage rows before it changed nothing in the session and
  // saved nothing.
  EXPECT_EQ(saved.size(), 1u);
  // Without a saver of its own the session goes to the sessions folder.
  h.services.save_session = nullptr;
  // A command skill runs without arguments too, where "/deploy" alone would only have shown its
  // usage.
  ASSERT_TRUE(h.run("/tool").result.has_value());
  EXPECT_TRUE(std::filesystem::exists(
      session::storage::session_path(h.home.path() / ".vek" / "sessions", h.session.id)));

  // The instructions of the skill and the user's words go out as one user message, with the
  // request last under its own heading.
  ASSERT_TRUE(h.run("/deploy to prod").result.has_value());
  EXPECT_EQ(h.session.messages[0].content[0].as<ContentBlock::Text>()->text,
            "Use the skill `deploy` from `/skills/deploy/SKILL.md`.\nFollow these skill instructions exactly:\n\n"
            "Do the deploy.\n\nUser request:\nto prod");
  ASSERT_TRUE(h.run("/fix the bug").result.has_value());
  // Index 2, because messages 0 and 1 are the /deploy question and its answer.
  EXPECT_EQ(h.session.messages[2].content[0].as<ContentBlock::Text>()->text, "Fix the bug now; the bug!");

  body_fails = true;
  auto failed = h.run("/deploy again");
  ASSERT_FALSE(failed.result.has_value());
  // The reader's own text, "gone", is replaced by the path of the skill file, which tells the user
  // where to look.
  EXPECT_EQ(failed.result.error().display(), "cannot read: /skills/deploy/SKILL.md");
  // A built-in command wins over a skill of the same name.
  EXPECT_THAT(h.run("/help").out, HasSubstr("Commands:"));
}

// Texts from configuration and project files reach the terminal with their
// controls made visible, whatever command prints them; the commands' own
// colours still pass.
TEST(Registry, OutputNeverCarriesRawControlSequences) {
  // Two operating system commands of the terminal, each opened by ESC ] and closed by BEL: number
  // 0 sets the window title and number 52 the clipboard. Printed raw, a configuration value could
  // do both.
  const std::string hostile = "\x1b]0;PWNED\x07\x1b]52;c;SGFja2Vk\x07";
  // The same text with ESC and BEL replaced by their visible Unicode pictures. The other
  // characters stay, so the user can still read what the value holds.
  const std::string shown = "\u241b]0;PWNED\u2407\u241b]52;c;SGFja2Vk\u2407";
  Harness h;
  h.loaded.config.identity.name = hostile;
  h.services.skills.list = [&] {
    return std::vector<SkillEntry>{{"deploy", "Deploy " + hostile, "/skills/deploy/SKILL.md"}};
  };
  // Hides the Case of the tables inside this test; these rows look for forbidden bytes and do not
  // compare whole texts.
  struct Case {
    const char* line;
    bool shows_text;  // the hostile text is part of the output (as pictures)
  };
  // Rows with false do not require the hostile text to be printed at all. They still have to pass
  // the two checks for raw bytes.
  const Case cases[] = {
      {"/config", false}, {"/settings list", true}, {"/settings tips", false},
      {"/defaults", false}, {"/skills", true},       {"/deploy", true},
  };
  for (const auto& c : cases) {
    auto o = h.run(c.line);
    // Both streams end up on the terminal, so they are searched together.
    std::string all = o.out + o.err;
    // Looks for ESC followed by "]" and not for ESC alone, because the commands' own colours begin
    // with ESC [ and are allowed through.
    EXPECT_EQ(all.find("\x1b]"), std::string::npos) << c.line << ": " << all;
    EXPECT_EQ(all.find('\x07'), std::string::npos) << c.line;
    if (c.shows_text) {
      EXPECT_THAT(all, HasSubstr(shown)) << c.line;
    }
  }
  EXPECT_THAT(h.run("/skills").out, HasSubstr(Y)) << "the command's own colours pass";
}

TEST(Registry, TranscriptLinesMaskTheKeyOfASwitch) {
  // Everything behind the provider is hidden by a mask of fixed length, so neither the key nor its
  // length shows. In "/use kimi   sk secret" the run of spaces is kept and "sk secret" is masked
  // as a whole, not word by word.
  EXPECT_EQ(transcript_line("/switch kimi sk-secret-123"), "/switch kimi ********");
  EXPECT_EQ(transcript_line("/use kimi   sk secret"), "/use kimi   ********");
  EXPECT_EQ(transcript_line("/switch kimi"), "/switch kimi");
  // Masking goes by the command and not by the look of the text: /model takes no key, so a name
  // that resembles one stays readable.
  EXPECT_EQ(transcript_line("/model sk-not-a-key"), "/model sk-not-a-key");
  // /mcp: only the token of "auth" is secret.
  EXPECT_EQ(transcript_line("/mcp auth github ghp_secret"), "/mcp auth github ********");
  EXPECT_EQ(transcript_line("/mcp auth github"), "/mcp auth github");
  EXPECT_EQ(transcript_line("/mcp add srv http://example.invalid/x"), "/mcp add srv http://example.invalid/x");
  // The subcommand must be exactly "auth"; a longer word that starts the same way masks nothing.
  EXPECT_EQ(transcript_line("/mcp authx github ghp_secret"), "/mcp authx github ghp_secret");
  // Removes colour sequences of either form, the short ones and the one with several parameters,
  // and leaves the space between them.
  EXPECT_EQ(plain_text(G + "ok" + X + " \x1b[38;5;9mred" + X), "ok red");
}

// --- help and skills

// The rows of one section of the help ("Commands:", "Docks:"): the lines
// after its heading up to the first empty one.
std::vector<std::string> help_section(const std::string& help, std::string_view heading) {
  // Stays empty when the heading does not occur, so a caller that loops over the rows must check
  // for that first. The heading line itself is not returned.
  std::vector<std::string> rows;
  std::istringstream in(help);
  std::string l;
  bool inside = false;
  while (std::getline(in, l)) {
    if (!inside) {
      // The heading is compared without its colours, because a painted line begins with an escape
      // sequence and would not start with the heading text. The rows are returned as printed.
      inside = commands::plain_text(l).starts_with(heading);
      continue;
    }
    if (l.empty()) break;
    rows.push_back(l);
  }
  return rows;
}

TEST(Help, HelpAndSkillsListings) {
  Harness h;
  // Kept as the reference: the two short words, and /help with words it ignores, must print
  // exactly the same.
  const std::string help = h.run("/help").out;
  for (const char* other : {"/h", "/?", "/help me please"}) EXPECT_EQ(h.run(other).out, help) << other;
  // What the table is for: every row names a command the dispatcher runs,
  // and every row fits a line of 80 columns.
  const auto rows = help_section(help, "Commands:");
  // Without this, a renamed heading would give no rows and the loop below would pass without
  // checking anything.
  ASSERT_FALSE(rows.empty()) << help;
  for (const auto& row : rows) {
    SCOPED_TRACE(row);
    // Counts terminal columns, not bytes: the dash in each row takes three bytes in UTF-8 but one
    // column.
    EXPECT_LE(tui::display_width(row), 80u);
    ASSERT_TRUE(row.starts_with("  /"));
    // Cuts the word between the two leading spaces and the next space, so a row beginning "  /help
    // " gives "/help". The length is the position of that space minus the 2 skipped characters.
    const std::string word = row.substr(2, row.find(' ', 2) - 2);
    const CommandDescriptor* command = find_command(word);
    ASSERT_NE(command, nullptr) << word;
    // A word may be known to the registry and still have nothing to run; such a command should not
    // be advertised in the help.
    EXPECT_NE(command->handler, nullptr) << word;
    EXPECT_NE(row.find(" \u2014 "), std::string::npos);
  }
  // The docks' rows show their keys; a binding changed in the preferences
  // file shows with its new key.
  auto docks = help_section(help, "Docks:");
  EXPECT_EQ(docks.size(), 4u);
  // The key is padded to 13 columns, so "alt+1" is followed by eight spaces here and the longer
  // "ctrl+t" below by seven.
  EXPECT_NE(help.find("alt+1        \u2014 todo dock"), std::string::npos) << help;
  // Written while the harness is in use: the next /help shows the new key, so the preferences are
  // read for each call and not once at the start.
  testing::write_file(h.home.path() / ".vek" / "tui.toml", "[tui.docks]\ntodo = \"ctrl+t\"\n");
  const std::string rebound = h.run("/help").out;
  EXPECT_NE(rebound.find("ctrl+t       \u2014 todo dock"), std::string::npos) << rebound;
  EXPECT_EQ(rebound.find("alt+1"), std::string::npos) << rebound;
  // With no skill source set, the listing counts zero instead of failing.
  run_table(h, {{"/skills", Y + "Skills:" + X + " loaded 0 skill commands\n  (none)\n\n"}});

  h.services.skills.list = [] {
    std::vector<SkillEntry> v;
    // Three more than the 20 rows the listing prints, so the cut is reached while the heading
    // still counts all 23.
    for (int i = 0; i < 23; ++i) v.push_back({fmt::format("skill{:02}", i), "desc", "/p"});
    return v;
  };
  std::string listing = Y + "Skills:" + X + " loaded 23 skill commands\n";
  // The name is padded to 26 columns: "skill00" has 7 characters, which leaves 19 spaces, and one
  // more space stands before the description.
  for (int i = 0; i < 20; ++i) listing += fmt::format("  /skill{:02}{} desc\n", i, std::string(26 - 7, ' '));
  listing += "  ... {} more\n\n";
  run_table(h, {{"/skills", listing}});
}

TEST(Help, TabCompletesCommandWordsThenSkills) {
  SkillSource none;
  SkillSource skills;
  // Two of these names are also built-in commands, so a match on "/mo" or "/help" could come from
  // either side; "Detective" can only come from here.
  skills.list = [] {
    return std::vector<SkillEntry>{{"Detective", "", ""}, {"model", "", ""}, {"help", "", ""}};
  };
  struct Tab {
    std::string buffer;
    // A pointer, so that many rows share the two sources above; those have to outlive the table.
    const SkillSource* skills;
    std::optional<std::string> result;
  };
  // The first match wins and the result ends in a space, ready for arguments. "/e" gives /export
  // although /exit starts the same way, and "/mode" goes on to /model. "/det" matches the skill
  // "Detective" regardless of case and has no match without skills. Words after the first are
  // dropped, as "/mo foo bar" shows.
  for (const auto& t : std::vector<Tab>{{"/", &skills, "/help "},
                                        {"/mo", &none, "/model "},
                                        {"/mode", &none, "/model "},
                                        {"/e", &none, "/export "},
                                        {"/qu", &none, "/quit "},
                                        {"/det", &none, std::nullopt},
                                        {"/det", &skills, "/Detective "},
                                        {"/mo foo bar", &none, "/model "},
                                        {"/zz", &skills, std::nullopt}}) {
    SCOPED_TRACE(t.buffer);
    EXPECT_EQ(complete_tab(t.buffer, *t.skills), t.result);
  }
}

// --- model, provider and routing

TEST(ModelCommands, ModelSwitchAndAutoRoute) {
  Harness h;
  // The whole rest of a /model line is the name, spaces included, but one starting with "-" is
  // refused. /switch reports its mistakes on `err`. An unknown provider is named without the key
  // typed after it, even when a tab separates the two, so the key does not reach the screen.
  run_table(h, {
                   {"/model", Y + "Usage:" + X + " /model <name>\n\n"},
                   {"/model -rf", Y + "Usage:" + X + " /model <name> " + D + "(not a model name)" + X + "\n\n"},
                   {"/model big model v2",
                    G + "Model set to:" + X + " big model v2 " + D + "(saved to {home}/.vek/config.toml)" + X + "\n\n"},
                   {"/switch", "",
                    Y + "Usage:" + X + " /switch <provider>\n"
                                       "  Keyless:  cloud-gemma4 | cloud-glm | offline-qwen25coder7b | offline-qwen3-1.7b\n"
                                       "  Online:   zai | kimi | deepseek | aliyun | openrouter | anthropic\n"
                                       "  Auto:     auto-route\n  List all: /models\n"},
                   {"/switch Kimi", "", R + "Error:" + X + " Unknown provider 'Kimi'\n"},
                   {"/switch Kimi\tsk-typed-key", "", R + "Error:" + X + " Unknown provider 'Kimi'\n"},
                   {"/use kimi sk-typed-key", G + "Switched to" + X + " kimi \u00b7 big model v2\n"},
               });
  // The model set before the switch is kept by it, which is why the last row above prints it
  // beside kimi.
  EXPECT_EQ(h.fake->model(), "big model v2");
  EXPECT_THAT(testing::read_file(h.home.path() / ".vek" / "config.toml"), HasSubstr("big model v2"));

  // The key typed on the line is stored, readable by the user alone.
  auto env_path = h.home.path() / ".vek" / "vek.env";
  EXPECT_THAT(testing::read_file(env_path), HasSubstr("export ANTHROPIC_API_KEY=\"sk-typed-key\"\n"));
  struct stat st {};
  ASSERT_EQ(::stat(env_path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permission bits; 0600 means the
  // owner may read and write and nobody else may do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An older, wider file is narrowed before the key goes in.
  ASSERT_EQ(::chmod(env_path.c_str(), 0644), 0);
  ASSERT_TRUE(h.run("/switch groq other-key").result.has_value());
  ASSERT_EQ(::stat(env_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is replaced, not appended to: after switching to another provider, the earlier key is
  // gone.
  EXPECT_EQ(testing::read_file(env_path).find("sk-typed-key"), std::string::npos);

  // A folder where ~/.vek/config.toml should be: the model is set, not saved.
  std::filesystem::remove(h.home.path() / ".vek" / "config.toml");
  // A directory cannot be opened for writing as a file, which makes the save fail without relying
  // on permissions that would not stop root.
  std::filesystem::create_directories(h.home.path() / ".vek" / "config.toml");
  auto o = h.run("/model m2");
  EXPECT_THAT(o.out, HasSubstr(G + "Model set to:" + X + " m2 " + Y + "(not persisted: "));
  // The running engine gets the model even though saving failed. The output has to say so, or the
  // user would expect the choice to last.
  EXPECT_EQ(h.fake->model(), "m2");

  // Collects the flag of each call, which shows how the command read its arguments.
  std::vector<bool> nexts;
  bool fail = true;
  // Stands in for the ranking: it either fails or returns a provider together with a report to
  // print before the switch message.
  h.services.auto_route = [&](bool next) -> Result<std::pair<provider::ProviderPtr, std::string>> {
    nexts.push_back(next);
    if (fail) return Unexpected(Error::provider("no candidates"));
    provider::FakeProvider::Options opt;
    opt.name = "auto-route";
    opt.model = "best";
    // The report ends in two line feeds while the rows below expect one, so the command trims the
    // end of the text before adding its own line.
    return std::make_pair(std::make_unique<FakeProvider>(std::vector<FakeReply>{}, opt),
                          std::string("  ranked 3 providers\n\n"));
  };
  run_table(h, {{"/auto-route", R + "Auto-route failed:" + X + " provider error: no candidates\n"}});
  // A failed ranking leaves the old provider in place; the session can go on with it.
  EXPECT_EQ(h.engine->provider_name(), "fake");
  fail = false;
  // "next" counts as a whole word anywhere in the arguments: "x next" sets the flag, "nextone"
  // does not.
  run_table(h, {
                   {"/ar x next", "  ranked 3 providers\n" + G + "Switched to" + X + " auto-route \u00b7 best\n"},
                   {"/auto-route nextone", "  ranked 3 providers\n" + G + "Switched to" + X + " auto-route \u00b7 best\n"},
               });
  // The failed call comes first in the list: it was made without arguments, hence false.
  EXPECT_EQ(nexts, (std::vector<bool>{false, true, false}));
}

TEST(ModelCommands, ProvidersWhyModelDetectAndAdvisor) {
  // The replies are used up in order, so the first /advisor question fails and the same question
  // succeeds the second time. The success prints nothing to `out`, since the answer goes through
  // the engine's console.
  Harness h({FakeReply::failure(Error::provider("offline")), FakeReply::text({"use a queue"})});
  std::string hint = D +
                     "No routing decision yet \u2014 switch to /auto-route and send a prompt that matches a rule in "
                     "~/.vek/routing.toml." +
                     X + "\n";
  run_table(h, {
                   // Outside the source tree the built-in providers are listed.
                   {"/providers", "  anthropic      anthropic\n", "", false, false},
                   {"/why-model", hint},
                   {"/detect", Y + "`/detect` is not available yet in this build" + X + "\n"},
                   {"/advisor", Y + "Usage:" + X + " /advisor <your architectural question>\n\n"},
                   {"/advisor queues?", R + "Advisor failed: provider error: offline" + X + "\n"},
                   {"/advisor queues?", ""},
               });
  // A question whose turn failed stays in the session, so the second attempt adds another question
  // and the one answer.
  EXPECT_EQ(h.session.messages.size(), 3u);  // two questions, one answer
  EXPECT_EQ(h.session.messages[0].content[0].as<ContentBlock::Text>()->text,
            "Act as a senior software architect and provide advice on this question: queues?\n\nConsider:\n"
            "- Scalability and performance implications\n- Maintainability and code organization\n"
            "- Design patterns and best practices\n- Trade-offs and alternatives\n- Security considerations");

  // The values stand in the order provider, model, complexity, reason and matched text; /why-model
  // prints the model before the provider.
  h.services.last_routing_decision = [] {
    return std::optional<RoutingDecision>{{"zai", "glm-5.1", "high", "refactor rule", "refactor"}};
  };
  int started = 0;
  // Of the six entries three can be tested. The local Ollama model, the auto-route entry and the
  // "__detect__" entry are left out of both the status rows and the counts.
  h.services.model_catalog = [] {
    return std::vector<CatalogModel>{{"GLM", "glm-5.1", "Z.ai"},       {"Local", "llama", "Ollama"},
                                     {"Auto", "auto", "Auto-Route"},   {"Detect all", "__detect__", "Any"},
                                     {"Kimi K2", "kimi-k2", "Kimi"},   {"Qwen", "qwen", "Aliyun"}};
  };
  // One answer of each kind, so each colour is printed once and the summary reads 1 working, 1
  // failed, 1 untested.
  h.services.detect_status = [](std::string_view id) {
    return id == "glm-5.1" ? DetectStatus::Working : id == "kimi-k2" ? DetectStatus::Failed : DetectStatus::Untested;
  };
  // Only counts: /detect must start the run once and return at once with the cached states instead
  // of waiting for the results.
  h.services.start_detection = [&] { ++started; };
  run_table(h, {
                   {"/why-model", C + "\u2500\u2500 Why this model \u2500\u2500" + X +
                                      "\nmodel      glm-5.1\nprovider   zai\ncomplexity high\nreason     refactor rule\n"
                                      "matched on \"refactor\"\n"},
                   {"/detect",
                    C + "Running model detection..." + X + " (this takes ~30 seconds)\n\n" + Y +
                        "Detection running in background." + X + "\nResults are cached. Current status:\n\n  " + G +
                        "\u25cf" + X + " Z.ai / GLM\n  " + R + "\u25cf" + X + " Kimi / Kimi K2\n  " + Y + "?" + X +
                        " Aliyun / Qwen (not tested yet \u2014 run /detect again in 30s)\n\n" + G + "1 working" + X +
                        ", " + R + "1 failed" + X + ", " + Y + "1 untested" + X + "\n\n"},
               });
  EXPECT_EQ(started, 1);
}

// --- mode, plan and permissions

TEST(ModeCommands, ModeCyclesAndParses) {
  // YOLO is the last step of the cycle, so a bare /mode after it wraps around to ASK. A name that
  // is not understood leaves the mode as it was, which the PLAN check after the table confirms.
  Harness h;
  auto mode = [](std::string_view m) { return G + "Mode: " + std::string(m) + X + "\n"; };
  run_table(h, {
                   {"/mode yolo", mode("YOLO")},
                   {"/mode", mode("ASK")},
                   {"/mode fast-local", mode("FAST")},
                   {"/mode fastlocal", mode("FAST")},
                   {"/mode plan-readonly", mode("PLAN")},
                   {"/mode sideways",
                    R + "Invalid mode. Use: /mode or /mode ask|build|plan-readonly|debug|review|fast-local|yolo" + X +
                        "\n"},
               });
  EXPECT_EQ(h.engine->agent_mode(), permissions::AgentMode::Plan);
  // There are seven modes, so seven steps must end where they began.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(h.run("/mode").result.has_value());
  EXPECT_EQ(h.engine->agent_mode(), permissions::AgentMode::Plan);
}

TEST(ModeCommands, PlanWritesOnlyARealPlan) {
  // A turn that ends properly but carries no text and no tool call.
  auto empty = [] { return FakeReply::events({Event::done("end_turn")}); };
  // The first reply makes the real plan. The other five serve the three later /plan runs, so a run
  // can use more than one. If the number of replies a run asks for changes, this script has to
  // change with it, or "down" will reach the wrong run.
  Harness h({FakeReply::text({"1. Read\n2. Fix"}), empty(), empty(), empty(),
             FakeReply::events({Event::tool_call("c1", "nosuch", nlohmann::json::object()), Event::done("end_turn")}),
             FakeReply::failure(Error::provider("down"))});
  auto plan = h.work.path() / "plan.md";
  // Only "show" and "clear" are understood, and extra words bring the usage line instead of being
  // ignored. Deleting a plan that is not there reports the system's error. "show" ends the text
  // with a line feed although the file holds none.
  run_table(h, {
                   {"/plan show", Y + "No plan.md found." + X + "\n"},
                   {"/plan clear", R + "Failed to delete plan.md: No such file or directory (os error 2)" + X + "\n"},
                   {"/plan show now", Y + "Usage:" + X + " /plan [show|clear]\n"},
                   {"/plan", G + "Plan written to:" + X + " plan.md\n"},
                   {"/plan show", "1. Read\n2. Fix\n"},
               });
  EXPECT_EQ(testing::read_file(plan), "1. Read\n2. Fix");
  run_table(h, {{"/plan clear", G + "Plan deleted." + X + "\n"}});

  // A turn without an answer, and an answer of tool calls only, hold no
  // plan: nothing is written or claimed, and the earlier answer in the
  // session is not taken instead.
  std::string no_plan = R + "Plan failed: the answer held no plan text; plan.md was not written" + X + "\n";
  run_table(h, {{"/plan", no_plan}});
  EXPECT_FALSE(std::filesystem::exists(plan));
  run_table(h, {{"/plan", no_plan}});
  EXPECT_FALSE(std::filesystem::exists(plan));
  // A provider failure is printed by the command itself, so the result is still a plain false and
  // the row fits the table.
  run_table(h, {{"/plan", R + "Plan failed: provider error: down" + X + "\n"}});
}

TEST(ModeCommands, PlanNeverWritesThroughALinkOutOfTheProject) {
  Harness h({FakeReply::text({"plan"})});
  testing::TempDir outside;
  testing::write_file(outside.path() / "target", "keep");
  // plan.md is a link inside the project to a file outside it; following it when writing would
  // overwrite the user's file elsewhere.
  std::filesystem::create_symlink(outside.path() / "target", h.work.path() / "plan.md");
  auto o = h.run("/plan");
  // Only the beginning is compared, because the rest of the message depends on temporary paths.
  EXPECT_THAT(o.out, HasSubstr(R + "Plan failed: io: refusing "));
  EXPECT_EQ(testing::read_file(outside.path() / "target"), "keep");
  // Reading does not follow the link either: the target holds "keep", yet the command says that
  // there is no plan.
  EXPECT_EQ(h.run("/plan show").out, Y + "No plan.md found." + X + "\n");
}

TEST(ModeCommands, PermissionsShowChangeAndSaveTheUsersRules) {
  // "Project(*)" stands for a pattern that came from the project's document.
  permissions::PermissionRules rules;
  rules.allow = {"Project(*)"};
  Harness h({}, rules);
  std::string usage = Y + "Usage:" + X + " /permissions [mode <m> | allow <p> | deny <p>]\n";
  // A pattern may be typed bare or in single or double quotes, and the quotes are removed first,
  // so "\"\"" counts as missing. "modex" does not pass for "mode". "acceptEdits" is accepted as
  // another spelling of accept-edits. Adding a rule again reports success as before.
  run_table(h, {
                   {"/permissions", Y + "Current permissions:" + X +
                                        "\n  mode: accept-edits\n  allow rules:\n    - Project(*)\n\n" + Y + "Usage:" +
                                        X +
                                        "\n  /permissions mode <ask|accept-edits|auto|bypass>\n"
                                        "  /permissions allow \"<pattern>\"\n  /permissions deny \"<pattern>\"\n\n"},
                   {"/permissions mode", Y + "Usage:" + X + " /permissions mode <ask|accept-edits|auto|bypass>\n"},
                   {"/permissions modex", usage},
                   {"/permissions allow", usage},
                   {"/permissions deny \"\"", usage},
                   {"/permissions frobnicate x", usage},
                   {"/permissions mode sideways", R + "Invalid mode. Use: ask|accept-edits|auto|bypass" + X + "\n"},
                   {"/permissions mode acceptEdits", G + "Mode set to: accept-edits" + X + "\n"},
                   {"/permissions allow \"Bash(git status)\"", G + "Added allow rule: Bash(git status)" + X + "\n"},
                   {"/permissions allow Bash(git status)", G + "Added allow rule: Bash(git status)" + X + "\n"},
                   {"/permissions deny 'Bash(rm *)'", G + "Added deny rule: Bash(rm *)" + X + "\n"},
                   {"/permissions mode auto", G + "Mode set to: auto" + X + "\n"},
               });
  auto& r = h.engine->rules();
  // The rule was added twice, once quoted and once bare, but is held once. The rule the engine
  // started with stays in front.
  EXPECT_EQ(r.allow, (std::vector<std::string>{"Project(*)", "Bash(git status)"}));
  // Asks the permission check itself, to show that the new rule works and not merely that it is
  // stored. The tool is called "bash" here while the rule says "Bash".
  EXPECT_EQ(permissions::check(r, h.engine->agent_mode(), "bash", nlohmann::json{{"command", "git status"}},
                               h.work.path()),
            permissions::CheckOutcome::Allow);
  auto saved = nlohmann::json::parse(testing::read_file(h.home.path() / ".vek" / "permissions.json"));
  // The project's rule is in force but is not written to the user's file. Otherwise one project's
  // permission would follow the user into others.
  EXPECT_EQ(saved["allow"], nlohmann::json::array({"Bash(git status)"}));
  EXPECT_EQ(saved["deny"], nlohmann::json::array({"Bash(rm *)"}));
  EXPECT_EQ(saved["mode"], "auto");

  // A user file that does not parse is never replaced.
  testing::write_file(h.home.path() / ".vek" / "permissions.json", "{broken");
  auto o = h.run("/permissions allow Read(*)");
  EXPECT_THAT(o.out, HasSubstr(R + "Failed to save: io: refusing to replace "));
  EXPECT_EQ(testing::read_file(h.home.path() / ".vek" / "permissions.json"), "{broken");
}

// --- housekeeping

ApiMessage text_message(std::string role, std::string text) { return {std::move(role), {ContentBlock::text(std::move(text))}}; }
// Tool results travel in messages with the role "user", like typed text. Code that trims a history
// therefore has to look at the content, not at the role, to find them.
ApiMessage results_message(std::vector<ContentBlock> blocks) { return {"user", std::move(blocks)}; }

TEST(Housekeeping, ClearUndoExitContextAddDir) {
  Harness h;
  // /clear erases the screen and moves the cursor home. /quit ignores further words, and with
  // /exit it is the one here that sets the outcome to true. /add-dir has no service yet in this
  // harness, hence the notice.
  run_table(h, {
                   {"/clear", "\x1b[2J\x1b[H"},
                   {"/undo", Y + "Nothing to undo." + X + "\n\n"},
                   {"/exit", "", "", true},
                   {"/quit extra words", "", "", true},
                   {"/context", "No usage data yet \u2014 complete a turn first.\n"},
                   {"/add-dir ../x", Y + "`/add-dir` is not available yet in this build" + X + "\n"},
               });
  h.session.push_user("first");
  // The snapshot holds just "first", so undoing removes "second". It is used up by that, and the
  // next /undo finds nothing.
  h.session.take_snapshot();
  h.session.push_user("second");
  run_table(h, {
                   {"/undo", G + "Undo:" + X + " restored to previous state\n\n"},
                   {"/undo", Y + "Nothing to undo." + X + "\n\n"},
               });
  EXPECT_EQ(h.session.messages.size(), 1u);

  // The leading values are input tokens, output tokens, context window and cache reads, followed
  // by cache writes, as the /insights rows further down print them.
  h.engine->usage().record({1200, 30, 200000, 1000, 0, 0});
  // Prints what it is given, so the row below shows that the command passes the last usage, the
  // provider, the model and a ttl of 300.
  h.services.context_report = [](const engine::UsageRecord& u, std::string_view p, std::string_view m, uint64_t ttl) {
    return fmt::format("{} {} {} {}", u.input_tokens, p, m, ttl);
  };
  std::optional<std::string> args;
  // The arguments are copied because they are a view of the typed line and are compared after the
  // command has returned.
  h.services.add_dir = [&](CommandContext& ctx) { args = std::string(ctx.args.value_or("-")); };
  run_table(h, {{"/context", "1200 fake fake-model 300\n"}, {"/add-dir  ../x ", ""}});
  EXPECT_EQ(args, "../x");
}

TEST(Housekeeping, CompactKeepsTheFirstMessageAndTheTailWithItsCalls) {
  // Messages "m0", "m1" and so on, with the user at even positions and the assistant at odd ones.
  auto conversation = [](size_t n) {
    std::vector<ApiMessage> v;
    for (size_t i = 0; i < n; ++i) v.push_back(text_message(i % 2 ? "assistant" : "user", fmt::format("m{}", i)));
    return v;
  };
  auto result = ContentBlock::tool_result("t1", "out");
  struct Compact {
    std::string name;
    std::vector<ApiMessage> messages;
    // No value means that the command refuses a short history; 0 means that it ran but found
    // nothing to drop.
    std::optional<size_t> removed;
  };
  std::vector<Compact> cases;
  // What is kept is the first message and the last 10. Ten messages are refused, and eleven are
  // exactly that set, so the command runs and removes 0.
  cases.push_back({"ten", conversation(10), std::nullopt});
  cases.push_back({"eleven", conversation(11), 0});
  auto v = conversation(30);
  // With 30 messages the tail starts at 30 - 10 = 20. A result there would lose its call in
  // message 19, so the tail grows by one: 1 + 11 are kept and 18 removed.
  v[20] = results_message({result});
  cases.push_back({"results at the tail's start", v, 18});
  // A result that shares its message with text still belongs to its call.
  v[20] = results_message({ContentBlock::text("steer"), result});
  cases.push_back({"mixed message at the tail's start", v, 18});
  auto all = conversation(12);
  // Moving the start of the tail back past results never meets a call here, so it runs down to
  // message 1. It must stop there, and nothing is removed.
  for (size_t i = 1; i < all.size(); ++i) all[i] = results_message({result});
  cases.push_back({"every message a result", all, 0});
  // The plain case: message 0 and messages 20 to 29 are kept, which is 11, and 30 - 11 = 19 are
  // removed.
  cases.push_back({"thirty", conversation(30), 19});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.session.messages = c.messages;
    auto o = h.run("/compact");
    if (!c.removed) {
      EXPECT_EQ(o.out, Y + "History is already short." + X + "\n\n");
      continue;
    }
    EXPECT_EQ(o.out, G + "Compacted:" + X + fmt::format(" removed {} messages\n\n", *c.removed));
    ASSERT_EQ(h.session.messages.size(), c.messages.size() - *c.removed);
    EXPECT_EQ(h.session.messages.front(), c.messages.front());
    EXPECT_EQ(h.session.messages.back(), c.messages.back());
    // No kept tool result lost the message before it (its call).
    auto after_a_call = [](const std::vector<ApiMessage>& v) {
      // Starts at 1 because the first message has nothing before it. The role of the previous
      // message is enough, since a call can only come from the assistant.
      for (size_t i = 1; i < v.size(); ++i)
        for (const auto& b : v[i].content)
          if (b.as<ContentBlock::ToolResult>() && v[i - 1].role != "assistant") return false;
      return true;
    };
    // Asked only where the input kept this rule itself. The history made of nothing but results
    // does not, so there is nothing for compaction to preserve.
    if (after_a_call(c.messages)) {
      EXPECT_TRUE(after_a_call(h.session.messages));
    }
  }
}

// --- information

TEST(InfoCommands, ConfigToolsLoginDoctorInsights) {
  Harness h;
  auto config = h.run("/config");
  ASSERT_TRUE(config.result.has_value());
  EXPECT_THAT(config.out, HasSubstr("[provider]"));
  // The home folder of this harness has no configuration file, so the closing line must name the
  // defaults alone.
  EXPECT_TRUE(config.out.ends_with("\nconfig sources: defaults only\n")) << config.out;

  auto tools = h.run("/tools");
  EXPECT_THAT(tools.out, HasSubstr("\n  grep       "));
  // The computer tools are hidden while computer use is off. The callback is asked on each call,
  // so switching it on shows them in the next listing.
  EXPECT_THAT(tools.out, Not(HasSubstr("computer.")));
  h.services.computer_enabled = [] { return true; };
  EXPECT_THAT(h.run("/tools").out, HasSubstr("  computer.click "));

  // The number of failed checks, or the error that stopped them. The callback reads it by
  // reference, so each assignment below changes what the next /doctor reports.
  Result<uint64_t> doctor = uint64_t{0};
  h.services.doctor = [&](std::ostream& os) {
    os << "1. check\n";
    return doctor;
  };
  run_table(h, {
                   {"/login", "Auth: set one of these env vars before launching:\n"
                              "  ANTHROPIC_API_KEY   \u2014 Anthropic Claude\n"
                              "  OPENROUTER_API_KEY  \u2014 OpenRouter (any model)\n"
                              "  OPENAI_API_KEY      \u2014 OpenAI GPT\n"
                              "  GROQ_API_KEY        \u2014 Groq fast inference\n"
                              "  Or: vek -p ollama   \u2014 local models, no key needed\n\n"},
                   {"/doctor", "1. check\n"},
               });
  doctor = uint64_t{2};
  // The checks write their own lines first and the command adds a summary only when the count is
  // not zero.
  run_table(h, {{"/doctor", "1. check\n" + Y + "2 check(s) failed" + X + "\n"}});
  doctor = Unexpected(Error::cli("no shell"));
  run_table(h, {{"/doctor", "1. check\n" + R + "Doctor failed: no shell" + X + "\n"}});
}

// Builds the fixed upper part of the listing. Only the four switches given as parameters vary in
// the tests; the others are expected to be off.
std::string insights_head(bool logging, bool tokens, bool context, bool duration) {
  // "on" gets a trailing space, so that it is as wide as "off" and the names after it line up.
  auto on = G + "on" + X + " ", off = D + "off" + X;
  auto sw = [&](bool v, std::string_view n) { return "  " + (v ? on : off) + "  insights." + std::string(n) + "\n"; };
  return "\n" + B + "Insights" + X + " \u2014 observability toggles (view over /settings insights.*)\n\n " + C +
         "Debug / trace" + X + " (master gate = insights.debug)\n" + sw(false, "debug") +
         sw(false, "trace_provider") + sw(false, "trace_tools") + sw(false, "trace_backend") + " " + C +
         "Logging / console" + X + "\n" + sw(logging, "logging") + sw(false, "console") +
         sw(false, "console_autoexport") + " " + C + "Tracking" + X + "\n" + sw(tokens, "track_tokens") +
         sw(context, "track_context") + sw(duration, "track_duration");
}

TEST(InfoCommands, InsightsSwitchesAndLiveUsage) {
  Harness h;
  std::string tail = "\n Toggle: " + D + "/settings set insights.<key> on" + X +
                     "   Traces \u2192 ~/.vek/logs/<session>.jsonl\n\n";
  std::string live = "\n " + C + "Live usage" + X + " (last turn)\n";
  // Without a file, logging is on and the tracking switches are off, and with those off the live
  // usage block is left out completely.
  run_table(h, {{"/insights", insights_head(true, false, false, false) + tail}});

  auto flags = h.home.path() / ".vek" / "insights.toml";
  // One tracking switch is enough for the block's heading, but with no turn recorded and the other
  // two off nothing stands below it.
  testing::write_file(flags, "[insights]\ntrack_context = true\n");
  run_table(h, {{"/insights", insights_head(true, false, true, false) + live + tail}});

  // Tokens and context share one line while no turn is recorded, and the duration has its own,
  // because it is recorded separately.
  testing::write_file(flags, "[insights]\ntrack_tokens = true\ntrack_context = true\ntrack_duration = true\n");
  run_table(h, {{"/insights", insights_head(true, true, true, true) + live + "  " + D +
                                  "no turn recorded yet \u2014 send a message first" + X + "\n  " + D +
                                  "duration      no turn recorded yet" + X + "\n" + tail}});
  // 200,000 of 1,000,000 is the 20.0% shown below, and the amount lies over the 150,000 at which
  // the warning begins.
  h.engine->usage().record({200000, 1234, 1000000, 5000, 12, 0});
  // In milliseconds: 1234 is shown as 1.23s.
  h.engine->usage().record_duration(1234);
  run_table(h, {{"/insights", insights_head(true, true, true, true) + live +
                                  "  tokens        200,000 in / 1,234 out  (cache 5,000 r / 12 w)\n"
                                  "  context       200,000 / 1,000,000  (20.0%)\n  " +
                                  Y + "[!] over 150k tokens \u2014 consider /compact or a fresh session" + X +
                                  "\n  duration      1.23s (last turn wall time)\n" + tail}});
  // Exactly 150,000 does not warn, so the limit must be exceeded. A window of 0 means unknown and
  // prints no percentage, which also avoids dividing by zero. The duration is still that of the
  // record before.
  h.engine->usage().record({150000, 1, 0, 0, 0, 0});
  run_table(h, {{"/insights", insights_head(true, true, true, true) + live +
                                  "  tokens        150,000 in / 1 out  (cache 0 r / 0 w)\n"
                                  "  context       150,000 (window unknown)\n"
                                  "  duration      1.23s (last turn wall time)\n" +
                                  tail}});
}

TEST(InfoCommands, CommasGroupThousands) {
  // The lengths that are multiples of three, "999" and "100000", are where a leading comma could
  // slip in. The last value is the largest 64-bit number, with 20 digits.
  for (auto [n, s] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0"}, {12, "12"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"},
           {18446744073709551615ull, "18,446,744,073,709,551,615"}})
    EXPECT_EQ(commas(n), s);
}

// --- diff, format, computer use

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  // Runs one git command in `dir` and fails the test if it cannot start, runs too long or exits
  // with an error. The words are passed as a list, so no shell splits or expands them.
  util::ProcessSpec spec;
  // A commit needs an author, and the test home may have none configured. The -c options must come
  // before the subcommand, which `args` supplies.
  spec.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  spec.timeout = std::chrono::seconds(30);
  auto r = util::run_process(spec);
  // `r` is tested before it is used, and the message is taken from the process or from the failed
  // start, whichever there is.
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().display());
}

TEST(DiffCommands, DiffRunsGitWithTheChosenArguments) {
  Harness h;
  auto repo = h.work.path() / "repo";
  std::filesystem::create_directories(repo / "sub");
  git(repo, {"init", "-q"});
  // The file has to be committed first: plain git diff says nothing about files git does not track
  // yet.
  testing::write_file(repo / "f.txt", "a\n");
  git(repo, {"add", "f.txt"});
  git(repo, {"commit", "-qm", "one"});
  auto usage = Y + "Usage:" + X + " /diff [staged|unstaged|head] [ref]\n\n";
  auto running = [](std::string_view args) { return C + "Running:" + X + " git " + std::string(args) + "\n\n"; };
  auto none = Y + "No changes to show." + X + "\n\n";

  // A folder below the repository's root, so the command must find the repository above it. The
  // later rows also show that a change outside this folder is included.
  h.loaded.workdir = repo / "sub";
  // A single word must be one of the three keywords; a revision alone gives the usage line, and so
  // do three words. The git command is announced before it is known whether there is anything to
  // show.
  run_table(h, {
                   {"/diff", running("diff") + none},
                   {"/diff main", usage},
                   {"/diff a b c", usage},
                   {"/diff staged", running("diff --cached") + none},
               });
  testing::write_file(repo / "f.txt", "b\n");
  std::string body = "@@ -1 +1 @@\n-a\n+b\n";
  // The change is not staged, so both "/diff" and "unstaged" show it. "head" takes the revision
  // that follows it and falls back to HEAD~1, which does not exist in a repository with one
  // commit, so git's failure is reported.
  run_table(h, {
                   {"/diff", running("diff") + "diff --git a/f.txt b/f.txt\n", "", false, false},
                   {"/diff", body, "", false, false},
                   {"/diff unstaged", body, "", false, false},
                   {"/diff head HEAD", running("diff HEAD") + "diff --git", "", false, false},
                   {"/diff head", running("diff HEAD~1") + R + "Failed to get diff: git diff HEAD~1 failed: ", "",
                    false, false},
                   {"/diff staged HEAD", running("diff HEAD staged") + R + "Failed to get diff: ", "", false, false},
               });

  // Words that look like options reach git as revisions, never as options.
  auto planted = h.work.path() / "planted";
  for (std::string line : {"/diff head --output=" + planted.string(), "/diff --output=" + planted.string() + " x"}) {
    auto o = h.run(line);
    EXPECT_THAT(o.out, HasSubstr(R + "Failed to get diff: ")) << line;
    EXPECT_FALSE(std::filesystem::exists(planted)) << line;
  }

  // The repository lies below this folder, and git searches upwards only, so none is found.
  h.loaded.workdir = h.work.path();
  run_table(h, {{"/diff", running("diff") + R + "Failed to get diff: not a git repository: {work}" + X + "\n\n"}});
}

TEST(DiffCommands, FormatShowsAndSetsTheOutputFormat) {
  Harness h;
  auto block = [&](std::string_view name) {
    return "\n" + B + "Output format" + X + " \u2014 " + C + std::string(name) + X +
           " (session-scoped)\n  /format text|json|schema <json>\n\n";
  };
  // A name that is not known is refused with the accepted ones listed. The text after "schema" is
  // taken as JSON, and /format then shows the longer name "schema (constrained)".
  run_table(h, {
                   {"/format", block("text")},
                   {"/format show", block("text")},
                   {"/format xml", R + "error:" + X + " output format must be text|json|schema <json>, got xml\n\n"},
                   {"/format json", G + "Output format:" + X + " json\n\n"},
                   {"/format", block("json")},
                   {"/format schema {\"type\": \"object\"}", G + "Output format:" + X + " schema\n\n"},
                   {"/format show", block("schema (constrained)")},
                   {"/format text", G + "Output format:" + X + " text\n\n"},
               });
  // The setting is read through a function that knows nothing of the harness, so it outlives this
  // test. The last row puts it back to text for the tests that follow.
  EXPECT_EQ(provider::output_format::get(), provider::OutputFormat::text());
}

TEST(DiffCommands, ComputerUseSubcommands) {
  Harness h;
  // Taken from the tools, so the command and the computer tools are held to the same wording.
  std::string disabled = Y + std::string(tool::computer::kDisabled) + X + "\n";
  std::string no_backend = Y + std::string(tool::computer::kNoBackend) + X + "\n";
  // "use" and the bare command meet the switch and say it is off. "state" gets as far as the
  // session store, which is not set yet, and reports that instead.
  run_table(h, {
                   {"/computer use Text Edit", disabled},
                   {"/computer", disabled},
                   {"/computer state", no_backend},
               });

  h.services.computer_enabled = [] { return true; };
  // Stands for the saved session file. The callbacks below share it by reference, so what `start`
  // or `write` leaves here is what `read` returns next.
  std::optional<ComputerSession> stored;
  std::vector<std::string> modes;
  bool stop_fails = false;
  auto& store = h.services.computer;
  store.start = [&](std::string_view app, std::string_view mode) -> std::expected<ComputerSession, std::string> {
    modes.emplace_back(mode);
    // A new session begins without approvals, so starting one for Mail drops whatever the one for
    // Text Edit had.
    stored = ComputerSession{std::string(app), {}, fmt::format("app = \"{}\"", app)};
    return *stored;
  };
  store.read = [&]() -> std::expected<ComputerSession, std::string> {
    if (!stored) return std::unexpected(std::string("no computer session"));
    return *stored;
  };
  store.write = [&](const ComputerSession& s) -> std::expected<void, std::string> {
    stored = s;
    return {};
  };
  // Leaves `stored` as it is, so the approvals can be examined afterwards. It must not be called
  // before a session was started, since it reads the optional without a check.
  store.stop = [&]() -> std::expected<ComputerSession, std::string> {
    if (stop_fails) return std::unexpected(std::string("cannot save"));
    return *stored;
  };
  // The rows form one story: no session, missing words, then two starts. Spaces in an
  // application's name are reduced to one, so "Text   Edit " becomes "Text Edit". The approvals
  // belong to Mail, the session started last, as the state row shows.
  run_table(h, {
                   {"/computer state", Y + "no computer session" + X + "\n"},
                   {"/computer use", R + "usage: /computer use <App Name>" + X + "\n"},
                   {"/computer observe", R + "usage: /computer observe <App Name>" + X + "\n"},
                   {"/computer approve", R + "usage: /computer approve <action-kind>|all" + X + "\n"},
                   {"/computer use  Text   Edit ",
                    G + "Computer Use enabled for Text Edit. Call computer.get_app_state before actions." + X + "\n"},
                   {"/computer observe Mail", G + "Computer observe-only session enabled for Mail." + X + "\n"},
                   {"/computer approve click", G + "Approved computer action kind: click" + X + "\n"},
                   {"/computer approve click", G + "Approved computer action kind: click" + X + "\n"},
                   {"/computer approve all", G + "Approved computer action kind: all" + X + "\n"},
                   {"/computer state", C + "app = \"Mail\"" + X + "\n"},
                   {"/computer stop", G + "Computer Use disabled." + X + "\n"},
                   {"/computer dance",
                    C + "usage: /computer use <App Name> | observe <App Name> | state | stop | approve <kind>|all" + X +
                        "\n"},
               });
  // The mode depends on the subcommand: "use" asks for control and "observe" for watching only.
  // The rows without a name never reached `start`.
  EXPECT_EQ(modes, (std::vector<std::string>{"foreground_control", "observe_only"}));
  // "click" was approved twice and is kept once. "all" is stored as one more entry and does not
  // replace the others.
  EXPECT_EQ(stored->approved_actions, (std::vector<std::string>{"click", "all"}));
  stop_fails = true;
  auto o = h.run("/computer stop");
  // A failed stop is handed back as an Error and not printed as a notice, because the session may
  // still be active.
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().display(), "cannot save");
}

// --- the switch profiles

TEST(SwitchEnv, ProfilesRenderTheirTemplates) {
  // Has to exist before write_switch_env runs below, so that the written profile lands in a
  // temporary home and not in the user's own.
  testing::TempHome home;
  // Pins the number of profiles, so adding or removing one means changing it here.
  ASSERT_EQ(switch_env::profiles().size(), 11u);
  // The key goes into the profile's template. This one is written without "export" and quotes,
  // unlike the others checked here.
  EXPECT_EQ(switch_env::render(*switch_env::find_profile("anthropic"), "k"), "ANTHROPIC_API_KEY=k\n");
  EXPECT_EQ(switch_env::render(*switch_env::find_profile("auto_route"), "k"),
            "# auto-route \u2014 managed by Vek\nexport VEK_PROVIDER=auto-route\n");
  // This template has no place for a key: the one given is left out and the variable is exported
  // empty.
  std::string ollama = switch_env::render(*switch_env::find_profile("ollama_cloud"), "ignored");
  EXPECT_THAT(ollama, HasSubstr("export ANTHROPIC_API_KEY=\"\"\n"));
  EXPECT_EQ(ollama.find("ignored"), std::string::npos);
  // Profile names are matched with their case, and an unknown one returns the error text and no
  // name. The known one returns "auto", which is not the name it was looked up by.
  EXPECT_EQ(switch_env::write_switch_env("Anthropic", ""), std::unexpected(std::string("Unknown provider 'Anthropic'")));
  EXPECT_EQ(switch_env::write_switch_env("auto_route", ""), "auto");
}

// --- monitors and checkpoints

TEST(StateCommands, MonitorListsAndCancels) {
  Harness h;
  // Shared by the whole process, so monitors of other tests may be listed here. This is why the
  // rows below look for parts of the output.
  auto& reg = monitor::registry();
  // The text for an empty list can be checked only if no earlier test has started a monitor.
  const bool none = reg.list().empty();
  if (none) run_table(h, {{"/monitor", C + "no monitors \u2014 run bash with background:true to start one" + X + "\n"}});
  // "sleep 30 # " has 11 characters, and 50 more make 61, one over the limit of 60. For a shell,
  // the filler behind "#" is a comment.
  const std::string long_cmd = "sleep 30 # " + std::string(50, 'x');  // 61 characters
  const auto id = reg.start("sleepy", long_cmd, h.work.path());
  // The first 60 characters, 11 + 49, followed by an ellipsis in place of the rest.
  const std::string shown = "sleep 30 # " + std::string(49, 'x') + "\u2026";
  // "cancel" without an id, or with blanks only, prints the list; a word that is no unsigned
  // number gives the usage. The space before the id may be missing. The order matters: the first
  // cancel succeeds, the second finds nothing running, and the monitor stays listed as cancelled.
  run_table(h, {
      {"/monitor", fmt::format("  #{} [running] sleepy \u2014 {}\n", id, shown), "", false, false},
      {"/monitor cancel", fmt::format("  #{} [running] sleepy", id), "", false, false},
      {"/monitor cancel x", R + "usage: /monitor cancel <id>" + X + "\n"},
      {"/monitor cancel -1", R + "usage: /monitor cancel <id>" + X + "\n"},
      {"/monitor cancel   ", fmt::format("  #{} [running] sleepy", id), "", false, false},
      {"/monitor cancel 999999", Y + "monitor #999999 not running (unknown id or already finished)" + X + "\n"},
      {fmt::format("/monitor cancel{}", id), G + fmt::format("monitor #{} cancelled \u2014 child process killed", id) + X + "\n"},
      {fmt::format("/monitor cancel {}", id), Y + fmt::format("monitor #{} not running (unknown id or already finished)", id) + X + "\n"},
      {"/monitor", fmt::format("  #{} [cancelled] sleepy", id), "", false, false},
  });
  // Exactly 60 characters are shown whole.
  const std::string sixty(60, 'y');
  const auto id2 = reg.start("quick", sixty, h.work.path());
  run_table(h, {{"/monitor", fmt::format("quick \u2014 {}\n", sixty), "", false, false}});
  // The registry would otherwise keep this entry for later tests in the state it has now.
  reg.cancel(id2);
}

TEST(StateCommands, RewindListsAndRestoresAfterAYes) {
  Harness h;
  run_table(h, {{"/rewind", Y + "Checkpoints are not enabled for this session." + X + "\n"}});
  auto shadow = checkpoint::ShadowCheckpoint::init("rewind-test", h.work.path());
  ASSERT_TRUE(shadow) << shadow.error().display();
  // Shared between the engine and the test: the engine restores from it, and the test takes the
  // snapshot itself.
  auto cp = std::make_shared<checkpoint::ShadowCheckpoint>(std::move(*shadow));
  h.engine->set_checkpoint(cp);
  run_table(h, {{"/rewind", C + "No checkpoints yet." + X + "\n"}});

  // The snapshot keeps "one". The second write is not recorded, so restoring has something visible
  // to undo.
  testing::write_file(h.work.path() / "a.txt", "one\n");
  ASSERT_TRUE(cp->snap("edit a.txt", 1));
  testing::write_file(h.work.path() / "a.txt", "two\n");
  auto listed = h.run("/rewind");
  ASSERT_TRUE(listed.result);
  EXPECT_THAT(listed.out, HasSubstr(C + "Checkpoints:" + X + "\n"));
  EXPECT_THAT(listed.out, HasSubstr("  #1  edit a.txt  "));

  // A number may carry a leading "+", but a sign alone and a negative number are refused before
  // any checkpoint is looked up.
  run_table(h, {{"/rewind abc", R + "usage: /rewind [N]" + X + "\n"},
                {"/rewind -1", R + "usage: /rewind [N]" + X + "\n"},
                {"/rewind +", R + "usage: /rewind [N]" + X + "\n"}});
  // 0 is a valid number, so it passes the check above and fails in the lookup, which comes back as
  // an Error. No question is involved yet, as no answer service is set.
  auto missing = h.run("/rewind 0");
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().message(), "checkpoint 0 not found");

  std::vector<std::string> asked;
  // Not an agreement: the command takes the single letter y, and a longer word counts as no.
  std::string answer = "yes";
  // Records each question and returns the current `answer`, which the test changes between runs.
  h.services.read_answer = [&](std::string_view q) -> std::optional<std::string> {
    asked.emplace_back(q);
    return answer;
  };
  run_table(h, {{"/rewind +1", C + "Restore cancelled." + X + "\n"}});
  // Asked once per restore. The question names the checkpoint's number and label, so the user can
  // see what is about to replace the files.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0], HasSubstr("Restore workdir to checkpoint #1 ("));
  EXPECT_THAT(asked[0], HasSubstr(" edit a.txt)? [y/N]: "));
  // Declining must leave the working folder untouched, so the later content is still there.
  EXPECT_EQ(testing::read_file(h.work.path() / "a.txt"), "two\n");
  // White space around the letter is trimmed and its case does not matter.
  answer = " Y ";
  run_table(h, {{"/rewind 1", G + "Restored to checkpoint #1." + X + "\n"}});
  EXPECT_EQ(testing::read_file(h.work.path() / "a.txt"), "one\n");
  answer = "";
  // No value means that the input ended, which differs from an empty line: nobody answered, so the
  // command fails instead of reporting a cancelled restore.
  h.services.read_answer = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(h.run("/rewind 1").result);  // input ended: an error, nothing restored
}

}  // namespace
}  // namespace vek::commands
