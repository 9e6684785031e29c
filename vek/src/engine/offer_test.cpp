// The offered tools of each round: the filter, opening a turn, tools.toml
// for local providers, widening re-rolls, the schema refresh, the first
// round's forced choice and the tool names sent to hosted APIs.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/tool_budget.hpp"
#include "engine/wire_names.hpp"
#include "provider/fake_provider.hpp"
#include "provider/request_controls.hpp"
#include "session/session.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "tool/mcp_proxy.hpp"
#include "tool/registry.hpp"

namespace vek::engine {
namespace {

using nlohmann::json;
using provider::ContentBlock;
using provider::Event;
using provider::FakeProvider;
using provider::FakeReply;
using provider::ToolChoice;

// A tool with a given name that counts its calls.
class NamedTool : public tool::Tool {
 public:
  // The redundant flag is what the filter reads through redundant_with_native_vision(); the
  // harness sets it for image_view alone.
  NamedTool(std::string name, bool redundant = false) : name_(std::move(name)), redundant_(redundant) {}
  std::string name() const override { return name_; }
  // Two sentences on purpose of the refresh test: a brief definition keeps "grep tool." and a
  // detailed one the whole text, so the first sentence must end at the first full stop.
  std::string description() const override { return name_ + " tool. Longer details follow here."; }
  bool redundant_with_native_vision() const override { return redundant_; }
  json input_schema() const override {
    return json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}, {"description", "Where."}}}}}};
  }
  // The input is ignored. The returned text carries the tool's own name, which lets a test see in
  // the stored result which tool ran, even when the model called it by another name.
  tool::ToolOutput call(json, const std::filesystem::path&) const override {
    ++calls;
    return tool::ToolOutput::ok("ok " + name_);
  }
  // Mutable because call() is const, and atomic so that a call made on another thread is still
  // counted correctly.
  mutable std::atomic<int> calls{0};

 private:
  std::string name_;
  bool redundant_;
};

// The scripted provider, also recording the tool choice each request was
// built with and how often it was asked whether it supports tools.
class RecordingProvider : public FakeProvider {
 public:
  using FakeProvider::FakeProvider;
  // Counts the question before passing it on, so a test can tell "answered no" from "was not
  // asked".
  bool supports_tools() const override {
    ++asked_tools;
    return FakeProvider::supports_tools();
  }
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override {
    // The choice is read while the request is being made, before the base class replays its
    // script. A choice that holds for one request is therefore recorded even if it is gone again
    // when the turn returns.
    choices.push_back(provider::tool_choice::for_request());
    return FakeProvider::stream(system, messages, tools, std::move(session_id), max_tokens);
  }
  mutable std::atomic<int> asked_tools{0};
  std::vector<ToolChoice> choices;
};

// The registry order of a typical offer: familied tools, then two without a
// family.
const std::vector<std::string> kTools = {"list", "glob", "bash", "web_search", "web_fetch", "edit",
                                         "write", "grep", "read", "echo", "image_view"};

// One engine with a scripted provider, named tools and captured output. Member order matters:
// session is created from work.path(), so work comes first, and the temporary home and the
// environment guard are in place before the engine is built and are destroyed after it.
struct Harness {
  testing::TempHome home;
  testing::TempDir work;
  testing::EnvGuard env{{"VEK_TOOL_PROJECTION", "VEK_DISABLE_TOOLS"}};
  // Not owned: the engine holds the provider once it is constructed, so this pointer is good only
  // as long as the engine lives.
  RecordingProvider* fake = nullptr;
  std::unique_ptr<Engine> engine;
  session::Session session = session::Session::create(work.path());
  // Also not owned; set_tools() hands the tools to the engine. The map is keyed by name, so a
  // repeated name in the list would leave only the last tool reachable here.
  std::map<std::string, NamedTool*> tools;
  // Guards out, which the console callback may append to on the turn's thread while the test
  // thread polls output().
  std::mutex m;
  std::string out;

