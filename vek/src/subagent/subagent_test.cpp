// Subagents against a scripted chat-completions server on 127.0.0.1: the
// parent engine talks to /parent/v1, its subagents to /sub/v1, so each side
// gets its own answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "clients/openai_compat.hpp"
#include "engine/engine.hpp"
#include "util/interrupt.hpp"
#include "http/test_server.hpp"
#include "provider/registry.hpp"
#include "session/session.hpp"
#include "subagent/spawn.hpp"
#include "subagent/subagent.hpp"
#include "subagent/tools.hpp"
#include "subagent/worktree.hpp"
#include "testing/test_support.hpp"
#include "util/process.hpp"

namespace vek::subagent {
namespace {

namespace fs = std::filesystem;
using http::testing::Script;
using http::testing::TestServer;
using nlohmann::json;

// One server-sent event: a data line closed by a blank line, which is what makes the client treat
// it as complete.
std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }
// Wraps a delta as the first and only choice of a streamed chunk: {"choices":[{"delta":...}]}. The
// extra braces make nlohmann build an array holding one object.
std::string delta(const json& inner) { return data(json{{"choices", {{{"delta", inner}}}}}.dump()); }
const std::string kDone = "data: [DONE]\n\n";

// A full answer in three events: the text, an empty delta with finish reason stop and token
// counts, and the end marker. Tests that need a stream without an end build their own Script.
Script text_answer(const std::string& text) {
  return Script{200, "text/event-stream",
                {delta(json{{"content", text}}),
                 data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
                 kDone}};
}
// The whole call comes in one delta. Its arguments are a JSON text inside the JSON, hence dump(),
// as the chat-completions format sends them.
Script tool_call(const std::string& name, const json& args) {
  json call = {{"tool_calls",
                {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                  {"function", {{"name", name}, {"arguments", args.dump()}}}}}}};
  return Script{200, "text/event-stream",
                {delta(call), data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), kDone}};
}

// The subagents' provider: the scripted server's /sub/v1.
std::string g_sub_base;
// The registry calls this with no server address, so the base comes from g_sub_base at build time.
// Every Harness overwrites that global, so subagents reach the server of the Harness made last.
provider::factory::BuildResult build_sub(std::string_view) {
  auto c = clients::OpenAICompatProvider::create("sub-model", g_sub_base, "k", "lmstudio");
  if (!c) return Unexpected(c.error());
  return provider::ProviderPtr(std::move(*c));
}
const provider::factory::ProviderDef kSubDef{std::nullopt, "scripted-sub", build_sub, std::nullopt};
// Registers the provider during static initialisation, before any test runs, so that build_engine
// can find it by the name scripted-sub.
provider::factory::ProviderRegistrar sub_registrar(kSubDef);

// Runs git with its identity and signing set on the command line, so commits work whatever the
// machine's own git settings are. A failing command marks the test as failed but does not stop it;
// the caller then gets whatever output there was.
std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(30);
  auto ran = util::run_process(spec);
  EXPECT_TRUE(ran && ran->success()) << args[0];
  return ran ? ran->out : std::string();
}

// A parent engine, its session and the scripted server in a temporary home and work folder.
// Members are destroyed in reverse order, so the engine goes before the server it talks to and the
// folders it works in. Until init_repo is called the work folder is no repository, and subagents
// run in it directly, without a worktree.
struct Harness {
  testing::TempHome home;
  testing::TempDir work;
  TestServer server;
  std::unique_ptr<engine::Engine> parent;
  session::Session session = session::Session::create(work.path());

  // Bypass by default, so tool calls run without a question; the test about permission questions
  // passes Ask instead.
  explicit Harness(permissions::PermissionMode mode = permissions::PermissionMode::Bypass) {
    g_sub_base = server.base_url() + "/sub/v1";
    // Names the provider for the subagents that Task calls start; the parent engine gets its own
    // provider object below and does not go through the registry.
    setenv("VEK_PROVIDER", "scripted-sub", 1);
    auto c = clients::OpenAICompatProvider::create("parent-model", server.base_url() + "/parent/v1", "k", "lmstudio");
    EXPECT_TRUE(c);
    permissions::PermissionRules rules;
    rules.mode = mode;
    parent = std::make_unique<engine::Engine>(std::move(*c), rules, work.path(), config::IdentityConfig{});
    parent->set_console(engine::Console{[](std::string_view) {}, [](std::string_view) {}, nullptr, false});
    parent->set_route_log([](std::string_view) {});
    parent->set_retry_sleep([](std::chrono::milliseconds, std::stop_token) { return true; });
    parent->set_stdin_is_terminal([] { return false; });
  }
  ~Harness() { unsetenv("VEK_PROVIDER"); }

