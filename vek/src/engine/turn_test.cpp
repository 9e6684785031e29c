// Turns driven end to end by the scripted provider: JSON lines, interrupts,
// retries, the round cap, tool rounds and permission questions.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"
#include "util/interrupt.hpp"

namespace vek::engine {
namespace {

using nlohmann::json;
using permissions::PermissionMode;
using permissions::PromptChoice;
using provider::ContentBlock;
using provider::Event;
using provider::FakeGate;
using provider::FakeProvider;
using provider::FakeReply;
using namespace std::chrono_literals;

// A tool that answers its "text" member, or fails on "fail".
class EchoTool : public tool::Tool {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Echo the text."; }
  json input_schema() const override { return json{{"type", "object"}}; }
  // Echo calls that stand side by side in one reply may therefore run together on worker threads,
  // which is why the call counter is atomic and the harness sinks take a lock.
  bool is_concurrency_safe() const override { return true; }
  tool::ToolOutput call(json input, const std::filesystem::path&) const override {
    // Counted before the failure checks, so a call that fails or throws still counts as run. A
    // count of 0 thus proves the engine never reached the tool.
    ++calls;
    // The presence of the key decides, not its value, and "fail" is looked at before "throw".
    if (input.contains("fail")) return tool::ToolOutput::error("echo failed");
    // Stands for a tool that breaks instead of returning an error. The engine has to turn the
    // exception into an error result, checked in ResultsForEveryCallInOrder.
    if (input.contains("throw")) throw std::runtime_error("boom");
    return tool::ToolOutput::ok(input.value("text", std::string()));
  }
  // Mutable because call() is const, atomic because tests read it while a turn may be running on
  // another thread.
  mutable std::atomic<int> calls{0};
};

Event tool_call(std::string id, std::string name, json input) { return Event::tool_call(id, name, input); }
Event usage(uint64_t in, uint64_t out) { return Event::usage({in, out, 0, 0, 0}); }

// Builds a whole answer with one call. The default stop reason "tool_use" lets the loop run the
// call; with "stop" or "end_turn" run_turn_internal stores an unrun result instead and ends the
// turn.
FakeReply tool_reply(std::string id, std::string name, json input, std::string stop = "tool_use") {
  return FakeReply::events({tool_call(std::move(id), std::move(name), std::move(input)), Event::done(stop)});
}

// One engine wired to a scripted provider, with its console, route log and retry waits captured in
// memory. The callbacks hold `this`, so a harness has to stay where it was built; the mutex member
// already rules out copying and moving it.
struct Harness {
  testing::TempHome home;
  testing::TempDir work;
  // Borrowed from the provider the engine owns, so it is valid as long as `engine` is.
  FakeProvider* fake = nullptr;
  std::unique_ptr<Engine> engine;
  // Initialized from `work`, so it must stay declared after it: members are built in declaration
  // order.
  session::Session session = session::Session::create(work.path());
  std::mutex m;
  // Written under `m` by the engine's callbacks. Read `out` through output() while a turn is
  // running; the tests read `err` and `log` directly once the turn has returned.
  std::string out, err, log;
  // The waits request_round asked for, in order. They are recorded rather than slept, so the retry
  // tests take no real time.
  std::vector<std::chrono::milliseconds> delays;
  // Null until use_echo() is called; afterwards it points at a tool the engine owns.
  EchoTool* echo = nullptr;

  // Each request of a turn takes the next reply of the script. The default mode lets echo and read
  // calls run without a question; the permission tests pass Ask instead.
  explicit Harness(std::vector<FakeReply> script, PermissionMode mode = PermissionMode::AcceptEdits) {
    auto provider = std::make_unique<FakeProvider>(std::move(script));
    // Taken before the provider is moved into the engine, since the unique_ptr is empty after
    // that.
    fake = provider.get();
    permissions::PermissionRules rules;
    rules.mode = mode;
    config::IdentityConfig id;
    id.name = "vek";
    id.tagline = "a coding agent";
    engine = std::make_unique<Engine>(std::move(provider), rules, work.path(), id);
    engine->set_console(Console{[this](std::string_view t) { std::lock_guard l(m); out += t; },
                                [this](std::string_view t) { std::lock_guard l(m); err += t; }});
    engine->set_route_log([this](std::string_view t) { std::lock_guard l(m); log += std::string(t) + "\n"; });
    // Returning true means the wait ran its full length. False would make request_round treat the
    // turn as stopped and give up on further attempts.
    engine->set_retry_sleep([this](std::chrono::milliseconds d, std::stop_token) {
      delays.push_back(d);
      return true;
    });
    // With no terminal, no interface and no parent attached, a permission question has nobody to
    // go to, so an Ask mode turn refuses the call rather than blocking on input.
    engine->set_stdin_is_terminal([] { return false; });
  }
  // Offers the echo tool alone (in place of the registry's tools).
  void use_echo() {
    auto t = std::make_unique<EchoTool>();
    echo = t.get();
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::move(t));
    engine->set_tools(std::move(tools));
  }
  // Returns a copy made under the lock, so a test can poll it while the turn writes from its own
  // thread.
  std::string output() {
    std::lock_guard l(m);
    return out;
  }
  // Splits the output at line feeds and leaves out whatever follows the last one. "a\nb\nc" gives
  // "a" and "b", so a JSON line missing its terminator fails the comparison.
  std::vector<std::string> lines() {
    std::vector<std::string> v;
    std::string o = output();
    size_t start = 0, nl;
    while ((nl = o.find('\n', start)) != std::string::npos) {
      v.push_back(o.substr(start, nl - start));
      start = nl + 1;
    }
    return v;
  }
  // The tool results of the session's message at `index`.
  std::vector<ContentBlock::ToolResult> results_at(size_t index) {
    // Uses at(), so a missing message throws and fails the test instead of reading past the end.
    // In a one-round turn the user message is 0, the assistant's 1 and the results 2.
    std::vector<ContentBlock::ToolResult> r;
    for (const auto& b : session.messages.at(index).content)
      if (auto* t = b.as<ContentBlock::ToolResult>()) r.push_back(*t);
    return r;
  }
};

TEST(JsonTurn, TextAnswerEndsWithUsageAndDone) {
  Harness h({FakeReply::events({Event::thinking("hm"), Event::text("Hel"), Event::text("lo\n"), usage(12, 3),
                                Event::done("end_turn")})});
  h.session.push_user("hi");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  // Lines are compared as exact text, so key order counts as well as content. Each delta is its
  // own line, and the line feed inside "lo\n" stays escaped, which keeps one event on one line.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           R"({"content":"hm","type":"thinking"})",
                           R"({"content":"Hel","type":"text"})",
                           R"({"content":"lo\n","type":"text"})",
                           R"({"tokens_in":12,"tokens_out":3,"type":"usage"})",
                           R"({"type":"done"})",
                       }));
  ASSERT_EQ(h.session.messages.size(), 2u);
  // The two deltas are joined into one stored text block. The thinking text does not come first in
  // the message, although it was streamed first.
  EXPECT_EQ(h.session.messages[1].content[0].as<ContentBlock::Text>()->text, "Hello\n");
  EXPECT_EQ(h.session.last_input_tokens, 12u);
  // The counter moves after run_turn_internal returns, so a finished first turn reads 1.
  EXPECT_EQ(h.engine->turn_count(), 1u);
  EXPECT_EQ(h.engine->usage().get().first.input_tokens, 12u);
  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session_id, h.session.id);
  // The name and tagline come from the identity the harness sets, which shows that it reaches the
  // system prompt.
  EXPECT_TRUE(calls[0].system.starts_with("You are vek, a coding agent.\n"));
  // connect_ahead() is called just before a tool round, a point that a text answer never reaches.
  EXPECT_TRUE(h.fake->connects_ahead().empty()) << "no request follows a text answer";
}

