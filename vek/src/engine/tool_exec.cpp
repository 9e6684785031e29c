#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/interrupt.hpp"
#include "engine/image_subagent.hpp"
#include "engine/settings_guard.hpp"
#include "engine/summaries.hpp"
#include "log/trace.hpp"
#include "permissions/answers.hpp"
#include "permissions/check.hpp"
#include "tool/helpers.hpp"
#include "tool/mcp_proxy.hpp"
#include "tui/text.hpp"
#include "util/interrupt.hpp"
#include "util/tool_progress.hpp"

namespace vek::engine {

namespace {

ToolResultRecord error_result(const ToolCallRecord& call, std::string content) {
  return ToolResultRecord{call.id, std::move(content), true};
}

void trace_tools(std::string_view event, std::string_view detail) {
  log::trace::emit(log::TraceCategory::Tools, "tools", event, detail);
}

// Tools that run programs whose writes the permission gate cannot see
// whole: a shell command, an MCP server's tool, a subagent.
bool runs_programs(const tool::Tool& tool) {
  const std::string name = tool.name();
  return name == "bash" || name == "Task" || name == "Multitask" || tool::mcp::origin_of(tool).has_value();
}

bool approved_call(const ToolExecution& exec, const std::string& call_id) {
  const auto& approved = exec.settings_writes_approved;
  return std::find(approved.begin(), approved.end(), call_id) != approved.end();
}

// The agent's own settings as they were before a run, to be put back after
// it unless the user approved the change when asked.
std::optional<settings_guard::Watch> watch_settings(const tool::Tool& tool, const std::string& call_id,
                                                    const ToolExecution& exec, const std::filesystem::path& workdir) {
  if (!runs_programs(tool)) return std::nullopt;
  if (approved_call(exec, call_id)) return std::nullopt;
  settings_guard::Watch watch;
  watch.scope = settings_guard::scope_for(workdir);
  watch.before = settings_guard::Snapshot::take(watch.scope);
  return watch;
}

// Tells what the guard undid: the model reads it in the results, the user
// on the console.
void report_settings(const std::string& note, const std::vector<ToolResultRecord*>& results, const Console& console) {
  if (note.empty()) return;
  for (ToolResultRecord* r : results) r->content += (r->content.empty() ? "" : "\n\n") + note;
  std::string shown;
  size_t start = 0;
  while (start <= note.size()) {
    size_t nl = note.find('\n', start);
    if (nl == std::string::npos) nl = note.size();
    shown += fmt::format("\x1b[33m{}\x1b[0m\n", tui::visible(std::string_view(note).substr(start, nl - start)));
    start = nl + 1;
  }
  console.write_err(shown);
}

// Undoes what the run changed and says so.
void settle_settings(const settings_guard::Watch& watch, const std::vector<ToolResultRecord*>& results,
                     const Console& console) {
  report_settings(settings_guard::describe(settings_guard::undo_changes(watch.before, watch.scope)), results, console);
}

// The refusal of every call once a replaced settings folder could not be
// put back.
std::optional<ToolResultRecord> refused_for_lost_settings(const ToolCallRecord& call) {
  if (auto lost = settings_guard::lost_folder()) return ToolResultRecord{call.id, "tool call not run: " + *lost, true};
  return std::nullopt;
}

}  // namespace

std::string Engine::settle_armed_settings() {
  if (!armed_settings_) return {};
  const std::string note =
      settings_guard::describe(settings_guard::undo_changes(armed_settings_->before, armed_settings_->scope));
  if (note.empty()) return {};
  return "After an earlier run of this turn had ended: " + note;
}

void Engine::rearm_settings() {
  if (armed_settings_) armed_settings_->before = settings_guard::Snapshot::take(armed_settings_->scope);
}

void Engine::settle_settings_at_turn_end() {
  report_settings(settle_armed_settings(), {}, console_);
  armed_settings_.reset();
}

// A call that passed its checks, with the input the tool is to run with.
struct Engine::PreparedCall {
  size_t index = 0;
  const tool::Tool* tool = nullptr;
  provider::JsonValue input;
};

std::optional<ToolResultRecord> Engine::gate_call(const ToolCallRecord& call, std::string_view name,
                                                  ToolExecution& exec, const nlohmann::json* rewritten) {
  if (auto refused = refused_for_lost_settings(call)) return refused;
  const nlohmann::json& input = rewritten ? *rewritten : call.input.get();
  const std::optional<std::filesystem::path> active = active_file_.get();
  const permissions::CheckVerdict verdict = permissions::judge(rules_, agent_mode_, name, input, workdir_, active);
  permissions::CheckOutcome outcome = verdict.outcome;
  std::string reason = rewritten ? "the input as a PreToolUse hook rewrote it" : "";
  if (const tool::Tool* tool = find_tool(name)) {
    if (auto origin = tool::mcp::origin_of(*tool)) {
      // A server the user trusts has its tools go as the mode lets other
      // tools go; any other server's tools are asked about.
      using permissions::PermissionMode;
      if (outcome == permissions::CheckOutcome::Ask && origin->trusted &&
          ((rules_.mode == PermissionMode::AcceptEdits && !permissions::touches_outside(name, input, workdir_, active)) ||
           (rules_.mode == PermissionMode::Auto && !permissions::is_destructive(name, input, workdir_, active))))
        outcome = permissions::CheckOutcome::Allow;
    }
  }
  switch (outcome) {
    case permissions::CheckOutcome::Deny:
      if (!verdict.refusal.empty()) return error_result(call, verdict.refusal);
      if (!verdict.reason.empty())
        return error_result(call, fmt::format("tool '{}' blocked by deny rule: {}", call.name, verdict.reason));
      return error_result(call, fmt::format("tool '{}' blocked by deny rule", call.name));
    case permissions::CheckOutcome::Ask: {
      // The rule "always" would save is named in the question, and that
      // rule is what is saved.
      std::optional<std::string> rule = permissions::always_rule(name, input, workdir_, active);
      PermissionAnswer answer = ask_permission(name, input, reason, rule);
      if (answer.choice == permissions::PromptChoice::No)
        return error_result(call, answer.refusal.empty() ? std::string("tool call declined by user") : answer.refusal);
      if (answer.choice == permissions::PromptChoice::Always && rule) exec.new_allow_rules.push_back(std::move(*rule));
      // A question about a change to a control file is the user's approval
      // of that change: the settings guard leaves it.
      if (permissions::writes_control_file(name, input, workdir_, active))
        exec.settings_writes_approved.push_back(call.id);
      return std::nullopt;
    }
    case permissions::CheckOutcome::Allow:
      return std::nullopt;
  }
  return std::nullopt;
}

std::variant<ToolResultRecord, provider::JsonValue> Engine::prepare_call(const ToolCallRecord& call,
                                                                         const tool::Tool& tool, ToolExecution& exec) {
  // Validation and the tool's own decision; `rewritten` names the input as
  // a hook's in the refusal.
  // Whether the user's mode or rules let the call through without any
  // question: bypass, or an allow rule that names it (the gate asked in ask
  // mode is an answer only a rule can give).
  auto allowed_without_asking = [&](std::string_view name, const nlohmann::json& input) {
    if (rules_.mode == permissions::PermissionMode::Bypass) return true;
    permissions::PermissionRules asking = rules_;
    asking.mode = permissions::PermissionMode::Ask;
    return permissions::check(asking, agent_mode_, name, input, workdir_, active_file_.get()) ==
           permissions::CheckOutcome::Allow;
  };
  auto own_checks = [&](const nlohmann::json& input, bool rewritten) -> std::optional<ToolResultRecord> {
    try {
      auto valid = tool.validate_input(input);
      if (!valid.result) {
        std::string why = valid.message.value_or("input validation failed");
        return error_result(call, rewritten ? fmt::format("hook rewrote the input of {}: {}", tool.name(), why) : why);
      }
      auto decision = tool.check_permissions(input);
      const auto* ask = std::get_if<permissions::PermissionDecision::Ask>(&decision.value);
      if (ask && ask->unless_allowed && allowed_without_asking(tool.name(), input)) {
        // Bypass mode, or an allow rule naming the call, already answered
        // what the tool would ask.
      } else if (ask) {
        // The tool's own question (a sandbox "ask" rule, a host not yet
        // approved) is put to the user like the gate's; only a yes runs it.
        PermissionAnswer answer = ask_permission(tool.name(), input, ask->prompt);
        if (answer.choice == permissions::PromptChoice::No)
          return error_result(call, answer.refusal.empty()
                                        ? fmt::format("tool call declined by user ({})", ask->prompt)
                                        : fmt::format("{} ({})", answer.refusal, ask->prompt));
      } else if (!decision.is_allow()) {
        return error_result(call, tool::dispatch::deny_output(decision).text);
      }
    } catch (const std::exception& e) {
      return error_result(call, Error::tool(call.name, e.what()).display());
    }
    return std::nullopt;
  };
  if (auto refused = own_checks(call.input.get(), false)) return std::move(*refused);
  provider::JsonValue current = call.input;
  if (hooks_) {
    // A hook's command watches the turn's stop token, as a tool's does.
    std::optional<util::interrupt::BindStop> stop;
    stop.emplace(turn_stop_);
    auto pre = hooks_->pre_tool_use(tool.name(), call.id, std::move(current));
    stop.reset();
    if (pre.block_reason) return error_result(call, fmt::format("hook blocked tool: {}", *pre.block_reason));
    // Input a hook rewrote is checked like the model's before the tool sees
    // it, and judged by the gate again: the answer given was for the
    // model's input, not for this one.
    if (pre.input.get() != call.input.get()) {
      if (auto refused = gate_call(call, tool.name(), exec, &pre.input.get())) return std::move(*refused);
      if (auto refused = own_checks(pre.input.get(), true)) return std::move(*refused);
    }
    current = std::move(pre.input);
  }
  return current;
}

namespace {
thread_local Engine* tl_calling = nullptr;

// Makes `engine` the calling engine of this thread for the object's lifetime.
class CallingBinding {
 public:
  explicit CallingBinding(Engine* engine) : previous_(tl_calling) { tl_calling = engine; }
  ~CallingBinding() { tl_calling = previous_; }
  CallingBinding(const CallingBinding&) = delete;
  CallingBinding& operator=(const CallingBinding&) = delete;

