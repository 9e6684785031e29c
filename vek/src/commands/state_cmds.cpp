// /monitor and /rewind: background shell monitors and the session's
// checkpoints.

#include <stdio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "checkpoint/checkpoint.hpp"
#include "commands/builtin.hpp"
#include "engine/engine.hpp"
#include "monitor/monitor.hpp"
#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace vek::commands {

namespace {

// The first `n` characters of `s`, and "…" when it had more.
std::string cut_chars(std::string_view s, size_t n) {
  const std::string_view kept = util::utf8::first(s, n);
  if (kept.size() >= s.size()) return std::string(s);
  return std::string(kept) + "\u2026";
}

std::string state_word(const monitor::MonitorState& state) {
  if (std::holds_alternative<monitor::Running>(state)) return "running";
  if (auto* done = std::get_if<monitor::Done>(&state)) return fmt::format("done ({})", done->exit_code);
  return "cancelled";
}

void list_monitors(std::ostream& os) {
  auto records = monitor::registry().list();
  if (records.empty()) {
    line(os, cyan("no monitors \u2014 run bash with background:true to start one"));
    return;
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& r : records)
    line(os, fmt::format("  #{} [{}] {} \u2014 {}", r.id, state_word(r.state), r.label, cut_chars(r.command, 60)));
  line(os, cyan(fmt::format("{} monitor(s), {} running", records.size(), monitor::registry().running_count())));
}

std::string short_hash(std::string_view sha) { return std::string(sha.substr(0, 7)); }

std::string when(uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::to_string(seconds);
  return buf;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> read_answer(CommandContext& ctx, std::string_view question) {
  if (ctx.services.read_answer) return ctx.services.read_answer(question);
  ctx.out << question;
  ctx.out.flush();
  // The answer line from standard input (read after standard output is
  // flushed); its line feed is not part of it. Nothing when input ended or
  // failed before a character was read.
  std::fflush(stdout);
  char* text = nullptr;
  size_t capacity = 0;
  const ssize_t n = ::getline(&text, &capacity, stdin);
  std::optional<std::string> answer;
  if (n > 0) answer.emplace(text, static_cast<size_t>(text[n - 1] == '\n' ? n - 1 : n));
  std::free(text);
  return answer;
}

Result<bool> cmd_monitor(CommandContext& ctx) {
  // "cancel" with something after it cancels; the bare word (white space
  // after it is trimmed away) lists, like any other text.
  const std::string_view args = trim_ws(ctx.args.value_or(""));
  if (args.size() > 6 && args.starts_with("cancel")) {
    auto id = parse_u64(trim_ws(args.substr(6)));
    if (!id) {
      line(ctx.out, red("usage: /monitor cancel <id>"));
      return false;
    }
    if (monitor::registry().cancel(*id))
      line(ctx.out, green(fmt::format("monitor #{} cancelled \u2014 child process killed", *id)));
    else
      line(ctx.out, yellow(fmt::format("monitor #{} not running (unknown id or already finished)", *id)));
    return false;
  }
  list_monitors(ctx.out);
  return false;
}

Result<bool> cmd_rewind(CommandContext& ctx) {
  auto seam = ctx.engine.checkpoint();
  auto shadow = std::dynamic_pointer_cast<checkpoint::ShadowCheckpoint>(seam);
  if (!shadow) {
    line(ctx.out, yellow("Checkpoints are not enabled for this session."));
    return false;
  }
  const std::string_view args = trim_ws(ctx.args.value_or(""));
  if (args.empty()) {
    auto entries = shadow->list();
    if (!entries) {
      line(ctx.out, red(fmt::format("failed to list checkpoints: {}", entries.error().message())));
      return false;
    }
    if (entries->empty()) {
      line(ctx.out, cyan("No checkpoints yet."));
      return false;
    }
    line(ctx.out, cyan("Checkpoints:"));
    for (const auto& e : *entries)
      ctx.out << fmt::format("  {}  #{}  {}  {}\n", short_hash(e.sha), e.index, e.label, when(e.timestamp));
    // What the snapshots do not hold, and what start-up removed.
    for (const auto& nested : shadow->uncovered())
      line(ctx.out, yellow(fmt::format("Not covered: {} is a repository of its own; /rewind does not restore it.",
                                       tui::visible(nested))));
    for (const auto& large : shadow->left_out())
      line(ctx.out, yellow(fmt::format("Not covered: {} is larger than {} MB; /rewind does not restore it.",
                                       tui::visible(large), shadow->max_file_bytes() >> 20)));
    for (const auto& note : shadow->pruned()) line(ctx.out, yellow(fmt::format("Pruned: {}.", note)));
    return false;
  }
  auto n = parse_u64(args);
  if (!n) {
    line(ctx.out, red("usage: /rewind [N]"));
    return false;
  }
  auto entries = shadow->list();
  if (!entries) return Unexpected(entries.error());
  auto it = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.index == *n; });
  if (it == entries->end()) return Unexpected(Error::cli(fmt::format("checkpoint {} not found", *n)));
  auto answer = read_answer(
      ctx, yellow(fmt::format("Restore workdir to checkpoint #{} ({} {})? [y/N]: ", *n, short_hash(it->sha), it->label)));
  if (!answer) return Unexpected(Error::io_text("no answer: input ended"));
  const std::string_view a = trim_ws(*answer);
  if (a != "y" && a != "Y") {
    line(ctx.out, cyan("Restore cancelled."));
    return false;
  }
  if (auto r = shadow->restore(*n, ctx.engine.workdir()); !r) return Unexpected(r.error());
  line(ctx.out, green(fmt::format("Restored to checkpoint #{}.", *n)));
  return false;
}

}  // namespace vek::commands