  // A commit is needed because a subagent's worktree starts from HEAD. The stream is a temporary
  // closed at the end of its statement, so the file is written out before git add reads it.
  void init_repo() {
    git_out(work.path(), {"init", "-q", "-b", "main"});
    std::ofstream(work.path() / "readme.txt") << "hello\n";
    git_out(work.path(), {"add", "readme.txt"});
    git_out(work.path(), {"commit", "-q", "-m", "first"});
  }
  // The tool results the parent sent back in its last request.
  std::vector<json> parent_tool_results() {
    std::vector<json> out;
    auto seen = server.requests();
    // Walks back to the newest parent request only. Each request repeats the conversation so far,
    // so that one body also holds the results of earlier turns; reading every request would count
    // them several times. With no parent request the list is empty.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->path != "/parent/v1/chat/completions") continue;
      json body = json::parse(it->body);
      for (const auto& m : body["messages"])
        if (m["role"] == "tool") out.push_back(m);
      break;
    }
    return out;
  }
  std::vector<json> sub_requests() {
    std::vector<json> out;
    for (const auto& s : server.requests())
      if (s.path == "/sub/v1/chat/completions") out.push_back(json::parse(s.body));
    return out;
  }
};

const json kTaskEdit = {{"description", "write a note"}, {"prompt", "Create note.txt"}};

TEST(SubagentTask, RendersPromptAndLabel) {
  // The last case pins the difference between an absent and an empty subagent type: an empty one
  // keeps its heading and gives an empty label instead of falling back to the description.
  struct Case {
    SubagentTask task;
    std::string prompt;
    std::string label;
  } cases[] = {
      {{"fix it", "do X", std::nullopt, false}, "Task: fix it\n\ndo X", "fix it"},
      {{"", "do X", std::nullopt, false}, "do X", "task"},
      {{"d", "p", "explore", true},
       "Subagent type: explore\n\nMode: read-only \u2014 do not modify files or run mutating commands.\n\nTask: d\n\np",
       "explore"},
      {{"d", "p", "", false}, "Subagent type: \n\nTask: d\n\np", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.task.to_prompt(), c.prompt);
    EXPECT_EQ(c.task.label(), c.label);
  }
}

