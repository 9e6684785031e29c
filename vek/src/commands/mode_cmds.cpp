// /mode, /plan, /permissions.

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "commands/builtin.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "permissions/mode.hpp"
#include "session/session.hpp"
#include "util/files.hpp"
#include "util/text_file.hpp"

namespace vek::commands {

namespace {

using permissions::AgentMode;

// The order in which a bare /mode steps. A mode left out of this table can't be reached by
// stepping, only by name.
constexpr AgentMode kModeOrder[] = {AgentMode::Ask,    AgentMode::Build,     AgentMode::Plan, AgentMode::Debug,
                                    AgentMode::Review, AgentMode::FastLocal, AgentMode::Yolo};

// The modulo wraps the end to the start: Yolo is index 6 of 7, and (6 + 1) % 7 is 0, which is Ask.
// A mode absent from the table also leads to Ask.
AgentMode next_mode(AgentMode m) {
  constexpr size_t n = std::size(kModeOrder);
  for (size_t i = 0; i < n; ++i)
    if (kModeOrder[i] == m) return kModeOrder[(i + 1) % n];
  return AgentMode::Ask;
}

// 4 MiB, the limit /plan show passes when it reads plan.md back.
constexpr std::size_t kMaxPlanBytes = std::size_t{4} << 20;

// The text of the first text block of the newest assistant message at or
// after `from`; empty when there is none.
std::string plan_text(const session::Session& session, size_t from) {
  // Counts down with `i` one above the index, so the unsigned value never passes below zero. When
  // `from` is at or beyond the end, the loop doesn't run.
  for (size_t i = session.messages.size(); i > from; --i) {
    const auto& m = session.messages[i - 1];
    if (m.role != "assistant") continue;
    for (const auto& block : m.content)
      if (const auto* t = block.as<provider::ContentBlock::Text>()) return t->text;
    // The newest assistant message settles the result: if it has no text block, older ones are not
    // tried.
    return {};
  }
  return {};
}

// A plan.md that is a link leading out of the working folder (a cloned
// repository can hold one) is never written through.
Result<void> write_plan(const std::filesystem::path& workdir, const std::string& text) {
  auto path = workdir / "plan.md";
  // Has to come before the write, since it decides whether the path may be written at all.
  if (!util::leads_inside(path, workdir))
    return Unexpected(Error::io_text(fmt::format("refusing {}: it is a link leading out of the working folder",
                                                 path.string())));
  return util::atomic::atomic_write(path, text);
}

// One pair of matching quotation marks around a whole pattern is quoting,
// not part of it: `allow "Bash(git status)"` stores Bash(git status).
std::string_view unquote(std::string_view p) {
  // The size test keeps `front()` off an empty view and a lone quotation mark from being taken as
  // a pair. `""` becomes empty, and `'a"` stays as it is because the ends differ.
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front())
    return p.substr(1, p.size() - 2);
  return p;
}

// Callers change the rules first, so a failed save is only reported: the change stays in force in
// the engine but isn't on disk.
void report_save(CommandContext& ctx, std::string_view done) {
  auto saved = ctx.engine.rules().save_global();
  if (saved)
    line(ctx.out, green(done));
  else
    line(ctx.out, red(fmt::format("Failed to save: {}", saved.error().display())));
}

}  // namespace

Result<bool> cmd_mode(CommandContext& ctx) {
  // Left unset because each path below either assigns it or returns before it is used.
  AgentMode mode;
  if (!ctx.args) {
    mode = next_mode(ctx.engine.agent_mode());
  } else {
    auto parsed = permissions::agent_mode_from_str(*ctx.args);
    if (!parsed) {
      line(ctx.out, red("Invalid mode. Use: /mode or /mode ask|build|plan-readonly|debug|review|fast-local|yolo"));
      return false;
    }
    mode = *parsed;
  }
  ctx.engine.set_agent_mode(mode);
  line(ctx.out, green(fmt::format("Mode: {}", permissions::to_string(mode))));
  return false;
}

