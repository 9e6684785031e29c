// /commit, /review and /bughunter against a real git repository, a scripted
// model and a stand-in gh: what is printed, what the model is sent, and that
// nothing in git changes before a yes.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/git_cmds.hpp"
#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "tui/text.hpp"

namespace vek::commands {
namespace {

namespace fs = std::filesystem;
using provider::FakeProvider;
using provider::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs whole command lines through handle_cmd and compares the printed text, the requests the
// model received and the state of git. Fixture builds the repository, the engine around a scripted
// provider and the canned answer; its run() drives one command and sent() looks up what the model
// was given. FakeGh puts a shell script in front of PATH and logs its arguments. Replies are used
// up in order across all runs of a Fixture, so a script has one reply for each run that reaches
// the model. The two GitText and listing tests call the git_text functions directly.
const std::string R = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", C = "\x1b[36m", K = "\x1b[90m", X = "\x1b[0m";

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // Members are initialised in the order they are declared, so name is already set when old is
  // read from it. The old value has to be taken before the new one is set.
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)), old(util::env::get(name)) {
    util::env::set(name, value);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, not left behind as an empty one.
    if (old) util::env::set(name, *old);
    else util::env::unset(name);
  }
};

std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto env = util::env::snapshot();
  // GIT_DIR would win over the repository found through -C, so with it set the test could act on
  // the repository it is run from.
  env.erase("GIT_DIR");
  spec.env = env;
  spec.timeout = std::chrono::seconds(30);
  auto ran = util::run_process(spec);
  // A failed command marks the test as failed but does not stop it; the caller gets whatever was
  // printed, or an empty string when the process did not run.
  EXPECT_TRUE(ran && ran->success()) << fmt::format("{}", fmt::join(args, " ")) << (ran ? ran->err : "");
  return ran ? ran->out : "";
}

// Joins all text blocks of a message, whereas last_assistant_text takes only the first.
std::string text_of(const provider::ApiMessage& m) {
  std::string out;
  for (const auto& b : m.content)
    if (const auto* t = b.as<provider::ContentBlock::Text>()) out += t->text;
  return out;
}

// A repository with one commit on main, a scripted model and the answers
// typed to the questions.
struct Fixture {
  testing::TempHome home;
  // Declared before session, which is created from its path as a default member value.
  testing::TempDir work;
  // Not owned: the engine holds the provider, and this pointer is good for as long as the engine
  // lives.
  FakeProvider* fake = nullptr;
  std::unique_ptr<engine::Engine> engine;
  session::Session session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  Services services;
  std::vector<std::string> asked;
  std::vector<std::string> printed_before_question;
  std::optional<std::string> answer;
  // Points at the stream of the command now running and is null between runs.
  std::ostringstream* out_now = nullptr;

  explicit Fixture(std::vector<FakeReply> script, bool repo = true) {
    auto p = std::make_unique<FakeProvider>(std::move(script));
    // Taken before the move; handing over the unique_ptr does not change the object's address.
    fake = p.get();
    engine = std::make_unique<engine::Engine>(std::move(p), permissions::PermissionRules{}, work.path(),
                                              config::IdentityConfig{});
    // The console callbacks throw their text away, so run() returns only what the commands write
    // to ctx.out.
    engine->set_console(engine::Console{[](std::string_view) {}, [](std::string_view) {}});
    loaded.workdir = work.path();
    services.computer_enabled = [] { return false; };
    // Captures this, so a Fixture must stay where it was built. Each question is stored with a
    // copy of the output so far, which lets a test show that the message was printed before the
    // question.
    services.read_answer = [this](std::string_view q) -> std::optional<std::string> {
      asked.emplace_back(q);
      printed_before_question.push_back(out_now ? out_now->str() : "");
      return answer;
    };
    if (!repo) return;
    // The branch is named outright because the default name depends on the git settings of the
    // machine, and the pull-request flow compares with main.
    git_in(work.path(), {"init", "-q", "-b", "main"});
    // The identity is set in the repository itself, so commits work without any global git
    // settings.
    git_in(work.path(), {"config", "user.name", "Tester"});
    git_in(work.path(), {"config", "user.email", "t@example.invalid"});
    testing::write_file(work.path() / "a.txt", "one\n");
    git_in(work.path(), {"add", "a.txt"});
    git_in(work.path(), {"commit", "-q", "-m", "first"});
  }

