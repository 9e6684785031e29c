/*
 * Runs one task on a second engine inside this process and turns the result into text or an error.
 * spawn_in_process opens a log, has build_engine assemble provider, rules, hooks and tools, then
 * runs a single turn on the calling thread while two helper threads work beside it: one drains the
 * engine's events into the log, the status line and the collected text, the other watches the
 * clock and the parent. Both are joined before the collected text is read. Process-wide state,
 * such as the front end's event sender, is kept in guarded or atomic globals that runs share.
 */
#include "subagent/subagent.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "hooks/run.hpp"
#include "log/sink.hpp"
#include "log/tap.hpp"
#include "provider/registry.hpp"
#include "provider/text_util.hpp"
#include "session/session.hpp"
#include "subagent/limits.hpp"
#include "util/utf8.hpp"
#include "workspace/project_root.hpp"

namespace vek::subagent {

namespace {

std::mutex g_ui_mutex;
std::optional<engine::EventSender> g_ui_tx;
std::atomic<uint64_t> g_agent_seq{0};
std::atomic<bool> g_background_read{false};

// Questions of concurrent subagents reach their parent one at a time: the
// parent has one question line.
std::mutex g_ask_mutex;

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Text cut to `max` characters: the first max-1 and an ellipsis.
std::string cap_chars(std::string_view text, size_t max) {
  if (util::utf8::count(text) <= max) return std::string(text);
  // Needs a max of at least 1, as max - 1 is unsigned. Cutting by characters keeps a multi-byte
  // character whole.
  return std::string(util::utf8::first(text, max - 1)) + "\u2026";
}

// Forwards to a tool the engine's own registry owns (a narrower offer).
class Borrowed : public tool::Tool {
 public:
  // Keeps only a reference, so the wrapped tool must outlive this object.
  explicit Borrowed(const tool::Tool& t) : t_(t) {}
  std::string name() const override { return t_.name(); }
  std::string description() const override { return t_.description(); }
  std::vector<std::string> aliases() const override { return t_.aliases(); }
  std::optional<std::string> search_hint() const override { return t_.search_hint(); }
  bool redundant_with_native_vision() const override { return t_.redundant_with_native_vision(); }
  nlohmann::json input_schema() const override { return t_.input_schema(); }
  std::string_view schema_text() const override { return t_.schema_text(); }
  std::optional<nlohmann::json> output_schema() const override { return t_.output_schema(); }
  bool is_concurrency_safe() const override { return t_.is_concurrency_safe(); }
  bool should_defer() const override { return t_.should_defer(); }
  bool requires_user_interaction() const override { return t_.requires_user_interaction(); }
  tool::ValidationResult validate_input(const nlohmann::json& input) const override {
    return t_.validate_input(input);
  }
  tool::PermissionDecision check_permissions(const nlohmann::json& input) const override {
    return t_.check_permissions(input);
  }
  tool::ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override {
    return t_.call(std::move(input), workdir);
  }