Result<bool> cmd_plan(CommandContext& ctx) {
  const auto& workdir = ctx.config.workdir;
  if (!ctx.args) {
    // Index the request is about to take. With 6 messages already there, the request becomes
    // number 6 and the search for the answer starts at 7.
    size_t from = ctx.session.messages.size();
    ctx.session.push_user("Create a detailed plan for the current task. Write step-by-step instructions.");
    // A failed turn returns before anything touches plan.md, so an earlier plan survives.
    if (auto r = run_turn(ctx); !r) {
      line(ctx.out, red(fmt::format("Plan failed: {}", r.error().display())));
      return false;
    }
    // Only this turn's answer counts, and an answer without text is no plan:
    // plan.md is then left as it was.
    std::string text = plan_text(ctx.session, from + 1);
    if (text.empty()) {
      line(ctx.out, red("Plan failed: the answer held no plan text; plan.md was not written"));
      return false;
    }
    if (auto w = write_plan(workdir, text); !w)
      line(ctx.out, red(fmt::format("Plan failed: {}", w.error().display())));
    else
      line(ctx.out, fmt::format("{} plan.md", green("Plan written to:")));
    return false;
  }
  if (*ctx.args == "show") {
    // Passes the working folder as the boundary, so showing a plan is held to the same folder as
    // writing one.
    auto text = util::read_text_file_within(workdir / "plan.md", workdir, kMaxPlanBytes);
    if (text)
      line(ctx.out, *text);
    else
      line(ctx.out, yellow("No plan.md found."));
    return false;
  }
  if (*ctx.args == "clear") {
    auto path = workdir / "plan.md";
    // `unlink` removes the name itself, so when plan.md is a link its target is untouched and the
    // check made in `write_plan` isn't needed. `errno` is read in the failure branch before
    // another call can overwrite it.
    if (::unlink(path.c_str()) == 0)
      line(ctx.out, green("Plan deleted."));
    else
      line(ctx.out, red(fmt::format("Failed to delete plan.md: {}", os_error_text(errno))));
    return false;
  }
  line(ctx.out, fmt::format("{} /plan [show|clear]", yellow("Usage:")));
  return false;
}

Result<bool> cmd_permissions(CommandContext& ctx) {
  auto& rules = ctx.engine.rules();
  if (!ctx.args) {
    line(ctx.out, yellow("Current permissions:"));
    line(ctx.out, fmt::format("  mode: {}", permissions::to_string(rules.mode)));
    if (!rules.allow.empty()) {
      line(ctx.out, "  allow rules:");
      for (const auto& p : rules.allow) line(ctx.out, fmt::format("    - {}", p));
    }
    if (!rules.deny.empty()) {
      line(ctx.out, "  deny rules:");
      for (const auto& p : rules.deny) line(ctx.out, fmt::format("    - {}", p));
    }
    if (rules.allow.empty() && rules.deny.empty()) line(ctx.out, "  (no custom rules)");
    line(ctx.out, "");
    line(ctx.out, yellow("Usage:"));
    line(ctx.out, "  /permissions mode <ask|accept-edits|auto|bypass>");
    line(ctx.out, "  /permissions allow \"<pattern>\"");
    line(ctx.out, "  /permissions deny \"<pattern>\"");
    line(ctx.out, "");
    return false;
  }
  // A view into `ctx.args`, so the slices taken below stay valid only while that string is
  // unchanged.
  std::string_view a = *ctx.args;
  if (a == "mode") {
    line(ctx.out, fmt::format("{} /permissions mode <ask|accept-edits|auto|bypass>", yellow("Usage:")));
    return false;
  }
  if (a.starts_with("mode ")) {
    auto mode = permissions::permission_mode_from_str(a.substr(5));
    if (!mode) {
      line(ctx.out, red("Invalid mode. Use: ask|accept-edits|auto|bypass"));
      return false;
    }
    // `rules` refers to the engine's own object, so the new mode applies at once, before the save.
    rules.choose_mode(*mode);
    report_save(ctx, fmt::format("Mode set to: {}", permissions::to_string(*mode)));
    return false;
  }
  // Returns whether the pattern was accepted, not whether it was saved. An empty one, as in `allow
  // ""`, changes nothing and yields false, so control falls through to the usage line at the end.
  auto add = [&](size_t skip, bool allow) {
    std::string pattern(unquote(a.substr(skip)));
    if (pattern.empty()) return false;
    if (allow)
      rules.add_allow(pattern);
    else
      rules.add_deny(pattern);
    report_save(ctx, fmt::format("Added {} rule: {}", allow ? "allow" : "deny", pattern));
    return true;
  };
  // The skip counts are the lengths of the prefixes with their blank: 6 for "allow " and 5 for
  // "deny ". For `deny "x"`, skipping 5 leaves `"x"`, which is stored as x.
  if (a.starts_with("allow ") && add(6, true)) return false;
  if (a.starts_with("deny ") && add(5, false)) return false;
  line(ctx.out, fmt::format("{} /permissions [mode <m> | allow <p> | deny <p>]", yellow("Usage:")));
  return false;
}

}  // namespace vek::commands
