#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/emit.hpp"
#include "engine/engine.hpp"
#include "engine/settings_guard.hpp"
#include "engine/summaries.hpp"
#include "session/session.hpp"

namespace vek::engine {

namespace {

// Tools that start a subagent: each call is fresh work (the subagent may
// also edit files), so two identical calls run twice and never come from
// the cache, even though a Task runs beside other calls.
bool starts_subagent(const tool::Tool& tool) {
  const std::string name = tool.name();
  return name == "Task" || name == "Multitask";
}

// Read-only tools may be answered from the cache; every other call (and a
// call to a name no tool has) may change what a read would see.
bool is_read_only(const tool::Tool* tool) {
  return tool && tool->is_concurrency_safe() && !starts_subagent(*tool);
}

}  // namespace

// One round's calls: repeated read-only calls are answered from the turn's
// cache (never after a mutating call earlier in the round), the rest run
// through the pipeline; granted patterns are saved, long results cut, and
// every result reported and stored in the session.
bool Engine::execute_tool_round(session::Session& session, const std::vector<ToolCallRecord>& calls, bool json,
                                StreamingState& line) {
  if (!json && calls.size() > 1) {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    line.show_tool_group_summary(names);
  }

  struct Pending {
    size_t slot;
    std::string key;
    bool read_only;
  };
  std::vector<std::optional<ToolResultRecord>> slots(calls.size());
  std::vector<Pending> pending;
  std::vector<ToolCallRecord> to_run;
  bool mutated = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (call.input_error) {
      slots[i] = ToolResultRecord{call.id, *call.input_error, true};
      continue;
    }
    bool read_only = is_read_only(find_tool(call.name));
    std::string key = ResultCache::key(call.name, call.input);
    if (read_only && !mutated) {
      if (auto hit = result_cache_.find(key)) {
        slots[i] = ToolResultRecord{call.id, hit->content, hit->is_error};
        continue;
      }
    }
    mutated = mutated || !read_only;
    pending.push_back(Pending{i, std::move(key), read_only});
    to_run.push_back(call);
  }

  ToolExecution exec = execute_tools(to_run);
  for (auto& pattern : exec.new_allow_rules) rules_.add_allow(std::move(pattern));
  // vek's own write, which a settings guard around a run still going on (a
  // subagent's parent) must not take for the run's.
  if (auto saved = rules_.save_global()) settings_guard::note_own_write(*saved);

  for (size_t k = 0; k < pending.size() && k < exec.results.size(); ++k) {
    auto& r = exec.results[k];
    r.content = truncate_output(std::move(r.content), r.full_size);
    // Results come in call order, so a read stored here ran after every
    // change made before it in this round.
    if (pending[k].read_only) result_cache_.store(pending[k].key, r.content, r.is_error);
    else result_cache_.clear();
    slots[pending[k].slot] = std::move(r);
  }

  std::vector<session::ToolResult> stored;
  bool all_failed = !calls.empty();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!slots[i]) slots[i] = ToolResultRecord{calls[i].id, "tool call not run", true};
    const auto& r = *slots[i];
    all_failed = all_failed && r.is_error;
    const std::string& name = calls[i].name;
    if (json) line.write(json_lines::tool_result(name, r.content, r.is_error));
    else if (ui_tx_) send_event(*ui_tx_, tool_result_event(name, r.content, r.is_error));
    else line.show_tool_result(name, r.content, r.is_error);
    stored.push_back(session::ToolResult{r.id, r.content, r.is_error});
  }
  session.push_tool_results(std::move(stored));
  return all_failed;
}

}  // namespace vek::engine
