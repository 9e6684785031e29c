// /clear, /undo, /compact, /context, /exit, /add-dir.

#include <algorithm>
#include <ostream>

#include "commands/builtin.hpp"
#include "commands/compact.hpp"
#include "config/writers.hpp"
#include "engine/engine.hpp"
#include "render/context_stat.hpp"
#include "session/session.hpp"

namespace vek::commands {

namespace {

constexpr size_t kKeptTail = 10;

bool holds_tool_result(const provider::ApiMessage& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const provider::ContentBlock& b) { return b.as<provider::ContentBlock::ToolResult>(); });
}

}  // namespace

std::optional<std::vector<provider::ApiMessage>> compacted(const std::vector<provider::ApiMessage>& messages) {
  size_t n = messages.size();
  if (n <= kKeptTail) return std::nullopt;
  // A tool result never opens the kept tail: its call (in the message before
  // it) would be cut away, and providers refuse a result without its call.
  // Mixed messages (results and text) count too.
  size_t start = n - kKeptTail;
  while (start > 0 && holds_tool_result(messages[start])) --start;
  std::vector<provider::ApiMessage> out;
  out.reserve(n - std::max<size_t>(start, 1) + 1);
  out.push_back(messages[0]);
  for (size_t i = std::max<size_t>(start, 1); i < n; ++i) out.push_back(messages[i]);
  return out;
}

Result<bool> cmd_clear(CommandContext& ctx) {
  // Clearing is terminal control, which only the screen stream lets through.
  (ctx.screen ? *ctx.screen : ctx.out) << "\x1b[2J\x1b[H";
  return false;
}

Result<bool> cmd_undo(CommandContext& ctx) {
  if (ctx.session.restore_snapshot())
    line(ctx.out, fmt::format("{} restored to previous state", green("Undo:")));
  else
    line(ctx.out, yellow("Nothing to undo."));
  line(ctx.out, "");
  return false;
}

Result<bool> cmd_compact(CommandContext& ctx) {
  auto kept = compacted(ctx.session.messages);
  if (!kept) {
    line(ctx.out, yellow("History is already short."));
    line(ctx.out, "");
    return false;
  }
  size_t removed = ctx.session.messages.size() - kept->size();
  ctx.session.messages = std::move(*kept);
  line(ctx.out, fmt::format("{} removed {} messages", green("Compacted:"), removed));
  line(ctx.out, "");
  return false;
}

Result<bool> cmd_context(CommandContext& ctx) {
  auto [usage, at] = ctx.engine.usage().get();
  if (ctx.services.context_report) {
    line(ctx.out, ctx.services.context_report(usage, ctx.engine.provider_name(), ctx.engine.provider_model(),
                                              config::cache_ttl_secs()));
    return false;
  }
  // The report of the last turn's usage, as the status bar's chip reads it.
  const render::ContextStat stat{usage.input_tokens,      usage.output_tokens,      usage.context_window,
                                 usage.cache_read_tokens, usage.cache_write_tokens, usage.reasoning_tokens};
  std::optional<std::chrono::seconds> since;
  if (at)
    since = std::chrono::duration_cast<std::chrono::seconds>(engine::UsageSnapshot::Instant::clock::now() - *at);
  line(ctx.out, render::context_report(stat, since, ctx.engine.provider_name(), ctx.engine.provider_model(),
                                       config::cache_ttl_secs()));
  return false;
}

Result<bool> cmd_exit(CommandContext&) { return true; }

Result<bool> cmd_add_dir(CommandContext& ctx) {
  if (!ctx.services.add_dir) return not_available(ctx, ctx.command);
  ctx.services.add_dir(ctx);
  return false;
}

}  // namespace vek::commands
