#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "context/ignore_service.hpp"
#include "engine/emit.hpp"
#include "engine/engine.hpp"
#include "tool/mcp_proxy.hpp"
#include "engine/helpers.hpp"
#include "engine/offer.hpp"
#include "engine/retry.hpp"
#include "engine/summaries.hpp"
#include "engine/truth_guard.hpp"
#include "session/session.hpp"
#include "util/interrupt.hpp"

namespace vek::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRounds = 20;
constexpr unsigned kMaxEmptyRetries = 2;

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// True once the turn was asked to stop; a Ctrl-C the signal handler only
// marked is handed to the open turn first.
bool stopping(const std::stop_token& stop) {
  util::interrupt::deliver_pending();
  return stop.stop_requested();
}

// Sleeps for `delay` unless `stop` comes first; false when cut short. The
// stop is looked at as often as the stream looks at it.
bool sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  constexpr auto kSlice = std::chrono::milliseconds(40);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  const auto end = Clock::now() + delay;
  for (;;) {
    if (stopping(stop)) return false;
    auto now = Clock::now();
    if (now >= end) return true;
    cv.wait_for(l, stop, std::min<Clock::duration>(kSlice, end - now), [] { return false; });
  }
}

// Output nobody reads any more ends the turn with this error.
Error output_closed() { return Error::io_text("writing standard output: the reader went away", EPIPE); }

std::vector<session::ToolCall> session_calls(const std::vector<ToolCallRecord>& calls) {
  std::vector<session::ToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(session::ToolCall{c.id, c.name, c.input});
  return out;
}

}  // namespace

void Engine::set_retry_sleep(std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep) {
  retry_sleep_ = std::move(sleep);
}

Result<void> Engine::run_turn(session::Session& session, std::stop_token stop) {
  return run_turn_capped(std::nullopt, session, stop);
}

Result<void> Engine::run_turn_capped(std::optional<uint32_t> max_tokens, session::Session& session,
                                     std::stop_token stop) {
  {
    // Lines typed before the turn belong to no round of it.
    std::lock_guard l(steer_->m);
    steer_->lines.clear();
  }
  auto start = Clock::now();
  auto result = run_turn_internal(session, max_tokens, false, stop);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  usage_.record_duration(static_cast<uint64_t>(ms));
  ++turn_count_;
  return result;
}

Result<void> Engine::run_turn_json(session::Session& session, std::stop_token stop) {
  json_error_written_ = false;
  auto result = run_turn_internal(session, std::nullopt, true, stop);
  ++turn_count_;
  // A reader of the lines learns of a failed turn from the lines too: the
  // error, then the end of the turn.
  if (!result && !embed_tx_ && !console_.out_closed()) {
    if (!json_error_written_) console_.write_out(json_lines::error(result.error().display()));
    console_.write_out(json_lines::done());
  }
  return result;
}

void Engine::flush_steer_inject(session::Session& session) {
  std::vector<std::string> lines;
  {
    std::lock_guard l(steer_->m);
    lines.swap(steer_->lines);
  }
  for (auto& line : lines) session.push_user(std::move(line));
}

Result<StreamAccumulator> Engine::request_round(const session::Session& session, const TurnProjection& projection,
                                                std::optional<uint32_t> max_tokens, bool json, StreamingState& line,
                                                bool hold, std::stop_token stop, bool& stopped) {
  // Tool names go out in the form hosted APIs accept; calls are mapped back
  // as they arrive (route_event).
  const auto& names = wire_names();
  hold_family_ = projection.projection && projection.widened.size() < kMaxWidened;
  const auto wire_messages = names.messages(session.messages);
  const auto wire_tools = names.renamed_tools(projection.tools);
  for (int attempt = 0;; ++attempt) {
    // This thread only waits for the events: the request may run on it.
    auto rx = [&] {
      provider::ProduceOnReceiver on_this_thread;
      return provider_->stream(projection.system_prompt, wire_messages ? *wire_messages : session.messages,
                               wire_tools ? *wire_tools : projection.tools, session.id, max_tokens);
    }();
    Result<StreamAccumulator> result = Unexpected(Error::provider("no answer"));
    if (rx) {
      // Clients that send the request on the stream's own task report a
      // failed start as the stream's first item; it counts as a failed
      // start too. Errors after the first event are never retried.
      bool answered = false;
      result = handle_stream(*rx, json, line, hold, stop, answered);
      if (result || answered) return result;
    } else {
      result = Unexpected(std::move(rx.error()));
    }
    // The user's interrupt may have cut the request short (a client that
    // stops waiting for the answer's head on it) or come with a failure;
    // either way the turn ends as interrupted, not with the failure.
    if (stopping(stop)) {
      stopped = true;
      return result;
    }
    if (!retry::is_transient(result.error()) || attempt + 1 >= retry::kMaxAttempts) return result;
    if (route_log_) route_log_(retry::retry_message(attempt));
    auto delay = retry::delay_for(attempt);
    bool slept = retry_sleep_ ? retry_sleep_(delay, stop) : sleep_unless_stopped(delay, stop);
    if (!slept || stopping(stop)) {
      stopped = true;
      return result;
    }
  }
}