// Runs the turn on its own thread and raises an interrupt once the first
// text line is out; the turn must end promptly with the interrupted line.
void expect_prompt_interrupt(bool with_stop_token) {
  // This gate is never opened, so the stream stays unfinished after its two events and the turn
  // can end promptly only through the interrupt.
  auto gate = std::make_shared<FakeGate>();
  Harness h({FakeReply::events({Event::text("partial"), tool_call("c1", "echo", json{{"text", "x"}})}).then_gate(gate)});
  h.use_echo();
  h.session.push_user("hi");
  std::stop_source stop;
  util::interrupt::request();  // raised between turns: cleared when the stream starts
  // Atomic because it is read while the turn runs. `result` is a plain variable and is read only
  // after the join.
  std::atomic<bool> finished{false};
  Result<void> result;
  std::thread turn([&] {
    result = h.engine->run_turn_json(h.session, stop.get_token());
    finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The tool call is the second event, so once its line is out the text and the call have both
  // been received. That makes the stored message checked below predictable.
  while (h.output().find("tool_call") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(finished.load()) << "the stale request interrupted nothing";
  auto raised = std::chrono::steady_clock::now();
  // The two ways to stop a turn meet in its own stop source: the caller's token is forwarded by a
  // stop callback, while the user's interrupt is delivered to the open turn.
  if (with_stop_token) stop.request_stop();
  else util::interrupt::request();
  turn.join();
  auto latency = std::chrono::steady_clock::now() - raised;
  EXPECT_LT(latency, 2s) << "seen on the next tick, not after the stream";
  // An interrupted turn is a success to the caller; interrupted() and the closing line tell it
  // from a finished one.
  ASSERT_TRUE(result);
  auto lines = h.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"interrupted"})");
  EXPECT_TRUE(h.engine->interrupted());
  EXPECT_EQ(h.echo->calls.load(), 0) << "calls of an interrupted round do not run";
  // The answer so far is kept, and its call gets a result so the
  // conversation stays valid for the next request.
  ASSERT_EQ(h.session.messages.size(), 3u);
  // The partial text and the tool call, kept as two blocks of one assistant message.
  EXPECT_EQ(h.session.messages[1].content.size(), 2u);
  auto results = h.results_at(2);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].tool_use_id, "c1");
  EXPECT_EQ(results[0].content, "tool call not run: the turn was interrupted");
  EXPECT_EQ(results[0].is_error, std::optional<bool>(true));
  EXPECT_TRUE(h.fake->wait_producers(5s)) << "the producer stops once the stream is dropped";
  // The request has been used up by this turn and cannot leak into the next one, or into the next
  // test of this process.
  EXPECT_FALSE(util::interrupt::requested());
}


// A tool that waits until the stop token bound on its thread is stopped,
// and tells whether it was. A concurrency-safe one runs on a worker thread
// of its batch.
class WaitTool : public tool::Tool {
 public:
  // The flag picks the name as well, so both variants can sit in one tool list and be called
  // separately.
  explicit WaitTool(bool safe) : safe_(safe) {}
  std::string name() const override { return safe_ ? "wait_safe" : "wait"; }
  std::string description() const override { return "Wait."; }
  json input_schema() const override { return json{{"type", "object"}}; }
  bool is_concurrency_safe() const override { return safe_; }
  tool::ToolOutput call(json, const std::filesystem::path&) const override {
    // Raised before the wait begins, so the test can hold its interrupt back until the tool is
    // known to be running.
    ++started;
    // Read on the thread that runs the call. For a worker thread this works only if the engine
    // bound the turn's token there too.
    std::stop_token stop = util::interrupt::bound();
    // Bounded to 1000 steps of 10 ms, about 10 s, so a token that never arrives shows up as "never
    // stopped" instead of a hung test.
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    return tool::ToolOutput::ok(stop.stop_requested() ? "stopped" : "never stopped");
  }
  mutable std::atomic<int> started{0};

 private:
  bool safe_;
};

