/*
 * Reads the user's hook settings from a TOML file into matcher groups per event and picks the
 * commands to run for a tool name. parse turns text into hooks plus a list of problems, load feeds
 * it the file, and get keeps the first result for the life of the process, so later edits to the
 * file are not seen. Faults become problem texts instead of errors; get parks them in a
 * mutex-guarded list until take_problems collects them.
 */
#include "hooks/config.hpp"

#include <mutex>
#include <utility>

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>
#include <re2/re2.h>

#include "record/record.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"

namespace vek::hooks {

namespace {

struct EventName {
  HookEvent event;
  std::string_view key;
  std::string_view alias;  // empty: none
};

// Rows must stand in the order of the HookEvent values, since event_key uses the event as an
// index. parse walks the same table to find the keys it reads.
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

constexpr std::string_view kIgnored = "; this entry is ignored";
constexpr std::string_view kNoHooks = "; no hook of this file runs";

// Each reader returns why an entry is refused, or nothing when it reads.
using Why = std::optional<std::string>;

// On refusal `h` may be half filled, so the caller must drop it. A type other than "command"
// returns before `command` and `timeout` are looked at.
Why read_handler(const Value& v, HookHandlerToml& h) {
  if (!v.is_map()) return "not a table";
  const Value* type = v.find("type");
  if (!type) return "no `type`";
  if (!type->is_string()) return "`type` is not text";
  if (type->text != "command") return std::nullopt;  // another type: kept, never run
  h.supported = true;
  const Value* command = v.find("command");
  if (!command) return "no `command`";
  if (!command->is_string()) return "`command` is not text";
  h.command = command->text;
  if (const Value* timeout = v.find("timeout")) {
    // Integers are held as a sign and a magnitude: 0 and 30 pass, while -5, 1.5 and "30" refuse
    // the handler.
    if (timeout->kind != Value::Kind::Int || timeout->negative) return "`timeout` is not a whole number of seconds";
    h.timeout = timeout->magnitude;
  }
  return std::nullopt;
}

// A group keeps the handlers that read; each refused one is reported.
Why read_group(const Value& v, MatcherGroup& g, const std::string& at, std::vector<std::string>& problems) {
  // A wrong `matcher` or `hooks` refuses the whole group, whereas a refused handler costs only
  // itself. A group without `hooks` reads fine and holds no handlers.
  if (!v.is_map()) return "not a table";
  if (const Value* matcher = v.find("matcher")) {
    if (!matcher->is_string()) return "`matcher` is not text";
    g.matcher = matcher->text;
  }
  if (const Value* hooks = v.find("hooks")) {
    if (!hooks->is_seq()) return "`hooks` is not an array";
    for (size_t i = 0; i < hooks->items.size(); ++i) {
      HookHandlerToml h;
      if (auto why = read_handler(hooks->items[i], h)) {
        // Gives, for example, "hooks.PreToolUse[0].hooks[1]: no `command`; this entry is ignored".
        // Indexes start at 0 and count refused entries too.
        problems.push_back(fmt::format("{}.hooks[{}]: {}{}", at, i, *why, kIgnored));
        continue;
      }
      g.hooks.push_back(std::move(h));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view event_key(HookEvent event) { return kEvents[static_cast<size_t>(event)].key; }

namespace config {

// Broken TOML, or a `hooks` that is not a table, yields no hooks at all; below that level a fault
// drops one event, group or handler.
ParsedHooks parse(std::string_view text) {
  ParsedHooks out;
  auto tree = record::parse_toml(text);
  if (!tree) {
    out.problems.push_back(fmt::format("{}{}", tree.error().text(), kNoHooks));
    return out;
  }
  const Value* table = tree->find("hooks");
  if (!table) return out;
  if (!table->is_map()) {
    out.problems.push_back(fmt::format("hooks: not a table{}", kNoHooks));
    return out;
  }
  for (const auto& name : kEvents) {
    const Value* list = table->find(name.key);
    // An empty alias must not be looked up, since a quoted empty key is legal in TOML.
    const Value* alias = name.alias.empty() ? nullptr : table->find(name.alias);
    if (list && alias) {
      out.problems.push_back(
          fmt::format("hooks.{} and hooks.{}: one event given twice{}", name.key, name.alias, kIgnored));
      continue;
    }
    // Keeps the spelling used in the file for the problem texts. This must come before `list`
    // takes over the alias's value, or the test would pick the wrong name.
    std::string_view key = list ? name.key : name.alias;
    if (!list) list = alias;
    if (!list) continue;
    if (!list->is_seq()) {
      out.problems.push_back(fmt::format("hooks.{}: not an array of tables{}", key, kIgnored));
      continue;
    }
    for (size_t i = 0; i < list->items.size(); ++i) {
      std::string at = fmt::format("hooks.{}[{}]", key, i);
      MatcherGroup g;
      if (auto why = read_group(list->items[i], g, at, out.problems)) {
        out.problems.push_back(fmt::format("{}: {}{}", at, *why, kIgnored));
        continue;
      }
      out.hooks.of(name.event).push_back(std::move(g));
    }
  }
  return out;
}

// Without a home folder or a file the result is empty and reports no problem.
ParsedHooks load() {
  auto home_file = util::home_path(".vek/hooks.toml");
  if (!home_file) return {};
  std::filesystem::path file = std::move(*home_file);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return {};  // no hooks file
  auto text = util::read_text_file(file, util::kMaxSettingsFileBytes);
  ParsedHooks out;
  if (!text) {
    // The reading error begins with the path.
    out.problems.push_back(fmt::format("hooks file {}{}", text.error().message(), kNoHooks));
    return out;
  }
  out = parse(*text);
  for (auto& p : out.problems) p = fmt::format("hooks file '{}': {}", file.string(), p);
  return out;
}

namespace {

// Filled once by the first get() and emptied by take_problems, both under the mutex.
std::mutex g_problems_mutex;
std::vector<std::string> g_problems;

}  // namespace

const HookEventsToml& get() {
  // Initialised once; threads that arrive meanwhile wait for the load. The
  // problems wait for the engine, which tells them where the user looks.
  static const HookEventsToml loaded = [] {
    ParsedHooks parsed = load();
    std::lock_guard l(g_problems_mutex);
    g_problems = std::move(parsed.problems);
    // A member is not moved implicitly on return, so without std::move the hooks would be copied.
    return std::move(parsed.hooks);
  }();
  return loaded;
}

// get() makes sure the load has filled the list. It must run before the lock is taken, because the
// load locks the same mutex and would deadlock. A second call returns an empty list.
std::vector<std::string> take_problems() {
  get();
  std::lock_guard l(g_problems_mutex);
  return std::exchange(g_problems, {});
}

// Commands come out in the order of groups and handlers, and one listed twice appears twice. A
// group with no matcher, or an empty one, matches any tool name.
std::vector<HookCommand> matching_commands(const std::vector<MatcherGroup>& groups, std::string_view tool_name) {
  std::vector<HookCommand> out;
  for (const auto& group : groups) {
    bool matches = true;
    if (group.matcher && !group.matcher->empty()) {
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(*group.matcher, options);
      // The pattern may match anywhere in the name: "Edit" also matches "MultiEdit", "^Edit$" does
      // not. One that does not compile, such as "Edit(", is compared as plain text.
      matches = re.ok() ? RE2::PartialMatch(tool_name, re) : *group.matcher == tool_name;
    }
    if (!matches) continue;
    // The default replaces only an absent timeout; an explicit 0 is passed on as 0.
    for (const auto& h : group.hooks)
      if (h.supported) out.emplace_back(h.command, h.timeout.value_or(kDefaultHookTimeoutSecs));
  }
  return out;
}

}  // namespace config

}  // namespace vek::hooks