void Engine::store_unrun_results(session::Session& session, const std::vector<ToolCallRecord>& calls,
                                 std::string_view why) {
  // Hosted APIs refuse every later request of a conversation that holds a
  // tool call without its result, so a call that will not run still gets one.
  std::vector<session::ToolResult> results;
  for (const auto& c : calls) results.push_back(session::ToolResult{c.id, std::string(why), true});
  session.push_tool_results(std::move(results));
}

Result<void> Engine::run_turn_internal(session::Session& session, std::optional<uint32_t> max_tokens, bool json,
                                       std::stop_token stop) {
  // The turn's own stop source: it follows the caller's token, and a
  // top-level engine opens it to the user's interrupt keys (a Ctrl-C pressed
  // before the turn belongs to no moment of it). An embedded engine runs
  // inside its parent's turn and is handed that turn's token. Every request,
  // tool call, child process and subagent of the turn watches this token.
  std::stop_source turn_source;
  std::stop_callback follow(stop, [&turn_source] { turn_source.request_stop(); });
  std::optional<util::interrupt::OpenTurn> keys;
  if (!embed_tx_) keys.emplace(turn_source);
  stop = turn_source.get_token();
  util::interrupt::BindStop bound(stop);
  turn_stop_ = stop;
  gave_up_ = false;
  struct ClearTurnStop {
    std::stop_token& held;
    ~ClearTurnStop() { held = {}; }
  } clear_turn_stop{turn_stop_};
  // A write that lands after a guarded run's own comparison (a child it
  // left behind) is still put back when the turn ends, however it ends.
  armed_settings_.reset();
  struct SettleSettings {
    Engine& engine;
    ~SettleSettings() { engine.settle_settings_at_turn_end(); }
  } settle_settings{*this};
  // Ignore files changed since the last turn apply to this turn's tools.
  context::refresh_at_turn_start(workdir_);
  for (const std::string& notice : context::take_ignore_notices())
    console_.write_err(fmt::format("warning: {}\n", notice));
  if (hooks_)
    for (const std::string& notice : hooks_->take_notices()) console_.write_err(fmt::format("warning: {}\n", notice));
  for (const std::string& notice : tool::mcp::take_notices()) console_.write_err(fmt::format("warning: {}\n", notice));
  result_cache_.clear();
  wire_names_.reset();
  TurnProjection projection = open_turn_projection(session);
  const std::optional<provider::ToolChoice> round0_choice = round0_tool_choice(session, projection);
  TurnDisplay display;
  StreamingState line(console_);
  line.quiet = ui_tx_.has_value() || embed_tx_.has_value();
  unsigned empty_replies = 0;
  uint64_t consecutive_failures = 0;
  bool requires_tool = projection.tools_enabled && truth_guard::requires_tool(session);
  bool tool_ran = false;

  for (int round = 0; round < kMaxRounds; ++round) {
    flush_steer_inject(session);
    if (round > 0)
      if (auto fresh = refresh_depth_schemas(session, projection)) projection.tools = std::move(*fresh);

    bool hold = requires_tool && !tool_ran;
    bool stopped = false;
    std::optional<provider::tool_choice::RequestOverride> forced;
    if (round == 0 && round0_choice)
      forced.emplace(wire_names().choice(*round0_choice));
    auto streamed = request_round(session, projection, max_tokens, json, line, hold, stop, stopped);
    forced.reset();
    if (stopped) {
      // Interrupted while the request was sent or a retry awaited: the same
      // end as an interrupt taken before the answer began.
      end_interrupted(json, line);
      if (console_.out_closed()) return Unexpected(output_closed());
      return {};
    }
    if (!streamed) return Unexpected(std::move(streamed.error()));
    StreamAccumulator acc = std::move(*streamed);
    if (acc.usage) {
      session.last_input_tokens = acc.usage->input_tokens;
      session.last_output_tokens = acc.usage->output_tokens;
    }

    if (hold && acc.tool_calls.empty()) {
      acc.text = truth_guard::no_tool_message();
      truth_guard::emit_warning(console_, acc.text);
      emit_committed_text(acc.text, json, line);
    }

    if (is_blank(acc.text) && acc.tool_calls.empty() && !interrupted_.load() && empty_replies < kMaxEmptyRetries) {
      ++empty_replies;
      continue;
    }

    // A reply asking for a held-back family is dropped whole (nothing of it
    // is stored or run) and the round runs again with the wider offer. An
    // interrupted reply is never re-run.
    if (!interrupted_.load() && try_widen_reroll(session, projection, acc.text, acc.tool_calls)) {
      // What the user saw of the dropped reply (its text was shown once it
      // could no longer be a family request) is not shown twice.
      if (!acc.held_for_family) shown_by_dropped_ = acc.text.substr(0, acc.shown_upto);
      continue;
    }
    // A reply held back as a possible family request that did not widen
    // the offer is shown now, once; so are its calls.
    if (acc.held_for_family && !hold) emit_committed_text(acc.text, json, line);
    show_held_calls(acc, json, line);

    session.push_assistant(acc.text, session_calls(acc.tool_calls));
    display.text += acc.text;
    if (!acc.text.empty() && broadcast_) broadcast_(acc.text);

    if (interrupted_.load()) {
      store_unrun_results(session, acc.tool_calls, "tool call not run: the turn was interrupted");
      if (console_.out_closed()) return Unexpected(output_closed());
      return {};
    }

    bool run_tools = !acc.tool_calls.empty() && acc.stop_reason != "stop" && acc.stop_reason != "end_turn";
    if (!run_tools) {
      store_unrun_results(session, acc.tool_calls,
                          fmt::format("tool call not run: the answer ended with stop reason \"{}\"", acc.stop_reason));
      capture_turn_memory(session, display.text);
      finish_turn(json, line, display);
      return {};
    }

    // The next request follows the tool round: its connection to the
    // model's server is opened while the tools run.
    provider_->connect_ahead();
    bool all_failed = execute_tool_round(session, acc.tool_calls, json, line);
    tool_ran = true;
    if (console_.out_closed()) return Unexpected(output_closed());
    // Ctrl-C during the tool round ends the turn once the round's results
    // are stored, before the next request.
    if (stopping(stop)) {
      end_interrupted(json, line);
      return {};
    }
    consecutive_failures = all_failed ? consecutive_failures + 1 : 0;
    if (stop_on_repeated_tool_failure(session, consecutive_failures, json, line, display)) return {};
    if (round == kMaxRounds - 1) return Unexpected(handle_max_rounds(json, line));
  }
  return {};
}