// An interrupt while tools run reaches each of them through the turn's stop
// token (a child process would be ended), on the turn's thread and on a
// batch's worker threads alike; the round's later calls do not run, no
// further request is sent, and the turn ends interrupted. An attached
// interface gets no line-mode notice on its console.
TEST(ToolRound, InterruptReachesTheRunningToolsAndEndsTheTurn) {
  struct Case {
    bool by_key;  // the user's interrupt, else the caller's stop token
    bool ui;
    bool batch;   // two concurrency-safe calls, then a later one
  };
  // The cases cover both ways of stopping, then an attached interface, then a batch on worker
  // threads. The last two use the user's interrupt.
  for (const Case c : {Case{true, false, false}, Case{false, false, false}, Case{true, true, false},
                       Case{true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "key " << c.by_key << " ui " << c.ui << " batch " << c.batch);
    std::vector<Event> calls;
    // The unsafe "wait" call comes after the two safe ones, so it has to wait for the batch.
    // Interrupting the batch must keep it from starting at all.
    if (c.batch) {
      calls = {tool_call("w1", "wait_safe", json::object()), tool_call("w2", "wait_safe", json::object()),
               tool_call("w3", "wait", json::object())};
    } else {
      calls = {tool_call("w1", "wait", json::object()), tool_call("e1", "echo", json{{"text", "x"}})};
    }
    calls.push_back(Event::done("tool_use"));
    // The second reply is there to be left unused: a loop that carried on after the interrupt
    // would request it, and the call count would be 2.
    Harness h({FakeReply::events(calls), FakeReply::text({"went on"})});
    auto wait = std::make_unique<WaitTool>(false);
    auto wait_safe = std::make_unique<WaitTool>(true);
    auto echo = std::make_unique<EchoTool>();
    WaitTool* waiting = wait.get();
    // The tool whose start is awaited: the safe one for a batch, otherwise the plain one.
    WaitTool* first = c.batch ? wait_safe.get() : wait.get();
    EchoTool* echoed = echo.get();
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::move(wait));
    tools.push_back(std::move(wait_safe));
    tools.push_back(std::move(echo));
    h.engine->set_tools(std::move(tools));
    auto [tx, rx] = make_event_channel();
    if (c.ui) h.engine->set_ui_sender(tx);
    h.session.push_user("hi");
    std::stop_source caller;
    Result<void> result;
    // Uses the line mode turn, since the "Interrupted" notice looked for below belongs to that
    // mode's console.
    std::thread turn([&] { result = h.engine->run_turn(h.session, caller.get_token()); });
    const int running = c.batch ? 2 : 1;
    // Waits up to about 5 s, less than a WaitTool call lasts. In the batch case a count of 2
    // therefore proves that both calls are running at the same time, as neither returns before it
    // is stopped.
    for (int i = 0; i < 1000 && first->started < running; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(first->started.load(), running);
    if (c.by_key) util::interrupt::request();
    else caller.request_stop();
    turn.join();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(h.engine->interrupted());
    EXPECT_EQ(h.fake->calls().size(), 1u) << "no request after the interrupt";
    EXPECT_EQ(echoed->calls.load(), 0) << "the round's later call did not run";
    // In the batch case this is the later call w3, which must not start; otherwise it is the
    // interrupted call itself.
    EXPECT_EQ(waiting->started.load(), c.batch ? 0 : 1);
    auto results = h.results_at(2);
    // Every call of the reply has a result, run or not: w1, w2 and w3 for the batch, w1 and e1
    // otherwise.
    ASSERT_EQ(results.size(), c.batch ? 3u : 2u);
    // Results keep the order of the calls, so those that were running fill the first `running`
    // places and the one that never ran is last.
    for (int i = 0; i < running; ++i) EXPECT_EQ(results[i].content, "stopped");
    EXPECT_EQ(results.back().content, "tool call not run: the turn was interrupted");
    // end_interrupted writes the notice only when no interface is attached; an interface gets a
    // TurnComplete event instead.
    if (c.ui) {
      EXPECT_EQ(h.output().find("Interrupted"), std::string::npos) << "the full-screen console gets no notice";
    } else {
      EXPECT_NE(h.output().find("Interrupted"), std::string::npos) << h.output();
    }
  }
}

TEST(JsonTurn, InterruptMidStreamIsPrompt) { expect_prompt_interrupt(false); }
TEST(JsonTurn, StopTokenActsAsInterrupt) { expect_prompt_interrupt(true); }

// Each row gives a script and what must follow from it: success or failure, the number of
// requests, and the exact waits between them.
TEST(TurnLoop, RetryClassification) {
  auto fail = [](Error e) { return FakeReply::failure(std::move(e)); };
  struct Case {
    std::string label;
    std::vector<FakeReply> script;
    bool ok;
    size_t calls;
    std::vector<std::chrono::milliseconds> delays;
  };
  // This error carries the status in its text alone, while the ones built with with_http_status
  // hold it as a value too. Both forms have to be classified correctly.
  auto e503 = Error::provider("API 503 Service Unavailable: busy");
  auto refused = Error::http("Couldn't connect to server: Connection refused");
  auto s401 = Error::provider("API 401 Unauthorized: no key").with_http_status(401);
  auto s502 = Error::provider("API 502 Bad Gateway: upstream").with_http_status(502);
  auto s504 = Error::provider("API 504 Gateway Timeout: slow").with_http_status(504);
  // In the first row attempts 0, 1 and 2 fail and wait 500, 1000 and 2000 ms. Attempt 3 fails as
  // well and reaches the limit, so its error is returned without a wait: 4 requests, 3 delays.
  const std::vector<Case> cases = {
      {"503 four times", {fail(e503), fail(e503), fail(e503), fail(e503)}, false, 4, {500ms, 1000ms, 2000ms}},
      {"overloaded then ok",
       {fail(Error::provider("overloaded_error")), FakeReply::text({"ok"})}, true, 2, {500ms}},
      {"502 then 504 then ok", {fail(s502), fail(s504), FakeReply::text({"ok"})}, true, 3, {500ms, 1000ms}},
      {"401 at once", {fail(s401), FakeReply::text({"never"})}, false, 1, {}},
      {"503 as the stream's first item",
       {FakeReply::events({}).then_error(e503), FakeReply::text({"ok"})}, true, 2, {500ms}},
      {"error after the first event is not retried",
       {FakeReply::events({Event::text("x")}).then_error(e503), FakeReply::text({"never"})}, false, 1, {}},
      {"refused connection", {fail(refused), fail(refused), fail(refused), fail(refused)}, false, 4,
       {500ms, 1000ms, 2000ms}},
      {"config error at once", {fail(Error::config("bad")), FakeReply::text({"never"})}, false, 1, {}},
  };
  for (const auto& c : cases) {
    Harness h(c.script);
    h.session.push_user("hi");
    auto r = h.engine->run_turn(h.session);
    EXPECT_EQ(r.has_value(), c.ok) << c.label;
    // An unused "never" reply shows here: a wrong retry would request it and raise the count.
    EXPECT_EQ(h.fake->calls().size(), c.calls) << c.label;
    EXPECT_EQ(h.delays, c.delays) << c.label;
    // The log is compared for the rows that use up all retries. The number in brackets counts
    // retries, not requests, so four requests end at 3/3.
    if (c.delays.size() == 3) {
      EXPECT_EQ(h.log, "retrying in 500ms (1/3)...\nretrying in 1s (2/3)...\nretrying in 2s (3/3)...\n");
    }
  }
}

TEST(TurnLoop, RetryWaitEndsOnStop) {
  Harness h({FakeReply::failure(Error::provider("503")), FakeReply::text({"never"})});
  // An empty function makes request_round fall back to sleep_unless_stopped, the code under test
  // here.
  h.engine->set_retry_sleep({});  // the real wait
  h.session.push_user("hi");
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    // Comes about 20 ms into the turn, well inside the 500 ms wait that follows the first failure.
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = h.engine->run_turn_json(h.session, stop.get_token());
  stopper.join();
  // The stop wins over the failure that led to the wait: the turn ends as interrupted and the 503
  // is not returned.
  EXPECT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms) << "the 500 ms wait was cut short";
  EXPECT_EQ(h.lines().back(), R"({"type":"interrupted"})");
  EXPECT_EQ(h.fake->calls().size(), 1u);
}