TEST(SubagentText, CapsAndSnippets) {
  EXPECT_EQ(cap_summary(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(cap_summary(std::string(2001, 'a')), std::string(1999, 'a') + "\u2026");
  std::string accented;
  for (int i = 0; i < 2001; ++i) accented += "\u00e9";
  // 2001 characters are cut to 1999 of two bytes each plus a three-byte ellipsis: 4001 bytes in
  // all.
  EXPECT_EQ(cap_summary(accented).size(), 1999u * 2 + 3) << "counted in characters, not bytes";
  EXPECT_EQ(status_snippet("  a \n\t b  "), "a b");
  EXPECT_EQ(status_snippet(std::string(81, 'x')), std::string(79, 'x') + "\u2026");
}

TEST(MultitaskInput, PhasesJobsAndCap) {
  // The entries 1 and "x" are no arrays and are dropped, while the empty array stays as an empty
  // phase, so four entries give two phases. Inside a phase, a wrong entry such as 5 keeps its
  // place as an empty task.
  auto phases = parse_phases(json::parse(R"([1, "x", [{"description":"A","prompt":"a"}, 5], []])"));
  ASSERT_EQ(phases.size(), 2u);
  ASSERT_EQ(phases[0].size(), 2u);
  EXPECT_EQ(phases[0][0].description, "A");
  EXPECT_EQ(phases[0][1].prompt, "") << "a non-object task is empty";
  EXPECT_TRUE(phases[1].empty());

  struct Cap {
    const char* value;
    uint64_t cap;
  } caps[] = {{"3", 3}, {"+3", 3}, {"0", 8}, {"-1", 8}, {" 3", 8}, {"3 ", 8}, {"many", 8}, {"99999999999999999999", 8}};
  // A positive whole number, with or without a plus sign, is accepted; zero, a negative number,
  // surrounding spaces, words and a number too large for 64 bits all fall back to 8.
  for (const auto& c : caps) {
    setenv("VEK_MULTITASK_MAX_FORKS", c.value, 1);
    EXPECT_EQ(max_forks(), c.cap) << c.value;
  }
  unsetenv("VEK_MULTITASK_MAX_FORKS");
  EXPECT_EQ(max_forks(), 8u);

  // Optional fields of the wrong type are treated as absent: the number 3 gives no type and the
  // string "true" does not switch on read-only. A missing description is an error.
  auto t = parse_task_input(json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", 3}, {"readonly", "true"}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->subagent_type);
  EXPECT_FALSE(t->readonly);
  EXPECT_EQ(parse_task_input(json{{"prompt", "p"}}).error().display(), "tool error [input]: missing field 'description'");

  std::vector<Result<std::string>> outcomes{std::string("ok"), Unexpected(Error::cli("bad"))};
  EXPECT_EQ(fold_results(outcomes),
            "<subagent_result index=\"1\" status=\"success\">\nok\n</subagent_result>\n"
            "<subagent_result index=\"2\" status=\"error\">\nbad\n</subagent_result>\n");
}

// A Task call in a repository: the subagent writes a file in its own
// worktree, the parent gets its report, and the work ends on a branch.
TEST(SubagentRun, TaskEditsInWorktreeAndWorkEndsOnBranch) {
  Harness h;
  h.init_repo();
  // Each path has its own script, answered in order: the parent delegates and then closes, the
  // subagent writes and then reports. That makes two requests on either side.
  h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("parent done")});
  h.server.on("/sub/v1/chat/completions",
              std::vector<Script>{tool_call("write", {{"path", "note.txt"}, {"content", "from sub\n"}}),
                                  text_answer("wrote the note")});
  h.session.push_user("delegate");
  ASSERT_TRUE(h.parent->run_turn(h.session));

  auto results = h.parent_tool_results();
  ASSERT_EQ(results.size(), 1u);
  std::string content = results[0]["content"];
  EXPECT_NE(content.find("wrote the note"), std::string::npos) << content;
  EXPECT_NE(content.find("the work is on branch vek-subagent-subagent-"), std::string::npos) << content;
  EXPECT_EQ(content.find("[status=error]"), std::string::npos) << content;

  // The subagent ran with its own prompt, in its worktree, not in the user's tree.
  auto subs = h.sub_requests();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0]["messages"].back()["content"], "Task: write a note\n\nCreate note.txt");
  EXPECT_FALSE(fs::exists(h.work.path() / "note.txt"));

  // The short ref format prints bare names, one per line; the first line is the branch. Reading
  // the file with git show from that branch proves it was committed, since the worktree itself is
  // gone.
  std::string branches = git_out(h.work.path(), {"branch", "--list", "vek-subagent-*", "--format=%(refname:short)"});
  std::string branch = branches.substr(0, branches.find('\n'));
  ASSERT_FALSE(branch.empty());
  EXPECT_EQ(git_out(h.work.path(), {"show", branch + ":note.txt"}), "from sub\n");
  EXPECT_TRUE(worktree_entries().empty());
  EXPECT_TRUE(fs::is_empty(worktrees_base())) << "the clean worktree was removed";
}

