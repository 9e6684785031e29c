// The tool pipeline driven by the scripted provider: permission gate once per
// call, batches of concurrency-safe calls, checks and hooks before a batch
// starts, checkpoints, the image detour, and the per-turn result cache.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/image_subagent.hpp"
#include "engine/result_cache.hpp"
#include "http/test_server.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "tool/mcp_proxy.hpp"

namespace vek::engine {
namespace {

using nlohmann::json;
using permissions::PermissionMode;
using permissions::PromptChoice;
using provider::Event;
using provider::FakeProvider;
using provider::FakeReply;
using namespace std::chrono_literals;

// What the probe tools saw: the order of starts and ends, and how many ran
// at once.
struct Probe {
  // Held by add() and by ProbeTool::call while they change the fields below. Tests read them
  // without it after execute_tools returns, because the batch's jthreads have been joined by then.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> log;
  int active = 0;
  int max_active = 0;
  // Counts starts over the whole life of the probe and is not reset between execute_tools calls,
  // so once it has reached `together` later calls pass the wait at once.
  int started = 0;
  // A call waits (up to a safety limit) until this many calls have started,
  // so calls of one batch are seen running together.
  int together = 1;

  // Hooks write here and the tools write to the same log, so one list shows the order of hook and
  // tool steps relative to each other.
  void add(std::string line) {
    std::lock_guard l(m);
    log.push_back(std::move(line));
  }
};

// A tool that answers "<name>:<path>" after meeting its batch peers; optional
// failures of its own checks are driven by the input.
class ProbeTool : public tool::Tool {
 public:
  // `safe` picks the engine path: true sends the call through execute_batch, false makes it run
  // alone in execute_tools. The probe is held by reference and must outlive the tool.
  ProbeTool(std::string name, bool safe, Probe& probe, std::vector<std::string> aliases = {})
      : name_(std::move(name)), safe_(safe), probe_(probe), aliases_(std::move(aliases)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "probe"; }
  std::vector<std::string> aliases() const override { return aliases_; }
  json input_schema() const override { return json{{"type", "object"}}; }
  bool is_concurrency_safe() const override { return safe_; }
  // The message comes back unchanged as the call's result, or behind "hook rewrote the input of
  // <tool>: " when the refused input is one a hook produced.
  tool::ValidationResult validate_input(const json& input) const override {
    if (input.contains("invalid")) return tool::ValidationResult::refuse("bad input", 1);
    return tool::ValidationResult::ok();
  }
  // The Ask must reach the user even in Bypass mode, which the batch test relies on. If it carried
  // unless_allowed, prepare_call would take Bypass as the answer and put no question.
  tool::PermissionDecision check_permissions(const json& input) const override {
    if (input.contains("deny")) return tool::PermissionDecision::deny("not here");
    if (input.contains("ask")) return tool::PermissionDecision::ask("really?");
    return tool::PermissionDecision::allow();
  }
  tool::ToolOutput call(json input, const std::filesystem::path&) const override {
    std::string path = input.value("path", "");
    std::unique_lock l(probe_.m);
    probe_.log.push_back(fmt::format("start {}:{}", name_, path));
    // The order matters: the call counts itself first, then wakes its peers, then waits. With
    // `together` at 3, the first two calls sleep, the third raises `started` to 3 and wakes them,
    // and `active` has reached 3 by then.
    ++probe_.started;
    probe_.max_active = std::max(probe_.max_active, ++probe_.active);
    probe_.cv.notify_all();
    // Waiting gives up the mutex, which is what lets a peer get in and count itself. If the
    // predicate already holds, the lock is kept and the call runs to its end without a break. The
    // ten seconds turn a batch that wrongly runs one by one into a failed max_active check instead
    // of a hang.
    probe_.cv.wait_for(l, 10s, [&] { return probe_.started >= probe_.together; });
    --probe_.active;
    probe_.log.push_back(fmt::format("end {}:{}", name_, path));
    if (input.contains("content")) return tool::ToolOutput::ok(input["content"].get<std::string>());
    return tool::ToolOutput::ok(fmt::format("{}:{}", name_, path));
  }

 private:
  std::string name_;
  bool safe_;
  Probe& probe_;
  std::vector<std::string> aliases_;
};

ToolCallRecord call(std::string id, std::string name, json input) {
  return ToolCallRecord{std::move(id), std::move(name), provider::JsonValue(std::move(input))};
}

// Scripts one model answer that asks for these calls. A turn goes back to the model with the
// results, so scripts for run_turn need a further reply after it, usually a plain text one that
// ends the turn.
FakeReply calls_reply(std::vector<ToolCallRecord> calls) {
  std::vector<Event> events;
  for (auto& c : calls) events.push_back(Event::tool_call(c.id, c.name, c.input.get()));
  events.push_back(Event::done("tool_use"));
  return FakeReply::events(std::move(events));
}

// Stands in for the user. Each question is kept as "<tool name> <input as JSON>", and `answer` is
// read when the question arrives, so a test can change it between two execute_tools calls.
struct Questions {
  std::mutex m;
  std::vector<std::string> asked;
  PromptChoice answer = PromptChoice::Yes;
};

// An engine with probe tools, a scripted provider and recorded questions and warnings. Member
// order counts: `work` must exist before `session` is created from its path, and `probe` is
// declared before `engine` so that it outlives the tools that refer to it.
struct Pipeline {
  testing::TempHome home;
  testing::TempDir work;
  Probe probe;
  // Not owned: the engine holds the provider, so this pointer is good only while `engine` keeps
  // it. Tests use it to add replies for a second turn.
  FakeProvider* fake = nullptr;
  std::unique_ptr<Engine> engine;
  session::Session session = session::Session::create(work.path());
  std::mutex m;
  std::string err;
  Questions questions;