 private:
  Engine* previous_;
};
}  // namespace

Engine* calling_engine() { return tl_calling; }

namespace {
// Tells the full-screen loop what the call running on this thread reported.
struct ProgressTarget {
  const EventSender* ui;
  const std::string* call_id;
};

void send_progress(void* context, std::string_view text) {
  auto* target = static_cast<ProgressTarget*>(context);
  send_event(*target->ui, EngineEvent{EngineEvent::ToolProgress{*target->call_id, std::string(text)}});
}
}  // namespace

ToolResultRecord Engine::invoke(const ToolCallRecord& call, const tool::Tool& tool, const provider::JsonValue& input) {
  std::string own = tool.name();
  trace_tools("call", own);
  ToolResultRecord result{call.id, {}, true};
  // The full-screen loop shows the call while it runs, with its progress.
  std::optional<util::tool_progress::Bind> progress;
  ProgressTarget target{ui_tx_ ? &*ui_tx_ : nullptr, &call.id};
  if (ui_tx_) {
    send_event(*ui_tx_, EngineEvent{EngineEvent::ToolRunning{call.id, call.name,
                                                             tool_call_summary(call.name, input.get()), false}});
    progress.emplace(&send_progress, &target);
  }
  try {
    tool::active_file::Binding active(active_file_);
    CallingBinding calling(this);
    // The tool (its child processes, the subagents it starts) watches the
    // turn's stop token on whichever thread it runs.
    util::interrupt::BindStop stop(turn_stop_);
    tool::ToolOutput out = tool.call(input.get(), workdir_);
    result.content = std::move(out.text);
    result.is_error = out.is_error;
    result.full_size = out.full_size;
  } catch (const std::exception& e) {
    // A tool's failure is the model's to see, never the turn's end.
    result.content = Error::tool(call.name, e.what()).display();
  }
  if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::ToolRunning{call.id, call.name, {}, true}});
  trace_tools("return", result.is_error ? "err" : "ok");
  return result;
}

