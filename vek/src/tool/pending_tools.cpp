// Tools whose subsystems are not built yet. Each is registered under its real
// name, aliases, description and input schema so that listings, lookups and
// the permission gate see the final tool set; a call answers one clear error.
// When a tool's own module registers the real tool, it replaces the entry here.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tool/registry.hpp"

namespace vek::tool {

namespace {

struct PendingSpec {
  std::string_view name;
  std::array<std::string_view, 2> aliases;
  bool concurrency_safe;
  std::string_view search_hint;  // empty: none
  std::string_view description;
  std::string_view schema;       // JSON text
  bool vision_only = false;
};

constexpr std::string_view kComputerAction =
    "Perform a guarded Computer Use action against the current app session.";

constexpr PendingSpec kPending[] = {
    {"ask_user", {}, false, "",
     "Ask the user a specific question mid-task and return their typed answer. ONLY use this when "
     "you are blocked on concrete missing information (e.g. a filename, a credential, a choice "
     "between two explicit options). DO NOT use for greetings, conversational openers, or "
     "requests for general clarification \u2014 reply directly in those cases.",
     R"J({"type":"object","required":["question"],"properties":{
       "question":{"type":"string","description":"The question to ask the user."}}})J"},
    {"quadrel_pane", {}, false, "",
     "Start a provider in a Quadrel workspace pane. Requires orchestrator mode (vek "
     "--orchestrator or /orchestrator). Targets: top_left, top_right, bottom_left, bottom_right. "
     "Providers: shell, zsh, claude, codex, openai, vek, kilo.",
     R"J({"type":"object","required":["target","provider"],"properties":{
       "target":{"type":"string","enum":["top_left","top_right","bottom_left","bottom_right"],"description":"Which pane to start"},
       "provider":{"type":"string","enum":["shell","zsh","claude","codex","openai","vek","kilo"],"description":"Provider to launch in the pane"}}})J"},
    {"computer.get_app_state", {}, false, "",
     "Snapshot a macOS app and issue a fresh action snapshot_id.",
     R"J({"type":"object","properties":{"app":{"type":"string"},"mode":{"type":"string","enum":["som","vision","ax"]}}})J"},
    {"computer.type_text", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id","text"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"text":{"type":"string"}}})J"},
    {"computer.press_key", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id","key"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"key":{"type":"string"}}})J"},
    {"computer.drag", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id","from_x","from_y","to_x","to_y"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"from_x":{"type":"integer"},"from_y":{"type":"integer"},"to_x":{"type":"integer"},"to_y":{"type":"integer"}}})J"},
    {"computer.scroll", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"direction":{"type":"string","enum":["up","down"]},"amount":{"type":"integer","minimum":1,"maximum":20}}})J"},
    {"computer.select_text", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"mode":{"type":"string","enum":["all"]}}})J"},
    {"computer.set_value", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id","text"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"text":{"type":"string"}}})J"},
    {"computer.perform_secondary_action", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"}}})J"},
    {"computer.click", {}, false, "", kComputerAction,
     R"J({"type":"object","required":["snapshot_id","x","y"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"x":{"type":"integer"},"y":{"type":"integer"}}})J"},
    {"computer.list_apps", {}, false, "", "List visible macOS apps for Computer Use.",
     R"J({"type":"object","properties":{}})J"},
    {"codemap", {}, true, "project structure map and file tree digest",
     "Project file-tree digest cached in ~/.vek/codemaps/<project>/. v1: tree only; symbol/xref "
     "layers activate when LSP is configured.",
     R"J({"type":"object","required":["action"],"properties":{
       "action":{"type":"string","enum":["build","tree","query"],"description":"build=refresh cache, tree=print digest, query=summary stats"},
       "refresh":{"type":"boolean","description":"Force rebuild when true (tree/query only)"}}})J"},
    {"Multitask", {}, false, "",
     "Run subagents in parallel phases. `phases` is an ordered list; each phase is a list of "
     "tasks that run concurrently; later phases wait for earlier ones.",
     R"J({"type":"object","required":["phases"],"properties":{
       "phases":{"type":"array","description":"Ordered phases; each phase is an array of tasks that run in parallel. Later phases start only after earlier ones finish (dependency barrier).",
         "items":{"type":"array","items":{"type":"object","required":["description","prompt"],"properties":{
           "description":{"type":"string","description":"3-5 word label for the tray row."},
           "prompt":{"type":"string","description":"Full instructions for this fork."},
           "subagent_type":{"type":"string","description":"Optional specialized agent type."},
           "readonly":{"type":"boolean","description":"When true, fork must not modify files."}}}}},
       "run_in_background":{"type":"boolean","description":"Fire-and-forget: launch every task detached and return session ids immediately (no phase barriers). Retrieve outcomes later with /agents results."}}})J"},
    {"Task", {}, true, "spawn subagent with optional background worktree isolation",
     "Launch a specialized subagent to handle a complex task autonomously. Use "
     "run_in_background=true for parallel work in an isolated git worktree.",
     R"J({"type":"object","required":["description","prompt"],"properties":{
       "description":{"type":"string","description":"Short (3-5 word) summary of the task for the UI."},
       "prompt":{"type":"string","description":"Full task instructions for the subagent."},
       "subagent_type":{"type":"string","description":"Specialized agent type (e.g. explore, generalPurpose, shell)."},
       "run_in_background":{"type":"boolean","description":"When true, spawn asynchronously in a worktree and return immediately."},
       "readonly":{"type":"boolean","description":"When true, instruct the subagent not to modify files."}}})J"},
};

class PendingTool : public Tool {
 public:
  explicit PendingTool(const PendingSpec& spec) : spec_(spec) {}
  std::string name() const override { return std::string(spec_.name); }
  std::string description() const override { return std::string(spec_.description); }
  std::vector<std::string> aliases() const override {
    std::vector<std::string> out;
    for (auto a : spec_.aliases)
      if (!a.empty()) out.emplace_back(a);
    return out;
  }
  std::optional<std::string> search_hint() const override {
    if (spec_.search_hint.empty()) return std::nullopt;
    return std::string(spec_.search_hint);
  }
  bool redundant_with_native_vision() const override { return spec_.vision_only; }
  nlohmann::json input_schema() const override { return nlohmann::json::parse(spec_.schema); }
  bool is_concurrency_safe() const override { return spec_.concurrency_safe; }
  ToolOutput call(nlohmann::json, const std::filesystem::path&) const override {
    return ToolOutput::error(
        fmt::format("the `{}` tool is not available yet in this build", spec_.name));
  }

 private:
  const PendingSpec& spec_;
};

template <size_t I>
ToolPtr make_pending() {
  return std::make_unique<PendingTool>(kPending[I]);
}

template <size_t... I>
struct PendingRegistrars {
  std::array<ToolRegistrar, sizeof...(I)> registrars{ToolRegistrar(&make_pending<I>, true)...};
};

template <size_t... I>
PendingRegistrars<I...> make_registrars(std::index_sequence<I...>);

decltype(make_registrars(std::make_index_sequence<std::size(kPending)>())) g_pending_registrars;

}  // namespace

}  // namespace vek::tool