  // Bypass mode keeps the gate from asking, but deny rules still refuse calls in it. With `images`
  // false the model counts as text-only, so an image read at the head of a run goes to the image
  // detour instead of the tool.
  explicit Pipeline(std::vector<FakeReply> script = {}, PermissionMode mode = PermissionMode::Bypass,
                    std::vector<std::string> deny = {}, bool images = false) {
    FakeProvider::Options options;
    options.images = images;
    auto provider = std::make_unique<FakeProvider>(std::move(script), options);
    // Taken before the provider is moved into the engine, since the unique_ptr is empty
    // afterwards.
    fake = provider.get();
    permissions::PermissionRules rules;
    rules.mode = mode;
    rules.deny = std::move(deny);
    config::IdentityConfig id;
    id.name = "vek";
    engine = std::make_unique<Engine>(std::move(provider), rules, work.path(), id);
    // The first callback drops ordinary output; the second collects what write_err sends, which is
    // where hook and checkpoint warnings arrive.
    engine->set_console(Console{[](std::string_view) {}, [this](std::string_view t) {
                                  std::lock_guard l(m);
                                  err += t;
                                }});
    engine->set_route_log([](std::string_view) {});
    // The refusal text is left empty, so a No yields the engine's own wording: "tool call declined
    // by user" from the gate, or the same with the tool's prompt in brackets when the tool itself
    // asked.
    engine->set_parent_permission([this](std::string_view name, const json& input) {
      std::lock_guard l(questions.m);
      questions.asked.push_back(fmt::format("{} {}", name, input.dump()));
      return PermissionAnswer{questions.answer, {}};
    });
    std::vector<tool::ToolPtr> tools;
    // Two tools may run side by side and two must run alone. The aliases let tests check that the
    // gate, the hooks and the checkpoints see the tool's own name: a call to "cat" is handled as
    // "read", one to "create" as "write".
    tools.push_back(std::make_unique<ProbeTool>("read", true, probe, std::vector<std::string>{"cat"}));
    tools.push_back(std::make_unique<ProbeTool>("glob", true, probe));
    tools.push_back(std::make_unique<ProbeTool>("write", false, probe, std::vector<std::string>{"create"}));
    tools.push_back(std::make_unique<ProbeTool>("bash", false, probe));
    engine->set_tools(std::move(tools));
  }
  std::string errors() {
    std::lock_guard l(m);
    return err;
  }
  // The tool results stored by the session's message at `index`.
  std::vector<provider::ContentBlock::ToolResult> results_at(size_t index) {
    // Blocks of other kinds are skipped, so a message without tool results gives an empty list. An
    // index past the end throws from at() and fails the test.
    std::vector<provider::ContentBlock::ToolResult> r;
    for (const auto& b : session.messages.at(index).content)
      if (auto* t = b.as<provider::ContentBlock::ToolResult>()) r.push_back(*t);
    return r;
  }
};

// Keeps the order of the results, so comparing with it checks both content and place. It drops
// is_error, which tests check separately where it matters.
std::vector<std::pair<std::string, std::string>> id_content(const std::vector<ToolResultRecord>& results) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : results) out.emplace_back(r.id, r.content);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ToolPipeline, ConcurrencySafeCallsRunAsOneBatchInCallOrder) {
  Pipeline p;
  // Each call now waits for the other two. Run one after another, the first would sit out its ten
  // seconds alone and max_active would stay at 1.
  p.probe.together = 3;
  auto exec = p.engine->execute_tools({call("1", "read", {{"path", "a"}}), call("2", "glob", {{"path", "b"}}),
                                       call("3", "read", {{"path", "c"}})});
  EXPECT_EQ(id_content(exec.results), (Pairs{{"1", "read:a"}, {"2", "glob:b"}, {"3", "read:c"}}));
  EXPECT_EQ(p.probe.max_active, 3) << "the three calls ran together";
  // With no calls the loop in execute_tools is never entered, and the empty result list is
  // returned.
  EXPECT_TRUE(p.engine->execute_tools({}).results.empty());
}

// The batch begun at call 1 stops at "write", which is not concurrency-safe, and hands back index
// 1. The write then runs alone, and call 3 opens a new batch of one.
TEST(ToolPipeline, MutatingCallSplitsTheBatches) {
  Pipeline p;
  auto exec = p.engine->execute_tools({call("1", "read", {{"path", "a"}}), call("2", "write", {{"path", "b"}}),
                                       call("3", "read", {{"path", "c"}})});
  EXPECT_EQ(id_content(exec.results), (Pairs{{"1", "read:a"}, {"2", "write:b"}, {"3", "read:c"}}));
  // An exact order can be expected here because a batch with a single runnable call is invoked on
  // the calling thread, with no workers.
  EXPECT_EQ(p.probe.log, (std::vector<std::string>{"start read:a", "end read:a", "start write:b", "end write:b",
                                                   "start read:c", "end read:c"}));
  EXPECT_EQ(p.probe.max_active, 1);
}

TEST(ToolPipeline, DeniedCallInsideABatchKeepsItsPlace) {
  // The deny rule is matched by path, so of three calls to the same tool only the one for "b" is
  // refused, even in Bypass mode.
  Pipeline p({}, PermissionMode::Bypass, {"Read(b)"});
  // Two, not three: the refused call never starts, and waiting for a third would run into the time
  // limit. Its refusal sits in slot 1 while slots 0 and 2 are filled by the calls that ran.
  p.probe.together = 2;
  auto exec = p.engine->execute_tools({call("1", "read", {{"path", "a"}}), call("2", "read", {{"path", "b"}}),
                                       call("3", "read", {{"path", "c"}})});
  EXPECT_EQ(id_content(exec.results),
            (Pairs{{"1", "read:a"}, {"2", "tool 'read' blocked by deny rule"}, {"3", "read:c"}}));
  EXPECT_TRUE(exec.results[1].is_error);
  EXPECT_EQ(p.probe.max_active, 2) << "the two allowed calls still ran together";
}

TEST(ToolPipeline, GateAsksOncePerCallUnderTheToolsOwnName) {
  Pipeline p({}, PermissionMode::Ask);
  p.questions.answer = PromptChoice::Always;
  auto exec = p.engine->execute_tools({call("1", "cat", {{"path", "a"}}), call("2", "read", {{"path", "b"}}),
                                       call("3", "create", {{"path", "c"}}), call("4", "nope", json::object())});
  // "nope" is asked about as well, because the gate comes before the check for an unknown tool. A
  // yes to it therefore ends in the "unknown tool" error and not in a run.
  EXPECT_EQ(p.questions.asked, (std::vector<std::string>{"read {\"path\":\"a\"}", "read {\"path\":\"b\"}",
                                                         "write {\"path\":\"c\"}", "nope {}"}));
  // The read rule appears twice: execute_tools gathers one rule per Always answer and does not
  // apply them to the calls still ahead, so call 2 is asked about although call 1 was just
  // answered with Always.
  EXPECT_EQ(exec.new_allow_rules, (std::vector<std::string>{"Read(*)", "Read(*)", "Write(*)", "Nope(*)"}));
  EXPECT_EQ(id_content(exec.results),
            (Pairs{{"1", "read:a"}, {"2", "read:b"}, {"3", "write:c"}, {"4", "unknown tool 'nope'"}}));

  p.questions.answer = PromptChoice::No;
  p.questions.asked.clear();
  exec = p.engine->execute_tools({call("5", "glob", {{"path", "x"}}), call("6", "glob", {{"path", "y"}})});
  // Both calls of the batch are asked about; a No to the first does not settle the second.
  EXPECT_EQ(p.questions.asked.size(), 2u);
  EXPECT_EQ(id_content(exec.results),
            (Pairs{{"5", "tool call declined by user"}, {"6", "tool call declined by user"}}));
  // The six lines are the start and end of the three calls that ran in the first round: "read"
  // twice and "write" once.
  EXPECT_TRUE(p.probe.log.size() == 6u) << "declined calls never ran";
}