void Engine::post_hooks(const ToolCallRecord& call, const tool::Tool& tool, const provider::JsonValue& input,
                        const ToolResultRecord& result) {
  if (!hooks_) return;
  util::interrupt::BindStop stop(turn_stop_);
  for (const auto& warning : hooks_->post_tool_use(tool.name(), call.id, input, result.content, result.is_error))
    console_.write_err(fmt::format("\x1b[33mpost_tool hook warning: {}\x1b[0m\n", tui::visible(warning)));
}

void Engine::snap(std::string_view label) {
  if (!checkpoint_) return;
  if (auto done = checkpoint_->snap(label, turn_count_); !done)
    console_.write_err(fmt::format("\x1b[33mcheckpoint warning: {}\x1b[0m\n", tui::visible(done.error().display())));
}

bool Engine::is_checkpointed(std::string_view name) const {
  if (!checkpoint_) return false;
  for (const auto& listed : checkpoint_->tool_names())
    if (listed == name) return true;
  return false;
}

ToolResultRecord Engine::image_detour(const ToolCallRecord& call, std::string_view name) {
  const nlohmann::json& input = call.input.get();
  std::string path = image::extract_image_path(name, input).value_or("");
  std::optional<ImageModelChoice> model = image_model_ ? image_model_() : std::nullopt;
  auto analysis = image::spawn_image_subagent(path, image::extract_image_prompt(input), model, image_runner_);
  if (!analysis) return error_result(call, fmt::format("Image subagent failed: {}", analysis.error()));
  return ToolResultRecord{call.id, std::move(*analysis), false};
}