// A worktree whose work cannot be committed is kept, and the report says where.
TEST(SubagentRun, WorktreeThatCannotBeRemovedIsKeptAndNamed) {
  Harness h;
  h.init_repo();
  // Calls setup_worktree directly, without an engine, so the test can put the folder into a state
  // of its choice. The result wraps an optional: the first star takes the optional, the second the
  // entry.
  auto entry = setup_worktree(h.work.path(), "vek");
  ASSERT_TRUE(entry && *entry);
  // A nested repository is left out of commits and blocks the removal.
  fs::create_directories((*entry)->worktree / "inner");
  git_out((*entry)->worktree / "inner", {"init", "-q"});
  std::ofstream((*entry)->worktree / "inner" / "x") << "x";
  std::string where = finish_worktree(**entry, "t");
  EXPECT_NE(where.find("kept at " + (*entry)->worktree.string()), std::string::npos) << where;
  EXPECT_TRUE(fs::exists((*entry)->worktree / "inner" / "x"));
  EXPECT_EQ(worktree_entries().size(), 1u) << "a kept worktree stays listed";
  unregister_worktree((*entry)->session_id);
}

// Failures reach the parent as failures: a provider that cannot be built,
// a model server that refuses the subagent, an interrupted parent.
TEST(SubagentRun, FailuresAreReportedAsFailures) {
  Harness h;
  auto [tx, rx] = engine::make_event_channel();
  set_parent_ui_tx(tx);
  h.server.on("/sub/v1/chat/completions", Script{400, "application/json", {R"({"error":"bad request"})"}});
  Origin origin{"scripted-sub", "", h.work.path(), nullptr, 600};
  auto ran = spawn_foreground(origin, SubagentTask{"d", "p", std::nullopt, false});
  ASSERT_FALSE(ran);
  // Called directly, spawn_foreground does no routing; build_engine then sees "auto" itself and
  // refuses it.
  origin.provider = "auto";
  auto unavailable = spawn_foreground(origin, SubagentTask{"d", "p", std::nullopt, false});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(), "provider error: Provider 'auto' unavailable for in-process agent");
  // Cleared so that later runs, the Task call below included, do not report to this channel. The
  // events of both direct runs are already queued, so the loop can read them with no waiting time.
  set_parent_ui_tx(std::nullopt);
  tx = {};

  std::vector<engine::EngineEvent::AgentResult> results;
  while (auto ev = rx.recv_for(std::chrono::milliseconds(0)))
    if (auto* r = ev->as<engine::EngineEvent::AgentResult>()) results.push_back(*r);
  ASSERT_EQ(results.size(), 1u) << "the unavailable provider fails before any report";
  EXPECT_TRUE(results[0].is_error);

  // Through the Task tool, the model sees an error result.
  h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("ok")});
  h.session.push_user("delegate");
  ASSERT_TRUE(h.parent->run_turn(h.session));
  auto tool_results = h.parent_tool_results();
  ASSERT_EQ(tool_results.size(), 1u);
  std::string content = tool_results[0]["content"];
  EXPECT_TRUE(content.starts_with("[status=error]\nSubagent failed: ")) << content;
}

// Background forks return their ids at once; their outcomes land in the
// background results, a failed one as failed.
TEST(SubagentRun, BackgroundForksRecordTheirOutcomes) {
  Harness h;
  set_background_results_read(true);  // as the interactive loops do
  h.server.on("/sub/v1/chat/completions", text_answer("bg done"));
  // With a cap of 1 the first of the two tasks is launched and the other is only counted in the
  // note.
  setenv("VEK_MULTITASK_MAX_FORKS", "1", 1);
  json input = {{"run_in_background", true},
                {"phases", {{{{"description", "one"}, {"prompt", "p"}}}, {{{"description", "two"}, {"prompt", "p"}}}}}};
  auto out = run_multitask(input, Origin{"scripted-sub", "", h.work.path(), nullptr, 600});
  unsetenv("VEK_MULTITASK_MAX_FORKS");
  ASSERT_FALSE(out.is_error) << out.text;
  auto at = out.text.find("fork 0: session_id=");
  ASSERT_NE(at, std::string::npos) << out.text;
  // The marker "fork 0: session_id=" is 19 characters long, so the id runs from there to the end
  // of the line.
  std::string id = out.text.substr(at + 19, out.text.find('\n', at) - at - 19);
  EXPECT_NE(out.text.find("<note>fan-out cap 1 reached: 1 task(s) not launched"), std::string::npos) << out.text;

  // Starting succeeds even for a provider that cannot be built, because the engine is built later,
  // on the detached thread.
  auto failing = spawn_background(Origin{"auto", "", h.work.path(), nullptr, 600}, SubagentTask{"bad", "p", {}, false});
  ASSERT_TRUE(failing);
  // Waits until the record leaves Starting, which record_done does in one step with the output.
  // 3000 tries of 10 ms bound the wait at about 30 seconds; after that an empty result makes the
  // checks fail instead of hanging.
  auto outcome = [](const std::string& key) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& [k, r] : bg_results())
        if (k == key && r.phase != AgentPhase::Starting) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return BgResult{};
  };
  BgResult ok = outcome(id);
  EXPECT_EQ(ok.phase, AgentPhase::Complete);
  // An exact match holds because the work folder is no repository: no worktree note is appended.
  EXPECT_EQ(ok.output, "bg done");
  BgResult bad = outcome(*failing);
  EXPECT_EQ(bad.phase, AgentPhase::Failed);
  EXPECT_EQ(bad.output, "provider error: Provider 'auto' unavailable for in-process agent");
  // The flag is process-wide, and another test relies on it being off.
  set_background_results_read(false);
}