  std::string run(std::string_view line) {
    std::ostringstream out, err;
    out_now = &out;
    CommandContext ctx{*engine, session, loaded, services, out, err};
    auto r = handle_cmd(ctx, line);
    out_now = nullptr;
    // Applies to failing commands too: they return false as a value, and nothing may go to the
    // error stream.
    EXPECT_TRUE(r.has_value() && !*r) << line;
    EXPECT_EQ(err.str(), "");
    return out.str();
  }
  std::string git(std::vector<std::string> args) { return git_in(work.path(), std::move(args)); }
  // The user message of the n-th request the model received.
  std::string sent(size_t n) {
    auto calls = fake->calls();
    // An index past the end gives an empty string, so a request that was not made shows up as a
    // failed match and not as a crash.
    if (n >= calls.size() || calls[n].messages.empty()) return "";
    return text_of(calls[n].messages.back());
  }
};

// A stand-in gh on PATH: it records its arguments, one a line, and answers
// from files named after its first two arguments ("<a>-<b>.fail" fails).
struct FakeGh {
  testing::TempDir bin;
  // Optional because PATH may change only after the script is written. It is declared after bin
  // and so destroyed first: PATH is restored before the folder goes away.
  std::optional<ScopedEnv> path;
  FakeGh() {
    // For "gh pr view" the script looks for "pr-view.fail", then "pr-view". The first goes to
    // stderr with exit code 1, the second to stdout; with neither it prints nothing and succeeds.
    testing::write_file(bin.path() / "gh",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/args\"\n"
                        "f=\"$(dirname \"$0\")/$1-$2\"\n"
                        "if [ -f \"$f.fail\" ]; then cat \"$f.fail\" >&2; exit 1; fi\n"
                        "[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
    ::chmod((bin.path() / "gh").c_str(), 0755);
    // Put in front, so this gh is found before an installed one while git and the shell tools are
    // still found behind it.
    path.emplace("PATH", bin.path().string() + ":" + util::env::get("PATH").value_or("/usr/bin:/bin"));
  }
  void answer(const std::string& name, const std::string& text) { testing::write_file(bin.path() / name, text); }
  // An empty string means gh was not called at all, since each call appends to the log.
  std::string args() const {
    std::error_code ec;
    return fs::exists(bin.path() / "args", ec) ? testing::read_file(bin.path() / "args") : "";
  }
};

TEST(GitText, GrammarAndAnswerTexts) {
  using git_text::DiffMode;
  struct ArgCase {
    std::optional<std::string_view> args;
    std::optional<std::pair<bool, DiffMode>> want;
  };
  // The near misses matter most: "pretty" and "prx" start with "pr" but have no space after it,
  // and "HEAD" differs from "head" only in case.
  const std::vector<ArgCase> args = {
      {std::nullopt, std::pair{false, DiffMode::Staged}},
      {"staged", std::pair{false, DiffMode::Staged}},
      {"   ", std::pair{false, DiffMode::Staged}},
      {"unstaged", std::pair{false, DiffMode::Unstaged}},
      {" head ", std::pair{false, DiffMode::Head}},
      {"HEAD", std::nullopt},
      {"pr", std::pair{true, DiffMode::Staged}},
      {"pr please now", std::pair{true, DiffMode::Staged}},
      {"pretty", std::nullopt},
      {"prx", std::nullopt},
      {"staged extra", std::nullopt},
  };
  for (const auto& c : args) {
    SCOPED_TRACE(std::string(c.args.value_or("<none>")));
    auto got = git_text::parse_commit_args(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->pr, c.want->first);
      // The pull-request flow does not use the mode, so it is compared for plain commits only.
      if (!got->pr) {
        EXPECT_EQ(got->mode, c.want->second);
      }
    }
  }