// Records the hooks' calls and blocks inputs holding "block".
struct RecordingHooks : HookSeam {
  Probe& probe;
  std::vector<std::string> warnings;
  explicit RecordingHooks(Probe& p) : probe(p) {}
  // The first matching key decides. "block" refuses the call, "swap" puts valid input in its
  // place, and "spoil" puts in input that ProbeTool's validation refuses. Input handed back
  // unchanged compares equal to the call's own, so prepare_call skips the second round of checks.
  PreOutcome pre_tool_use(std::string_view name, std::string_view id, provider::JsonValue input) override {
    probe.add(fmt::format("pre {} {}", name, id));
    if (input.get().contains("block")) return {std::string("stop it"), input};
    if (input.get().contains("swap")) return {std::nullopt, json{{"path", "swapped"}}};
    if (input.get().contains("spoil")) return {std::nullopt, json{{"invalid", 1}}};
    return {std::nullopt, input};
  }
  // Logs the input the tool really ran with, so after a "swap" the line shows the swapped path and
  // not the model's input.
  std::vector<std::string> post_tool_use(std::string_view name, std::string_view id, const provider::JsonValue& input,
                                         std::string_view content, bool) override {
    probe.add(fmt::format("post {} {} {} {}", name, id, input.dump(), content));
    return warnings;
  }
};

// Six calls, one for each way through prepare_call. Calls 2 and 3 fail the tool's own checks and
// never reach the hook, call 5 is stopped by the hook, and 1, 4 and 6 run. All six are
// concurrency-safe, so they form a single batch.
TEST(ToolPipeline, BatchCallsAreCheckedAndHookedBeforeTheBatchStarts) {
  Pipeline p;
  auto hooks = std::make_shared<RecordingHooks>(p.probe);
  p.engine->set_hooks(hooks);
  p.probe.together = 2;
  auto exec = p.engine->execute_tools({call("1", "read", {{"path", "a"}}), call("2", "cat", {{"invalid", 1}}),
                                       call("3", "read", {{"deny", 1}}), call("4", "glob", {{"ask", 1}}),
                                       call("5", "glob", {{"block", 1}}), call("6", "read", {{"swap", 1}})});
  EXPECT_EQ(id_content(exec.results), (Pairs{{"1", "read:a"},
                                             {"2", "bad input"},
                                             {"3", "tool denied: not here"},
                                             {"4", "glob:"},
                                             {"5", "hook blocked tool: stop it"},
                                             {"6", "read:swapped"}}));
  // Indices, not ids: results 1, 2 and 4 belong to calls "2", "3" and "5", the three that were
  // refused.
  for (size_t i : {1, 2, 4}) EXPECT_TRUE(exec.results[i].is_error) << i;
  // A tool's own Ask is put to the user; the answer here is yes.
  EXPECT_EQ(p.questions.asked, (std::vector<std::string>{"glob {\"ask\":1}"}));
  // Guards the iterator range below, which would run past the end of a shorter log.
  ASSERT_GE(p.probe.log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(p.probe.log.begin(), p.probe.log.begin() + 3),
            (std::vector<std::string>{"pre read 1", "pre glob 4", "pre glob 5"}))
      << "hooks of the whole batch ran before any call started";
  // Post hooks run after the whole batch has finished, one by one in call order, so the last line
  // belongs to call 6 whichever call ended last.
  EXPECT_EQ(p.probe.log.back(), "post read 6 {\"path\":\"swapped\"} read:swapped");
  // Three calls run, yet the peak is 2. The first waits with `active` at 1. The second brings
  // `started` to 2, so its wait returns without releasing the lock and it leaves again. The third
  // does the same and finds at most the first one still active.
  EXPECT_EQ(p.probe.max_active, 2);

  // Answered no, the call is refused with the tool's reason; never run.
  p.questions.answer = PromptChoice::No;
  exec = p.engine->execute_tools({call("7", "glob", {{"ask", 1}})});
  EXPECT_EQ(id_content(exec.results), (Pairs{{"7", "tool call declined by user (really?)"}}));
  EXPECT_TRUE(exec.results[0].is_error);
}

// The same hooks on the path for calls that run alone. Here each call goes through checks, hook,
// run and post hook before the next one begins, so the log interleaves these steps per call
// instead of grouping them per batch.
TEST(ToolPipeline, SingleCallPathOrderAndWarnings) {
  Pipeline p;
  auto hooks = std::make_shared<RecordingHooks>(p.probe);
  // A hook's words reach the terminal with their controls made visible.
  hooks->warnings = {"hook exited exit status: 1: x", "said \x1b]0;T\x07"};
  p.engine->set_hooks(hooks);
  auto exec = p.engine->execute_tools({call("1", "create", {{"swap", 1}}), call("2", "write", {{"block", 1}}),
                                       call("3", "write", {{"invalid", 1}})});
  EXPECT_EQ(id_content(exec.results),
            (Pairs{{"1", "write:swapped"}, {"2", "hook blocked tool: stop it"}, {"3", "bad input"}}));
  // Call 2 leaves only its "pre" line, since a blocked call has no post hook. Call 3 leaves
  // nothing, because validation refuses it before the hook is asked.
  EXPECT_EQ(p.probe.log, (std::vector<std::string>{"pre write 1", "start write:swapped", "end write:swapped",
                                                   "post write 1 {\"path\":\"swapped\"} write:swapped",
                                                   "pre write 2"}));
  // Only call 1 ran, so the two warnings appear once. A control byte is shown as the character at
  // U+2400 plus its value: 0x1b becomes U+241B and 0x07 becomes U+2407. The colour codes around
  // each line are the engine's own and stay as they are.
  EXPECT_EQ(p.errors(),
            "\x1b[33mpost_tool hook warning: hook exited exit status: 1: x\x1b[0m\n"
            "\x1b[33mpost_tool hook warning: said \u241b]0;T\u2407\x1b[0m\n");

  // Input a hook rewrote is validated again; the tool never sees it.
  auto spoiled = p.engine->execute_tools({call("4", "write", {{"spoil", 1}})});
  EXPECT_EQ(id_content(spoiled.results), (Pairs{{"4", "hook rewrote the input of write: bad input"}}));
  EXPECT_TRUE(spoiled.results[0].is_error);
  // The hook's line is the last one: the call was refused after the hook, with neither a start nor
  // a post hook.
  EXPECT_EQ(p.probe.log.back(), "pre write 4");
}

