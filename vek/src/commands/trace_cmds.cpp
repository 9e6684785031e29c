// /trace and /events over the session's event log (~/.vek/logs/<id>.jsonl).

#include "commands/trace.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/builtin.hpp"
#include "log/bundle.hpp"
#include "log/read.hpp"
#include "session/session.hpp"
#include "util/utf8.hpp"

namespace vek::commands {

namespace trace {

namespace {
constexpr size_t kCut = 120;

uint64_t number(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::optional<std::string> text(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::string truncate(std::string_view s) {
  if (s.size() <= kCut) return std::string(s);
  // Back to the start of the character that byte 120 falls in.
  return std::string(s.substr(0, util::utf8::boundary_before(s, kCut))) + "\u2026";
}

std::optional<uint64_t> parse_n(std::string_view s) {
  auto words = words_of(s);
  if (words.empty()) return std::nullopt;
  return parse_u64(words[0]);
}

std::string format_event(const provider::JsonValue& event) {
  const nlohmann::json& v = event.get();
  const std::string kind = text(v, "kind").value_or("?");
  std::string detail;
  if (kind == "text") {
    detail = truncate(text(v, "text").value_or(""));
  } else if (kind == "thinking") {
    auto t = text(v, "text");
    detail = t ? "thinking: " + truncate(*t) : "thinking";
  } else if (kind == "tool_call") {
    detail = "tool_call " + text(v, "name").value_or("?");
  } else if (kind == "usage") {
    detail = fmt::format("usage in={} out={}", number(v, "tokens_in"), number(v, "tokens_out"));
  } else if (kind == "error") {
    auto m = text(v, "message");
    detail = m ? "error: " + *m : "error";
  } else {
    detail = kind;
  }
  return fmt::format("#{} [{}] {}", number(v, "seq"), number(v, "ts"), detail);
}

EventsRequest parse_events_args(std::string_view args) {
  EventsRequest r;
  auto words = words_of(args);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto w = words[i];
    if (w.size() > 6 && w.starts_with("--type=")) {
      r.kind = std::string(w.substr(7));
    } else if (w == "--type") {
      if (i + 1 < words.size()) r.kind = std::string(words[++i]);
    } else if (auto n = parse_u64(w)) {
      r.count = *n;
    }
  }
  return r;
}

}  // namespace trace

namespace {

// The log of the session, or nothing after saying why not.
std::optional<std::filesystem::path> log_of(CommandContext& ctx) {
  auto path = log::read::session_log_path(ctx.session.id);
  if (!path) {
    line(ctx.out, red("cannot determine home directory"));
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    line(ctx.out, yellow(fmt::format("no log file yet: {}", path->string())));
    return std::nullopt;
  }
  return path;
}

}  // namespace

Result<bool> cmd_trace(CommandContext& ctx) {
  const std::string_view args = trim_ws(ctx.args.value_or(""));
  if (args == "bundle") {
    if (auto bundle = log::bundle::export_trace_bundle(ctx.session.id))
      line(ctx.out, green(fmt::format("Debug bundle: {}", bundle->string())));
    else
      line(ctx.out, red(fmt::format("Bundle export failed: {}", bundle.error().display())));
    return false;
  }
  const uint64_t count = trace::parse_n(args).value_or(50);
  auto path = log_of(ctx);
  if (!path) return false;
  auto events = log::read::read_events(*path);
  if (!events) {
    line(ctx.out, red(fmt::format("failed to read log: {}", events.error().display())));
    return false;
  }
  auto kept = log::read::last_n(std::move(*events), static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX)));
  if (kept.empty()) {
    line(ctx.out, cyan("no events in log"));
    return false;
  }
  for (const auto& e : kept) line(ctx.out, trace::format_event(e));
  line(ctx.out, cyan(fmt::format("{} event(s)", kept.size())));
  return false;
}

Result<bool> cmd_events(CommandContext& ctx) {
  const auto request = trace::parse_events_args(ctx.args.value_or(""));
  auto path = log_of(ctx);
  if (!path) return false;
  auto events = request.kind ? log::read::read_events(*path, std::string_view(*request.kind))
                             : log::read::read_events(*path);
  if (!events) {
    line(ctx.out, red(fmt::format("failed to read log: {}", events.error().display())));
    return false;
  }
  auto kept =
      log::read::last_n(std::move(*events), static_cast<size_t>(std::min<uint64_t>(request.count, SIZE_MAX)));
  if (kept.empty()) {
    line(ctx.out, cyan("no matching events"));
    return false;
  }
  for (const auto& e : kept) line(ctx.out, e.dump());
  line(ctx.out, cyan(fmt::format("{} event(s)", kept.size())));
  return false;
}

}  // namespace vek::commands