// A blank reply with no calls is dropped and the round runs again, at most twice per turn. A third
// blank reply is accepted as the answer and ends the turn normally.
TEST(TurnLoop, EmptyRepliesAreRetriedTwice) {
  struct Case {
    std::vector<FakeReply> script;
    size_t calls;
    size_t messages;
  };
  // In the second row the count of empty replies goes 0, 1, 2, so the third blank reply is no
  // longer retried. That makes 3 requests, and the session keeps just the user's message.
  const std::vector<Case> cases = {
      {{FakeReply::text({"  \n"}), FakeReply::text({}), FakeReply::text({"done"})}, 3, 2},
      {{FakeReply::text({""}), FakeReply::text({" "}), FakeReply::text({}), FakeReply::text({"unused"})}, 3, 1},
  };
  for (const auto& c : cases) {
    Harness h(c.script);
    h.session.push_user("hi");
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    EXPECT_EQ(h.fake->calls().size(), c.calls);
    EXPECT_EQ(h.session.messages.size(), c.messages) << "an empty answer is not stored";
    EXPECT_EQ(h.lines().back(), R"({"type":"done"})");
  }
}

TEST(TurnLoop, TwentyRoundsOfToolsHitTheCap) {
  // One reply more than the cap allows, so a loop that ran too far would find a reply and show up
  // in the call count.
  std::vector<FakeReply> script;
  // Distinct inputs: a repeated identical call would be answered from the
  // turn's result cache instead of running.
  for (int i = 0; i < 21; ++i)
    script.push_back(tool_reply("c" + std::to_string(i), "echo", json{{"text", "x" + std::to_string(i)}}));
  Harness h(script);
  h.use_echo();
  h.session.push_user("loop");
  auto r = h.engine->run_turn_json(h.session);
  ASSERT_FALSE(r);
  // The returned error carries the "provider error: " prefix of its kind, while the JSON line
  // holds the bare message.
  EXPECT_EQ(r.error().display(), "provider error: agentic loop hit max rounds (20)");
  EXPECT_EQ(h.fake->calls().size(), 20u);
  // The cap is checked after the tools of the last round have run, so rounds 0 to 19 all run their
  // call.
  EXPECT_EQ(h.echo->calls.load(), 20);
  // One error line (not a second one for the returned error), then the end.
  auto lines = h.lines();
  // Guards the indexing from the end below, which reaches back three lines.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], R"J({"content":"agentic loop hit max rounds (20)","type":"error"})J");
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
  EXPECT_NE(lines[lines.size() - 3].find("tool_result"), std::string::npos);
  // Tool results are stored as a user message, so this role shows that the final round's results
  // came last.
  EXPECT_EQ(h.session.messages.back().role, "user") << "the last round's results are kept";
  // A turn that ends in an error is counted like any other.
  EXPECT_EQ(h.engine->turn_count(), 1u);
}

