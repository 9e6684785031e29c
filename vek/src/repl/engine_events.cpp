/*
 * Applies engine events to the REPL's AppState: streamed text, tool and agent activity, model
 * detection results, usage counts and requests that need a reply. handle_engine_event picks a
 * branch by event type and passes deltas, completion and errors to their own helpers. Streamed
 * text goes through filter_think into the history, and extract_suggestions runs on the finished
 * response once the turn completes. The timestamps and token counts gathered along the way live in
 * AppState, where turn_metrics_line reads them, so turn_started must be set before a turn can
 * yield a metrics line.
 */
#include "repl/engine_events.hpp"

#include <fmt/format.h>

#include "relay/conv_file.hpp"
#include "relay/state.hpp"
#include "util/utf8.hpp"

namespace vek::repl {

namespace {

// Drops newlines only, so spaces that indent the first line of an answer survive.
std::string_view strip_leading_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

// Compares against ASCII blanks alone, so no byte of a multibyte UTF-8 character counts as
// whitespace.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's storage and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kOpen = "<suggestions>";
constexpr std::string_view kClose = "</suggestions>";

// Below one second the value stays in whole milliseconds: 999 gives "999ms", 1500 gives "1.50s".
std::string fmt_duration(uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.2f}s", static_cast<double>(ms) / 1000.0);
}

// A reversed or equal pair gives 0, since a negative difference cast to uint64_t would become a
// huge duration.
uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  if (b <= a) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace

// Returns the part of the stream to show and holds back the reasoning between the think tags. Text
// held while in_think is set stays in buffer and is searched again with each delta, so a closing
// tag split over two deltas is still found. For example "Hi <think>a" returns "Hi " and keeps "a";
// then "b</think>\nOk" returns "Ok". Both buffer and in_think must carry over between the calls of
// one stream.
std::string filter_think(std::string& buffer, bool& in_think, std::string_view delta) {
  std::string s = buffer + std::string(delta);
  buffer.clear();
  if (in_think) {
    size_t end = s.find("</think>");
    if (end == std::string::npos) {
      buffer = std::move(s);
      return {};
    }
    in_think = false;
    // 8 is the length of the closing tag; 7 below is that of the opening one.
    return std::string(strip_leading_newlines(std::string_view(s).substr(end + 8)));
  }
  size_t open = s.find("<think>");
  if (open == std::string::npos) return s;
  std::string prefix = s.substr(0, open);
  std::string rest = s.substr(open + 7);
  size_t end = rest.find("</think>");
  if (end != std::string::npos) return prefix + std::string(strip_leading_newlines(std::string_view(rest).substr(end + 8)));
  in_think = true;
  buffer = std::move(rest);
  return prefix;
}

// Returns the text without its suggestion blocks, plus up to four suggestions taken from the first
// block. Without a complete block the text comes back unchanged and the list is empty.
std::pair<std::string, std::vector<std::string>> extract_suggestions(std::string_view text) {
  std::vector<std::string> out;
  size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return {std::string(text), out};
  size_t close = text.find(kClose, open + kOpen.size());
  if (close == std::string_view::npos) return {std::string(text), out};
  std::string_view body = trim(text.substr(open + kOpen.size(), close - open - kOpen.size()));
  size_t i = 0;
  while (out.size() < 4) {
    size_t s = body.find("<s>", i);
    if (s == std::string_view::npos) break;
    size_t e = body.find("</s>", s + 3);
    if (e == std::string_view::npos) break;
    std::string_view item = trim(body.substr(s + 3, e - s - 3));
    // Moves past the closing tag before the checks below, so that skipping an empty or repeated
    // item still advances the loop.
    i = e + 4;
    if (item.empty()) continue;
    // An item of 24 characters is kept whole; one of 25 or more is cut to its first 24, counted by
    // the UTF-8 helpers so that the cut does not split a character.
    std::string kept = util::utf8::count(item) >= 25 ? std::string(util::utf8::first(item, 24)) : std::string(item);
    if (std::find(out.begin(), out.end(), std::string(item)) != out.end() ||
        std::find(out.begin(), out.end(), kept) != out.end())
      continue;
    out.push_back(std::move(kept));
  }
  // The cleaned text: every complete block removed, trailing blanks trimmed.
  std::string cleaned;
  // An opening tag with no closing tag ends the loop and stays in the text: "A", a full block, "B"
  // and a lone opening tag leave "AB" and that tag.
  size_t pos = 0;
  for (;;) {
    size_t o = text.find(kOpen, pos);
    if (o == std::string_view::npos) break;
    size_t c = text.find(kClose, o + kOpen.size());
    if (c == std::string_view::npos) break;
    cleaned.append(text.substr(pos, o - pos));
    pos = c + kClose.size();
  }
  cleaned.append(text.substr(pos));
  while (!cleaned.empty() && is_ws(cleaned.back())) cleaned.pop_back();
  return {cleaned, out};
}

namespace {
constexpr uint64_t kMinRateTokens = 20;
// Both minimums are inclusive: 20 tokens in 250 ms is just enough and shows as 80.0 tok/s.
constexpr uint64_t kMinRateMs = 250;
}  // namespace

// Builds the summary from the turn's clocks and counters without changing them. It gives nothing
// when no turn is running, so callers must ask before they reset turn_started.
std::optional<std::string> turn_metrics_line(const AppState& app, Clock::time_point now) {
  if (!app.turn_started) return std::nullopt;
  uint64_t total = ms_between(*app.turn_started, now);
  std::vector<std::string> parts;
  if (app.first_delta_at) parts.push_back("TTFT " + fmt_duration(ms_between(*app.turn_started, *app.first_delta_at)));
  // The answer time appears only when visible text trailed the first sign of output by more than
  // 250 ms, as after a stretch of reasoning; otherwise it would nearly repeat TTFT.
  if (app.first_delta_at && app.first_answer_at && ms_between(*app.first_delta_at, *app.first_answer_at) > 250)
    parts.push_back("answer at " + fmt_duration(ms_between(*app.turn_started, *app.first_answer_at)));
  uint64_t in = 0, out = app.output_token_total, reasoning = app.reasoning_token_total;
  // Input is the latest report's figure, not a sum over rounds, while output and reasoning take
  // the larger of the latest report and the running totals.
  if (app.usage_seen_turn) {
    in = app.last_usage.input;
    out = std::max(app.last_usage.output, app.output_token_total);
    reasoning = std::max(app.last_usage.reasoning, app.reasoning_token_total);
  }
  if (in || out) parts.push_back(fmt::format("{} in / {} out", in, out));
  if (reasoning) parts.push_back(fmt::format("{} reasoning", reasoning));
  // The rate counts each round's tokens against that round's own streaming
  // time; without such a round, the whole turn after the first token.
  uint64_t streaming = app.streamed_ms;
  uint64_t tokens = app.streamed_tokens;
  // With a total of 5000 ms, a TTFT of 1000 ms and 200 tokens, this fallback gives 200 over 4000
  // ms, or 50.0 tok/s.
  if (tokens == 0 && app.first_delta_at) {
    uint64_t ttft = ms_between(*app.turn_started, *app.first_delta_at);
    streaming = total > ttft ? total - ttft : 0;
    tokens = out + reasoning;
  }
  // A rate means something only over enough tokens and time: an answer that
  // came in a burst or two measures the pipe, not the model.
  if (tokens >= kMinRateTokens && streaming >= kMinRateMs)
    parts.push_back(fmt::format("{:.1f} tok/s", static_cast<double>(tokens) * 1000.0 / static_cast<double>(streaming)));
  if (app.usage_seen_turn && app.last_usage.cache_read) parts.push_back(fmt::format("cache hit {}", app.last_usage.cache_read));
  std::string line = "\xe2\x9c\xbb Completed in " + fmt_duration(total);
  for (auto& p : parts) line += " \xc2\xb7 " + p;
  return line;
}

// Needs an exact model id; 0 means the catalog has no such entry.
uint64_t context_window_of(std::string_view model) {
  for (auto& e : catalog::entries())
    if (e.model_id == model) return e.context_window;
  return 0;
}

namespace {

void on_delta(AppState& app, const std::string& text) {
  auto now = Clock::now();
  app.streaming = true;
  // Set before filtering, so hidden reasoning counts for TTFT, while first_answer_at waits for
  // visible text.
  if (!app.first_delta_at) app.first_delta_at = now;
  if (!app.stream_started) app.stream_started = now;
  std::string visible = filter_think(app.think_buffer, app.in_think, text);
  if (!visible.empty()) {
    if (!app.first_answer_at) app.first_answer_at = now;
    app.history.add_model_delta(visible);
    // The phone sees the answer as it streams.
    if (relay::state::ACTIVE.load()) relay::conv_file::append_assistant_delta(text);
  }
  app.dirty = true;
}

void on_complete(AppState& app) {
  auto now = Clock::now();
  if (relay::state::ACTIVE.load()) relay::conv_file::finalize_assistant();
  app.streaming = false;
  // Usage normally has stopped this clock already, so only streaming after the last report is
  // added here. Time from a stream with no usage is dropped, because it has no token count to go
  // with it in the rate.
  if (auto started = std::exchange(app.stream_started, std::nullopt); started && app.usage_seen_stream)
    app.streamed_ms += ms_between(*started, now);
  app.usage_seen_stream = false;
  app.reasoning_chars = 0;
  app.think_buffer.clear();
  app.in_think = false;
  if (!app.history.cells.empty())
    if (auto* r = std::get_if<ModelResponseCell>(&app.history.cells.back())) r->finished = true;
  // Suggestions are extracted only now because their tags may arrive spread over many deltas. The
  // response is rewritten only if some suggestion was found.
  if (auto plain = app.history.last_model_response_plain()) {
    auto [cleaned, list] = extract_suggestions(*plain);
    if (!list.empty()) {
      app.history.replace_last_model_response(std::move(cleaned));
      app.suggestions = std::move(list);
    }
  }
  app.dirty = true;
}

void on_error(AppState& app, const std::string& message) {
  app.streaming = false;
  if (relay::state::ACTIVE.load()) relay::conv_file::append("system", fmt::format("error: {}", message), "repl", "done");
  // Must come before the resets below, which clear the very times this line is built from.
  if (auto line = turn_metrics_line(app, Clock::now())) app.history.add_system_info(*line);
  app.turn_started.reset();
  app.first_delta_at.reset();
  app.first_answer_at.reset();
  app.reasoning_chars = 0;
  app.history.add_error(message);
  app.dirty = true;
}

}  // namespace

// Takes the event by value so the branches can move strings and reply handles out of it.
void handle_engine_event(engine::EngineEvent event, AppState& app) {
  using E = engine::EngineEvent;
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, E::TextDelta>) {
          on_delta(app, ev.text);
        } else if constexpr (std::is_same_v<T, E::TokenProgress>) {
          auto now = Clock::now();
          app.streaming = true;
          // Reasoning progress starts the same clocks as text but leaves first_answer_at unset.
          if (!app.first_delta_at) app.first_delta_at = now;
          if (!app.stream_started) app.stream_started = now;
          app.reasoning_chars += ev.chars;
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::Teaching>) {
          app.history.add_system_info("teacher \xc2\xb7 " + ev.text);
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::TurnComplete>) {
          on_complete(app);
        } else if constexpr (std::is_same_v<T, E::Error>) {
          on_error(app, ev.message);
        } else if constexpr (std::is_same_v<T, E::DetectionProgress>) {
          if (app.model_picker) {
            auto& p = *app.model_picker;
            p.detecting = true;
            p.progress = {ev.index, ev.total};
            if (ev.ok) ++p.working;
            p.status = fmt::format("Testing {}/{}: {} {}", ev.index, ev.total, ev.label, ev.ok ? "passed" : "failed");
            p.rebuild_rows();
          }
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::DetectionSummary>) {
          // Cleared even when the picker has been closed in the meantime.
          app.detection_running = false;
          if (app.model_picker) {
            auto& p = *app.model_picker;
            p.detecting = false;
            p.progress = {ev.total, ev.total};
            // The summary's count replaces the one added up from the progress events.
            p.working = ev.working;
            p.status = fmt::format("Detection complete: {}/{} models working", ev.working, ev.total);
            p.rebuild_rows();
          }
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          app.last_usage = {ev.input_tokens,      ev.output_tokens,      context_window_of(app.model),
                            ev.cache_read_tokens, ev.cache_write_tokens, ev.reasoning_tokens};
          app.usage_seen_stream = true;
          app.usage_seen_turn = true;
          // A round's usage closes its streaming time; the next round's first
          // delta starts the clock again.
          if (auto started = std::exchange(app.stream_started, std::nullopt)) {
            app.streamed_ms += ms_between(*started, Clock::now());
            // Tokens are added only together with their time, so the rate's two sums cover the
            // same rounds: 100 tokens in 2000 ms and 300 in 3000 ms give 80.0 tok/s.
            app.streamed_tokens += ev.output_tokens + ev.reasoning_tokens;
          }
          app.output_token_total += ev.output_tokens;
          app.reasoning_token_total += ev.reasoning_tokens;
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::PermissionRequest>) {
          PermissionDialogState dialog{std::move(ev.reply), std::move(ev.prompt), std::nullopt};
          // The prompt was moved into the dialog above, so the fallback reads it from there and
          // not from ev.
          dialog.detail = ev.detail.empty() ? dialog.prompt : std::move(ev.detail);
          dialog.always_rule = std::move(ev.always_rule);
          dialog.tool = std::move(ev.tool);
          app.permission_dialog = std::move(dialog);
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          app.history.add_tool_result(std::move(ev.name), std::move(ev.summary), std::move(ev.output), ev.is_error);
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::NeedsInput>) {
          app.needs_input = NeedsInputState{std::move(ev.reply), std::move(ev.question)};
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::AgentStatus>) {
          auto& list = app.agent_status;
          // A state of 2 or more removes the agent's entry; lower states update it in place, which
          // keeps its position and first-seen time.
          if (ev.state >= 2) {
            std::erase_if(list, [&](const AgentStatusEntry& e) { return e.agent_id == ev.agent_id; });
            return;
          }
          for (auto& e : list) {
            if (e.agent_id != ev.agent_id) continue;
            e.agent_name = ev.agent_name;
            e.message = ev.message;
            e.state = ev.state;
            return;
          }
          list.push_back({ev.agent_id, ev.agent_name, ev.message, Clock::now(), ev.state});
        } else if constexpr (std::is_same_v<T, E::ToolRunning>) {
          auto& list = app.running_tools;
          // Start and end both remove the old entry first, so a repeated start replaces its entry
          // and call_id stays unique in the list. ToolProgress relies on that when it moves its
          // text into the match.
          std::erase_if(list, [&](const RunningTool& t) { return t.call_id == ev.call_id; });
          if (!ev.ended) list.push_back({ev.call_id, std::move(ev.name), std::move(ev.summary), {}, Clock::now()});
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::ToolProgress>) {
          for (auto& t : app.running_tools)
            if (t.call_id == ev.call_id) t.progress = std::move(ev.text);
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, E::AgentResult>) {
          // Keeps what follows the last dash, so "agent-12-7f" becomes "7f"; an id without a dash
          // is used whole.
          auto dash = ev.agent_id.rfind('-');
          std::string short_id = dash == std::string::npos ? ev.agent_id : ev.agent_id.substr(dash + 1);
          std::string output = fmt::format("<subagent_result id=\"{}\" status=\"{}\">\n{}\n</subagent_result>", short_id,
                                           ev.is_error ? "error" : "success", ev.text);
          // The summary gets the plain text, while the output carries it wrapped with the short id
          // and status.
          app.history.add_tool_result("subagent:" + ev.agent_name, ev.text, std::move(output), ev.is_error);
          app.dirty = true;
        }
      },
      event.value);
}

}  // namespace vek::repl