// Records each snapshot as "<label>@<turn>". A failing one is recorded too, before the error goes
// back, so a test can tell a failed attempt from none at all.
struct FakeCheckpoint : CheckpointSeam {
  std::vector<std::string> names;
  std::vector<std::string> snaps;
  bool fail = false;
  std::vector<std::string> tool_names() const override { return names; }
  Result<void> snap(std::string_view label, uint64_t turn) override {
    snaps.push_back(fmt::format("{}@{}", label, turn));
    if (fail) return Unexpected(Error::provider("disk full"));
    return {};
  }
};

// A lone call is labelled with the tool's own name, a batch with "batch". The turn is 0 throughout
// because execute_tools is called directly, without a turn being run.
TEST(ToolPipeline, CheckpointSnapshots) {
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    std::vector<ToolCallRecord> calls;
    std::vector<std::string> deny;
    std::vector<std::string> snaps;
  };
  // In the last case the glob call runs but is not listed, and the listed read is refused. A batch
  // looks only at the calls left after the checks, so it takes no snapshot. In the two-read case
  // the search stops at the first listed call, which gives one snapshot and not two.
  std::vector<Case> cases = {
      {"single mutating call by alias", {"write"}, {call("1", "create", {{"path", "a"}})}, {}, {"write@0"}},
      {"unlisted tool", {"edit"}, {call("1", "write", {{"path", "a"}})}, {}, {}},
      {"one snapshot for a batch",
       {"read"},
       {call("1", "read", {{"path", "a"}}), call("2", "read", {{"path", "b"}})},
       {},
       {"batch@0"}},
      {"refused listed calls take none",
       {"read"},
       {call("1", "glob", {{"path", "a"}}), call("2", "read", {{"path", "b"}})},
       {"Read(b)"},
       {}},
  };
  for (auto& c : cases) {
    Pipeline p({}, PermissionMode::Bypass, c.deny);
    auto checkpoint = std::make_shared<FakeCheckpoint>();
    checkpoint->names = c.listed;
    p.engine->set_checkpoint(checkpoint);
    p.engine->execute_tools(c.calls);
    EXPECT_EQ(checkpoint->snaps, c.snaps) << c.name;
  }

  Pipeline p;
  auto checkpoint = std::make_shared<FakeCheckpoint>();
  checkpoint->names = {"write"};
  checkpoint->fail = true;
  p.engine->set_checkpoint(checkpoint);
  auto exec = p.engine->execute_tools({call("1", "write", {{"path", "a"}})});
  // snap() only prints a warning when the checkpoint fails; it returns nothing to the caller, so
  // the write goes ahead without its snapshot.
  EXPECT_EQ(id_content(exec.results), (Pairs{{"1", "write:a"}})) << "the call proceeds";
  EXPECT_EQ(p.errors(), "\x1b[33mcheckpoint warning: provider error: disk full\x1b[0m\n");
}

// The detour is decided in execute_tools, before a batch is formed, so it sees only the call that
// opens the batch. Calls that execute_batch picks up later go straight to the tool, as the "b.jpg"
// case shows.
TEST(ToolPipeline, ImageDetourOnlyForTheFirstCallOfTextOnlyModels) {
  const std::string no_model =
      "Image subagent failed: No image-capable model available. Please configure a model with vision support "
      "(e.g., claude-3-5-sonnet, gpt-4o).";
  struct Case {
    std::string name;
    bool images;
    // No value leaves the variable unset. An empty string still sets it, and being set is enough
    // for the engine to take itself for an image subagent and skip the detour.
    std::optional<std::string> env;
    std::vector<ToolCallRecord> calls;
    Pairs results;
  };
  // The first case goes through an alias and an upper-case extension: the check uses the tool's
  // own name, "read", and ignores the case of the extension. Pipeline supplies no image model, so
  // a detour shows itself by the no-model error.
  std::vector<Case> cases = {
      {"text-only model", false, std::nullopt, {call("1", "cat", {{"path", "P.PNG"}})}, {{"1", no_model}}},
      {"vision model", true, std::nullopt, {call("1", "read", {{"path", "p.png"}})}, {{"1", "read:p.png"}}},
      {"inside a subagent", false, "", {call("1", "read", {{"path", "p.png"}})}, {{"1", "read:p.png"}}},
      {"not an image", false, std::nullopt, {call("1", "read", {{"path", "p.md"}})}, {{"1", "read:p.md"}}},
      {"later in a batch",
       false,
       std::nullopt,
       {call("1", "read", {{"path", "a.md"}}), call("2", "read", {{"path", "b.jpg"}})},
       {{"1", "read:a.md"}, {"2", "read:b.jpg"}}},
  };
  for (auto& c : cases) {
    testing::EnvGuard env;
    env.set("VEK_IMAGE_SUBAGENT", c.env);
    Pipeline p({}, PermissionMode::Bypass, {}, c.images);
    auto exec = p.engine->execute_tools(c.calls);
    EXPECT_EQ(id_content(exec.results), c.results) << c.name;
  }
}