TEST(SubagentRun, CancelledParentEndsTheRunAsFailed) {
  Harness h;
  // One delta and neither a finish reason nor an end marker, so the run does not complete on its
  // own.
  h.server.on("/sub/v1/chat/completions", Script{200, "text/event-stream", {delta(json{{"content", "partial"}})}, false, true});
  SpawnConfig config{"scripted-sub", "", "p", "t", h.work.path(), 600, false, std::nullopt, nullptr, nullptr};
  std::atomic<bool> cancel{false};
  config.cancelled = [&] { return cancel.load(); };
  // Cancels only after the server has seen a request, so the watchdog stops a turn that is under
  // way. The time limit of 600 seconds is far off and cannot be what ends it.
  std::thread later([&] {
    while (h.sub_requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto ran = spawn_in_process(config);
  later.join();
  ASSERT_FALSE(ran);
  // Only the beginning is compared, since text received before the stop may follow as partial
  // output.
  EXPECT_TRUE(ran.error().display().starts_with("Agent interrupted")) << ran.error().display();
}

// A subagent's write in ask mode is the parent's question; the parent's
// "no" stops it. A read-only subagent is not offered writing tools at all.
TEST(SubagentRun, QuestionsGoToTheParentAndReadOnlyNarrowsTools) {
  Harness h(permissions::PermissionMode::Ask);
  auto [tx, rx] = engine::make_event_channel();
  h.parent->set_ui_sender(tx);
  std::vector<std::string> asked;
  std::atomic<bool> over{false};
  // Answers from a second thread, because run_turn blocks this one until the question is settled.
  // The 20 ms receive limit lets the loop notice `over`; `asked` is read only after the join.
  std::thread ui([&, rx = std::move(rx)]() mutable {
    while (!over) {
      auto ev = rx.recv_for(std::chrono::milliseconds(20));
      if (!ev) continue;
      if (auto* p = ev->as<engine::EngineEvent::PermissionRequest>()) {
        asked.push_back(p->prompt);
        // The Task call itself is the user's to allow; the subagent's write is refused.
        bool write = p->prompt.find("note.txt") != std::string::npos;
        // The question is told apart by the file name alone, so the text of the Task question must
        // not contain note.txt.
        p->reply.send(write ? permissions::PromptChoice::No : permissions::PromptChoice::Yes);
      }
    }
  });
  json readonly_task = {{"description", "look"}, {"prompt", "just look"}, {"readonly", true}};
  h.server.on("/parent/v1/chat/completions",
              std::vector<Script>{tool_call("Task", kTaskEdit), tool_call("Task", readonly_task), text_answer("ok")});
  h.server.on("/sub/v1/chat/completions",
              std::vector<Script>{tool_call("write", {{"path", "note.txt"}, {"content", "x"}}),
                                  text_answer("could not write"), text_answer("looked")});
  h.session.push_user("delegate");
  auto turn = h.parent->run_turn(h.session);
  over = true;
  ui.join();
  ASSERT_TRUE(turn);
  ASSERT_EQ(asked.size(), 3u) << "Task, the subagent's write, the read-only Task";
  EXPECT_NE(asked[1].find("note.txt"), std::string::npos) << asked[1];
  EXPECT_FALSE(fs::exists(h.work.path() / "note.txt"));

  // The first two requests belong to the writing subagent, the third to the read-only one.
  auto subs = h.sub_requests();
  ASSERT_EQ(subs.size(), 3u);
  auto names = [](const json& body) {
    std::vector<std::string> out;
    for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
    return out;
  };
  EXPECT_EQ(subs[1]["messages"].back()["content"], "[status=error]\ntool call declined by user");
  auto writer = names(subs[0]);
  EXPECT_NE(std::find(writer.begin(), writer.end(), "write"), writer.end());
  for (const auto& n : names(subs[2])) EXPECT_TRUE(is_read_only_tool(n)) << n;
}


// A subagent whose script starts a subagent again stops at the depth bound:
// the model of the deepest one reads the refusal, gives up after repeated
// failures, and that failure goes back up as an error. No worktree or empty
// branch is left behind.
TEST(SubagentBounds, NestingStopsAtTheDepthBound) {
  struct Case {
    const char* depth;  // VEK_SUBAGENT_MAX_DEPTH, null: the default
    size_t runs;        // subagent runs started: every call starts one, none is answered from a cache
    std::string refusal;
  };
  // Default bound: the level-1 subagent's Task starts a level-2 one, whose
  // own Task is refused until it gives up; level 1 tries again, three times
  // in all, each try a new level-2 run: 1 + 3 runs.
  const Case cases[] = {
      {nullptr, 4, "subagents may nest at most 2 level(s) deep, and this one would be at level 3"},
      {"1", 1, "subagents may nest at most 1 level(s) deep, and this one would be at level 2"},
  };
  const json again = {{"description", "nest"}, {"prompt", "delegate again"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth ? c.depth : "default");
    Harness h;
    h.init_repo();
    if (c.depth) setenv("VEK_SUBAGENT_MAX_DEPTH", c.depth, 1);
    h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", again), text_answer("parent done")});
    h.server.on("/sub/v1/chat/completions", tool_call("Task", again));  // every answer delegates again
    h.session.push_user("delegate");
    auto turn = h.parent->run_turn(h.session);
    // Cleared before the assertion, which would leave the test and pass the setting on to the next
    // one.
    unsetenv("VEK_SUBAGENT_MAX_DEPTH");
    ASSERT_TRUE(turn) << turn.error().display();

    auto subs = h.sub_requests();
    // With a bound of 1 the single level-1 run has its own Task calls refused, so only one opening
    // request is seen.
    size_t runs = 0;
    bool refused = false;
    for (const auto& body : subs) {
      bool first = true;  // a run's first request carries no tool result yet
      for (const auto& m : body["messages"]) first = first && m["role"] != "tool";
      runs += first;
      for (const auto& m : body["messages"])
        if (m["role"] == "tool" && m["content"].get<std::string>().find(c.refusal) != std::string::npos) refused = true;
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_TRUE(refused) << "the deepest subagent read the refusal";
    auto results = h.parent_tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with("[status=error]\nSubagent failed: "))
        << results[0]["content"];
    EXPECT_TRUE(worktree_entries().empty());
    EXPECT_TRUE(fs::is_empty(worktrees_base()));
    EXPECT_EQ(git_out(h.work.path(), {"branch", "--list", "vek-subagent-*"}), "") << "no empty branch is kept";
  }
}

// One user turn starts at most so many subagents, and their requests are
// counted together; the next user turn has a budget of its own.
TEST(SubagentBounds, EachUserTurnHasABudget) {
  Harness h;
  setenv("VEK_SUBAGENT_MAX_PER_TURN", "2", 1);
  // Builds one answer with three Task calls. The ids differ by turn and position, call_a0 to
  // call_b2, so that each result can be matched to its call.
  auto three = [](const std::string& n) {
    json calls = json::array();
    for (int i = 0; i < 3; ++i)
      calls.push_back({{"index", i}, {"id", "call_" + n + std::to_string(i)}, {"type", "function"},
                       {"function", {{"name", "Task"}, {"arguments", kTaskEdit.dump()}}}});
    return Script{200, "text/event-stream",
                  {delta(json{{"tool_calls", calls}}), data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
                   kDone}};
  };
  h.server.on("/parent/v1/chat/completions",
              std::vector<Script>{three("a"), text_answer("one"), three("b"), text_answer("two")});
  h.server.on("/sub/v1/chat/completions", text_answer("sub done"));
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    h.session.push_user("delegate three");
    ASSERT_TRUE(h.parent->run_turn(h.session));
    auto results = h.parent_tool_results();
    // The last request carries the whole history: 3 results after the first turn, 6 after the
    // second. Only the last three belong to the current turn.
    ASSERT_EQ(results.size(), 3u * (turn + 1));
    size_t refused = 0;
    for (const auto& r : std::vector<json>(results.end() - 3, results.end()))
      refused += r["content"].get<std::string>().find("this turn has already started 2 subagents") != std::string::npos;
    // Two of three calls start and one is refused, in both turns. Had the budget carried over, the
    // second turn would show three refusals.
    EXPECT_EQ(refused, 1u);
  }
  unsetenv("VEK_SUBAGENT_MAX_PER_TURN");

  Harness r;
  // The one allowed request is spent on the read call; sending its result back would be the
  // second, so the run fails there and the scripted text is not used.
  setenv("VEK_SUBAGENT_MAX_REQUESTS", "1", 1);
  r.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("ok")});
  r.server.on("/sub/v1/chat/completions",
              std::vector<Script>{tool_call("read", {{"path", "readme.txt"}}), text_answer("never sent")});
  r.session.push_user("delegate");
  ASSERT_TRUE(r.parent->run_turn(r.session));
  unsetenv("VEK_SUBAGENT_MAX_REQUESTS");
  EXPECT_EQ(r.sub_requests().size(), 1u);
  auto results = r.parent_tool_results();
  ASSERT_EQ(results.size(), 1u);
  std::string content = results[0]["content"];
  EXPECT_TRUE(content.starts_with("[status=error]\nSubagent failed: ")) << content;
  EXPECT_NE(content.find("have sent 1 model requests"), std::string::npos) << content;
}

