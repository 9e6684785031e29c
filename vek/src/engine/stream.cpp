#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/emit.hpp"
#include "engine/engine.hpp"
#include "engine/tool_projection.hpp"
#include "util/interrupt.hpp"
#include "util/utf8.hpp"

namespace vek::engine {

namespace {

using Clock = std::chrono::steady_clock;
// How often the stream looks for an interrupt while no event arrives.
constexpr auto kTick = std::chrono::milliseconds(40);

}  // namespace

bool Engine::consume_interrupt(bool json, StreamingState& line, StreamAccumulator& acc, std::stop_token stop) {
  util::interrupt::deliver_pending();
  if (!stop.stop_requested()) return false;
  // An interrupted reply is never run again: the calls it held are shown
  // as they stand, before the notice.
  show_held_calls(acc, json, line);
  // An attached interface marks the turn itself; its console is no place
  // for the line-mode notice and its escapes.
  if (!ui_tx_) emit_interrupt_notice(json, line);
  interrupted_.store(true);
  if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::TurnComplete{}});
  acc.stop_reason = "interrupted";
  return true;
}

void Engine::show_held_calls(StreamAccumulator& acc, bool json, StreamingState& line) {
  if (!acc.calls_held) return;
  acc.calls_held = false;
  if (embed_tx_) return;
  for (const auto& call : acc.tool_calls) {
    tap_log(EmbedEvent{EmbedEvent::ToolCall{call.name, call.input.get().dump()}});
    emit_tool_call(call.name, call.input.get(), json, line);
  }
}

void Engine::emit_text(std::string_view text, bool json, StreamingState& line) {
  std::string shown = strip_internal_markers(text);
  if (embed_tx_) {
    if (!shown.empty()) emit_embed(EmbedEvent{EmbedEvent::Text{shown}});
    return;
  }
  if (json || !ui_tx_) {
    if (!shown.empty()) tap_log(EmbedEvent{EmbedEvent::Text{shown}});
    emit_text_delta(text, json, line);
    return;
  }
  if (!shown.empty()) {
    tap_log(EmbedEvent{EmbedEvent::Text{shown}});
    send_event(*ui_tx_, EngineEvent{EngineEvent::TextDelta{std::move(shown)}});
  }
}