// A child program standing in for the image subagent.
struct FakeChild {
  // Holds the script and also the files it writes, which the scripts reach through the folder of
  // $0. It must stay alive until a test has read them.
  testing::TempDir dir;
  std::filesystem::path program;
  explicit FakeChild(const std::string& body) {
    program = dir.path() / "child";
    testing::write_file(program, "#!/bin/bash\n" + body);
    // The file has to be executable, because it is started as a program and its first line names
    // the interpreter.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
};

TEST(ImageSubagent, ChildOutcomes) {
  const ImageModelChoice model{"prov", "vision-1"};
  struct Case {
    std::string name;
    std::string body;
    // The value is the analysis and the error is the message for the model, which image_detour
    // puts behind "Image subagent failed: ".
    std::expected<std::string, std::string> want;
  };
  // Only lines that are JSON of type "text" with string content count, joined with nothing between
  // them: the status line, the noise and the numeric content drop out and leave "AB". Text of
  // blanks alone is treated as no answer. On failure the child's trimmed stderr is quoted, and a
  // death by signal has no exit code, hence "None".
  std::vector<Case> cases = {
      {"text lines joined", R"(echo '{"type":"status","content":"x"}'; echo 'noise'
echo '{"type":"text","content":"A"}'; printf '{"type":"text","content":"B"}\r\n'; echo '{"type":"text","content":1}')",
       std::string("AB")},
      {"only blanks", R"(echo '{"type":"text","content":"  "}')",
       std::unexpected(std::string("Image subagent (vision-1 via prov) returned no analysis for /x/p.png"))},
      {"failed", "echo ' broken ' >&2; exit 3",
       std::unexpected(std::string("Image subagent failed (exit Some(3)): broken"))},
      {"killed by a signal", "kill -9 $$",
       std::unexpected(std::string("Image subagent failed (exit None): "))},
  };
  for (auto& c : cases) {
    FakeChild child(c.body);
    auto got = image::spawn_image_subagent("/x/p.png", "look", model, image::ChildRunner{child.program, 30s, 1s});
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Without a model the function returns this error, though the runner here is default-made and
  // names no program.
  auto none = image::spawn_image_subagent("/x/p.png", "look", std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("No image-capable model available.")) << none.error();
  auto missing = image::spawn_image_subagent("p.png", "look", model, image::ChildRunner{"/nonexistent/vek", 30s, 1s});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to spawn image subagent: ")) << missing.error();
}

TEST(ImageSubagent, ChildArgumentsEnvironmentAndIsolation) {
  // The script writes its arguments, environment, stdin target and process ids to files beside
  // itself, because its stdout is read as the subagent's answer and can carry only JSON lines.
  FakeChild child("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                  "echo \"$VEK_IMAGE_SUBAGENT\" > \"$(dirname \"$0\")/env\"\n"
                  "readlink /proc/self/fd/0 > \"$(dirname \"$0\")/stdin\"\n"
                  "ps -o pgid= -p $$ | tr -d ' ' > \"$(dirname \"$0\")/pgid\"; echo $$ > \"$(dirname \"$0\")/pid\"\n"
                  "echo '{\"type\":\"text\",\"content\":\"seen\"}'\n");
  auto got = image::spawn_image_subagent("a.png", "what is it", ImageModelChoice{"p1", "m1"},
                                         image::ChildRunner{child.program, 30s, 1s});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "seen");
  auto dir = child.dir.path();
  // The prompt is a single argument that spans three lines: the question, a blank line and the
  // sentence naming the file. That is why the five arguments before it and this one fill eight
  // lines.
  EXPECT_EQ(testing::read_file(dir / "args"), "-p\np1\n-m\nm1\n--json\nwhat is it\n\nPlease analyze this image file: a.png\n");
  EXPECT_EQ(testing::read_file(dir / "env"), "1\n");
  EXPECT_EQ(testing::read_file(dir / "stdin"), "/dev/null\n");
  // A process whose group id equals its own id leads its group. Signals can then go to the child
  // and all its descendants at once without hitting the test process.
  EXPECT_EQ(testing::read_file(dir / "pgid"), testing::read_file(dir / "pid")) << "its own process group";
}

TEST(ImageSubagent, HangingChildIsTerminatedKilledAndReaped) {
  // The child ignores SIGTERM, so only SIGKILL ends it; its own child (in
  // the same group) must end too.
  FakeChild child("trap '' TERM\nsleep 600 &\necho $! > \"$(dirname \"$0\")/grandchild\"\n"
                  "echo $$ > \"$(dirname \"$0\")/pid\"\nwhile true; do sleep 0.05; done\n");
  auto got = image::spawn_image_subagent("a.png", "p", ImageModelChoice{"p", "m"},
                                         image::ChildRunner{child.program, 1s, 200ms});
  const std::expected<std::string, std::string> timed_out = std::unexpected(std::string("Image subagent timed out after 1s"));
  EXPECT_EQ(got, timed_out);
  for (const char* name : {"pid", "grandchild"}) {
    // Both ids were written by the script at its start, before it entered its endless loop, so
    // they are there to read once the one-second limit has passed.
    pid_t pid = std::stoi(testing::read_file(child.dir.path() / name));
    // Reaped: the id no longer names a process (not even a zombie). The
    // grandchild is reaped by init, which may take a moment.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts
      // as existing, so ESRCH shows that the process was reaped and not merely killed. Other
      // errors, such as a lack of permission, do not count as gone.
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      // Two hundred tries of 10 ms give the process about two seconds to disappear before the
      // check fails.
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << name;
  }
}

// Runs the whole detour with the built binary as the child: the engine in this process gets its
// replies from the scripted provider, while the child talks to a local test server. It is skipped
// when the binary cannot be found.
TEST(ImageSubagent, TheRealProgramAnswersThroughAScriptedModel) {
  const char* dir = std::getenv("VEK_TEST_BINARY_DIR");
  if (!dir) GTEST_SKIP() << "needs the built program";
  std::filesystem::path vek = std::filesystem::path(dir) / "bin" / "vek";
  if (!std::filesystem::exists(vek)) GTEST_SKIP() << "needs the built program";
  testing::TempHome home;
  http::testing::TestServer server;
  auto event = [](const std::string& name, const std::string& data) { return "event: " + name + "\ndata: " + data + "\n\n"; };
  server.on("/v1/messages",
            std::vector<http::testing::Script>{http::testing::Script{
                200,
                "text/event-stream",
                {event("message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3,"output_tokens":0}}})"),
                 event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
                 event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"A red square."}})"),
                 event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
                 event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"),
                 event("message_stop", R"({"type":"message_stop"})")}}});
  // VEK_IMAGE_SUBAGENT must not be set in this process, or the engine would let the read tool run
  // and no child would be started.
  testing::EnvGuard env({"VEK_IMAGE_SUBAGENT", "ANTHROPIC_AUTH_TOKEN"});
  // The child inherits this environment, so its model request goes to the local server.
  env.set("ANTHROPIC_BASE_URL", server.base_url());
  env.set("ANTHROPIC_API_KEY", "test-key");

  Pipeline p({calls_reply({call("c1", "read", {{"path", "shot.png"}})}), FakeReply::text({"done"})});
  p.engine->set_image_model_lookup([] { return ImageModelChoice{"anthropic", "claude-test"}; });
  p.engine->set_image_runner(image::ChildRunner{vek, 60s, 2s});
  p.session.push_user("look at shot.png");
  ASSERT_TRUE(p.engine->run_turn(p.session));
  // Message 0 is the user's, message 1 the model's tool call, and message 2 holds the results.
  auto results = p.results_at(2);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content, "A red square.");
  EXPECT_FALSE(results[0].is_error.value_or(false));
  EXPECT_TRUE(p.probe.log.empty()) << "the read tool never ran";
  auto seen = server.requests();
  // The one request is the child's; the parent's two model replies come from the script and do not
  // touch the server.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find("Please analyze this image file: shot.png"), std::string::npos) << seen[0].body;
}