  // Inputs with the message expected from each. Some literals are split because a hex escape takes
  // every hex digit that follows: "\x1b" directly before a "c" would be read as one longer escape.
  // In the C1 case only U+009B itself goes and "31m" stays, as the sequence is recognised by its
  // ESC byte alone.
  const std::vector<std::pair<std::string, std::string>> cleaned = {
      {"```\nfeat: add x\n```", "feat: add x"},
      {"  ```text\r\nfix(io): close file\r\n\r\nbody line\r\n  ```  \r\n", "fix(io): close file\n\nbody line"},
      {"```", ""},
      {"plain ``` inside\n", "plain ``` inside"},
      // What would hide text from the user who approves it, or reach git
      // and the terminals that show its log: escape sequences, controls,
      // invisible format characters.
      {"feat: x\x1b[8m Also adds a backdoor\x1b[0m", "feat: x Also adds a backdoor"},
      {"fix: \x1b[30;40mdark\x1b[m \x1b]0;title\x07\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ \x1b" "c", "fix: dark link"},
      {"a\u202eb\u2066c\u200bd\ufeffe", "abcde"},
      {"t\tab\rline\r\nnext\u2028sep\u2029para", "t\tab\nline\nnext\nsep\npara"},
      {"c1\xc2\x9b" "31m \xc2\x85 bad\xff byte\x7f", "c131m  bad byte"},
      {"caf\u00e9 \u2014 \U0001F600 \u200d", "caf\u00e9 \u2014 \U0001F600 \u200d"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(git_text::clean_commit_message(in), want) << in;
  // Every C0 and C1 control but the line feed and the tab, and every
  // invisible format character, at the start, inside and at the end.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    // These four have results of their own: line feed and tab are kept, CR becomes a line feed,
    // and ESC takes the characters after it along.
    if ((!control && !tui::hidden_format(cp)) || cp == '\n' || cp == '\t' || cp == '\x1b' || cp == '\r') continue;
    // Surrogates are no characters of their own and have no valid UTF-8 form.
    if (cp >= 0xd800 && cp < 0xe000) continue;
    const std::string c = util::utf8::encode(cp);
    // The character is put in five places, and each of them has to vanish without leaving a space
    // or a break.
    EXPECT_EQ(git_text::clean_commit_message(c + "fix:" + c + " a" + c + "b" + c), "fix: ab") << static_cast<uint32_t>(cp);
  }
  // Title and body pass through the same cleaning as a commit message, with the hidden words kept
  // as plain text.
  auto [pr_title, pr_body] = git_text::parse_pr_response("TITLE: x\x1b[8m hidden\u202e\nBODY:\n\x1b[31mred\x07");
  EXPECT_EQ(pr_title, "x hidden");
  EXPECT_EQ(pr_body, "red");

  struct PrCase {
    std::string text, title, body;
  };
  // The second case has a body before its title and loose text before both; the last has no title,
  // which the command treats as a failed answer.
  const std::vector<PrCase> pr = {
      {"TITLE:  Add x \nBODY:\nline one\n  line two\n", "Add x", "line one\n  line two"},
      {"intro\nBODY: first\nmore\nTITLE: late title\n", "late title", "first\nmore"},
      {"```\nTITLE: t\nBODY:\n- a\n```", "t", "- a"},
      {"no title here\nBODY:\nx", "", "x"},
  };
  for (const auto& c : pr) {
    auto [title, body] = git_text::parse_pr_response(c.text);
    EXPECT_EQ(title, c.title) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }

  for (std::string_view yes : {"y", "Y", "yes", "Yes", "YES", " y "}) EXPECT_TRUE(git_text::is_yes(yes)) << yes;
  // "yES" is refused because only the listed spellings count, not every mix of case.
  for (std::string_view no : {"", "n", "yES", "yeah", "yess", "no"}) EXPECT_FALSE(git_text::is_yes(no)) << no;

  // Compared in full: with no comments of either kind the text ends right after the diff.
  EXPECT_EQ(git_text::pr_review_prompt("D", "", ""),
            "Review the following pull request. Focus on:\n- Bugs or potential issues\n- Code quality concerns\n"
            "- Security vulnerabilities\n- Performance problems\n- Best practices violations\n"
            "- Addressing existing review comments\n\n## PR Diff\n\n```diff\nD\n```\n\n");
  EXPECT_THAT(git_text::pr_review_prompt("D", "", "R"), ::testing::EndsWith("```\n\n## Review Comments\n\nR\n"));
  EXPECT_THAT(git_text::pr_review_prompt("D", "I", "R"), HasSubstr("## Issue Comments\n\nI\n## Review Comments"));
}

TEST(CommitCommand, ShowsTheMessageAsksAndCommitsOnlyAfterAYes) {
  // Three replies for four runs, because the first run finds nothing staged and stops before the
  // model. The two cancelled runs use the first two, and the commit gets "feat: three".
  Fixture f({FakeReply::text({"```\nfeat: second line\n```\n"}), FakeReply::text({"```text\nfeat: again\n```"}),
             FakeReply::text({"feat: three"})});
  const std::string head = f.git({"rev-parse", "HEAD"});

  // Nothing staged: no model request, no question.
  EXPECT_EQ(f.run("/commit"), C + "Getting changes..." + X + "\n" + Y + "No changes to commit." + X + "\n\n");
  EXPECT_EQ(f.fake->calls().size(), 0u);

  testing::write_file(f.work.path() / "a.txt", "one\ntwo\n");
  f.git({"add", "a.txt"});
  // Kept as git prints it, to check both the prompt and that the index has not moved.
  const std::string staged = f.git({"diff", "--cached"});
  // A no, then ended input: HEAD and the index stay as they were.
  for (std::optional<std::string> answer : {std::optional<std::string>("n"), std::optional<std::string>()}) {
    // An empty optional stands for input that has ended, which has to count as a no.
    f.answer = answer;
    const std::string out = f.run("/commit   ");
    EXPECT_THAT(out, HasSubstr(C + "Commit message:" + X + "\nfeat: " ));
    EXPECT_THAT(out, ::testing::EndsWith(K + "Commit cancelled." + X + "\n\n"));
    EXPECT_EQ(f.git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(f.git({"diff", "--cached"}), staged);
  }
  // The model saw the whole diff; the question came after the message.
  EXPECT_THAT(f.sent(0), HasSubstr("Changes:\n\n```diff\n" + staged + "\n```"));
  ASSERT_EQ(f.asked.size(), 2u);
  EXPECT_EQ(f.asked[0], Y + "Commit? [y/n]" + X + " ");
  // The snapshot ends with the cleaned message and a blank line: the fences of the reply are gone
  // and nothing has been printed after it.
  EXPECT_THAT(f.printed_before_question[0],
              ::testing::EndsWith(C + "Commit message:" + X + "\nfeat: second line\n\n"));
  EXPECT_THAT(f.printed_before_question[0], HasSubstr(K + "Branch:" + X + " main  " + K + "Suggested:" + X + " feat/"));

  f.answer = "yes";
  const std::string out = f.run("/commit staged");
  EXPECT_THAT(out, HasSubstr(G + "Committed:" + X + " "));
  // The body format ends with the message's own line feed and one more from git log.
  EXPECT_EQ(f.git({"log", "-1", "--format=%B"}), "feat: three\n\n");
  // An empty diff shows that what was staged is now in the commit.
  EXPECT_EQ(f.git({"diff", "--cached"}), "");
}

TEST(CommitCommand, UnstagedAddsEverythingOnlyAfterAYes) {
  Fixture f({FakeReply::text({"chore: new file"}), FakeReply::text({"chore: new file"})});
  testing::write_file(f.work.path() / "a.txt", "changed\n");
  testing::write_file(f.work.path() / "b.txt", "new\n");
  const std::string head = f.git({"rev-parse", "HEAD"});
  f.answer = "n";
  f.run("/commit unstaged");
  EXPECT_EQ(f.git({"rev-parse", "HEAD"}), head);
  // The index is still empty after the no, so "add -A" was not run before the question.
  EXPECT_EQ(f.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(f.git({"status", "--porcelain"}), " M a.txt\n?? b.txt\n");
  f.answer = "Y";
  EXPECT_THAT(f.run("/commit unstaged"), HasSubstr(G + "Committed:" + X));
  // The new file is in the commit too, because everything is staged once the answer is yes.
  EXPECT_EQ(f.git({"show", "--name-only", "--format=%s", "HEAD"}), "chore: new file\n\na.txt\nb.txt\n");
}

TEST(CommitCommand, UsageFailuresAndRefusals) {
  struct Case {
    std::string line;
    std::vector<FakeReply> script;
    std::string want;  // a piece of the output
  };
  // Two lines for one failure: handle_commit prints the first and returns an error, which
  // cmd_commit prints as the second.
  const std::string failed_generate = R + "Failed to generate commit message." + X + "\n\n" + R +
                                      "Commit failed: failed to generate commit message" + X + "\n";
  // The usage cases need no reply, since the argument is refused before the model is asked. In the
  // last case the message has a line that reads like an option, and the refusal comes only when
  // the commit is tried.
  const std::vector<Case> cases = {
      {"/commit HEAD", {}, Y + "Usage:" + X + " /commit [staged|unstaged|head|pr]\n\n"},
      {"/commit prx", {}, Y + "Usage:" + X + " /commit [staged|unstaged|head|pr]\n\n"},
      {"/commit", {FakeReply::text({"```\n```"})}, failed_generate},
      {"/commit", {FakeReply::text({"fix: x\n\n--amend"})}, R + "Commit failed: commit rejected: --amend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f(c.script);
    testing::write_file(f.work.path() / "a.txt", "two\n");
    f.git({"add", "a.txt"});
    // The answer is a yes throughout, so an unchanged HEAD cannot be the result of a cancelled
    // question.
    f.answer = "y";
    const std::string head = f.git({"rev-parse", "HEAD"});
    EXPECT_THAT(f.run(c.line), HasSubstr(c.want));
    EXPECT_EQ(f.git({"rev-parse", "HEAD"}), head);
  }
  // Built without a repository: the command stops at opening it, after its first line is printed.
  Fixture outside({}, false);
  EXPECT_EQ(outside.run("/commit"), C + "Getting changes..." + X + "\n" + R + "Commit failed: not a git repository: " +
                                        outside.work.path().string() + X + "\n");
}

TEST(CommitCommand, PullRequestCreatesOrEditsThroughGh) {
  FakeGh gh;
  // The first run is made on main itself and has no diff, so the three replies belong to the
  // cancelled, the created and the edited pull request.
  Fixture f({FakeReply::text({"TITLE: Add b\nBODY:\nAdds b.\n"}), FakeReply::text({"TITLE: Add b\nBODY:\nAdds b.\n"}),
             FakeReply::text({"TITLE: Add b\nBODY:\nAdds b.\n"})});
  EXPECT_EQ(f.run("/commit pr"), Y + "No branch diff vs main \u2014 nothing to PR." + X + "\n\n");
  f.git({"checkout", "-q", "-b", "topic"});
  testing::write_file(f.work.path() / "b.txt", "b\n");
  f.git({"add", "b.txt"});
  f.git({"commit", "-q", "-m", "b"});

  // Just pressing return is not a yes.
  f.answer = "";
  EXPECT_THAT(f.run("/commit pr"), ::testing::EndsWith(K + "PR cancelled." + X + "\n\n"));
  // Not even the lookup of an existing pull request may run before the yes.
  EXPECT_EQ(gh.args(), "");
  EXPECT_THAT(f.sent(0), HasSubstr("for branch `topic`.\n"));
  EXPECT_THAT(f.printed_before_question.back(),
              ::testing::EndsWith(C + "PR title:" + X + " Add b\n\n" + C + "PR body:" + X + "\nAdds b.\n\n"));
  EXPECT_EQ(f.asked.back(), Y + "Create/update PR? [y/n]" + X + " ");

  f.answer = "y";
  // A failing view is how gh reports that the branch has no pull request, and it leads to a new
  // one.
  gh.answer("pr-view.fail", "no pull requests found\n");
  gh.answer("pr-create", "https://example.invalid/pr/9\n");
  EXPECT_THAT(f.run("/commit pr"), ::testing::EndsWith(G + "Created PR:" + X + " https://example.invalid/pr/9\n\n"));
  // The whole log in order: one view, then one create. Title and body are each joined to their
  // option in a single argument.
  EXPECT_EQ(gh.args(), "pr\nview\n--json\nnumber,title,body,url\npr\ncreate\n--title=Add b\n--body=Adds b.\n");

  // With the failure file gone the script answers from "pr-view"; the log is removed so that the
  // next check sees only the last run.
  fs::remove(gh.bin.path() / "pr-view.fail");
  fs::remove(gh.bin.path() / "args");
  gh.answer("pr-view", R"({"number": 12, "title": "old", "body": "", "url": "u"})");
  EXPECT_THAT(f.run("/commit pr"), ::testing::EndsWith(G + "Updated PR #12." + X + "\n\n"));
  EXPECT_THAT(gh.args(), HasSubstr("pr\nedit\n12\n--title=Add b\n--body=Adds b.\n"));
}

TEST(ReviewCommand, SendsTheDiffOrSaysWhyNot) {
  FakeGh gh;
  Fixture f({FakeReply::text({"looks fine"}), FakeReply::text({"pr ok"})});
  EXPECT_EQ(f.run("/review"), C + "Running:" + X + " git diff --cached\n\n" + Y + "No changes to review." + X + "\n\n");
  // "-5" and "+" are not numbers and "staged now" is not a mode; review takes the argument as a
  // whole and ignores no extra words.
  for (std::string_view bad : {"/review -5", "/review +", "/review staged now", "/review HEAD"})
    EXPECT_EQ(f.run(bad), Y + "Usage:" + X + " /review [staged|unstaged|head|pr|<pr-number>]\n\n") << bad;
  // Neither an empty diff nor a wrong argument may cost a model request.
  EXPECT_EQ(f.fake->calls().size(), 0u);

  testing::write_file(f.work.path() / "a.txt", "one\nchanged\n");
  EXPECT_EQ(f.run("/review unstaged"), C + "Running:" + X + " git diff\n\n");
  EXPECT_THAT(f.sent(0), HasSubstr("```diff\n" + f.git({"diff"}) + "\n```"));
  EXPECT_THAT(f.sent(0), ::testing::StartsWith("Review the following git changes. Focus on:\n"));

  gh.answer("pr-view.fail", "none\n");
  EXPECT_EQ(f.run("/review pr"), Y + "No PR found for current branch." + X + "\n\n");
  // The plus sign is accepted as part of the number. The script has no "pr-diff" file yet, so it
  // succeeds with no output, and that counts as an empty diff.
  EXPECT_EQ(f.run("/review +7"), Y + "No diff found for PR #7." + X + "\n\n");
  gh.answer("pr-diff", "diff --git a/x b/x\n");
  // Nothing is printed by the command itself when a pull request is reviewed, and the model's
  // answer goes to the silent console.
  EXPECT_EQ(f.run("/review 7"), "");
  // The diff keeps its own final line feed, which leaves an empty line before the closing fence.
  EXPECT_THAT(f.sent(1), HasSubstr("## PR Diff\n\n```diff\ndiff --git a/x b/x\n\n```\n\n"));
  EXPECT_THAT(gh.args(), HasSubstr("pr\ndiff\n7\n"));

  Fixture outside({}, false);
  EXPECT_THAT(outside.run("/review"), ::testing::StartsWith(R + "Failed to open git repository: not a git repository"));
}

TEST(BughunterCommand, ReadsSourceFoldersInsideTheProjectOnly) {
  Fixture f({FakeReply::text({"a"}), FakeReply::text({"b"}), FakeReply::text({"c"})});
  const fs::path w = f.work.path();
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.py", "SECRET = 1\n");
  // At 6000 bytes each, one file stays under the 10000 limit and two pass it. In name order
  // "three.py" comes before "two.py", so the last one is left out.
  testing::write_file(w / "src" / "one.py", std::string(6000, 'a'));
  testing::write_file(w / "src" / "two.py", std::string(6000, 'b'));
  testing::write_file(w / "src" / "three.py", std::string(6000, 'c'));
  testing::write_file(w / "src" / "notes.txt", "not source\n");
  testing::write_file(w / "gen" / "built.js", "ignored\n");
  testing::write_file(w / ".gitignore", "gen/\n");
  // One link to a file and one to a folder, both leading outside; the first is met during the
  // walk, the second is named as a word.
  ASSERT_EQ(::symlink((outside.path() / "secret.py").c_str(), (w / "src" / "link.py").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (w / "out").c_str()), 0);
  // Taken with ignored files included, to show that the refused commands change nothing in the
  // tree.
  const std::string tree = f.git({"status", "--porcelain", "--ignored"});

  const std::string analyzing = C + "Analyzing code for bugs..." + X + "\n\n";
  struct Case {
    std::string line;
    std::string out;  // exact
  };
  // The second case has a good word before the bad one: one refused word refuses the whole call. A
  // missing folder is no error and ends as an empty search.
  const std::vector<Case> refused = {
      {"/bughunter -delete", analyzing + R + "Failed to list files: refusing '-delete': name a folder inside the project" + X + "\n\n"},
      {"/bughunter src -exec", analyzing + R + "Failed to list files: refusing '-exec': name a folder inside the project" + X + "\n\n"},
      {"/bughunter ..", analyzing + R + "Failed to list files: refusing '..': it leads outside the project" + X + "\n\n"},
      {"/bughunter out", analyzing + R + "Failed to list files: refusing 'out': it leads outside the project" + X + "\n\n"},
      {"/bughunter missing", analyzing + Y + "No source files found." + X + "\n\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(f.run(c.line), c.out) << c.line;
  EXPECT_EQ(f.fake->calls().size(), 0u);
  EXPECT_EQ(f.git({"status", "--porcelain", "--ignored"}), tree);

  EXPECT_EQ(f.run("/bughunter src"), analyzing);
  const std::string sent = f.sent(0);
  EXPECT_THAT(sent, HasSubstr("\n--- src/one.py ---\n" + std::string(6000, 'a') + "\n"));
  EXPECT_THAT(sent, HasSubstr("\n--- src/three.py ---\n"));
  EXPECT_THAT(sent, Not(HasSubstr("two.py")));  // past 10000 bytes after two files
  EXPECT_THAT(sent, Not(HasSubstr("SECRET")));
  // The link sorts before "one.py", so it would have been sent first if it had been followed.
  EXPECT_THAT(sent, Not(HasSubstr("link.py")));

  // Without a word the search starts at ".", which also shows in the names sent. The folder from
  // .gitignore is passed over.
  EXPECT_EQ(f.run("/bughunter"), analyzing);
  EXPECT_THAT(f.sent(1), Not(HasSubstr("built.js")));
  EXPECT_THAT(f.sent(1), HasSubstr("--- ./src/one.py ---"));
}

TEST(BughunterCommand, ListsTwentyAndReadsFive) {
  testing::TempDir w;
  // Two digits in every name make name order the same as number order, so the first twenty are f00
  // to f19.
  for (int i = 0; i < 30; ++i) testing::write_file(w.path() / fmt::format("f{:02}.ts", i), "x\n");
  // The listing is called directly with the same folder as workdir and project, because the
  // command itself sends only the few files it reads.
  auto found = git_text::hunt_files(w.path(), w.path(), {"."}, 20);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->listed.size(), 20u);
  EXPECT_EQ(found->listed.front(), "./f00.ts");
  EXPECT_EQ(found->listed.back(), "./f19.ts");
}

}  // namespace
}  // namespace vek::commands
