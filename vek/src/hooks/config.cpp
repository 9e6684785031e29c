#include "hooks/config.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <re2/re2.h>

#include "record/record.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::hooks {

namespace {

struct EventName {
  HookEvent event;
  std::string_view key;
  std::string_view alias;  // empty: none
};

constexpr std::array<EventName, kHookEventCount> kEvents{{
    {HookEvent::PreToolUse, "PreToolUse", "pre_tool"},
    {HookEvent::PostToolUse, "PostToolUse", "post_tool"},
    {HookEvent::PreTurn, "PreTurn", "pre_turn"},
    {HookEvent::PostTurn, "PostTurn", "post_turn"},
    {HookEvent::SessionStart, "SessionStart", "session_start"},
    {HookEvent::SessionEnd, "SessionEnd", "session_end"},
    {HookEvent::PreCompact, "PreCompact", "pre_compact"},
    {HookEvent::PostCompact, "PostCompact", "post_compact"},
    {HookEvent::UserPromptSubmit, "UserPromptSubmit", "user_prompt"},
    {HookEvent::PermissionRequest, "PermissionRequest", "permission_request"},
    {HookEvent::MonitorTick, "MonitorTick", "monitor_tick"},
    {HookEvent::ScheduledTask, "ScheduledTask", "scheduled_task"},
    {HookEvent::Stop, "Stop", ""},
    {HookEvent::SubagentStop, "SubagentStop", "subagent_stop"},
    {HookEvent::PostSetupWorktree, "PostSetupWorktree", "post_setup_worktree"},
}};

using record::Value;

std::optional<HookHandlerToml> read_handler(const Value& v) {
  if (!v.is_map()) return std::nullopt;
  const Value* type = v.find("type");
  if (!type || !type->is_string()) return std::nullopt;
  HookHandlerToml h;
  if (type->text != "command") return h;  // another type: kept, never run
  h.supported = true;
  const Value* command = v.find("command");
  if (!command || !command->is_string()) return std::nullopt;
  h.command = command->text;
  if (const Value* timeout = v.find("timeout")) {
    if (timeout->kind != Value::Kind::Int || timeout->negative) return std::nullopt;
    h.timeout = timeout->magnitude;
  }
  return h;
}

std::optional<MatcherGroup> read_group(const Value& v) {
  if (!v.is_map()) return std::nullopt;
  MatcherGroup g;
  if (const Value* matcher = v.find("matcher")) {
    if (!matcher->is_string()) return std::nullopt;
    g.matcher = matcher->text;
  }
  if (const Value* hooks = v.find("hooks")) {
    if (!hooks->is_seq()) return std::nullopt;
    for (const Value& item : hooks->items) {
      auto h = read_handler(item);
      if (!h) return std::nullopt;
      g.hooks.push_back(std::move(*h));
    }
  }
  return g;
}

}  // namespace

std::string_view event_key(HookEvent event) { return kEvents[static_cast<size_t>(event)].key; }

namespace config {

std::optional<HookEventsToml> parse(std::string_view text) {
  auto tree = record::parse_toml(text);
  if (!tree || !tree->is_map()) return std::nullopt;
  HookEventsToml out;
  const Value* table = tree->find("hooks");
  if (!table) return out;
  if (!table->is_map()) return std::nullopt;
  for (const auto& name : kEvents) {
    const Value* list = table->find(name.key);
    const Value* alias = name.alias.empty() ? nullptr : table->find(name.alias);
    if (list && alias) return std::nullopt;  // one event given twice
    if (!list) list = alias;
    if (!list) continue;
    if (!list->is_seq()) return std::nullopt;
    for (const Value& item : list->items) {
      auto g = read_group(item);
      if (!g) return std::nullopt;
      out.of(name.event).push_back(std::move(*g));
    }
  }
  return out;
}

HookEventsToml load() {
  auto home = util::home_dir();
  if (!home) return {};
  std::filesystem::path file = *home / ".vek" / "hooks.toml";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  std::string text = buf.str();
  if (!util::utf8::valid(text)) return {};
  return parse(text).value_or(HookEventsToml{});
}

const HookEventsToml& get() {
  // Initialised once; threads that arrive meanwhile wait for the load.
  static const HookEventsToml loaded = load();
  return loaded;
}

std::vector<HookCommand> matching_commands(const std::vector<MatcherGroup>& groups, std::string_view tool_name) {
  std::vector<HookCommand> out;
  for (const auto& group : groups) {
    bool matches = true;
    if (group.matcher && !group.matcher->empty()) {
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(*group.matcher, options);
      matches = re.ok() ? RE2::PartialMatch(tool_name, re) : *group.matcher == tool_name;
    }
    if (!matches) continue;
    for (const auto& h : group.hooks)
      if (h.supported) out.emplace_back(h.command, h.timeout.value_or(kDefaultHookTimeoutSecs));
  }
  return out;
}

}  // namespace config

}  // namespace vek::hooks
