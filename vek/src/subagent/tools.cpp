// The Task and Multitask tools: the model delegates work to subagents.

#include <charconv>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "subagent/limits.hpp"
#include "subagent/spawn.hpp"
#include "subagent/tools.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/env.hpp"
#include "util/interrupt.hpp"
#include "util/utf8.hpp"

namespace vek::subagent {

using nlohmann::json;

namespace {

// Shared by each Origin built in origin_for, so the same ten-minute figure goes with Task and
// Multitask work, foreground or background.
constexpr uint64_t kTimeoutSecs = 600;

// An unset variable and one holding invalid UTF-8 both come back as nullopt, so callers use their
// fallback in either case.
std::optional<std::string> env_text(const char* name) {
  auto v = util::env::get(name);
  if (!v || !util::utf8::valid(*v)) return std::nullopt;
  return v;
}

// Taken on the tool call's own thread, where the calling engine and the
// turn's stop token are bound.
Origin origin_for(const std::filesystem::path& workdir) {
  // May be null; resolve_provider_model tests for that before it asks the engine for its provider
  // and model.
  engine::Engine* parent = engine::calling_engine();
  auto [provider, model] = resolve_provider_model(parent);
  std::stop_token turn = util::interrupt::bound();
  // The stop token has to be handed over here, before the return statement moves it into the
  // Origin.
  Lineage lineage = lineage_of(parent, turn);
  // The values are matched to Origin by position, so a change to its layout must be mirrored here.
  return Origin{std::move(provider), std::move(model), workdir, parent, kTimeoutSecs,
                lineage.depth, std::move(lineage.budget), std::move(turn)};
}

// Runs one subagent per call. The tool object holds no state of its own: the task comes from the
// JSON input and the surroundings from origin_for.
class TaskTool : public tool::Tool {
 public:
  std::string name() const override { return "Task"; }
  std::string description() const override {
    return "Launch a specialized subagent to handle a complex task autonomously. Inside a git repository it works "
           "in its own git worktree made from the last commit (HEAD): the user's uncommitted edits and untracked "
           "files are not there, and its work ends on a branch of its own. Subagents nest at most two levels deep by "
           "default, and each user turn may start only a limited number. Use run_in_background=true for parallel work in the "
           "interactive REPL (not available in one-shot mode).";
  }
  std::optional<std::string> search_hint() const override {
    return "spawn subagent with optional background worktree isolation";
  }
  // The adjacent raw strings join into one JSON document, which input_schema parses on each call,
  // so an edit that breaks the JSON makes json::parse throw at run time. Only description and
  // prompt are required; the other three are ignored when they have the wrong type.
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("description":{"description":"Short (3-5 word) summary of the task for the UI.","type":"string"},)J"
           R"J("prompt":{"description":"Full task instructions for the subagent.","type":"string"},)J"
           R"J("readonly":{"description":"When true, instruct the subagent not to modify files.","type":"boolean"},)J"
           R"J("run_in_background":{"description":"When true, spawn asynchronously in a worktree and return immediately.","type":"boolean"},)J"
           R"J("subagent_type":{"description":"Specialized agent type (e.g. explore, generalPurpose, shell).","type":"string"}},"required":["description","prompt"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  bool is_concurrency_safe() const override { return true; }
  // The code tells which field was refused. Description is tested first, so input lacking both
  // fields yields 1. Empty strings pass, since only presence and type are checked.
  tool::ValidationResult validate_input(const json& input) const override {
    if (!input.is_object() || !input.contains("description") || !input["description"].is_string())
      return tool::ValidationResult::refuse("missing field 'description'", 1);
    if (!input.contains("prompt") || !input["prompt"].is_string())
      return tool::ValidationResult::refuse("missing field 'prompt'", 2);
    return tool::ValidationResult::ok();
  }
  tool::ToolOutput call(json input, const std::filesystem::path& workdir) const override {
    auto task = parse_task_input(input);
    if (!task) return tool::ToolOutput::error(task.error().display());
    Origin origin = origin_for(workdir);
    // value() throws on a non-object, hence the is_object test in front. A missing key yields a
    // null json, which is not a boolean, so absence, or a string such as "true", means a
    // foreground run.
    if (input.is_object() && input.value("run_in_background", json()).is_boolean() &&
        input["run_in_background"].get<bool>()) {
      auto id = spawn_background(origin, *task);
      if (!id) return tool::ToolOutput::error(fmt::format("Failed to spawn background subagent: {}", id.error().display()));
      // Only the session id goes back to the model here; the subagent's own text is returned on
      // the foreground path below.
      return tool::ToolOutput::ok(fmt::format(
          "Subagent started in background (session_id={}). Use /agents list to see active worktrees.", *id));
    }
    auto ran = spawn_foreground(origin, *task);
    if (!ran) return tool::ToolOutput::error(fmt::format("Subagent failed: {}", ran.error().display()));
    return tool::ToolOutput::ok(std::move(*ran));
  }
};

class MultitaskTool : public tool::Tool {
 public:
  std::string name() const override { return "Multitask"; }
  std::string description() const override {
    return "Run subagents in parallel phases. `phases` is an ordered list; each phase is a list of tasks that run "
           "concurrently; later phases wait for earlier ones.";
  }
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("phases":{"description":"Ordered phases; each phase is an array of tasks that run in parallel. Later phases start only after earlier ones finish (dependency barrier).","items":{"items":{"properties":{"description":{"description":"3-5 word label for the tray row.","type":"string"},"prompt":{"description":"Full instructions for this fork.","type":"string"},"readonly":{"description":"When true, fork must not modify files.","type":"boolean"},"subagent_type":{"description":"Optional specialized agent type.","type":"string"}},"required":["description","prompt"],"type":"object"},"type":"array"},"type":"array"},)J"
           R"J("run_in_background":{"description":"Fire-and-forget: launch every task detached and return session ids immediately (no phase barriers). Retrieve outcomes later with /agents results.","type":"boolean"}},"required":["phases"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  // Checks the outer array only. An input such as {"phases":[1]} passes here, then parse_phases
  // drops the 1 and run_multitask returns the kNoPhases error.
  tool::ValidationResult validate_input(const json& input) const override {
    if (!input.is_object() || !input.contains("phases") || !input["phases"].is_array() || input["phases"].empty())
      return tool::ValidationResult::refuse("missing non-empty 'phases' array", 1);
    return tool::ValidationResult::ok();
  }
  tool::ToolOutput call(json input, const std::filesystem::path& workdir) const override {
    // The Origin is taken once, so every task in the call is spawned from the same parent, depth,
    // budget and stop token.
    return run_multitask(input, origin_for(workdir));
  }
};

// Namespace-scope objects, so the tools are registered during static initialization; each lambda
// builds a new tool instance when it is invoked.
tool::ToolRegistrar task_registrar([]() -> tool::ToolPtr { return std::make_unique<TaskTool>(); });
tool::ToolRegistrar multitask_registrar([]() -> tool::ToolPtr { return std::make_unique<MultitaskTool>(); });

constexpr std::string_view kNoPhases = "multitask: 'phases' must be a non-empty array of task arrays";

}  // namespace

// VEK_PROVIDER overrides the parent engine entirely: the model then comes from VEK_MODEL or is
// empty, not from the parent. VEK_MODEL without VEK_PROVIDER has no effect here.
std::pair<std::string, std::string> resolve_provider_model(engine::Engine* parent) {
  if (auto p = env_text("VEK_PROVIDER")) return {*p, env_text("VEK_MODEL").value_or("")};
  if (parent) return {parent->provider_name(), parent->provider_model()};
  return {"mlx", ""};
}

// Strict about description and prompt, whose errors are passed on to the caller, but lenient about
// the optional fields, which keep their defaults when mistyped.
Result<SubagentTask> parse_task_input(const json& input) {
  auto description = tool::helpers::get_str(input, "description");
  if (!description) return Unexpected(description.error());
  auto prompt = tool::helpers::get_str(input, "prompt");
  if (!prompt) return Unexpected(prompt.error());
  SubagentTask t{std::move(*description), std::move(*prompt), std::nullopt, false};
  if (input.is_object()) {
    if (auto it = input.find("subagent_type"); it != input.end() && it->is_string()) t.subagent_type = it->get<std::string>();
    if (auto it = input.find("readonly"); it != input.end() && it->is_boolean()) t.readonly = it->get<bool>();
  }
  return t;
}

// Never fails, unlike parse_task_input: missing or mistyped strings become empty, and a non-object
// gives a default task. Every element thus keeps its slot, so result positions still match the
// input and malformed entries count toward the cap.
SubagentTask to_job(const json& task) {
  SubagentTask t;
  if (!task.is_object()) return t;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = task.find(key);
    if (it == task.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  t.description = str("description").value_or("");
  t.prompt = str("prompt").value_or("");
  t.subagent_type = str("subagent_type");
  if (auto it = task.find("readonly"); it != task.end() && it->is_boolean()) t.readonly = it->get<bool>();
  return t;
}

// Entries that are not arrays are skipped, while empty arrays are kept as empty phases. Given
// [[a], 3, [b]], the result has two phases, and b is later reported under index 2, not 3.
std::vector<std::vector<SubagentTask>> parse_phases(const json& phases) {
  std::vector<std::vector<SubagentTask>> out;
  if (!phases.is_array()) return out;
  for (const auto& phase : phases) {
    if (!phase.is_array()) continue;
    auto& tasks = out.emplace_back();
    for (const auto& t : phase) tasks.push_back(to_job(t));
  }
  return out;
}

// Falls back to 8 for anything but a positive decimal integer that fits in 64 bits: "+12" gives
// 12, while "0", "-3", "12x" and an overflowing number give 8. There is no upper limit on a valid
// value.
uint64_t max_forks() {
  auto v = env_text("VEK_MULTITASK_MAX_FORKS");
  if (!v) return 8;
  std::string_view text = *v;
  // std::from_chars does not accept a leading plus sign, so one is stripped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 8;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Comparing end with the end of the text rejects trailing characters; "12x" would otherwise
  // parse as 12.
  if (ec != std::errc{} || end != text.data() + text.size() || n == 0) return 8;
  return n;
}

tool::ToolOutput run_multitask(const json& input, const Origin& origin) {
  // A missing key becomes a null json, which parse_phases turns into an empty list.
  json phases_in = input.is_object() && input.contains("phases") ? input["phases"] : json();
  auto phases = parse_phases(phases_in);
  const uint64_t cap = max_forks();
  const bool background = input.is_object() && input.value("run_in_background", json()).is_boolean() &&
                          input["run_in_background"].get<bool>();
  if (background) {
    // Tested before any launch, so a refusal leaves no subagent running.
    if (!background_results_read()) {
      return tool::ToolOutput::error(
          "background subagents are not available here: nothing would read their results once this run ends "
          "(one-shot --prompt mode and the app server). Run the phases in the foreground instead "
          "(run_in_background=false).");
    }
    // Flattening removes the phase barriers and numbers forks across phases: with [[a, b], [c]], c
    // is fork 2.
    std::vector<SubagentTask> all;
    for (auto& p : phases)
      for (auto& t : p) all.push_back(std::move(t));
    if (all.empty()) return tool::ToolOutput::error(std::string(kNoPhases));
    // The cap covers the whole call here, but each phase separately in the foreground. With a cap
    // of 8 and three phases of 5, this path launches 8 and drops 7, while the foreground path runs
    // all 15. The comparison keeps the unsigned subtraction from wrapping.
    size_t dropped = all.size() > cap ? all.size() - cap : 0;
    all.resize(all.size() - dropped);
    std::string out = "<background_launched>\n";
    for (size_t i = 0; i < all.size(); ++i) {
      // A failed launch becomes a line in the output and the loop carries on with the remaining
      // tasks.
      auto id = spawn_background(origin, all[i]);
      out += id ? fmt::format("  fork {}: session_id={}\n", i, *id)
                : fmt::format("  fork {}: launch failed: {}\n", i, id.error().display());
    }
    if (dropped)
      out += fmt::format(
          "  <note>fan-out cap {} reached: {} task(s) not launched (raise VEK_MULTITASK_MAX_FORKS)</note>\n", cap,
          dropped);
    out += "</background_launched>\nRetrieve outcomes with /agents results.";
    return tool::ToolOutput::ok(std::move(out));
  }
  // Reached when no entry was an array. A list holding only empty phases gets past this point,
  // whereas the background branch rejects it because it counts tasks.
  if (phases.empty()) return tool::ToolOutput::error(std::string(kNoPhases));
  std::string out;
  // Both counters run across all phases, so the call is an error only if no task anywhere
  // succeeded: 2 failures out of 3 is still a success. Tasks dropped by the cap are in neither
  // count.
  size_t failed = 0, total = 0;
  for (size_t p = 0; p < phases.size(); ++p) {
    auto& tasks = phases[p];
    size_t dropped = tasks.size() > cap ? tasks.size() - cap : 0;
    tasks.resize(tasks.size() - dropped);
    // The phase barrier: the next phase is spawned only after this call has returned its outcomes.
    // Failures are counted but do not stop later phases.
    auto outcomes = spawn_many(origin, tasks);
    for (const auto& o : outcomes) failed += o ? 0 : 1;
    total += outcomes.size();
    out += fmt::format("<phase index=\"{}\">\n{}", p + 1, fold_results(outcomes));
    if (dropped)
      out += fmt::format("<note>fan-out cap {} reached: {} task(s) not run (raise VEK_MULTITASK_MAX_FORKS)</note>\n",
                         cap, dropped);
    out += "</phase>\n";
  }
  // Every task failed: the call failed, and says so.
  return tool::ToolOutput{std::move(out), total > 0 && failed == total};
}

}  // namespace vek::subagent