// Every call passes the permission gate once, under the tool's own name when
// the model used an alias. A mutating call then runs alone; a run of
// consecutive concurrency-safe calls runs as one concurrent batch. Results
// keep call order; every failure is the error result of its own call.
ToolExecution Engine::execute_tools(const std::vector<ToolCallRecord>& calls) {
  interrupt::before_blocking_work();
  ToolExecution exec;
  exec.results.reserve(calls.size());
  size_t i = 0;
  while (i < calls.size()) {
    const ToolCallRecord& call = calls[i];
    util::interrupt::deliver_pending();
    if (turn_stop_.stop_requested()) {
      // Interrupted: the calls after the one that was stopped never start.
      exec.results.push_back(error_result(call, "tool call not run: the turn was interrupted"));
      ++i;
      continue;
    }
    const tool::Tool* tool = find_tool(call.name);
    std::string name = tool ? tool->name() : call.name;
    if (auto refused = gate_call(call, name, exec)) {
      exec.results.push_back(std::move(*refused));
      ++i;
      continue;
    }
    if (!tool) {
      exec.results.push_back(error_result(call, fmt::format("unknown tool '{}'", call.name)));
      ++i;
      continue;
    }
    if (image::tool_involves_image(name, call.input.get()) && !image::in_image_subagent() && !supports_images()) {
      exec.results.push_back(image_detour(call, name));
      ++i;
      continue;
    }
    if (tool->is_concurrency_safe()) {
      i = execute_batch(calls, i, exec);
      continue;
    }

    if (is_checkpointed(name)) snap(name);
    auto prepared = prepare_call(call, *tool, exec);
    if (auto* refused = std::get_if<ToolResultRecord>(&prepared)) {
      exec.results.push_back(std::move(*refused));
      ++i;
      continue;
    }
    const auto& input = std::get<provider::JsonValue>(prepared);
    // A change an earlier run's leftover child made since is put back first;
    // a folder that could not be put back stops the call.
    const std::string late = settle_armed_settings();
    if (auto refused = refused_for_lost_settings(call)) {
      report_settings(late, {&*refused}, console_);
      exec.results.push_back(std::move(*refused));
      ++i;
      continue;
    }
    auto watch = watch_settings(*tool, call.id, exec, workdir_);
    const settings_guard::ApprovedRun approved(runs_programs(*tool) && !watch);
    ToolResultRecord result = invoke(call, *tool, input);
    report_settings(late, {&result}, console_);
    if (watch) {
      settle_settings(*watch, {&result}, console_);
      armed_settings_ = std::make_shared<settings_guard::Watch>(std::move(*watch));
    } else if (approved_call(exec, call.id)) {
      rearm_settings();
    }
    post_hooks(call, *tool, input, result);
    exec.results.push_back(std::move(result));
    ++i;
  }
  return exec;
}