void Engine::route_event(const provider::Event& event, bool json, StreamingState& line, StreamAccumulator& acc,
                         bool hold, bool& stop_seen) {
  using provider::Event;
  line.note_stream_event(event.as<Event::TextDelta>() || event.as<Event::ThinkingDelta>() ||
                         event.as<Event::ToolCall>());
  if (auto* t = event.as<Event::TextDelta>()) {
    acc.text += t->text;
    if (hold) return;
    if (acc.held_for_family) {
      if (tool_projection::widen::may_be_request(acc.text)) return;
      acc.held_for_family = false;
    }
    // What a dropped attempt of this round already showed is not shown
    // again while this reply repeats it.
    if (acc.repeating && std::string_view(acc.shown_before).starts_with(acc.text)) {
      acc.shown_upto = acc.text.size();
      return;
    }
    acc.repeating = false;
    emit_text(std::string_view(acc.text).substr(acc.shown_upto), json, line);
    acc.shown_upto = acc.text.size();
  } else if (auto* r = event.as<Event::ThinkingDelta>()) {
    if (embed_tx_) {
      emit_embed(EmbedEvent{EmbedEvent::Thinking{r->text}});
      return;
    }
    tap_log(EmbedEvent{EmbedEvent::Thinking{r->text}});
    emit_thinking_delta(r->text, json, line);
    if (ui_tx_) {
      send_event(*ui_tx_, EngineEvent{EngineEvent::TokenProgress{util::utf8::count(r->text)}});
    }
  } else if (auto* c = event.as<Event::ToolCall>()) {
    // The request carried stand-ins for names hosted APIs refuse; the call
    // goes on under the tool's own name.
    std::string name = wire_names().from_wire(c->name);
    std::string input_text = c->input.dump();
    ToolCallRecord record{c->id, name, c->input};
    if (!c->input.get().is_object()) {
      // Tool inputs are objects on every wire. Anything else (an array, a
      // string, arguments that were not JSON) is kept as an empty object,
      // so the conversation stays valid, and answered with an error result.
      record.input = provider::JsonValue(nlohmann::json::object());
      record.input_error = fmt::format(
          "tool call not run: its input must be a JSON object, but the arguments were {}; call the tool again "
          "with its arguments as one JSON object",
          c->input.get().is_string() ? "not a JSON object (read as text)" : std::string("a JSON ") + c->input.get().type_name());
    }
    if (embed_tx_) {
      emit_embed(EmbedEvent{EmbedEvent::ToolCall{name, input_text}});
    } else if (!acc.calls_held) {
      tap_log(EmbedEvent{EmbedEvent::ToolCall{name, input_text}});
      emit_tool_call(name, c->input.get(), json, line);
    }
    record.name = std::move(name);
    acc.tool_calls.push_back(std::move(record));
  } else if (auto* u = event.as<Event::Usage>()) {
    line.tokens_out = u->output_tokens;
    line.tokens_in = u->input_tokens;
    line.reasoning_tokens = u->reasoning_tokens;
    EmbedEvent::Usage counts{u->input_tokens, u->output_tokens, u->cache_read_tokens, u->cache_creation_tokens,
                             u->reasoning_tokens};
    uint64_t window = context_window_ ? context_window_(provider_->model()) : 0;
    if (embed_tx_) {
      emit_embed(EmbedEvent{counts});
    } else {
      tap_log(EmbedEvent{counts});
      emit_usage(u->input_tokens, u->output_tokens, json, line, window);
      if (ui_tx_)
        send_event(*ui_tx_, EngineEvent{EngineEvent::Usage{u->input_tokens, u->output_tokens, u->cache_read_tokens,
                                                           u->cache_creation_tokens, u->reasoning_tokens}});
    }
    UsageRecord record{u->input_tokens,       u->output_tokens,          window,
                       u->cache_read_tokens, u->cache_creation_tokens, u->reasoning_tokens};
    usage_.record(record);
    acc.usage = record;
  } else if (auto* d = event.as<Event::Done>()) {
    acc.stop_reason = d->stop_reason;
    if (!embed_tx_ && ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::TurnComplete{}});
    stop_seen = true;
  }
}

Result<StreamAccumulator> Engine::handle_stream(provider::EventReceiver& rx, bool json, StreamingState& line,
                                                bool hold, std::stop_token stop, bool& answered) {
  StreamAccumulator acc;
  acc.held_for_family = hold_family_;
  acc.calls_held = hold_family_;
  acc.shown_before = std::exchange(shown_by_dropped_, {});
  acc.repeating = !acc.shown_before.empty();
  interrupted_.store(false);
  // An interrupt raised since the turn began (while the request was being
  // sent or retried) is taken at the first tick: it ends this round before
  // anything is shown. Requests older than the turn were dropped at its start.
  // Each round starts its visible text afresh (indent, spinner).
  line.text_streaming = false;
  bool spinner_off = json || embed_tx_ || ui_tx_;
  if (!spinner_off) line.show_thinking_spinner();

  // The tick is handled before a ready event; a late tick is delayed, not
  // repeated.
  auto next_tick = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= next_tick) {
      if (consume_interrupt(json, line, acc, stop)) break;
      if (console_.out_closed()) {
        // Nobody reads the answer any more: the round ends as if
        // interrupted, with no notice, since it could not be seen.
        interrupted_.store(true);
        acc.stop_reason = "interrupted";
        break;
      }
      if (!spinner_off && !line.text_streaming) line.show_thinking_spinner();
      next_tick = now + kTick;
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) + std::chrono::milliseconds(1);
    auto item = rx.recv_for(wait);
    if (!item) {
      if (rx.finished()) break;
      continue;
    }
    if (consume_interrupt(json, line, acc, stop)) break;
    if (!*item) return Unexpected(std::move(item->error()));
    answered = true;
    bool stop_seen = false;
    route_event(**item, json, line, acc, hold, stop_seen);
    if (stop_seen) break;
  }
  line.close_stream_round(acc.usage ? acc.usage->output_tokens : 0);
  return acc;
}

}  // namespace vek::engine