TEST(ImageHelpers, PathsPromptsAndSwitches) {
  struct Case {
    std::string tool;
    json input;
    bool involves;
  };
  // Only the last extension counts and its case does not, so "Photo.JPG" is an image while
  // "photo.jpg.txt" and a bare "jpg" are not. The path must be a string under the key "path", and
  // the tool must be one that reads images: a write to "a.png" stays an ordinary write.
  const Case cases[] = {
      {"read", {{"path", "/tmp/Photo.JPG"}}, true},  {"read", {{"path", "photo.jpg.txt"}}, false},
      {"read", {{"path", "jpg"}}, false},            {"view_image", {{"path", "a.heif"}}, true},
      {"image_view", {{"path", "a.tif"}}, true},     {"read", {{"path", 5}}, false},
      {"write", {{"path", "a.png"}}, false},         {"read", {{"file_path", "a.png"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(image::tool_involves_image(c.tool, c.input), c.involves) << c.input.dump();
  EXPECT_EQ(image::extract_image_prompt(json{{"prompt", "why"}}), "why");
  // A prompt that is not a string is passed over for the default instead of being an error.
  EXPECT_EQ(image::extract_image_prompt(json{{"prompt", 1}}), image::kDefaultPrompt);
  EXPECT_EQ(image::kDefaultPrompt.size(), 62u);

  struct Switch {
    std::optional<std::string> value;
    bool on;
  };
  // On means exactly "1", or "true" in any mix of cases. Blanks are not trimmed, so " 1" is off,
  // as are an empty value and a byte that is not valid UTF-8.
  const Switch switches[] = {{"1", true},     {"TRUE", true},   {"tRuE", true},  {" 1", false},
                             {"yes", false},  {"", false},      {std::nullopt, false}, {"\xff", false}};
  for (const auto& s : switches) {
    testing::EnvGuard env;
    env.set("VEK_MULTITASK", s.value);
    EXPECT_EQ(image::multitask_enabled(), s.on) << s.value.value_or("<unset>");
  }
  testing::EnvGuard env;
  // The two switches treat an empty value differently: it turns this one on and leaves multitask
  // off. A value that is not valid UTF-8 counts as off for both.
  env.set("VEK_IMAGE_SUBAGENT", "\xff");
  EXPECT_FALSE(image::in_image_subagent());
  env.set("VEK_IMAGE_SUBAGENT", "");
  EXPECT_TRUE(image::in_image_subagent());
}

TEST(ImageHelpers, ImageSourceFromAFile) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.JPEG", "abcd");
  auto source = image::image_source_from_path(dir.path() / "a.JPEG");
  ASSERT_TRUE(source);
  // The media type follows the extension whatever its case. The four bytes "abcd" encode as "YWJj"
  // for the first three and "ZA==" for the last one.
  EXPECT_EQ(*source, (provider::ImageSource{"base64", "image/jpeg", "YWJjZA=="}));
  EXPECT_FALSE(image::image_source_from_path(dir.path() / "missing.png"));
  EXPECT_FALSE(image::image_source_from_path(dir.path())) << "a folder";
}

TEST(ImageHelpers, ModelChoicePrefersTheFirstLocalEntry) {
  using E = image::CatalogEntry;
  struct Case {
    std::string name;
    std::vector<E> entries;
    std::optional<ImageModelChoice> want;
  };
  // The three flags of an entry are, in order: available, able to see images, and local. An entry
  // needs the first two to be considered at all. Among those left the first local one wins, and a
  // remote one is taken only when no local one qualifies.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"remote before local",
       {{"r", "remote", true, true, false}, {"l", "local", true, true, true}},
       ImageModelChoice{"l", "local"}},
      {"two local", {{"a", "1", true, true, true}, {"b", "2", true, true, true}}, ImageModelChoice{"a", "1"}},
      {"only remote", {{"x", "0", false, true, true}, {"r", "remote", true, true, false}}, ImageModelChoice{"r", "remote"}},
      {"unavailable or blind",
       {{"a", "1", false, true, true}, {"b", "2", true, false, true}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image::choose_image_model(c.entries), c.want) << c.name;
}

TEST(ResultCache, KeysAndTruncation) {
  // The members come out sorted by name, so two calls whose inputs differ only in member order
  // share one cache entry.
  EXPECT_EQ(ResultCache::key("read", provider::JsonValue(json{{"z", 1}, {"a", "x"}})), R"(read:{"a":"x","z":1})");
  EXPECT_NE(ResultCache::key("read", provider::JsonValue(json{{"a", 1}})),
            ResultCache::key("read", provider::JsonValue(json{{"a", 2}})));
  // The key uses the name it is given and does not resolve aliases, so "cat" and "read" with equal
  // input are two entries.
  EXPECT_NE(ResultCache::key("cat", provider::JsonValue(json{{"a", 1}})),
            ResultCache::key("read", provider::JsonValue(json{{"a", 1}})));

  struct Case {
    std::string content;
    std::string want;
    size_t full_size = 0;  // what the tool read before keeping part of it
  };
  std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit is 4096 bytes, and text of exactly that length is kept whole. In the third case the
  // three-byte character starts at byte 4095 and would be split at the limit, so the cut moves
  // back to 4095, while the notice still gives the full 4098. A full_size of 0 means the content's
  // own length is reported.
  const Case cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), std::string(4096, 'a') + "\n[truncated — 4097 bytes total]"},
      {std::string(4095, 'a') + euro, std::string(4095, 'a') + "\n[truncated — 4098 bytes total]"},
      // A command's 2.4 MB of output the tool cut to 100,023 bytes: the
      // notice gives what the command wrote.
      {std::string(100023, 'a'), std::string(4096, 'a') + "\n[truncated — 2400000 bytes total]", 2400000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_output(c.content, c.full_size), c.want) << c.content.size();
}

// The tool results stored for round `n` (1-based) of the turn.
std::vector<std::pair<std::string, std::string>> round_results(Pipeline& p, size_t n) {
  // The user's message is at index 0 and each round adds two, the model's calls and then their
  // results, so round 3 is at index 6. This holds only for the first turn of a session.
  Pairs out;
  for (const auto& r : p.results_at(2 * n)) out.emplace_back(r.tool_use_id, r.content);
  return out;
}

TEST(ToolRound, CacheServesRepeatedReadsUntilAChange) {
  Pipeline p({calls_reply({call("r1", "read", {{"path", "a"}})}),
              calls_reply({call("r2", "glob", {{"path", "g"}})}),
              calls_reply({call("r3", "read", {{"path", "a"}}), call("r4", "read", {{"path", "a"}})}),
              calls_reply({call("w1", "write", {{"path", "a"}}), call("r5", "read", {{"path", "a"}})}),
              calls_reply({call("w2", "write", {{"path", "a"}}), call("b1", "bash", {{"path", "make"}})}),
              calls_reply({call("b2", "bash", {{"path", "make"}}), call("r6", "read", {{"path", "a"}})}),
              calls_reply({call("r7", "read", {{"path", "a"}})}),
              FakeReply::text({"fin"})});
  p.session.push_user("go");
  ASSERT_TRUE(p.engine->run_turn(p.session));
  // Cached answers carry the ids of the new calls, r3 and r4, and not that of the call that first
  // filled the cache.
  EXPECT_EQ(round_results(p, 3), (Pairs{{"r3", "read:a"}, {"r4", "read:a"}}));
  EXPECT_EQ(round_results(p, 6), (Pairs{{"b2", "bash:make"}, {"r6", "read:a"}}));
  std::vector<std::string> starts;
  for (const auto& line : p.probe.log)
    if (line.starts_with("start")) starts.push_back(line.substr(6));
  // Eight starts for eleven calls: r3, r4 and r7 are answered from the cache. In round 4 the write
  // empties it, so r5 reads "a" again, and in round 6 the command does the same before r6.
  EXPECT_EQ(starts, (std::vector<std::string>{"read:a",             // round 1
                                              "glob:g",             // round 2; round 3 from the cache
                                              "write:a", "read:a",  // a read after a write in the round
                                              "write:a", "bash:make",
                                              "bash:make", "read:a"}))  // mutating calls never cached
      << "round 7 is served by round 6's read";

  // A new turn starts with an empty cache.
  p.fake->push(calls_reply({call("r8", "read", {{"path", "a"}})}));
  p.fake->push(FakeReply::text({"again"}));
  p.session.push_user("more");
  ASSERT_TRUE(p.engine->run_turn(p.session));
  EXPECT_EQ(p.probe.log.back(), "end read:a");
  // Each run logs a start and an end, so the eight earlier runs gave 16 lines and the read of the
  // new turn adds two.
  EXPECT_EQ(p.probe.log.size(), 2 * starts.size() + 2);
}

// A subagent call is work, not a read: the same Task or Multitask twice in a
// turn runs twice (even as a tool that may run beside others), and a read
// after it is not answered with what the read saw before it.
TEST(ToolRound, SubagentCallsAreNeverCached) {
  for (const char* name : {"Task", "Multitask"}) {
    Pipeline p({calls_reply({call("r1", "read", {{"path", "a"}}), call("t1", name, {{"path", "x"}})}),
                calls_reply({call("t2", name, {{"path", "x"}}), call("r2", "read", {{"path", "a"}})}),
                calls_reply({call("t3", name, {{"path", "x"}}), call("t4", name, {{"path", "x"}})}),
                FakeReply::text({"fin"})});
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::make_unique<ProbeTool>("read", true, p.probe));
    // Registered as concurrency-safe on purpose: being safe to run beside others must not be
    // enough to make a result cacheable. These tools replace the set that Pipeline installed.
    tools.push_back(std::make_unique<ProbeTool>(name, true, p.probe));
    p.engine->set_tools(std::move(tools));
    p.session.push_user("go");
    ASSERT_TRUE(p.engine->run_turn(p.session));
    std::vector<std::string> starts;
    for (const auto& line : p.probe.log)
      if (line.starts_with("start")) starts.push_back(line.substr(6));
    // Calls of one round run together, in any order.
    std::sort(starts.begin(), starts.end());
    const std::string sub = std::string(name) + ":x";
    // All four subagent calls run, including t3 and t4, which are identical and stand in the same
    // round. "read:a" runs twice because the subagent calls between r1 and r2 may have changed the
    // file.
    std::vector<std::string> want{"read:a", "read:a", sub, sub, sub, sub};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(starts, want) << name;
    EXPECT_EQ(round_results(p, 3), (Pairs{{"t3", sub}, {"t4", sub}})) << name;
  }
}