// The run of concurrency-safe calls from `start` (whose gate already let it
// through): every later call of the run passes the gate, then every approved
// call is validated, checked by its tool and by the PreToolUse hooks, all
// before any of them runs; only the tool calls themselves run concurrently.
size_t Engine::execute_batch(const std::vector<ToolCallRecord>& calls, size_t start, ToolExecution& exec) {
  size_t end = start;
  std::vector<std::optional<ToolResultRecord>> slots;
  std::vector<PreparedCall> ready;
  for (size_t j = start; j < calls.size(); ++j) {
    const tool::Tool* tool = find_tool(calls[j].name);
    if (!tool || !tool->is_concurrency_safe()) break;
    end = j + 1;
    slots.emplace_back();
    if (j > start) {
      if (auto refused = gate_call(calls[j], tool->name(), exec)) {
        slots.back() = std::move(*refused);
        continue;
      }
    }
    ready.push_back(PreparedCall{j, tool, {}});
  }
  // Checks in call order, after every question of the run was asked.
  std::vector<PreparedCall> runnable;
  for (auto& p : ready) {
    auto prepared = prepare_call(calls[p.index], *p.tool, exec);
    if (auto* refused = std::get_if<ToolResultRecord>(&prepared)) slots[p.index - start] = std::move(*refused);
    else runnable.push_back(PreparedCall{p.index, p.tool, std::move(std::get<provider::JsonValue>(prepared))});
  }
  for (const auto& p : runnable) {
    if (is_checkpointed(p.tool->name())) {
      snap("batch");
      break;
    }
  }

  // A change an earlier run's leftover child made since is put back first.
  const std::string late = settle_armed_settings();
  if (settings_guard::lost_folder()) {
    for (const auto& p : runnable) slots[p.index - start] = refused_for_lost_settings(calls[p.index]);
    runnable.clear();
  }
  // One watch over the whole run: which of its calls changed a file
  // cannot be told apart, so every guarded call of it hears of the undo.
  std::optional<settings_guard::Watch> watch;
  for (const auto& p : runnable) {
    if (!watch) watch = watch_settings(*p.tool, calls[p.index].id, exec, workdir_);
  }
  std::vector<std::optional<ToolResultRecord>> outputs(runnable.size());
  if (runnable.size() == 1) {
    outputs[0] = invoke(calls[runnable[0].index], *runnable[0].tool, runnable[0].input);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(runnable.size());
    for (size_t k = 0; k < runnable.size(); ++k)
      workers.emplace_back([&, k] { outputs[k] = invoke(calls[runnable[k].index], *runnable[k].tool, runnable[k].input); });
  }
  if (!late.empty()) {
    std::vector<ToolResultRecord*> all;
    for (auto& o : outputs) all.push_back(&*o);
    for (auto& s : slots)
      if (s) all.push_back(&*s);
    report_settings(late, all, console_);
  }
  if (watch) {
    std::vector<ToolResultRecord*> guarded;
    for (size_t k = 0; k < runnable.size(); ++k)
      if (runs_programs(*runnable[k].tool)) guarded.push_back(&*outputs[k]);
    settle_settings(*watch, guarded, console_);
    armed_settings_ = std::make_shared<settings_guard::Watch>(std::move(*watch));
  }
  for (size_t k = 0; k < runnable.size(); ++k) {
    const auto& p = runnable[k];
    post_hooks(calls[p.index], *p.tool, p.input, *outputs[k]);
    slots[p.index - start] = std::move(*outputs[k]);
  }
  for (auto& s : slots) exec.results.push_back(std::move(*s));
  return end;
}

}  // namespace vek::engine
