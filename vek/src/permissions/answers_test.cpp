#include "permissions/answers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "permissions/check.hpp"

namespace vek::permissions {
namespace {

using nlohmann::json;

// Captures what the answer slot prints for the duration of a test.
class AnswerOutput {
 public:
  AnswerOutput() {
    set_answer_output([this](std::string_view t) { text.append(t); });
  }
  ~AnswerOutput() { set_answer_output(nullptr); }
  std::string text;
};

TEST(PermissionAnswers, ParseChoice) {
  struct Case {
    const char* text;
    std::optional<PromptChoice> expected;
  };
  const Case cases[] = {
      {" yes \n", PromptChoice::Yes}, {"Y", PromptChoice::Yes},       {"YES", PromptChoice::Yes},
      {"Always", PromptChoice::Always}, {"a", PromptChoice::Always}, {"ALWAYS", PromptChoice::Always},
      {"no", PromptChoice::No},       {"N", PromptChoice::No},         {"No", PromptChoice::No},
      {"yEs", std::nullopt},          {"aLways", std::nullopt},        {"nO", std::nullopt},
      {"", std::nullopt},             {"yes please", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_choice(c.text), c.expected) << c.text;
}

TEST(PermissionAnswers, Summaries) {
  struct Case {
    const char* tool;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"bash", R"({"command":"ls"})", "bash(ls)"},
      {"bash", R"({})", "bash(?)"},
      {"write", R"({"path":"a.txt"})", "write(a.txt)"},
      {"create", R"({"path":"a.txt"})", "write(a.txt)"},
      {"write", R"({"path":5})", "write(?)"},
      {"read", R"({"path":"a.txt"})", "read"},
      {"cat", R"({"path":"a.txt"})", "cat"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_summary(c.tool, json::parse(c.input)), c.expected) << c.tool;
}

TEST(PermissionAnswers, QuestionAndDelivery) {
  AnswerOutput out;
  EXPECT_FALSE(route_text_to_perm("y"));  // nobody waits
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(question_waiting());

  auto [tx, rx] = OneShot<PromptChoice>::make();
  install_perm_reply("bash", json{{"command", "ls"}}, tx);
  tx = {};
  EXPECT_EQ(out.text, "\x1b[33m! Allow bash(ls)? (always saves `Bash(ls)`) [y/n/a(lways)] \x1b[0m");
  EXPECT_TRUE(question_waiting());
  EXPECT_FALSE(route_text_to_perm("maybe"));
  EXPECT_TRUE(route_text_to_perm(" yes \n"));
  EXPECT_EQ(rx.recv(), PromptChoice::Yes);
  EXPECT_TRUE(out.text.ends_with("y\n"));
  EXPECT_FALSE(route_choice_to_perm(PromptChoice::No));  // slot emptied
  EXPECT_FALSE(question_waiting());
  EXPECT_FALSE(route_choice_to_perm(std::nullopt));

  // The model's command is shown on the question line, never executed.
  out.text.clear();
  auto [tx2, rx2] = OneShot<PromptChoice>::make();
  install_perm_reply("bash", json{{"command", "ls\x1b[2J\nrm"}}, tx2);
  EXPECT_EQ(out.text,
            "\x1b[33m! Allow bash(ls\u241b[2J\u240arm)? (always saves `Bash(ls\u241b[2J\u240arm)`) [y/n/a(lways)] "
            "\x1b[0m");
  EXPECT_TRUE(route_choice_to_perm(PromptChoice::No));
}

// An answer typed the moment the question shows (here: by another thread
// while the question is still being written) reaches the question.
TEST(PermissionAnswers, AnswerTypedAsTheQuestionShowsIsKept) {
  std::atomic<bool> routed{false};
  std::thread typist;
  set_answer_output([&](std::string_view t) {
    if (t.find("[y/n/a(lways)]") == std::string_view::npos || typist.joinable()) return;
    typist = std::thread([&] { routed = route_text_to_perm("y"); });
    // Give the typist time to look for the question's slot while the
    // question is still on its way out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto [tx, rx] = OneShot<PromptChoice>::make();
  install_perm_reply("write", json{{"path", "b"}}, std::move(tx));
  ASSERT_TRUE(typist.joinable());
  typist.join();
  set_answer_output(nullptr);
  EXPECT_TRUE(routed.load());
  EXPECT_EQ(rx.recv(), PromptChoice::Yes);
}

// What "always" saves is the rule the question names: a shell command's
// exact text, never the tool-wide wildcard.
TEST(PermissionAnswers, AlwaysSavesTheNamedRule) {
  const std::filesystem::path w = "/work/project";
  struct Case {
    const char* tool;
    const char* input;
    std::optional<std::string> rule;
  };
  const Case cases[] = {
      {"bash", R"({"command":"git status --short"})", "Bash(git status --short)"},
      {"Bash", R"({"command":"echo a\necho b"})", "Bash(echo a\necho b)"},
      {"bash", R"({"command":"*"})", std::nullopt},
      {"bash", R"({"command":"  "})", std::nullopt},
      {"bash", R"({})", std::nullopt},
      {"edit", R"({"path":"src/a"})", "Edit(*)"},
      {"write", R"({"path":".git/config"})", std::nullopt},
      // Asked every time, so no rule would apply: none is offered.
      {"bash", R"({"command":"cat ~/.vek/vek.env"})", std::nullopt},
      {"bash", R"({"command":"grep -r KEY ~"})", std::nullopt},
      {"bash", R"({"command":"echo x >> .git/config"})", std::nullopt},
      {"bash", R"({"command":"git config core.pager less"})", std::nullopt},
      {"bash", R"({"command":"cp x .vek/settings.json"})", std::nullopt},
      {"read", R"({"path":"/proc/self/environ"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(always_rule(c.tool, json::parse(c.input), w, std::nullopt), c.rule) << c.tool << " " << c.input;

  // The saved rule allows that command and no other.
  PermissionRules rules;
  rules.add_allow(*always_rule("bash", json{{"command", "git status --short"}}, w, std::nullopt));
  auto outcome = [&](const char* command) {
    return check(rules, AgentMode::Build, "bash", json{{"command", command}}, w);
  };
  EXPECT_EQ(outcome("git status --short"), CheckOutcome::Allow);
  EXPECT_EQ(outcome("touch x"), CheckOutcome::Ask);
  EXPECT_EQ(outcome("git status --short; touch x"), CheckOutcome::Ask);
  EXPECT_EQ(outcome("git status --short\ntouch x"), CheckOutcome::Ask);
}

// The question shows everything the call will do: the whole command, and
// for file tools the path and the change.
TEST(PermissionAnswers, DetailShowsTheWholeCall) {
  struct Case {
    const char* tool;
    const char* input;
    const char* detail;
  };
  const Case cases[] = {
      {"bash", R"({"command":"echo a\necho b\ntouch z"})", "echo a\necho b\ntouch z\n"},
      {"bash", R"({"command":"ls","timeout":5})", "ls\nwith {\n  \"timeout\": 5\n}\n"},
      {"edit", R"({"path":"a.txt","old_str":"one\n","new_str":"two\n"})",
       "file: a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n"},
      {"write", R"({"path":"n.md","content":"hi\n"})", "file: n.md\n--- a/n.md\n+++ b/n.md\n@@ -0,0 +1 @@\n+hi\n"},
      {"web_fetch", R"({"url":"http://x.test/"})", "{\n  \"url\": \"http://x.test/\"\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_detail(c.tool, json::parse(c.input)), c.detail) << c.tool;
}

// A question that names no rule offers yes and no only: "always" typed
// there answers nothing, and the question keeps waiting.
TEST(PermissionAnswers, AlwaysOnlyWhereARuleWasNamed) {
  AnswerOutput out;
  auto [tx, rx] = OneShot<PromptChoice>::make();
  install_perm_reply_text("glob(x) \u2014 outside", std::move(tx));
  EXPECT_EQ(out.text, "\x1b[33m! Allow glob(x) \u2014 outside? [y/n] \x1b[0m");
  EXPECT_FALSE(route_text_to_perm("a"));
  EXPECT_FALSE(route_choice_to_perm(PromptChoice::Always));
  EXPECT_TRUE(question_waiting());
  EXPECT_TRUE(route_text_to_perm("y"));
  EXPECT_EQ(rx.recv(), PromptChoice::Yes);
}

TEST(PermissionAnswers, SecondQuestionClosesFirst) {
  AnswerOutput out;
  auto [tx1, rx1] = OneShot<PromptChoice>::make();
  auto [tx2, rx2] = OneShot<PromptChoice>::make();
  install_perm_reply("read", json::object(), std::move(tx1));
  install_perm_reply("write", json{{"path", "b"}}, std::move(tx2));
  EXPECT_EQ(rx1.recv(), std::nullopt);  // read as no by the waiting side
  EXPECT_TRUE(route_text_to_perm("n"));
  EXPECT_EQ(rx2.recv(), PromptChoice::No);
}

// The keyboard reader's router with a real question waiting: "y" and "n" answer at
// once, a lone "a" never grants "always", whole lines answer.
TEST(TypedAnswers, NeverTakeAStrayAlways) {
  set_answer_output([](std::string_view) {});
  struct Case {
    std::string read;
    bool taken;
    std::optional<PromptChoice> choice;
  };
  const Case cases[] = {
      {"y", true, PromptChoice::Yes},
      {"N", true, PromptChoice::No},
      {"a", false, std::nullopt},
      {"q", false, std::nullopt},
      {"always", false, std::nullopt},  // not a whole line
      {"always\r", true, PromptChoice::Always},
      {" yes \n", true, PromptChoice::Yes},
      {"maybe\r", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    auto [tx, rx] = OneShot<PromptChoice>::make();
    install_perm_reply_text("bash(ls)", std::move(tx), "Bash(ls)");
    EXPECT_EQ(route_typed_answer(c.read), c.taken);
    if (c.taken) {
      EXPECT_EQ(rx.recv(), c.choice);
    } else {
      EXPECT_TRUE(route_text_to_perm("n\n"));  // empties the slot for the next case
    }
  }
  EXPECT_FALSE(route_typed_answer("y"));  // nobody waits
  set_answer_output(nullptr);
}

}  // namespace
}  // namespace vek::permissions