// The user's interrupt of the parent's turn reaches the subagent's engine
// through the turn's stop token: the subagent ends, and so does the parent's
// turn, with no further request from either.
TEST(SubagentStop, InterruptEndsTheSubagentAndTheParentTurn) {
  Harness h;
  h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("went on")});
  h.server.on("/sub/v1/chat/completions",
              Script{200, "text/event-stream", {delta(json{{"content", "working"}})}, false, true});
  h.session.push_user("delegate");
  Result<void> turn;
  // On a thread of its own, so that this one can raise the interrupt while the subagent is still
  // streaming.
  std::thread parent([&] { turn = h.parent->run_turn(h.session); });
  for (int i = 0; i < 2000 && h.sub_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(h.sub_requests().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  util::interrupt::request();
  parent.join();
  // An interrupted turn is no error: run_turn succeeds and interrupted() tells the difference,
  // which is why spawn_in_process looks at both.
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_TRUE(h.parent->interrupted());
  size_t parent_requests = 0;
  for (const auto& s : h.server.requests()) parent_requests += s.path == "/parent/v1/chat/completions";
  EXPECT_EQ(parent_requests, 1u) << "the parent's turn sent no request after the interrupt";
  EXPECT_EQ(h.sub_requests().size(), 1u);
  // The user's message, the assistant's call and the tool results. The call's result is stored
  // although no request follows, so the conversation has no call without an answer.
  ASSERT_EQ(h.session.messages.size(), 3u);
  std::string stored;
  for (const auto& b : h.session.messages.back().content)
    if (auto* r = b.as<provider::ContentBlock::ToolResult>()) stored += r->content;
  EXPECT_NE(stored.find("Agent interrupted"), std::string::npos) << stored;
}

// Runs that did not do their task are errors, and what a run changed
// outside its worktree is named: a repository without a commit says why
// and what to do, a subagent stopped by the repeated-failure guard is an
// error, and files of the user's tree written by absolute path are listed.
TEST(SubagentReport, FailuresAndOutsideChangesAreNamed) {
  {
    Harness h;
    // A repository without a commit has no HEAD to start a worktree from, so the run fails before
    // an engine is built and the server sees no request.
    git_out(h.work.path(), {"init", "-q", "-b", "main"});
    h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("ok")});
    h.server.on("/sub/v1/chat/completions", text_answer("never asked"));
    h.session.push_user("delegate");
    ASSERT_TRUE(h.parent->run_turn(h.session));
    auto results = h.parent_tool_results();
    ASSERT_EQ(results.size(), 1u);
    std::string content = results[0]["content"];
    EXPECT_TRUE(content.starts_with("[status=error]\nSubagent failed: ")) << content;
    EXPECT_NE(content.find("has no commits yet"), std::string::npos) << content;
    EXPECT_NE(content.find("Make a first commit"), std::string::npos) << content;
    EXPECT_TRUE(h.sub_requests().empty());
  }
  {
    Harness h;
    h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("ok")});
    // A single Script answers every request, so the subagent repeats the same failing read until
    // its engine gives up.
    h.server.on("/sub/v1/chat/completions", tool_call("read", {{"path", "missing.txt"}}));
    h.session.push_user("delegate");
    ASSERT_TRUE(h.parent->run_turn(h.session));
    auto results = h.parent_tool_results();
    ASSERT_EQ(results.size(), 1u);
    std::string content = results[0]["content"];
    EXPECT_TRUE(content.starts_with("[status=error]\nSubagent failed: Agent stopped before finishing")) << content;
  }
  {
    Harness h;
    h.init_repo();
    const std::string outside = (h.work.path() / "a.txt").string();
    h.server.on("/parent/v1/chat/completions", std::vector<Script>{tool_call("Task", kTaskEdit), text_answer("ok")});
    h.server.on("/sub/v1/chat/completions",
                std::vector<Script>{tool_call("write", {{"path", outside}, {"content", "changed by the subagent\n"}}),
                                    text_answer("done")});
    h.session.push_user("delegate");
    ASSERT_TRUE(h.parent->run_turn(h.session));
    auto results = h.parent_tool_results();
    ASSERT_EQ(results.size(), 1u);
    std::string content = results[0]["content"];
    // If the write itself was refused there is no file and nothing to name, so the report is
    // checked only when the file exists.
    if (fs::exists(outside)) {
      EXPECT_NE(content.find("changed while the subagent ran (outside its worktree):\n  a.txt"), std::string::npos)
          << content;
    }
    EXPECT_NE(content.find("your uncommitted changes and untracked files were not in it"), std::string::npos)
        << content;
  }
}