// Leaves the engine's own tools in place instead of calling use_echo(), so the call goes through
// the real registry, the permission gate and the file system.
TEST(ToolRound, ReadsAFileThroughRegistryAndGate) {
  Harness h({tool_reply("r1", "read", json{{"path", "notes.txt"}}), FakeReply::text({"It says hello."})});
  testing::write_file(h.work.path() / "notes.txt", "hello\nworld\n");
  h.session.push_user("what is in notes.txt?");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));

  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second request's connection is opened once the first answer asked
  // for a tool, while the tool runs.
  EXPECT_EQ(h.fake->connects_ahead(), std::vector<size_t>{1});
  bool offered = false;
  for (const auto& t : calls[0].tools) offered = offered || t.name == "read";
  EXPECT_TRUE(offered) << "the registry's read tool is offered";
  // The second request carries the user's message, the assistant's call and its result, in that
  // order.
  const auto& sent = calls[1].messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].content[0].as<ContentBlock::ToolUse>()->id, "r1");
  auto* result = sent[2].content[0].as<ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "r1");
  EXPECT_NE(result->content.find("hello"), std::string::npos) << result->content;
  EXPECT_NE(result->content.find("world"), std::string::npos);
  // A successful result leaves the flag unset rather than setting it to false; the JSON line below
  // writes out false all the same.
  EXPECT_EQ(result->is_error, std::nullopt);

  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The input is sent as a string that holds JSON, not as a nested object, hence the escaped
  // quotes.
  EXPECT_EQ(lines[0], R"({"tool_input":"{\"path\":\"notes.txt\"}","tool_name":"read","type":"tool_call"})");
  // Parsed and checked field by field, because the exact layout of the read tool's output is not
  // what this test pins down.
  auto tr = json::parse(lines[1]);
  EXPECT_EQ(tr["type"], "tool_result");
  EXPECT_EQ(tr["tool_name"], "read");
  EXPECT_EQ(tr["is_error"], false);
  EXPECT_EQ(lines[2], R"({"content":"It says hello.","type":"text"})");
  EXPECT_EQ(lines[3], R"({"type":"done"})");
  EXPECT_FALSE(std::filesystem::exists(h.home.path() / ".vek" / "permissions.json"))
      << "a round that granted nothing new writes no rules document";
}

// One reply holds an oversized result, an unknown tool and a tool that throws. None of them may
// stop the others or leave a call without its result.
TEST(ToolRound, ResultsForEveryCallInOrder) {
  Harness h({FakeReply::events({tool_call("a", "echo", json{{"text", std::string(5000, 'y')}}),
                                tool_call("b", "nope", json::object()), tool_call("c", "echo", json{{"throw", 1}}),
                                Event::done("tool_use")}),
             FakeReply::text({"ok"})});
  h.use_echo();
  h.session.push_user("go");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  auto results = h.results_at(2);
  ASSERT_EQ(results.size(), 3u);
  // 5000 bytes are cut to the first 4096, and the note gives the full size so the model knows that
  // something is missing.
  EXPECT_EQ(results[0].content, std::string(4096, 'y') + "\n[truncated — 5000 bytes total]");
  EXPECT_EQ(results[1].content, "unknown tool 'nope'");
  EXPECT_EQ(results[2].content, "tool error [echo]: boom");
  EXPECT_EQ(results[2].is_error, std::optional<bool>(true));
}

// A reply may hold a call and still say that it is finished. The stop reason wins: the call is not
// run, but it gets an error result naming that reason, and the turn ends normally.
TEST(ToolRound, CallsEndedByStopReasonAreNotRun) {
  struct Case {
    FakeReply reply;
    std::string why;
  };
  const std::vector<Case> cases = {
      {tool_reply("c1", "echo", json{{"text", "x"}}, "end_turn"),
       "tool call not run: the answer ended with stop reason \"end_turn\""},
      {tool_reply("c1", "echo", json{{"text", "x"}}, "stop"),
       "tool call not run: the answer ended with stop reason \"stop\""},
      // No stop event at all: the reason stays "end_turn".
      {FakeReply::events({tool_call("c1", "echo", json{{"text", "x"}})}),
       "tool call not run: the answer ended with stop reason \"end_turn\""},
  };
  for (const auto& c : cases) {
    Harness h({c.reply});
    h.use_echo();
    h.session.push_user("go");
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    EXPECT_EQ(h.echo->calls.load(), 0);
    ASSERT_EQ(h.session.messages.size(), 3u);
    auto results = h.results_at(2);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].content, c.why);
    EXPECT_EQ(h.lines().back(), R"({"type":"done"})");
  }
}

// Each round fails as a whole, so the streak goes 1, 2, 3 and meets the limit of 3 after the third
// request. The two remaining replies are never asked for.
TEST(ToolRound, RepeatedFailuresStopTheTurn) {
  std::vector<FakeReply> script;
  for (int i = 0; i < 5; ++i) script.push_back(tool_reply("c" + std::to_string(i), "echo", json{{"fail", 1}}));
  Harness h(script);
  h.use_echo();
  h.session.push_user("go");
  // Giving up is reported as text, not as an error, so the turn itself succeeds.
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  EXPECT_EQ(h.fake->calls().size(), 3u);
  auto lines = h.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            R"({"content":"Stopped after repeated failed tool attempts; no requested file change was verified.","type":"text"})");
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
  EXPECT_NE(h.err.find("\x1b[33mtruth guard: Stopped after"), std::string::npos);
  // The message is stored as the assistant's answer, so the conversation does not end on the
  // failed results.
  EXPECT_EQ(h.session.messages.back().role, "assistant");
}

TEST(TruthGuard, TextOnlyAnswerToAFileRequestIsReplaced) {
  Harness h({FakeReply::text({"I created the file for you."})});
  // The wording matters: it has to match a truth guard rule, or the answer would be streamed as it
  // arrives.
  h.session.push_user("Create a file named a.txt");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  auto lines = h.lines();
  // Just the replacement and the end line. The false claim was held back during the stream, so
  // nothing had to be taken back.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"content":"No tool call was executed, so no requested file change was made.","type":"text"})");
  // The session keeps the replacement too, so later requests do not repeat the claim to the model.
  EXPECT_EQ(h.session.messages.back().content[0].as<ContentBlock::Text>()->text,
            "No tool call was executed, so no requested file change was made.");
  EXPECT_EQ(h.err, "\x1b[33mtruth guard: No tool call was executed, so no requested file change was made.\x1b[0m\n");
}