 private:
  const tool::Tool& t_;
};

void emit(const std::optional<engine::EventSender>& parent, engine::EngineEvent event) {
  if (parent) engine::send_event(*parent, std::move(event));
}

void emit_status(const std::optional<engine::EventSender>& parent, const std::string& id, const std::string& label,
                 std::string message, AgentPhase phase) {
  // The phase travels as its number, so the AgentPhase values are part of what the front end
  // reads.
  emit(parent, engine::EngineEvent{engine::EngineEvent::AgentStatus{id, label, std::move(message),
                                                                    static_cast<uint8_t>(phase)}});
}

void emit_result(const std::optional<engine::EventSender>& parent, const std::string& id, const std::string& label,
                 std::string text, bool is_error) {
  emit(parent, engine::EngineEvent{engine::EngineEvent::AgentResult{id, label, std::move(text), is_error}});
}

// Collects the subagent's text, logs every event and reports progress.
std::string drain(engine::EmbedReceiver& rx, const std::optional<engine::EventSender>& parent,
                  const log::sink::SharedSink& sink, const std::string& id, const std::string& label) {
  using Clock = std::chrono::steady_clock;
  std::string text;
  auto last = Clock::now();
  // Ends at Done or when recv yields nothing, which happens once the sender is closed and the
  // queue is empty.
  while (auto event = rx.recv()) {
    log::tap::append(sink, *event);
    if (auto* t = event->as<engine::EmbedEvent::Text>()) {
      text += t->text;
      // Text arrives in small pieces, so it is reported at most every 250 ms; tool calls are
      // reported at once and leave this timer alone.
      if (Clock::now() - last >= std::chrono::milliseconds(250)) {
        emit_status(parent, id, label, status_snippet(text), AgentPhase::Running);
        last = Clock::now();
      }
    } else if (auto* c = event->as<engine::EmbedEvent::ToolCall>()) {
      emit_status(parent, id, label, fmt::format("Tool: {}", c->name), AgentPhase::Running);
    } else if (event->as<engine::EmbedEvent::Done>()) {
      break;
    }
  }
  return text;
}

void log_line(const log::sink::SharedSink& sink, engine::EmbedEvent event) {
  if (sink) log::tap::append(sink, event);
}

}  // namespace

// Each part is left out when absent, but a subagent type given as an empty string still gets its
// line. The task's own prompt comes last, unchanged.
std::string SubagentTask::to_prompt() const {
  std::string out;
  if (subagent_type) out += fmt::format("Subagent type: {}\n\n", *subagent_type);
  if (readonly) out += "Mode: read-only \u2014 do not modify files or run mutating commands.\n\n";
  if (!description.empty()) out += fmt::format("Task: {}\n\n", description);
  out += prompt;
  return out;
}

std::string SubagentTask::label() const {
  if (subagent_type) return *subagent_type;
  if (!description.empty()) return description;
  return "task";
}

std::string_view to_string(AgentPhase phase) {
  switch (phase) {
    case AgentPhase::Starting: return "starting";
    case AgentPhase::Running: return "running";
    case AgentPhase::Complete: return "complete";
    case AgentPhase::Failed: return "failed";
  }
  return "failed";
}

bool background_results_read() { return g_background_read.load(); }
void set_background_results_read(bool read) { g_background_read.store(read); }

std::optional<engine::EventSender> parent_ui_tx() {
  std::lock_guard l(g_ui_mutex);
  return g_ui_tx;
}

void set_parent_ui_tx(std::optional<engine::EventSender> sender) {
  std::lock_guard l(g_ui_mutex);
  g_ui_tx = std::move(sender);
}

void attach_parent(SpawnConfig& config, engine::Engine& parent) {
  config.rules = parent.rules();
  // Both callbacks hold a bare pointer, so the parent must outlive the run. Foreground runs
  // satisfy this because their caller waits for them.
  engine::Engine* p = &parent;
  config.ask = [p](std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard l(g_ask_mutex);
    return p->ask_permission(tool_name, input, "asked by a subagent");
  };
  config.cancelled = [p] { return p->interrupted(); };
}

std::string make_agent_id() { return fmt::format("agent-{}-{}", now_ms(), g_agent_seq.fetch_add(1)); }

std::string cap_summary(std::string_view text) { return cap_chars(text, 2000); }

std::string status_snippet(std::string_view text) {
  std::string folded;
  bool gap = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A gap is noted only after some text and written only before more, so white space at both
      // ends disappears and a run in the middle becomes one space.
      gap = !folded.empty();
      continue;
    }
    if (gap) folded += ' ';
    gap = false;
    folded += c;
  }
  return cap_chars(folded, 80);
}

// An allow-list matched on the exact name: a new tool, even one that only reads, is withheld from
// read-only subagents until it is added here.
bool is_read_only_tool(std::string_view name) {
  static constexpr std::string_view kReading[] = {
      "list",          "glob",        "grep",           "read",      "code_search", "web_search",
      "web_fetch",     "image_view",  "lsp_diagnostics", "lsp_symbols", "lsp_references", "todo_read",
      "task_get",      "task_list",
  };
  for (auto n : kReading)
    if (n == name) return true;
  return false;
}