  // The provider id becomes the provider's effective id, which is what makes a turn count as local
  // ("mlx") or remote ("anthropic"). The script holds one reply for each expected request, in
  // order.
  explicit Harness(std::string provider_id, std::vector<FakeReply> script = {},
                   const std::vector<std::string>& names = kTools, bool images = false) {
    FakeProvider::Options options;
    options.effective_id = std::move(provider_id);
    options.images = images;
    auto provider = std::make_unique<RecordingProvider>(std::move(script), options);
    // Taken before the unique_ptr is moved into the engine below; afterwards provider is empty.
    fake = provider.get();
    permissions::PermissionRules rules;
    // With permission checks bypassed and stdin reported as no terminal, a scripted tool call runs
    // without waiting for an answer from a user.
    rules.mode = permissions::PermissionMode::Bypass;
    config::IdentityConfig id;
    id.name = "vek";
    id.tagline = "a coding agent";
    engine = std::make_unique<Engine>(std::move(provider), rules, work.path(), id);
    // Only the first sink is kept; what the engine writes to the second one is dropped and no test
    // here can see it.
    engine->set_console(Console{[this](std::string_view t) { std::lock_guard l(m); out += t; },
                                [](std::string_view) {}});
    engine->set_stdin_is_terminal([] { return false; });
    std::vector<tool::ToolPtr> list;
    for (const auto& n : names) {
      auto t = std::make_unique<NamedTool>(n, n == "image_view");
      tools[n] = t.get();
      list.push_back(std::move(t));
    }
    engine->set_tools(std::move(list));
  }
  // Returns a copy made under the lock, so the caller can search it while the turn goes on
  // writing.
  std::string output() {
    std::lock_guard l(m);
    return out;
  }
  // Tests write this file after the engine is built and before the turn opens, so they rely on the
  // engine reading it no earlier than the turn.
  void tools_toml(const std::string& text) { testing::write_file(home.path() / ".vek" / "tools.toml", text); }
};