TEST(ToolRound, RefusedReadIsCachedButRefusedWriteIsAskedAgain) {
  Pipeline p({calls_reply({call("r1", "read", {{"path", "a"}}), call("w1", "write", {{"path", "b"}})}),
              calls_reply({call("w2", "write", {{"path", "b"}})}),
              calls_reply({call("r2", "read", {{"path", "a"}})}),
              FakeReply::text({"fin"})},
             PermissionMode::Ask);
  p.questions.answer = PromptChoice::No;
  p.session.push_user("go");
  ASSERT_TRUE(p.engine->run_turn(p.session));
  // Neither write ever ran, yet the read in round 3 is asked about again: the cache is emptied
  // because a mutating tool was called, whatever came of the call.
  EXPECT_EQ(p.questions.asked, (std::vector<std::string>{"read {\"path\":\"a\"}", "write {\"path\":\"b\"}",
                                                         "write {\"path\":\"b\"}", "read {\"path\":\"a\"}"}))
      << "the write cleared the cache, so round 3 asks again";
  EXPECT_EQ(round_results(p, 3), (Pairs{{"r2", "tool call declined by user"}}));
}

// An engine whose questions go through the interface's event channel, so
// the question text is the one the user sees; a thread answers them.
struct Asked {
  std::unique_ptr<Engine> engine;
  std::vector<std::string> prompts;
  PromptChoice answer = PromptChoice::Yes;
  std::vector<ToolCallRecord> ran;

  Asked(const testing::TempDir& work, PermissionMode mode, std::vector<std::string> allow,
        std::vector<std::string> deny, std::vector<tool::ToolPtr> tools) {
    permissions::PermissionRules rules;
    rules.mode = mode;
    rules.allow = std::move(allow);
    rules.deny = std::move(deny);
    engine = std::make_unique<Engine>(std::make_unique<FakeProvider>(std::vector<FakeReply>{}), rules, work.path(),
                                      config::IdentityConfig{});
    engine->set_console(Console{[](std::string_view) {}, [](std::string_view) {}});
    engine->set_tools(std::move(tools));
  }
  ToolExecution run(std::vector<ToolCallRecord> calls) {
    // Every run gets a fresh channel. With a sender set, the engine also reports the start and end
    // of each tool on it, and the loop below drops those events.
    auto [tx, rx] = make_event_channel();
    engine->set_ui_sender(tx);
    // The answers need a thread of their own, because execute_tools blocks on each question until
    // its reply arrives. The 50 ms limit on each receive lets the loop notice a stop request when
    // no more events come.
    std::jthread answerer([&, rx = std::move(rx)](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        auto ev = rx.recv_for(50ms);
        if (!ev) continue;
        if (auto* q = std::get_if<EngineEvent::PermissionRequest>(&ev->value)) {
          prompts.push_back(q->prompt);
          q->reply.send(answer);
        }
      }
    });
    // The calls have finished before `answerer` is destroyed, and its destructor requests the stop
    // and joins. After run() returns, `prompts` can therefore be read without a lock.
    return engine->execute_tools(calls);
  }
};