Result<std::unique_ptr<engine::Engine>> build_engine(const SpawnConfig& config) {
  auto unavailable = [&] {
    return Unexpected(
        Error::provider(fmt::format("Provider '{}' unavailable for in-process agent", config.provider)));
  };
  // "auto" has to be replaced by a real provider before this point, as spawn_many does through the
  // router.
  if (config.provider.empty() || config.provider == "auto") return unavailable();
  auto built = provider::factory::build_provider(config.provider, config.model);
  if (!built) return Unexpected(built.error());
  if (!*built) return unavailable();
  provider::ProviderPtr prov = std::move(*built);
  if (!config.model.empty()) prov->set_model(config.model);
  // Every request counts against the user turn's budget.
  prov = counted_provider(std::move(prov), config.budget);

  // Never more rights than the parent: its rules and its mode. Without a
  // parent the project's rules apply, and questions go unanswered.
  permissions::PermissionRules rules;
  if (config.rules) {
    rules = *config.rules;
  } else {
    auto loaded = permissions::PermissionRules::load_with_source(config.workdir);
    rules = std::move(loaded.rules);
    // The mode from the rules file is overridden, so the file cannot choose a looser one for a run
    // without a parent's rules.
    rules.mode = permissions::PermissionMode::Ask;
  }
  auto eng = std::make_unique<engine::Engine>(std::move(prov), std::move(rules), config.workdir,
                                              config::IdentityConfig{});
  eng->set_console(engine::Console{[](std::string_view) {}, [](std::string_view) {}, nullptr, false});
  eng->set_route_log([](std::string_view) {});
  eng->set_stdin_is_terminal([] { return false; });
  // The user's tool hooks bind subagents as they bind the main engine.
  eng->set_hooks(hooks::engine_hooks());
  if (config.ask) {
    eng->set_parent_permission(config.ask);
  } else {
    // Answers at once with No, so the turn never waits for a reply; the text tells the model why
    // the call did not run.
    eng->set_parent_permission([](std::string_view, const nlohmann::json&) {
      return engine::PermissionAnswer{permissions::PromptChoice::No,
                                      "tool call not run: it needs the user's permission, and this background "
                                      "subagent has nobody to ask."};
    });
  }
  if (config.readonly) {
    std::vector<tool::ToolPtr> kept;
    // Filtering the offer means the model never sees the other tools; the remaining ones are
    // wrapped because the engine owns the originals.
    for (const auto& t : eng->tools())
      if (is_read_only_tool(t->name())) kept.push_back(std::make_unique<Borrowed>(*t));
    eng->set_tools(std::move(kept));
  }
  return eng;
}