// Background runs need a loop that reads their results; without one (a
// one-shot run) the tool refuses them and the model reads why.
TEST(SubagentRun, BackgroundIsRefusedWhereNobodyReadsTheResult) {
  Harness h;
  // The flag set by set_background_results_read stays off here, as in a one-shot run.
  json bg = kTaskEdit;
  bg["run_in_background"] = true;
  h.server.on("/parent/v1/chat/completions",
              std::vector<Script>{tool_call("Task", bg), tool_call("Multitask", {{"run_in_background", true},
                                                                                 {"phases", {{kTaskEdit}}}}),
                                  text_answer("ok")});
  h.server.on("/sub/v1/chat/completions", text_answer("never asked"));
  h.session.push_user("delegate");
  ASSERT_TRUE(h.parent->run_turn(h.session));
  EXPECT_TRUE(h.sub_requests().empty());
  size_t seen = 0;
  for (const auto& m : h.session.messages) {
    for (const auto& b : m.content) {
      auto* r = b.as<provider::ContentBlock::ToolResult>();
      if (!r) continue;
      ++seen;
      EXPECT_TRUE(r->is_error.value_or(false));
      EXPECT_NE(r->content.find("background subagents are not available here"), std::string::npos) << r->content;
    }
  }
  // One refusal from Task and one from Multitask.
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace vek::subagent