// The guard holds text back until a tool has run in the turn. From the next round on, the same
// kind of claim is shown as it arrives.
TEST(TruthGuard, TextFlowsOnceAToolHasRun) {
  Harness h({FakeReply::events({Event::text("Let me do it."), tool_call("c1", "echo", json{{"text", "ok"}}),
                                Event::done("tool_use")}),
             FakeReply::text({"Created a.txt."})});
  h.use_echo();
  h.session.push_user("Create a file named a.txt");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  auto lines = h.lines();
  // The call, its result, the second round's text and the end line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"tool_input":"{\"text\":\"ok\"}","tool_name":"echo","type":"tool_call"})")
      << "the first round's text is held back";
  EXPECT_EQ(lines[2], R"({"content":"Created a.txt.","type":"text"})");
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.session.messages[1].content[0].as<ContentBlock::Text>()->text, "Let me do it.")
      << "held text is still stored with its calls";
}

TEST(TurnLoop, SteerLinesJoinTheNextRound) {
  auto gate = std::make_shared<FakeGate>();
  Harness h({FakeReply::events({tool_call("c1", "echo", json{{"text", "x"}})}).then_gate(gate).then(Event::done("tool_use")),
             FakeReply::text({"ok"})});
  h.use_echo();
  // Queued before the turn starts, so run_turn_capped clears it and it must reach no request.
  h.engine->steer_queue()->push("stale");
  h.session.push_user("go");
  std::thread turn([&] { EXPECT_TRUE(h.engine->run_turn(h.session)); });
  while (h.fake->progress().sent.load() < 1) std::this_thread::sleep_for(1ms);
  // Pushed once the first event was sent, and so after the clearing at the start of the turn. The
  // closed gate keeps round 0 open meanwhile, and the line is taken up at the start of round 1.
  h.engine->steer_queue()->push("also do y");
  gate->open();
  turn.join();
  auto calls = h.fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The steer line is added after the tool results, which makes it the newest message of the
  // second request.
  const auto& last = calls[1].messages.back();
  EXPECT_EQ(last.role, "user");
  EXPECT_EQ(last.content[0].as<ContentBlock::Text>()->text, "also do y");
  for (const auto& m : calls[1].messages)
    for (const auto& b : m.content)
      if (auto* t = b.as<ContentBlock::Text>()) {
        EXPECT_NE(t->text, "stale");
      }
  EXPECT_TRUE(h.engine->usage().duration_ms());
}

// The failure comes after the first event, so it is final. run_turn_internal returns before it
// stores the answer, and "half" does not enter the session although it was already shown.
TEST(TurnLoop, StreamErrorEndsTheTurnAndStoresNothing) {
  Harness h({FakeReply::events({Event::text("half")}).then_error(Error::http("connection reset"))});
  h.session.push_user("hi");
  auto r = h.engine->run_turn_json(h.session);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http: connection reset");
  EXPECT_EQ(h.session.messages.size(), 1u);
  EXPECT_EQ(h.fake->calls().size(), 1u) << "errors inside a stream are not retried";
}

TEST(Permission, QuestionsGoToWhoeverCanAnswer) {
  // In ask mode every call is put to someone.
  auto script = [] { return std::vector<FakeReply>{tool_reply("c1", "echo", json{{"text", "ran"}}), FakeReply::text({"ok"})}; };

  {  // Nobody to ask: refused with a clear result, not answered yes.
    Harness h(script(), PermissionMode::Ask);
    h.use_echo();
    h.session.push_user("go");
    // A refused call does not fail the turn: the model gets the refusal as the call's result and
    // answers with the second reply.
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    EXPECT_EQ(h.echo->calls.load(), 0);
    auto r = h.results_at(2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].content.starts_with("tool call not run: it needs the user's permission, but nobody can be asked"));
  }
  {  // An embedded engine without a parent to ask refuses too.
    Harness h(script(), PermissionMode::Ask);
    h.use_echo();
    auto [tx, rx] = EmbedChannel::make();
    h.engine->set_embed_sender(tx);
    h.session.push_user("go");
    ASSERT_TRUE(h.engine->run_turn(h.session));
    EXPECT_EQ(h.echo->calls.load(), 0);
    EXPECT_EQ(h.output(), "") << "an embedded engine prints nothing";
    std::vector<size_t> tags;
    while (auto ev = rx.try_recv()) tags.push_back(ev->tag());
    // The tags number the kinds of event. The last one is the Done event that finish_turn sends to
    // the parent.
    EXPECT_EQ(tags, (std::vector<size_t>{2, 0, 5}));
  }
  {  // A subagent's question goes to its parent's decision.
    Harness h(script(), PermissionMode::Ask);
    h.use_echo();
    std::vector<std::string> asked;
    // Stands for the parent's decision. It is asked even though this engine has no terminal, and
    // its Yes lets the call run.
    h.engine->set_parent_permission([&](std::string_view name, const json&) {
      asked.emplace_back(name);
      return PermissionAnswer{PromptChoice::Yes, {}};
    });
    h.session.push_user("go");
    ASSERT_TRUE(h.engine->run_turn_json(h.session));
    EXPECT_EQ(asked, std::vector<std::string>{"echo"});
    EXPECT_EQ(h.echo->calls.load(), 1);
  }
  // One answer from the interface and its effect: how often the tool runs, and whether a lasting
  // allow rule is added.
  struct UiCase {
    std::optional<PromptChoice> answer;  // none: the dialog is dismissed
    int runs;
    bool pattern;
  };
  // Yes lets this call run and leaves no rule behind. Always does the same and adds the rule as
  // well.
  for (auto c : std::vector<UiCase>{{PromptChoice::Always, 1, true}, {PromptChoice::Yes, 1, false},
                                    {PromptChoice::No, 0, false}, {std::nullopt, 0, false}}) {
    Harness h(script(), PermissionMode::Ask);
    h.use_echo();
    auto [tx, rx] = make_event_channel();
    h.engine->set_ui_sender(tx);
    std::vector<std::string> prompts;
    // The turn blocks until its question is answered, so the events have to be read on another
    // thread.
    std::thread ui([&, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) {
        if (auto* p = ev->as<EngineEvent::PermissionRequest>()) {
          prompts.push_back(p->prompt);
          // Without an answer the event is destroyed at the end of this pass, and its reply handle
          // with it. The engine takes that as a refusal, the same as No.
          if (c.answer) p->reply.send(*c.answer);
        }
        // The test still holds the sender, so the channel does not close by itself. The result
        // event, sent for declined calls too, is what ends this thread.
        if (ev->as<EngineEvent::ToolResult>()) break;
      }
    });
    h.session.push_user("go");
    ASSERT_TRUE(h.engine->run_turn(h.session));
    ui.join();
    EXPECT_EQ(prompts, std::vector<std::string>{"echo"});
    EXPECT_EQ(h.echo->calls.load(), c.runs);
    // The rule is the tool's name with a capital letter and a wildcard for the input, so it covers
    // later echo calls with other text too.
    bool has = std::find(h.engine->rules().allow.begin(), h.engine->rules().allow.end(), "Echo(*)") !=
               h.engine->rules().allow.end();
    EXPECT_EQ(has, c.pattern);
    if (c.runs == 0) {
      EXPECT_EQ(h.results_at(2)[0].content, "tool call declined by user");
    }
    if (c.pattern) {
      // Always has to outlast the engine, so the rule must also be in the file under the temporary
      // home.
      auto saved = testing::read_file(h.home.path() / ".vek" / "permissions.json");
      EXPECT_NE(saved.find("Echo(*)"), std::string::npos);
    }
  }
}

