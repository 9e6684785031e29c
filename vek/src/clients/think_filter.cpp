/*
 * Cuts streamed answer text into text, reasoning and tool-call events with a state machine over
 * one buffer. process appends a piece, then runs the handler of the current state in a loop: true
 * means a tag was consumed or the state changed, so the rest of the buffer needs another look;
 * false means nothing more can be done until more input comes. Held text stays in the buffer
 * between calls, so the caller must call flush after the last piece to get it out.
 */
#include "clients/think_filter.hpp"

#include <fmt/format.h>

#include "clients/tool_parse.hpp"
#include "http/framing.hpp"

namespace vek::clients {
namespace {

using provider::Event;

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kToolOpen = "<tool_call>";
constexpr std::string_view kToolClose = "</tool_call>";

void push_text(std::vector<Event>& out, std::string_view text) {
  if (!text.empty()) out.push_back(Event::text(std::string(text)));
}

}  // namespace

// Tries the longest suffix first. For "a <th" against the opening think tag (7 characters), n
// starts at min(5, 6) = 5 and matches at 3 with "<th". Empty text starts at 0 and gives false.
bool ends_with_partial_tag(std::string_view text, std::string_view tag) {
  for (size_t n = std::min(text.size(), tag.size() - 1); n >= 1; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return true;
  }
  return false;
}

std::vector<Event> ThinkFilter::process(std::string_view piece) {
  buf_.append(piece);
  std::vector<Event> out;
  for (;;) {
    bool go_on = false;
    switch (state_) {
      case State::Normal: go_on = handle_normal(out); break;
      case State::InThink: go_on = handle_in_think(out); break;
      case State::InToolCall: go_on = handle_in_tool_call(out); break;
      case State::PendingClose: go_on = handle_pending_close(); break;
    }
    if (!go_on) return out;
  }
}

std::vector<Event> ThinkFilter::flush() {
  std::string rest;
  rest.swap(buf_);
  std::vector<Event> out;
  if (rest.empty()) return out;
  switch (state_) {
    case State::InThink: out.push_back(Event::thinking(std::move(rest))); break;
    case State::InToolCall: emit_parsed(out, rest); break;
    case State::Normal:
    case State::PendingClose: out.push_back(Event::text(std::move(rest))); break;
  }
  return out;
}

bool ThinkFilter::handle_normal(std::vector<Event>& out) {
  struct Found {
    std::string_view tag;
    size_t pos;
  };
  std::optional<Found> first;
  // The earliest tag in the buffer wins, whatever its kind, so an orphan closing tag ahead of an
  // opening one is handled first.
  for (auto tag : {kThinkOpen, kToolOpen, kThinkClose, kToolClose}) {
    size_t p = buf_.find(tag);
    if (p != std::string::npos && (!first || p < first->pos)) first = Found{tag, p};
  }
  if (!first) {
    if (buf_.empty()) return false;
    // The whole buffer is held, not only its tail: "a <" sends nothing, and the next piece " b"
    // then gives the single event "a < b".
    for (auto tag : {kThinkOpen, kToolOpen, kThinkClose, kToolClose}) {
      if (ends_with_partial_tag(buf_, tag)) return false;
    }
    out.push_back(Event::text(std::move(buf_)));
    buf_.clear();
    return false;
  }
  std::string before = buf_.substr(0, first->pos);
  buf_.erase(0, first->pos + first->tag.size());
  if (first->tag == kToolClose) return true;  // an orphan closing drops what came before it
  push_text(out, before);
  if (first->tag == kThinkOpen) state_ = State::InThink;
  if (first->tag == kToolOpen) state_ = State::InToolCall;
  return true;
}

bool ThinkFilter::handle_in_think(std::vector<Event>& out) {
  size_t p = buf_.find(kThinkClose);
  if (p != std::string::npos) {
    std::string before = buf_.substr(0, p);
    buf_.erase(0, p + kThinkClose.size());
    if (!before.empty()) out.push_back(Event::thinking(std::move(before)));
    state_ = State::Normal;
    return true;
  }
  if (ends_with_partial_tag(buf_, kThinkClose)) return false;
  // Also reached with an empty buffer, so a piece that ends right after the opening tag gives an
  // empty reasoning event.
  out.push_back(Event::thinking(std::move(buf_)));
  buf_.clear();
  return false;
}

bool ThinkFilter::handle_in_tool_call(std::vector<Event>& out) {
  size_t p = buf_.find(kToolClose);
  if (p != std::string::npos) {
    std::string before = buf_.substr(0, p);
    buf_.erase(0, p + kToolClose.size());
    state_ = State::Normal;
    emit_parsed(out, before);
    return true;
  }
  if (!buf_.empty() && ends_with_partial_tag(buf_, kToolClose)) return false;
  // A call still streaming is kept until it is complete; it is sent early
  // only when the buffer already holds one whole call.
  if (auto call = parse_text_tool::parse_complete(buf_)) {
    out.push_back(Event::tool_call(parse_text_tool::next_call_id(), std::move(call->first),
                                   std::move(call->second)));
    // Clearing keeps flush from parsing the same call again. The state stays InToolCall, so a
    // closing tag that comes later ends the block here; in Normal it would count as an orphan and
    // drop the text before it.
    buf_.clear();
  }
  return false;
}

bool ThinkFilter::handle_pending_close() {
  size_t p = buf_.find(kThinkClose);
  if (p != std::string::npos) {
    buf_.erase(0, p + kThinkClose.size());
    state_ = State::Normal;
    return true;
  }
  std::string_view rest = http::trim_start_unicode(buf_);
  size_t n = rest.size();
  // Only a proper prefix of the 8-character closing tag waits: "  </thi" trims to 5 characters and
  // is held. Otherwise the buffer is left untouched and process reads it again as Normal.
  if (n >= 1 && n <= 7 && kThinkClose.substr(0, n) == rest) return false;
  state_ = State::Normal;
  return true;
}

void ThinkFilter::emit_parsed(std::vector<Event>& out, std::string_view text) {
  for (auto& [name, args] : parse_text_tool::parse_all(text)) {
    out.push_back(Event::tool_call(parse_text_tool::next_call_id(), std::move(name), std::move(args)));
  }
}

}  // namespace vek::clients