void Engine::end_interrupted(bool json, StreamingState& line) {
  if (!ui_tx_ && !console_.out_closed()) emit_interrupt_notice(json, line);
  interrupted_.store(true);
  if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::TurnComplete{}});
}

bool Engine::stop_on_repeated_tool_failure(session::Session& session, uint64_t consecutive_failures, bool json,
                                           StreamingState& line, TurnDisplay& display) {
  uint64_t limit = std::max<uint64_t>(1, truth_guard::load().max_consecutive_tool_failures);
  if (consecutive_failures < limit) return false;
  gave_up_ = true;
  std::string message = truth_guard::repeated_failure_message();
  truth_guard::emit_warning(console_, message);
  emit_committed_text(message, json, line);
  session.push_assistant(message, {});
  display.text += message;
  capture_turn_memory(session, display.text);
  finish_turn(json, line, display);
  return true;
}

Error Engine::handle_max_rounds(bool json, StreamingState& line) {
  std::string message = fmt::format("agentic loop hit max rounds ({})", kMaxRounds);
  tap_log(EmbedEvent{EmbedEvent::Error{message}});
  if (embed_tx_) embed_tx_->try_send(EmbedEvent{EmbedEvent::Error{message}});
  else if (json) {
    line.write(json_lines::error(message));
    json_error_written_ = true;
  }
  return Error::provider(message);
}

void Engine::capture_turn_memory(const session::Session& session, std::string_view assistant_text) {
  if (!memory_) return;
  std::string user = helpers::latest_user_first_text(session);
  memory_->capture_turn_now(session.id, turn_count_, fmt::format("User: {}\nAssistant: {}", user, assistant_text));
}

void Engine::finish_turn(bool json, StreamingState& line, TurnDisplay& display) {
  if (embed_tx_) {
    emit_embed(EmbedEvent{EmbedEvent::Done{}});
    return;
  }
  tap_log(EmbedEvent{EmbedEvent::Done{}});
  if (json) {
    line.write(json_lines::done());
    return;
  }
  line.finish_thinking();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(line.now() - line.started_at).count();
  display.footer = fmt::format("\x1b[2m✻ Processed in {}\x1b[0m", elapsed_text(static_cast<uint64_t>(std::max<int64_t>(0, secs))));
  display.displays = line.displays;
  last_turn_ = display;
}

}  // namespace vek::engine