TEST(Permission, StoppingTheTurnWhileAQuestionWaits) {
  Harness h({tool_reply("c1", "echo", json{{"text", "ran"}}), FakeReply::text({"never shown"})}, PermissionMode::Ask);
  h.use_echo();
  auto [tx, rx] = make_event_channel();
  h.engine->set_ui_sender(tx);
  std::stop_source stop;
  std::thread ui([&, rx = std::move(rx)]() mutable {
    std::vector<EngineEvent> kept;  // holds the question open
    while (auto ev = rx.recv()) {
      // Determined before the event is moved into `kept`, since `ev` must not be looked into
      // afterwards.
      bool question = ev->as<EngineEvent::PermissionRequest>() != nullptr;
      kept.push_back(std::move(*ev));
      if (question) {
        // The stop comes before `kept` is destroyed at the end of the thread. The other way round,
        // the dropped question could pass for a dismissed dialog and give the "declined by user"
        // result.
        stop.request_stop();
        break;
      }
    }
  });
  h.session.push_user("go");
  ASSERT_TRUE(h.engine->run_turn(h.session, stop.get_token()));
  ui.join();
  EXPECT_EQ(h.echo->calls.load(), 0);
  // The text differs from a refusal, so the model is not told that the user said no.
  EXPECT_EQ(h.results_at(2)[0].content, "tool call not run: the turn was stopped before the question was answered.");
  EXPECT_TRUE(h.engine->interrupted());
}

TEST(Permission, TerminalQuestionIsAnsweredThroughTheAnswerSlot) {
  Harness h({tool_reply("c1", "echo", json{{"text", "ran"}}), FakeReply::text({"ok"})}, PermissionMode::Ask);
  h.use_echo();
  h.engine->set_stdin_is_terminal([] { return true; });
  std::mutex qm;
  std::string question;
  // This output is shared by the whole process, not owned by the engine. The callback refers to
  // locals of this test, so it has to be reset before they go out of scope.
  permissions::set_answer_output([&](std::string_view t) { std::lock_guard l(qm); question += t; });
  std::thread answerer([&] {
    // The call returns false as long as no question is waiting, so it is repeated, up to 5000
    // times 1 ms apart, until the answer is taken.
    for (int i = 0; i < 5000 && !permissions::route_text_to_perm("y"); ++i) std::this_thread::sleep_for(1ms);
  });
  h.session.push_user("go");
  ASSERT_TRUE(h.engine->run_turn_json(h.session));
  answerer.join();
  permissions::set_answer_output({});
  EXPECT_EQ(h.echo->calls.load(), 1);
  std::lock_guard l(qm);
  EXPECT_NE(question.find("Allow echo?"), std::string::npos) << question;
}

TEST(LineTurn, ShowsToolLinesAndClosingFooter) {
  Harness h({FakeReply::events({tool_call("c1", "echo", json{{"text", "one\ntwo\nthree"}}),
                                tool_call("c2", "echo", json{{"text", "x"}}), Event::done("tool_use")}),
             FakeReply::events({Event::text("All\ndone"), usage(100, 20), Event::done("end_turn")})});
  h.use_echo();
  h.session.push_user("go");
  ASSERT_TRUE(h.engine->run_turn(h.session));
  std::string out = h.output();
  // Each fragment is searched for by itself, so their order is not checked. The three-line result
  // shows "one" and counts the other 2 lines, and the 100 and 20 come from the scripted usage
  // event.
  for (std::string want : {"\x1b[33m⏺ Waiting…\x1b[0m",
                           "\r\n\x1b[36m⏺\x1b[0m \x1b[1mecho(\x1b[0mtext: \"one\u240atwo\u240athree\"\x1b[1m)\x1b[0m",
                           "\r\n  \x1b[2m2 other tools (ctrl+o to expand)\x1b[0m",
                           "\r\n  \x1b[32m ⎿ one\x1b[0m\r\n     \x1b[2m… +2 lines (ctrl+o to expand)\x1b[0m",
                           "  All\r\ndone", "\r\n\x1b[2m✻ Completed in 0s · TTFT 0s · 100 in / 20 out"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
  auto& last = h.engine->last_turn();
  ASSERT_TRUE(last);
  // One display for each of the two calls, including the one folded away on screen.
  EXPECT_EQ(last->displays.size(), 2u);
  EXPECT_EQ(last->footer, "\x1b[2m✻ Processed in 0s\x1b[0m");
  // The raw text of the answer, without the indent and carriage return that the console version
  // gets.
  EXPECT_EQ(last->text, "All\ndone");
}

// With an interface attached, everything the line mode would print goes out as events and the
// console stays empty.
TEST(UiTurn, EventsInsteadOfOutput) {
  Harness h({FakeReply::events({Event::thinking("abc"), Event::text("<|tool>"), Event::text("Hi"), usage(5, 2),
                                Event::done("end_turn")})});
  auto [tx, rx] = make_event_channel();
  h.engine->set_ui_sender(tx);
  h.session.push_user("hi");
  ASSERT_TRUE(h.engine->run_turn(h.session));
  EXPECT_EQ(h.output(), "");
  // Read without blocking after the turn: the sender is still alive here, so a blocking read would
  // never return once the queue is empty.
  std::vector<size_t> tags;
  while (auto ev = rx.try_recv()) tags.push_back(ev->tag());
  // TokenProgress, TextDelta (the marker-only delta sends nothing), Usage,
  // TurnComplete.
  EXPECT_EQ(tags, (std::vector<size_t>{1, 0, 7, 3}));
}

}  // namespace
}  // namespace vek::engine

