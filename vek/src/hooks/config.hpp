#pragma once

// The user's hook commands from ~/.vek/hooks.toml: which commands run for
// which event and tool, and with what time limit.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::hooks {

// The events the file accepts, in their declared order. Only the two tool
// events are ever fired; the others are read and validated.
enum class HookEvent {
  PreToolUse,
  PostToolUse,
  PreTurn,
  PostTurn,
  SessionStart,
  SessionEnd,
  PreCompact,
  PostCompact,
  UserPromptSubmit,
  PermissionRequest,
  MonitorTick,
  ScheduledTask,
  Stop,
  SubagentStop,
  PostSetupWorktree,
};
inline constexpr size_t kHookEventCount = 15;

// The event's key in the file and in payloads ("PreToolUse").
std::string_view event_key(HookEvent event);

// One handler of a group: a command, or a handler of another type, which is
// kept (so the file still reads) but never runs.
struct HookHandlerToml {
  bool supported = false;  // `type` = "command"
  std::string command;
  std::optional<uint64_t> timeout;
};

struct MatcherGroup {
  std::optional<std::string> matcher;
  std::vector<HookHandlerToml> hooks;
};

// The table `hooks`: one list of groups per event.
struct HookEventsToml {
  std::array<std::vector<MatcherGroup>, kHookEventCount> events;

  const std::vector<MatcherGroup>& of(HookEvent e) const { return events[static_cast<size_t>(e)]; }
  std::vector<MatcherGroup>& of(HookEvent e) { return events[static_cast<size_t>(e)]; }
};

// A command and its time limit in seconds.
using HookCommand = std::pair<std::string, uint64_t>;

inline constexpr uint64_t kDefaultHookTimeoutSecs = 60;

namespace config {

// What a hooks file yields: the entries that read, and one line per entry
// that did not (its place in the file and why), which is left out while the
// others stay in force.
struct ParsedHooks {
  HookEventsToml hooks;
  std::vector<std::string> problems;
};

// Reads the text of a hooks file. A text that is not TOML, or whose `hooks`
// is not a table, yields no hooks and one problem; a bad event list, group or
// handler is left out and named ("hooks.PreToolUse[0].hooks[1]: no `command`").
ParsedHooks parse(std::string_view text);

// Reads ~/.vek/hooks.toml now (capped in size). No file: no hooks and no
// problem. Problems name the file: "hooks file '<path>': <entry>: <why>;
// this entry is ignored".
ParsedHooks load();

// The process-wide configuration, loaded on the first call (the engine's
// hook seam asks for it when it is built, at start-up) and never reloaded:
// edits to the file take effect in the next process. The load's problems are
// kept for take_problems, not printed: standard error is not seen while the
// full-screen interface owns the terminal.
const HookEventsToml& get();
// The problems of the load, once: the first call gives them, later calls
// nothing.
std::vector<std::string> take_problems();

// The (command, timeout) pairs of the groups whose matcher finds a match in
// `tool_name` (an absent or empty matcher matches every tool; a matcher that
// is not a valid expression only matches the same text exactly), in group
// order, then handler order.
std::vector<HookCommand> matching_commands(const std::vector<MatcherGroup>& groups, std::string_view tool_name);

}  // namespace config

}  // namespace vek::hooks
