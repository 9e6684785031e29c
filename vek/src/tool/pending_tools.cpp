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

constexpr PendingSpec kPending[] = {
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