// Keeps order and duplicates, so comparing two name lists also checks the order in which the tools
// are offered.
std::vector<std::string> names(const std::vector<provider::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// A reply with a single call that ends with "tool_use". The engine runs the tool and asks again,
// so a script needs another reply after this one.
FakeReply tool_reply(std::string id, std::string name) {
  return FakeReply::events({Event::tool_call(std::move(id), std::move(name), json{{"path", "a"}}),
                            Event::done("tool_use")});
}

// The opening words of the family line. Searching the system prompt for them tells whether the
// line was added, whatever families it lists.
constexpr std::string_view kFamilyLine = "Other capability families exist";

TEST(OfferFilter, ToolsNeedTheirSubsystems) {
  struct Case {
    std::string name;
    bool redundant, vision, orchestrator, computer, want;
  };
  // Each tool depends on its own subsystem only: quadrel_pane stays out with computer use on, and
  // computer.click stays out with the orchestrator running. "computerish" shows that the dot
  // belongs to the prefix, and "read" that vision removes only tools marked redundant.
  const std::vector<Case> cases = {
      {"read", false, true, false, false, true},
      {"quadrel_pane", false, false, false, true, false},
      {"quadrel_pane", false, false, true, false, true},
      {"computer.click", false, false, true, false, false},
      {"computer.click", false, false, false, true, true},
      {"computerish", false, false, false, false, true},
      {"image_view", true, true, true, true, false},
      {"image_view", true, false, false, false, true},
  };
  for (const auto& c : cases) {
    NamedTool t(c.name, c.redundant);
    EXPECT_EQ(filter::offered_defs(t, c.vision, filter::OfferState{c.orchestrator, c.computer}), c.want) << c.name;
  }
  EXPECT_FALSE(filter::current_state().orchestrator_active) << "no probe: not running";
  // Installing the probe changes the very next answer, since the state is asked for afresh and not
  // remembered from the call above.
  filter::set_orchestrator_probe([] { return true; });
  EXPECT_TRUE(filter::current_state().orchestrator_active);
  // Probes are shared by the whole process, so a probe left installed would change the offers of
  // later tests.
  filter::set_orchestrator_probe(nullptr);
}

TEST(OfferOpen, DisabledToolsAndVision) {
  struct Case {
    std::optional<std::string> disable;
    bool enabled;
    int asked;
  };
  // Only "1" turns tools off; "true" and "0" leave them on, just like an unset variable. When
  // tools are on, opening the turn asks the provider exactly once.
  const std::vector<Case> cases = {{"1", false, 0}, {"true", true, 1}, {std::nullopt, true, 1}, {"0", true, 1}};
  for (const auto& c : cases) {
    Harness h("fake");
    // Set after the engine exists and before the turn opens, so the variable has to be read at
    // opening time.
    h.env.set("VEK_DISABLE_TOOLS", c.disable);
    h.session.push_user("hi");
    auto p = h.engine->open_turn_projection(h.session);
    EXPECT_EQ(p.tools_enabled, c.enabled) << c.disable.value_or("unset");
    EXPECT_EQ(p.tools.empty(), !c.enabled);
    // The names must match the definitions one for one and in the same order; with tools off both
    // lists are empty.
    EXPECT_EQ(p.tool_names, names(p.tools));
    EXPECT_EQ(h.fake->asked_tools.load(), c.asked) << "the provider is not asked when tools are off";
    EXPECT_EQ(p.system_prompt.find(kFamilyLine), std::string::npos);
  }

  provider::ImageSource png{"base64", "image/png", "AAAA"};
  struct VisionCase {
    bool provider_images, latest_has_image, earlier_has_image, vision;
  };
  // Vision needs both an image in the latest user message and a provider that takes images. The
  // second row has an image only in an earlier message, the third has a provider without images;
  // both give false.
  const std::vector<VisionCase> vision_cases = {
      {true, true, false, true}, {true, false, true, false}, {false, true, false, false}};
  for (const auto& c : vision_cases) {
    Harness h("fake", {}, kTools, c.provider_images);
    if (c.earlier_has_image) h.session.messages.push_back({"user", {ContentBlock::image(png)}});
    // The assistant message separates the earlier user message from the latest one, so the two
    // cannot count as one.
    h.session.messages.push_back({"assistant", {ContentBlock::text("seen")}});
    if (c.latest_has_image) h.session.messages.push_back({"user", {ContentBlock::text("look"), ContentBlock::image(png)}});
    else h.session.push_user("and now?");
    auto p = h.engine->open_turn_projection(h.session);
    EXPECT_EQ(p.vision, c.vision);
    EXPECT_EQ(has(p.tool_names, "image_view"), !c.vision) << "image_view is redundant with native vision";
  }
}

TEST(OfferOpen, ToolsTomlShapesTheOfferOfLocalProviders) {
  const std::vector<std::string> all = kTools;
  struct Case {
    std::string provider;
    std::optional<std::string> mode;
    std::optional<std::string> tools_toml;
    std::vector<std::string> offered;
    bool family_line;
    const char* what;
  };
  // "hello there" asks for nothing, so a projected turn offers just the tools without a family,
  // echo and image_view. With the mode Off the token ceiling decides instead: at 90 only the two
  // priority tools remain, in the order of the priority list (grep, bash), although kTools has
  // bash first. The ceiling of 150 does nothing to a provider that is not listed as local.
  const std::vector<Case> cases = {
      {"mlx", std::nullopt, std::nullopt, {"echo", "image_view"}, true, "built-in: mlx is local, projected"},
      {"mlx", std::nullopt, "[tools]\nlocal_providers = [\"ollama\"]\n", all, false, "the user's file: mlx not local"},
      {"ollama", std::nullopt, "[tools]\nlocal_providers = [\"ollama\"]\n", {"echo", "image_view"}, true,
       "the user's file names ollama"},
      {"anthropic", std::nullopt, std::nullopt, all, false, "remote providers get everything"},
      {"mlx", "Off", "[tools]\nlocal_providers = [\"mlx\"]\nmax_tool_tokens = 90\npriority = [\"grep\", \"bash\"]\n",
       {"grep", "bash"}, false, "budget: trimmed by the user's ceiling"},
      {"mlx", "Off", "[tools]\nlocal_providers = []\nmax_tool_tokens = 150\n", all, false,
       "budget: not local, untouched"},
  };
  for (const auto& c : cases) {
    Harness h(c.provider);
    h.env.set("VEK_TOOL_PROJECTION", c.mode);
    // Without a file the built-in settings apply, and under these mlx is local.
    if (c.tools_toml) h.tools_toml(*c.tools_toml);
    h.session.push_user("hello there");
    auto p = h.engine->open_turn_projection(h.session);
    EXPECT_EQ(p.tool_names, c.offered) << c.what;
    EXPECT_EQ(p.system_prompt.find(kFamilyLine) != std::string::npos, c.family_line) << c.what;
    // An unset mode compares unequal to "Off", so projection is expected there too. The flag is
    // also true for anthropic, whose offer is complete: it does not mean that tools were held
    // back.
    EXPECT_EQ(p.projection, c.mode != "Off") << c.what;
  }
}

TEST(OfferWiden, FamilyReplyIsDiscardedAndTheRoundRunsWider) {
  // The request arrives in two pieces, "FAMILY:" and "web", so it can be recognised only in the
  // joined text of the reply.
  Harness h("mlx", {FakeReply::text({"FAMILY:", "web"}), FakeReply::text({"Here is the page."})});
  h.session.push_user("hello there");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(has(names(calls[0].tools), "web_fetch"));
  // The family line sorts a family's tools by name, web_fetch before web_search, whereas the
  // widened offer below keeps registry order, web_search first.
  EXPECT_NE(calls[0].system.find("web(web_fetch,web_search)"), std::string::npos) << calls[0].system;
  EXPECT_EQ(names(calls[1].tools), (std::vector<std::string>{"web_search", "web_fetch", "echo", "image_view"}));
  EXPECT_EQ(calls[1].system.find("web("), std::string::npos) << "a widened family leaves the family line";
  EXPECT_NE(calls[1].system.find("shell(bash)"), std::string::npos);
  EXPECT_EQ(calls[1].messages, calls[0].messages) << "the discarded reply is not stored";
  // The user's message and the final answer, nothing else: the first reply leaves no trace in the
  // session.
  ASSERT_EQ(h.session.messages.size(), 2u);
  EXPECT_EQ(h.session.messages[1].content[0].as<ContentBlock::Text>()->text, "Here is the page.");
}

// A reply that asks for a family is dropped unseen: only the widened
// round's answer is printed, once, after one extra request at most.
TEST(OfferWiden, FamilyRequestIsNeverPrinted) {
  struct Case {
    std::vector<FakeReply> script;
    bool json;
    size_t requests;
    std::string shown;      // printed exactly once
    std::string not_shown;  // never printed
    const char* what;
  };
  // Text is held back while it can still become a family request. "Fam" is held, and "ous" then
  // rules a request out, so both come out as one text. " fam" plus "ily:WEB" does become a
  // request, despite the leading space, the split and the capitals, and is dropped.
  // "family:nothing known" matches no family, so it is shown after a single request.
  const std::vector<Case> cases = {
      {{FakeReply::text({"FAMILY:", "web"}), FakeReply::text({"Here is the page."})}, false, 2, "Here is the page.",
       "FAMILY", "line mode"},
      {{FakeReply::text({" fam", "ily:WEB\n"}), FakeReply::text({"Here is the page."})}, true, 2,
       "{\"content\":\"Here is the page.\",\"type\":\"text\"}", "ily", "JSON lines, split mention"},
      {{FakeReply::text({"FAMILY:web"}), FakeReply::text({"FAMILY:web"}), FakeReply::text({"unused"})}, false, 2,
       "FAMILY:web", "unused", "the same family again is the answer, shown once"},
      {{FakeReply::text({"fami", "ly:nothing known"}), FakeReply::text({"unused"})}, false, 1,
       "family:nothing known", "unused", "no such family: held, then shown"},
      {{FakeReply::text({"Fam", "ous last words"}), FakeReply::text({"unused"})}, false, 1, "Famous last words",
       "unused", "released once it cannot be a request"},
  };
  for (const auto& c : cases) {
    Harness h("mlx", c.script);
    h.session.push_user("hello there");
    ASSERT_TRUE(c.json ? h.engine->run_turn_json(h.session) : h.engine->run_turn(h.session)) << c.what;
    EXPECT_EQ(h.fake->calls().size(), c.requests) << c.what;
    const std::string out = h.output();
    const size_t first = out.find(c.shown);
    EXPECT_NE(first, std::string::npos) << c.what << ": " << out;
    // Searching again from one past the first hit proves that the text was printed once, not
    // merely that it was printed.
    EXPECT_EQ(out.find(c.shown, first + 1), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(out.find(c.not_shown), std::string::npos) << c.what << ": " << out;
  }
}

TEST(OfferWiden, OncePerFamilyAtMostFourPerTurn) {
  struct Case {
    std::vector<std::string> replies;
    size_t requests;
    const char* what;
  };
  // The request count is one plus the number of widenings. In the second row four families widen,
  // which makes five requests, and the fifth reply meets the limit kMaxWidened and becomes the
  // answer although it names a family.
  const std::vector<Case> cases = {
      {{"FAMILY:web", "FAMILY:web"}, 2, "the same family twice widens once"},
      {{"FAMILY:files", "FAMILY:search", "FAMILY:shell", "FAMILY:web", "FAMILY:tasks"}, 5, "no fifth family"},
      {{"family:Shell please", "done"}, 2, "any letter case"},
      {{"done"}, 1, "no family named"},
  };
  for (const auto& c : cases) {
    std::vector<FakeReply> script;
    for (const auto& r : c.replies) script.push_back(FakeReply::text({r}));
    // A spare reply, so that an unwanted extra request would show up as a wrong count and a wrong
    // final text.
    script.push_back(FakeReply::text({"unused"}));
    Harness h("mlx", script, {"bash", "grep", "read", "web_fetch", "todo_write", "echo"});
    h.session.push_user("hello");
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    EXPECT_EQ(h.fake->calls().size(), c.requests) << c.what;
    ASSERT_EQ(h.session.messages.size(), 2u) << c.what;
    // The last reply is what the session stores, even when its text is itself a family request
    // that was not granted.
    EXPECT_EQ(h.session.messages[1].content[0].as<ContentBlock::Text>()->text, c.replies.back()) << c.what;
  }
}

TEST(OfferWiden, CallsInADiscardedReplyDoNotRun) {
  // A held-back tool called directly widens its family; an offered tool in
  // the same reply does not run either.
  struct Case {
    FakeReply reply;
    std::string widened_tool;
  };
  std::vector<Case> cases;
  // Here the text asks for the shell family while the same reply also calls echo, which is
  // offered.
  cases.push_back({FakeReply::events({Event::text("FAMILY:shell"), Event::tool_call("c1", "echo", json{}),
                                      Event::done("tool_use")}),
                   "bash"});
  // No text this time: the call to bash, which was not offered, is the request. echo comes first
  // in the reply, so the engine must look at all the calls before it runs one.
  cases.push_back({FakeReply::events({Event::tool_call("c1", "echo", json{}), Event::tool_call("c2", "bash", json{}),
                                      Event::done("tool_use")}),
                   "bash"});
  for (auto& c : cases) {
    Harness h("mlx", {c.reply, FakeReply::text({"ok"})});
    h.session.push_user("hello");
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    // Zero calls for both tools: the second scripted reply is plain text, so a count of one could
    // come only from the discarded reply.
    EXPECT_EQ(h.tools["echo"]->calls.load(), 0);
    EXPECT_EQ(h.tools["bash"]->calls.load(), 0);
    auto calls = h.fake->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(has(names(calls[1].tools), c.widened_tool));
    EXPECT_EQ(h.session.messages.size(), 2u);
  }
}

TEST(OfferWiden, RemoteProviderRerunsOnceWithTheSameTools) {
  // The mention counts in the middle of a sentence and in lower case. Everything is already
  // offered, so the rerun cannot add a tool; the second mention of the same family is then taken
  // as the answer.
  Harness h("anthropic", {FakeReply::text({"I need family:files"}), FakeReply::text({"family:files again"})});
  h.session.push_user("hello");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tools, calls[1].tools);
  EXPECT_EQ(names(calls[0].tools), kTools);
  EXPECT_EQ(calls[1].system.find(kFamilyLine), std::string::npos);
  EXPECT_EQ(h.session.messages.back().content[0].as<ContentBlock::Text>()->text, "family:files again");

  Harness off("mlx", {FakeReply::text({"FAMILY:web"}), FakeReply::text({"x"})});
  // Lower-case "off" works like the "Off" used in other tests.
  off.env.set("VEK_TOOL_PROJECTION", "off");
  off.session.push_user("hello");
  ASSERT_TRUE(off.engine->run_turn_json(off.session));
  EXPECT_EQ(off.fake->calls().size(), 1u) << "no widening without projection";
}

TEST(OfferWiden, InterruptedReplyIsNotRunAgain) {
  // The user stopped the turn while the model was naming a family: the turn
  // ends there instead of starting another request.
  auto gate = std::make_shared<provider::FakeGate>();
  // The gate holds the stream open after the text and the test does not open it, so the stop
  // request is what ends the turn. The second reply would be used only if the engine wrongly asked
  // again.
  Harness h("mlx",
            {FakeReply::events({Event::text("Let me look. FAMILY:web")}).then_gate(gate), FakeReply::text({"again"})});
  h.session.push_user("hello");
  std::stop_source stop;
  Result<void> result;
  // The turn runs on its own thread because it blocks on the gate while this thread waits for
  // output and then requests the stop.
  std::thread turn([&] { result = h.engine->run_turn_json(h.session, stop.get_token()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Stopping is right only after the text has arrived. The reply begins with "Let me look.", which
  // cannot start a family request, so it is printed while it streams and can be seen here. The
  // five-second deadline keeps a failure from hanging the test.
  while (h.output().find("FAMILY:web") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.request_stop();
  // Join before reading result, which the other thread writes.
  turn.join();
  // An interrupted turn still returns success; interrupted() is what tells it apart from a
  // finished one.
  ASSERT_TRUE(result);
  EXPECT_TRUE(h.engine->interrupted());
  EXPECT_EQ(h.fake->calls().size(), 1u);
  ASSERT_EQ(h.session.messages.size(), 2u);
  EXPECT_EQ(h.session.messages[1].content[0].as<ContentBlock::Text>()->text, "Let me look. FAMILY:web");
}

TEST(OfferRefresh, UsedToolGetsItsDetailWhileTheNamesStay) {
  const std::vector<std::string> tools = {"read", "grep", "glob"};
  // Computes the estimated size of the three definitions in brief form, with the same shaping and
  // estimate functions the budget uses. As a ceiling this number lets the brief offer fit exactly
  // and leaves no room for more detail.
  auto shaped_sum = [&] {
    std::vector<provider::ToolDef> defs;
    for (const auto& n : tools) {
      NamedTool t(n);
      defs.push_back({n, t.description(), t.input_schema()});
    }
    auto config = tool_budget::store::parse(tool_budget::store::builtin_text()).value();
    return tool_budget::estimate::block_tokens(tool_budget::depth::shape(defs, config, {}));
  }();
  struct Case {
    std::uint64_t ceiling;  // 0: the built-in values
    bool full_in_round1;
  };
  // With 0 no tools.toml is written and the built-in ceiling has room, so grep gets its full text
  // in the second request. With shaped_sum the same growth would pass the ceiling, so grep stays
  // brief.
  for (const Case& c : {Case{0, true}, Case{shaped_sum, false}}) {
    Harness h("mlx", {tool_reply("g1", "grep"), FakeReply::text({"done"})}, tools);
    // Off leaves families out of it, so all three tools are offered from the start and only the
    // depth of their definitions can change.
    h.env.set("VEK_TOOL_PROJECTION", "Off");
    if (c.ceiling)
      h.tools_toml(fmt::format("[tools]\nlocal_providers = [\"mlx\"]\ncore = [\"read\"]\nmax_tool_tokens = {}\n",
                               c.ceiling));
    h.session.push_user("hello");
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    auto calls = h.fake->calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(names(calls[0].tools), tools);
    // Index 1 is grep and index 2 is glob, as in tools above. Before its first use grep is sent
    // with the first sentence only.
    EXPECT_EQ(calls[0].tools[1].description, "grep tool.");
    EXPECT_EQ(names(calls[1].tools), tools) << "the offered names never change by the refresh";
    // Compares the outcome with the flag, so the case without room also fails if the detail
    // appears after all.
    EXPECT_EQ(calls[1].tools[1].description == "grep tool. Longer details follow here.", c.full_in_round1)
        << c.ceiling;
    EXPECT_EQ(calls[1].tools[2].description, "glob tool.") << "unused tools stay brief";
  }
}

TEST(OfferRound0, ForcedChoiceOnlyForTheFirstRequestOfLocalTurns) {
  struct Case {
    std::string provider;
    std::optional<std::string> mode;
    std::string user;
    ToolChoice user_choice;
    std::vector<std::string> tools;
    ToolChoice first;
    const char* what;
  };
  const auto aut = ToolChoice::auto_choice();
  // A single familied tool left in the offer is forced by name; otherwise a request that needs a
  // tool gets "required". In the second row write and read both have a family, but the wording
  // leaves only write. Greetings, remote providers and a choice the user has made get no forced
  // choice.
  const std::vector<Case> cases = {
      {"mlx", std::nullopt, "create a file notes.txt", aut, {"write", "echo"}, ToolChoice::named("write"),
       "one familied tool: forced by name"},
      {"mlx", std::nullopt, "create the file notes.txt and read it", aut, {"write", "read", "echo"},
       ToolChoice::named("write"), "the wording kept write only"},
      {"mlx", "On", "create a file", aut, {"echo", "image_view"}, ToolChoice::required(), "no familied tool, two"},
      {"mlx", "Off", "create a file", aut, {"write", "echo"}, ToolChoice::required(), "budget mode: required"},
      {"mlx", std::nullopt, "hello", aut, {"write", "echo"}, aut, "no tool required"},
      {"anthropic", std::nullopt, "create a file notes.txt", aut, {"write", "echo"}, aut, "not local"},
      {"mlx", std::nullopt, "create a file notes.txt", ToolChoice::none(), {"write", "echo"}, ToolChoice::none(),
       "the user's choice stays"},
  };
  for (const auto& c : cases) {
    // The choice belongs to the process, so each case sets it anew and the last line of the test
    // puts the automatic choice back for later tests.
    provider::tool_choice::set(c.user_choice);
    // The first reply calls a tool, which makes the turn take two requests: the first may be
    // forced, the second must not be.
    Harness h(c.provider, {tool_reply("w1", c.tools.front()), FakeReply::text({"done"})}, c.tools);
    h.env.set("VEK_TOOL_PROJECTION", c.mode);
    h.session.push_user(c.user);
    auto p = h.engine->open_turn_projection(h.session);
    auto round0 = h.engine->round0_tool_choice(h.session, p);
    // A value is returned only where it differs from the user's own choice; no value means that
    // nothing is overridden.
    EXPECT_EQ(round0.has_value(), c.first != c.user_choice) << c.what;
    ASSERT_TRUE(h.engine->run_turn_json(h.session)) << c.what;
    ASSERT_EQ(h.fake->choices.size(), 2u) << c.what;
    EXPECT_EQ(h.fake->choices[0], c.first) << c.what;
    EXPECT_EQ(h.fake->choices[1], c.user_choice) << c.what << ": later requests use the process-wide choice";
    // The forced choice must not leak: after the turn the process-wide setting is still the one
    // the case started with.
    EXPECT_EQ(provider::tool_choice::get(), c.user_choice) << c.what;
  }
  provider::tool_choice::set(ToolChoice::auto_choice());
}

TEST(WireNames, ValidStandInsAndBack) {
  struct Case {
    std::string in, sanitized;
    bool valid;
  };
  // A wire name has at most 64 characters, so 64 pass and 65 are cut. Replacement works byte by
  // byte: the two bytes of "é" become two underscores. An empty name becomes "_", since a name
  // cannot be empty.
  const std::vector<Case> cases = {
      {"read", "read", true},
      {"mcp__srv__do-it", "mcp__srv__do-it", true},
      {"computer.click", "computer_click", false},
      {"a b/c", "a_b_c", false},
      {"", "_", false},
      {std::string(64, 'x'), std::string(64, 'x'), true},
      {std::string(65, 'x'), std::string(64, 'x'), false},
      {"t\xC3\xA9", "t__", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_names::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(wire_names::sanitize(c.in), c.sanitized) << c.in;
  }

  // Three names compete for computer_click. The one that is already valid keeps it, although
  // computer.click stands earlier in the list; the others get _2 and _3 in list order. The last
  // name has 71 bytes and is cut to 64.
  wire_names::NameMap map({"read", "computer.click", "computer_click", "computer:click", std::string(70, 'y') + "."});
  EXPECT_FALSE(map.identity());
  struct Pair {
    std::string own, wire;
  };
  const std::vector<Pair> pairs = {{"read", "read"},
                                   {"computer.click", "computer_click_2"},
                                   {"computer_click", "computer_click"},
                                   {"computer:click", "computer_click_3"},
                                   {std::string(70, 'y') + ".", std::string(64, 'y')}};
  for (const auto& p : pairs) {
    EXPECT_EQ(map.to_wire(p.own), p.wire);
    EXPECT_EQ(map.from_wire(p.wire), p.own);
    EXPECT_EQ(map.from_wire(p.own), p.own) << "an own name the model used stays";
  }
  // Names outside the map still have a result: incoming ones pass unchanged, outgoing ones are
  // sanitized without a check for clashes with mapped names.
  EXPECT_EQ(map.from_wire("unknown.tool"), "unknown.tool");
  EXPECT_EQ(map.to_wire("unknown.tool"), "unknown_tool");
  // A choice forced by name must be translated like the tool list, or it would name a tool that
  // the request does not contain.
  EXPECT_EQ(map.choice(ToolChoice::named("computer.click")), ToolChoice::named("computer_click_2"));
  EXPECT_TRUE(wire_names::NameMap({"read", "bash"}).identity());

  // A list is copied with stand-ins only when one of its names needs one.
  auto listed = [](std::vector<std::string> names) {
    std::vector<provider::ToolDef> defs;
    for (auto& n : names) defs.push_back({std::move(n), "d", json::object()});
    return defs;
  };
  // The map is not an identity, but neither of these two names changes, so no copy is made.
  EXPECT_EQ(map.renamed_tools(listed({"read", "computer_click"})), std::nullopt);
  auto renamed = map.renamed_tools(listed({"read", "computer.click"}));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(names(*renamed), (std::vector<std::string>{"read", "computer_click_2"}));
  EXPECT_EQ(renamed->at(1).input_schema, json::object());
  // An identity map does not look at the list at all: even "odd.name", which is not valid, brings
  // no copy.
  EXPECT_EQ(wire_names::NameMap({"read"}).renamed_tools(listed({"odd.name"})), std::nullopt)
      << "an identity map sends the list as it is";
}

// Stands in for the MCP client with tool names no hosted API would accept.
class UglyMcpClient : public tool::mcp::Client {
 public:
  std::vector<tool::mcp::McpToolSpec> list_tool_specs() override {
    // The entries are chosen to clash. read.file and read_file differ only in a character that
    // gets replaced, the two long names differ only after byte 80, and a__b with c reads the same
    // as a with b__c once the parts are joined by double underscores.
    return {{"srv", "read.file", "d", json::object()},
            {"srv", "read_file", "d", json::object()},
            {"my server", "t\xC3\xA9l\xC3\xA9", "d", json::object()},
            {"srv", std::string(80, 'z'), "d", json::object()},
            {"srv", std::string(80, 'z') + "2", "d", json::object()},
            {"a__b", "c", "d", json::object()},
            {"a", "b__c", "d", json::object()}};
  }
  // The test using this client compares names and calls no tool, so the answer does not matter.
  std::expected<std::string, std::string> call_tool(const std::string&, const std::string&, const json&) override {
    return "ok";
  }
};

TEST(WireNames, EveryRegisteredToolAndAliasGoesOutUnderAValidUniqueName) {
  // The client must be set before the registry is built, because the registry takes its MCP tools
  // then. It is removed right after, so later registries do not see it, and reg keeps its seven
  // tools.
  tool::mcp::set_client(std::make_shared<UglyMcpClient>());
  tool::Registry reg;
  tool::mcp::set_client(nullptr);
  auto map = wire_names::NameMap::of_tools(reg.tools());
  std::set<std::string> wire;
  size_t mcp = 0;
  for (const auto& t : reg.tools()) {
    std::string name = t->name();
    mcp += name.starts_with("mcp__");
    std::string sent = map.to_wire(name);
    EXPECT_TRUE(wire_names::valid(sent)) << name << " -> " << sent;
    // insert() reports false for a name already in the set, which is how two tools sharing a wire
    // name are found.
    EXPECT_TRUE(wire.insert(sent).second) << "two tools go out as " << sent;
    EXPECT_EQ(map.from_wire(sent), name);
    // Aliases are checked as they are, not through the map, so each has to be valid by itself.
    for (const auto& a : t->aliases()) EXPECT_TRUE(wire_names::valid(a)) << name << " alias " << a;
  }
  // One for each entry of the client's list: clashing names are told apart, not dropped.
  EXPECT_EQ(mcp, 7u);
  EXPECT_FALSE(wire.contains("computer.click"));
  EXPECT_TRUE(wire.contains("computer_click"));
}

TEST(WireNames, DottedToolRunsUnderItsOwnName) {
  // Without this probe the filter would hold computer.click back and the call below would have no
  // tool to reach.
  filter::set_computer_use_probe([] { return true; });
  // The scripted model answers with computer_click, the name it was sent, and the engine has to
  // map it back to find the tool.
  Harness h("anthropic", {tool_reply("k1", "computer_click"), FakeReply::text({"clicked"})},
            {"computer.click", "echo"});
  h.session.push_user("click it");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  filter::set_computer_use_probe(nullptr);

  EXPECT_EQ(h.tools["computer.click"]->calls.load(), 1);
  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(names(calls[0].tools), (std::vector<std::string>{"computer_click", "echo"}));
  // Message 0 is the user's, 1 the assistant's call and 2 the tool result. as() gives null for
  // another kind of block, hence the checks before each use.
  auto* stored = h.session.messages.at(1).content.at(0).as<ContentBlock::ToolUse>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name, "computer.click") << "the session keeps the tool's own name";
  // The second request carries the same call as history, and there it must match the tool names
  // sent with that request.
  auto* sent = calls[1].messages.at(1).content.at(0).as<ContentBlock::ToolUse>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->name, "computer_click") << "history goes out under the stand-in";
  auto* result = h.session.messages.at(2).content.at(0).as<ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_NE(result->content.find("ok computer.click"), std::string::npos) << result->content;
}

TEST(OfferUsed, EveryToolUseOfEveryMessage) {
  // The role does not matter, as "other" shows, and a tool result adds no name. read is used twice
  // and appears once.
  std::vector<provider::ApiMessage> messages = {
      {"assistant", {ContentBlock::tool_use("1", "read", json{}), ContentBlock::text("x")}},
      {"user", {ContentBlock::tool_result("1", "r")}},
      {"other", {ContentBlock::tool_use("2", "bash", json{})}},
      {"assistant", {ContentBlock::tool_use("3", "read", json{})}},
  };
  EXPECT_EQ(used_tool_names(messages), (std::set<std::string>{"bash", "read"}));
  EXPECT_TRUE(used_tool_names({}).empty());
}

}  // namespace
}  // namespace vek::engine