// A stand-in MCP client: every call answers "ran <server>/<tool>".
struct EchoClient : tool::mcp::Client {
  // Lists nothing, because the test hands its tool specs to discovered_tools itself; only
  // call_tool is used.
  std::vector<tool::mcp::McpToolSpec> list_tool_specs() override { return {}; }
  std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                    const nlohmann::json&) override {
    return fmt::format("ran {}/{}", server, tool);
  }
};

// Trust lifts the question only where the mode would let other tools go: in accept-edits if the
// call does not reach outside the project, in auto if it is not destructive. In ask mode even a
// trusted server's tool is asked about, and an allow rule works without any trust.
TEST(ToolGate, McpToolsAskInEveryModeButBypassUnlessTrustedOrAllowed) {
  struct Case {
    std::string name;
    PermissionMode mode;
    bool trusted;
    std::vector<std::string> allow;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"ask mode", PermissionMode::Ask, false, {}, true},
      {"accept-edits", PermissionMode::AcceptEdits, false, {}, true},
      {"auto", PermissionMode::Auto, false, {}, true},
      {"bypass", PermissionMode::Bypass, false, {}, false},
      {"trusted, accept-edits", PermissionMode::AcceptEdits, true, {}, false},
      {"trusted, auto", PermissionMode::Auto, true, {}, false},
      {"trusted, ask mode", PermissionMode::Ask, true, {}, true},
      {"allowed by a rule", PermissionMode::AcceptEdits, false, {"mcp__every__get-env"}, false},
      {"another tool allowed", PermissionMode::AcceptEdits, false, {"mcp__every__echo"}, true},
  };
  testing::TempHome home;
  testing::TempDir work;
  tool::mcp::set_client(std::make_shared<EchoClient>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = tool::mcp::discovered_tools(
        {tool::mcp::McpToolSpec{"every", "get-env", "env", json{{"type", "object"}}, c.trusted}});
    Asked a(work, c.mode, c.allow, {}, std::move(tools));
    // Answering No makes the two outcomes differ in the result as well: a question ends in a
    // refusal, and a call let through ends in the client's echo.
    a.answer = PromptChoice::No;
    auto exec = a.run({call("1", "mcp__every__get-env", json::object())});
    ASSERT_EQ(exec.results.size(), 1u);
    if (c.asks) {
      ASSERT_EQ(a.prompts.size(), 1u);
      EXPECT_NE(a.prompts[0].find("MCP server 'every', tool 'get-env'"), std::string::npos) << a.prompts[0];
      EXPECT_EQ(exec.results[0].content, "tool call declined by user");
    } else {
      EXPECT_TRUE(a.prompts.empty());
      EXPECT_EQ(exec.results[0].content, "ran every/get-env");
    }
  }
  // The client is set through a free function and not on the engine, so without this it would stay
  // in place for later tests.
  tool::mcp::set_client(nullptr);
}

// Rewrites a call's input to its "rewrite" member.
struct RewritingHooks : HookSeam {
  PreOutcome pre_tool_use(std::string_view, std::string_view, provider::JsonValue input) override {
    // The new input is the "rewrite" member alone; the original path and the "rewrite" key itself
    // are gone from what the gate and the tool see next.
    if (input.get().contains("rewrite")) return {std::nullopt, provider::JsonValue(input.get()["rewrite"])};
    return {std::nullopt, input};
  }
  std::vector<std::string> post_tool_use(std::string_view, std::string_view, const provider::JsonValue&,
                                         std::string_view, bool) override {
    return {};
  }
};

// The model's own path, inside.txt, is covered by an allow rule, so the first pass through the
// gate is silent and any question comes from the second pass, on the rewritten input.
TEST(ToolGate, InputAHookRewroteIsJudgedAgain) {
  testing::TempHome home;
  testing::TempDir work;
  testing::TempDir elsewhere;
  const std::string outside = (elsewhere.path() / "outside.txt").string();
  struct Case {
    std::string name;
    json input;
    PromptChoice answer;
    std::vector<std::string> prompts;  // what was asked (the summaries' start)
    std::string result;
  };
  // The first case shows that an unchanged input is not judged twice. A rewrite outside the
  // project leaves the rule's reach and is asked about, a rewrite onto secret.txt is refused
  // without a question, and the last one differs only by "x", so it is judged again but still
  // matches the allow rule.
  const std::vector<Case> cases = {
      {"allowed call kept as it was", json{{"path", "inside.txt"}}, PromptChoice::No, {}, "write:inside.txt"},
      {"rewrite out of the project needs a new answer: no",
       json{{"path", "inside.txt"}, {"rewrite", {{"path", outside}}}},
       PromptChoice::No,
       {"write(" + outside + ")"},
       "tool call declined by user"},
      {"rewrite out of the project needs a new answer: yes",
       json{{"path", "inside.txt"}, {"rewrite", {{"path", outside}}}},
       PromptChoice::Yes,
       {"write(" + outside + ")"},
       "write:" + outside},
      {"rewrite onto a denied file", json{{"path", "inside.txt"}, {"rewrite", {{"path", "secret.txt"}}}},
       PromptChoice::Yes,
       {},
       "tool 'write' blocked by deny rule"},
      {"rewrite the rule still allows", json{{"path", "inside.txt"}, {"rewrite", {{"path", "inside.txt"}, {"x", 1}}}},
       PromptChoice::No,
       {},
       "write:inside.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the tools and the engine, which refer to it, so that it is destroyed after
    // them; a new one is made for each case.
    Probe probe;
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::make_unique<ProbeTool>("write", false, probe));
    Asked a(work, PermissionMode::Ask, {"Write(inside.txt)"}, {"Write(secret.txt)"}, std::move(tools));
    a.engine->set_hooks(std::make_shared<RewritingHooks>());
    a.answer = c.answer;
    auto exec = a.run({call("1", "write", c.input)});
    ASSERT_EQ(exec.results.size(), 1u);
    EXPECT_EQ(exec.results[0].content, c.result);
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(a.prompts.size(), c.prompts.size());
    for (size_t i = 0; i < c.prompts.size(); ++i) {
      EXPECT_TRUE(a.prompts[i].starts_with(c.prompts[i])) << a.prompts[i];
      // The word comes from the reason that gate_call adds only when it judges a hook's input, so
      // it proves that the question came from the second pass.
      EXPECT_NE(a.prompts[i].find("rewrote"), std::string::npos) << a.prompts[i];
    }
  }
}

}  // namespace
}  // namespace vek::engine