namespace vek::engine {
namespace {

// Plugs a recorder into each optional extension point and checks in one two-round turn what each
// is handed and when.
TEST(Seams, MemoryHooksBroadcastAndCatalog) {
  struct Memory : MemorySeam {
    std::vector<std::string> captured;
    bool inject() const override { return false; }
    std::string context_for(std::string_view) override { return {}; }
    void capture_turn_now(std::string_view id, uint64_t turn, std::string transcript) override {
      captured.push_back(fmt::format("{}#{}:{}", id, turn, transcript));
    }
  };
  struct Hooks : HookSeam {
    std::vector<std::string> seen;
    // The outcome holds an optional reason to block and the input to run the tool with, so a hook
    // can refuse a call or rewrite it.
    PreOutcome pre_tool_use(std::string_view name, std::string_view id, provider::JsonValue input) override {
      seen.push_back(fmt::format("pre {} {} {}", name, id, input.dump()));
      // Blocks call b. It gets an error result with this reason and no post hook, which is why
      // `seen` ends up with three entries and not four.
      if (input.get().contains("block")) return {std::string("not today"), input};
      return {std::nullopt, nlohmann::json{{"text", "replaced"}}};
    }
    std::vector<std::string> post_tool_use(std::string_view name, std::string_view, const provider::JsonValue& input,
                                           std::string_view content, bool is_error) override {
      seen.push_back(fmt::format("post {} {} {} {}", name, input.dump(), content, is_error));
      return {};
    }
  };
  Harness h({FakeReply::events({tool_call("a", "echo", json{{"text", "orig"}}), tool_call("b", "echo", json{{"block", 1}}),
                                Event::done("tool_use")}),
             FakeReply::events({Event::text("fin"), usage(40, 4), Event::done("end_turn")})});
  h.use_echo();
  auto memory = std::make_shared<Memory>();
  auto hooks = std::make_shared<Hooks>();
  std::vector<std::string> broadcast;
  h.engine->set_memory(memory);
  h.engine->set_hooks(hooks);
  h.engine->set_broadcast([&](std::string_view t) { broadcast.emplace_back(t); });
  h.engine->set_context_window_lookup([](std::string_view model) -> uint64_t { return model == "fake-model" ? 8192 : 0; });
  h.session.push_user("do it");
  // The cap of 512 tokens applies to each request of the turn, not to the first alone; the loop
  // over the calls below checks that.
  ASSERT_TRUE(h.engine->run_turn_capped(512, h.session));

  auto results = h.results_at(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content, "replaced") << "the hook's input reaches the tool";
  EXPECT_EQ(results[1].content, "hook blocked tool: not today");
  // Both calls of the batch pass their hooks before either runs.
  EXPECT_EQ(hooks->seen, (std::vector<std::string>{"pre echo a {\"text\":\"orig\"}", "pre echo b {\"block\":1}",
                                                    "post echo {\"text\":\"replaced\"} replaced false"}));
  // The turn number is 0 because memory is captured inside the turn, while the counter is raised
  // after it. That is why turn_count() already reads 1 below.
  EXPECT_EQ(memory->captured, std::vector<std::string>{h.session.id + "#0:User: do it\nAssistant: fin"});
  // The first round has calls but no text, and empty text is not broadcast, so a single entry
  // remains.
  EXPECT_EQ(broadcast, std::vector<std::string>{"fin"});
  EXPECT_EQ(h.engine->usage().get().first.context_window, 8192u);
  for (const auto& call : h.fake->calls()) EXPECT_EQ(call.max_tokens, std::optional<uint32_t>(512));
  EXPECT_EQ(h.engine->turn_count(), 1u);
}

TEST(UiTurn, ToolResultsBecomeEvents) {
  Harness h({tool_reply("a", "echo", json{{"text", "line one\nline two"}}), FakeReply::text({"ok"})});
  h.use_echo();
  auto [tx, rx] = make_event_channel();
  h.engine->set_ui_sender(tx);
  h.session.push_user("go");
  ASSERT_TRUE(h.engine->run_turn(h.session));
  EXPECT_EQ(h.output(), "");
  std::optional<EngineEvent::ToolResult> result;
  while (auto ev = rx.try_recv())
    if (auto* r = ev->as<EngineEvent::ToolResult>()) result = *r;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->name, "echo");
  // The summary is the first line of the result, while `output` carries the whole text for an
  // expanded view.
  EXPECT_EQ(result->summary, "line one");
  EXPECT_EQ(result->output, "line one\nline two");
}

}  // namespace
}  // namespace vek::engine
