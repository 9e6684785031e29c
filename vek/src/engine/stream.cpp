#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/emit.hpp"
#include "engine/engine.hpp"
#include "engine/interrupt.hpp"

namespace vek::engine {

namespace {

using Clock = std::chrono::steady_clock;
// How often the stream looks for an interrupt while no event arrives.
constexpr auto kTick = std::chrono::milliseconds(40);

}  // namespace

bool Engine::consume_interrupt(bool json, StreamingState& line, StreamAccumulator& acc, std::stop_token stop) {
  bool taken = interrupt::take_interrupt();
  if (!taken && stop.stop_requested()) taken = true;
  if (!taken) return false;
  emit_interrupt_notice(json, line);
  interrupted_.store(true);
  if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::TurnComplete{}});
  acc.stop_reason = "interrupted";
  return true;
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
  if (auto* t = event.as<Event::TextDelta>()) {
    if (!hold) emit_text(t->text, json, line);
    acc.text += t->text;
  } else if (auto* r = event.as<Event::ThinkingDelta>()) {
    if (embed_tx_) {
      emit_embed(EmbedEvent{EmbedEvent::Thinking{r->text}});
      return;
    }
    tap_log(EmbedEvent{EmbedEvent::Thinking{r->text}});
    emit_thinking_delta(r->text, json, line);
    if (ui_tx_) send_event(*ui_tx_, EngineEvent{EngineEvent::TokenProgress{r->text.size()}});
  } else if (auto* c = event.as<Event::ToolCall>()) {
    // The request carried stand-ins for names hosted APIs refuse; the call
    // goes on under the tool's own name.
    std::string name = wire_names().from_wire(c->name);
    std::string input_text = c->input.dump();
    if (embed_tx_) {
      emit_embed(EmbedEvent{EmbedEvent::ToolCall{name, input_text}});
    } else {
      tap_log(EmbedEvent{EmbedEvent::ToolCall{name, input_text}});
      emit_tool_call(name, c->input.get(), json, line);
    }
    acc.tool_calls.push_back(ToolCallRecord{c->id, std::move(name), c->input});
  } else if (auto* u = event.as<Event::Usage>()) {
    line.tokens_out = u->output_tokens;
    line.tokens_in = u->input_tokens;
    EmbedEvent::Usage counts{u->input_tokens, u->output_tokens, u->cache_read_tokens, u->cache_creation_tokens,
                             u->reasoning_tokens};
    if (embed_tx_) {
      emit_embed(EmbedEvent{counts});
    } else {
      tap_log(EmbedEvent{counts});
      emit_usage(u->input_tokens, u->output_tokens, json, line);
      if (ui_tx_)
        send_event(*ui_tx_, EngineEvent{EngineEvent::Usage{u->input_tokens, u->output_tokens, u->cache_read_tokens,
                                                           u->cache_creation_tokens, u->reasoning_tokens}});
    }
    uint64_t window = context_window_ ? context_window_(provider_->model()) : 0;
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
  interrupted_.store(false);
  interrupt::clear_interrupt();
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
  return acc;
}

}  // namespace vek::engine