Result<std::string> spawn_in_process(const SpawnConfig& config) {
  const std::string id = make_agent_id();
  const std::string& label = config.label;

  log::sink::SharedSink sink;
  // A run that cannot be logged is not started. Failures here and in build_engine return before
  // any status is sent to the front end.
  if (auto opened = log::sink::EventSink::open(id)) sink = std::move(*opened);
  else return Unexpected(Error::cli(fmt::format("agent log sink: {}", opened.error().display())));
  log_line(sink, engine::EmbedEvent{engine::EmbedEvent::Text{fmt::format("prompt: {}", config.prompt)}});

  auto built = build_engine(config);
  if (!built) return Unexpected(built.error());
  std::unique_ptr<engine::Engine> eng = std::move(*built);
  // The subagents this one starts sit one level deeper, in the same budget.
  std::optional<ChildRegistration> lineage;
  if (config.budget) lineage.emplace(eng.get(), Lineage{config.depth, config.budget});

  auto [etx, erx] = engine::EmbedChannel::make();
  eng->set_embed_sender(etx);

  session::Session session = session::Session::create(config.workdir);
  if (!session.branch) {
    if (auto root = util::git::find_git_root(config.workdir)) session.branch = util::git::get_branch(*root);
  }
  session.push_user(config.prompt);

  // Fetched once, so the whole run reports to the same front end even if the global sender changes
  // meanwhile.
  auto parent = parent_ui_tx();
  emit_status(parent, id, label, "Starting\u2026", AgentPhase::Starting);
  emit_status(parent, id, label, "Running\u2026", AgentPhase::Running);

  std::string collected;
  // Started before the turn so that events are read as they arrive. `collected` belongs to this
  // thread until the join.
  std::thread drainer([&, rx = std::move(erx)]() mutable { collected = drain(rx, parent, sink, id, label); });

  // The watchdog ends the turn at the time limit or when the parent's turn
  // is interrupted; the turn then stops like an interrupted one.
  std::stop_source stop;
  std::atomic<bool> timed_out{false};
  std::atomic<bool> parent_stopped{false};
  // The parent's turn stopping (the user's Ctrl-C) stops this run at once.
  std::stop_callback follow_parent(config.stop, [&] {
    // Runs inside the constructor if the parent's turn has already stopped, which is why the stop
    // source and the flag are declared first.
    parent_stopped = true;
    stop.request_stop();
  });
  std::mutex wm;
  std::condition_variable wcv;
  bool finished = false;
  std::thread watchdog([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.timeout_secs);
    std::unique_lock l(wm);
    while (!finished) {
      // Checked before the parent's state, so when both hold at once the run counts as timed out.
      // A limit of 0 seconds stops the turn on the first pass.
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        stop.request_stop();
        return;
      }
      if (config.cancelled && config.cancelled()) {
        parent_stopped = true;
        stop.request_stop();
        return;
      }
      // Releases the lock while waiting; an early or spurious wake-up only repeats the checks. An
      // interrupted parent is noticed within about 100 ms.
      wcv.wait_for(l, std::chrono::milliseconds(100));
    }
  });

  Result<void> turn = eng->run_turn(session, stop.get_token());
  // Read now, since the engine is destroyed before the outcome is judged.
  const bool sub_interrupted = eng->interrupted();
  const bool gave_up = eng->gave_up();
  {
    // Set under the lock so the watchdog cannot test the flag, miss the notification and sleep on.
    std::lock_guard l(wm);
    finished = true;
  }
  wcv.notify_all();
  watchdog.join();
  // The registration was made with the engine's pointer, so it is dropped before the engine is
  // destroyed.
  lineage.reset();
  eng.reset();
  etx.close();  // the drain reads what is queued, then ends
  drainer.join();

  auto fail = [&](std::string why) -> Result<std::string> {
    log_line(sink, engine::EmbedEvent{engine::EmbedEvent::Error{why}});
    emit_status(parent, id, label, why, AgentPhase::Failed);
    std::string trimmed = std::string(provider::text::trim(collected));
    std::string text = trimmed.empty() ? why : fmt::format("{}\nPartial output:\n{}", why, cap_summary(trimmed));
    emit_result(parent, id, label, text, true);
    return Unexpected(Error::cli(std::move(text)));
  };
  // The order matters: a timed-out turn was stopped through the same token, so testing for
  // interruption first would hide the time limit. With a limit of 600 the reason reads "Agent
  // timed out after 600s".
  if (timed_out) return fail(fmt::format("Agent timed out after {}s", config.timeout_secs));
  if (!turn) return fail(turn.error().display());
  if (parent_stopped || sub_interrupted) return fail("Agent interrupted before it finished");
  // An engine that gives up after repeated tool failures can still return a successful turn, so
  // success alone is not enough.
  if (gave_up) return fail("Agent stopped before finishing: its tool calls kept failing, so it gave up");

  std::string trimmed(provider::text::trim(collected));
  // No text is still a success, with a fixed line so that the caller does not get an empty result.
  std::string summary = trimmed.empty() ? "(agent completed with no text output)" : cap_summary(trimmed);
  emit_status(parent, id, label, "Complete", AgentPhase::Complete);
  emit_result(parent, id, label, summary, false);
  return summary;
}

}  // namespace vek::subagent
