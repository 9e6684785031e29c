/*
 * Turns the server-sent events of one answer into provider events. parse_stream splits the
 * incoming bytes into blocks, read_block takes the event name and data from each, and
 * handle_payload acts on the decoded data, with a StreamState carrying unfinished blocks and token
 * counts from one event to the next. Text and thinking are passed on as they arrive, while a tool
 * call waits for the end of its block because its input comes in fragments. A message_delta
 * normally closes the answer: it stores the thinking for the next request, then sends the usage
 * and the done event.
 */
#include <map>

#include <fmt/format.h>

#include "clients/anthropic_internal.hpp"
#include "util/utf8.hpp"
#include "clients/json_read.hpp"
#include "http/framing.hpp"

namespace vek::clients::anthropic {
namespace {

using json_read::json;
using provider::Event;

// The input is raw JSON text joined from fragments, so it can be parsed only once the block has
// stopped.
struct ToolInProgress {
  std::string id, name, input;
};

// A thinking block as it streams, kept so the conversation can carry it back.
struct ThinkingInProgress {
  // Selects the fields that count: a redacted block uses data, the others text and signature.
  bool redacted = false;
  std::string text, signature, data;
};

// Lives for one parse_stream call. The maps are keyed by the block index because each delta names
// its block only by that number; an entry goes when its block stops. The two answer_ lists grow
// over the whole answer and are what the memory receives at its end.
struct StreamState {
  std::map<uint64_t, std::string> kinds;
  std::map<uint64_t, ToolInProgress> tools;
  std::map<uint64_t, ThinkingInProgress> thinking;
  std::vector<json> answer_thinking;
  std::vector<std::string> answer_tool_ids;
  uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
};

// End makes parse_stream return at once, be it that the answer is complete, an error was sent or
// the receiver is gone. A payload that cannot be read is a different case, an empty optional, and
// the stream goes on after it.
enum class Step { Continue, End };

// Null only for an absent member; a JSON null comes back as a pointer to it. The pointer is valid
// as long as obj is unchanged.
const json* member(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Required members: present with the right type (null is a wrong type).
bool req_string(const json& obj, std::string_view name, std::string& out) {
  const json* v = member(obj, name);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
// Accepts 3 but neither -1 nor 3.0, which the JSON library stores as other number types. On
// failure out keeps its value.
bool req_u64(const json& obj, std::string_view name, uint64_t& out) {
  const json* v = member(obj, name);
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}
const json* req_object(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  return v && v->is_object() ? v : nullptr;
}

// Optional counts keep "not reported" apart from 0, which message_delta relies on when it updates
// the cache counts.
struct UsageRec {
  std::optional<uint64_t> input, output, cache_read, cache_creation;
};
// Missing or null usage is a success that leaves out empty; only a value of the wrong type makes
// the payload unreadable.
bool read_usage(const json* v, std::optional<UsageRec>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  UsageRec u;
  if (!json_read::opt_u64(json_read::field(*v, "input_tokens", 0), u.input) ||
      !json_read::opt_u64(json_read::field(*v, "output_tokens", 1), u.output) ||
      !json_read::opt_u64(json_read::field(*v, "cache_read_input_tokens", 2), u.cache_read) ||
      !json_read::opt_u64(json_read::field(*v, "cache_creation_input_tokens", 3), u.cache_creation)) {
    return false;
  }
  out = u;
  return true;
}

// Keeps a block only if it can be sent back: a redacted one needs its data, any other its
// signature. It runs at the stop of blocks of every kind, so finding no entry is normal.
void finish_thinking(StreamState& st, uint64_t index) {
  auto it = st.thinking.find(index);
  if (it == st.thinking.end()) return;
  const auto& t = it->second;
  if (t.redacted && !t.data.empty()) {
    st.answer_thinking.push_back(json{{"type", "redacted_thinking"}, {"data", t.data}});
  } else if (!t.redacted && !t.signature.empty()) {
    st.answer_thinking.push_back(json{{"type", "thinking"}, {"thinking", t.text}, {"signature", t.signature}});
  }
  st.thinking.erase(it);
}

// Decodes one payload and acts on it; nothing when it cannot be read.
std::optional<Step> handle_payload(const json& p, StreamState& st, provider::EventSender& tx,
                                   ThinkingMemory* memory) {
  if (!p.is_object()) return std::nullopt;
  std::string type;
  if (!req_string(p, "type", type)) return std::nullopt;

  if (type == "message_start") {
    const json* msg = req_object(p, "message");
    std::string id;
    std::optional<UsageRec> usage;
    if (!msg || !req_string(*msg, "id", id) || !read_usage(member(*msg, "usage"), usage)) return std::nullopt;
    // The output count is not taken here; it comes with the closing message_delta.
    if (usage) {
      st.input = usage->input.value_or(0);
      st.cache_read = usage->cache_read.value_or(0);
      st.cache_creation = usage->cache_creation.value_or(0);
    }
    return Step::Continue;
  }
  if (type == "content_block_start") {
    uint64_t index = 0;
    const json* block = req_object(p, "content_block");
    std::string kind;
    if (!req_u64(p, "index", index) || !block || !req_string(*block, "type", kind)) return std::nullopt;
    if (kind == "text") {
      st.kinds[index] = "text";
    } else if (kind == "tool_use") {
      ToolInProgress t;
      if (!req_string(*block, "id", t.id) || !req_string(*block, "name", t.name)) return std::nullopt;
      st.kinds[index] = "tool_use";
      // Stored under its index so that the input_json_delta events that follow can find it.
      st.tools[index] = std::move(t);
    } else if (kind == "thinking") {
      std::string signature;
      if (!req_string(*block, "signature", signature)) return std::nullopt;
      st.kinds[index] = "thinking";
      // The entry is made even when signature and text are empty, as later deltas append to both.
      auto& t = st.thinking[index];
      t.signature = signature;
      if (const json* text = member(*block, "thinking"); text && text->is_string()) t.text = text->get<std::string>();
    } else if (kind == "redacted_thinking") {
      if (const json* data = member(*block, "data"); data && data->is_string()) {
        auto& t = st.thinking[index];
        t.redacted = true;
        t.data = data->get<std::string>();
      }
    }
    return Step::Continue;
  }
  if (type == "content_block_delta") {
    uint64_t index = 0;
    const json* delta = req_object(p, "delta");
    std::string kind;
    if (!req_u64(p, "index", index) || !delta || !req_string(*delta, "type", kind)) return std::nullopt;
    std::string value;
    if (kind == "text_delta") {
      if (!req_string(*delta, "text", value)) return std::nullopt;
      // A failed send means that nobody receives any more, so reading on would be pointless.
      return tx.send(Event::text(std::move(value))) ? Step::Continue : Step::End;
    }
    if (kind == "thinking_delta") {
      if (!req_string(*delta, "thinking", value)) return std::nullopt;
      // Has to come before the send, which moves value away.
      st.thinking[index].text += value;
      return tx.send(Event::thinking(std::move(value))) ? Step::Continue : Step::End;
    }
    if (kind == "input_json_delta") {
      if (!req_string(*delta, "partial_json", value)) return std::nullopt;
      // Fragments for an index at which no tool call began are dropped.
      if (auto it = st.tools.find(index); it != st.tools.end()) it->second.input += value;
      return Step::Continue;
    }
    if (kind == "signature_delta") {
      if (req_string(*delta, "signature", value)) st.thinking[index].signature += value;
    }
    return Step::Continue;
  }
  if (type == "content_block_stop") {
    uint64_t index = 0;
    if (!req_u64(p, "index", index)) return std::nullopt;
    finish_thinking(st, index);
    auto kind = st.kinds.find(index);
    // Read before the erase below, which invalidates the iterator.
    bool is_tool = kind != st.kinds.end() && kind->second == "tool_use";
    if (kind != st.kinds.end()) st.kinds.erase(kind);
    auto tool = st.tools.find(index);
    if (is_tool && tool != st.tools.end()) {
      ToolInProgress t = std::move(tool->second);
      st.tools.erase(tool);
      // A call without arguments may stream no input at all; empty text does not parse, so it
      // keeps this empty object. Fragments such as {"path": and "a"} join to {"path":"a"} and
      // parse as one. The nesting check comes before the parser, so text nested too deeply never
      // reaches it.
      json input = json::object();
      if (auto parsed = util::json_nesting_fault(t.input) ? json(json::value_t::discarded)
                                                          : json::parse(t.input, nullptr, /*allow_exceptions=*/false);
          !parsed.is_discarded()) {
        input = std::move(parsed);
      }
      // Copied before the send, which moves the id out.
      st.answer_tool_ids.push_back(t.id);
      if (!tx.send(Event::tool_call(std::move(t.id), std::move(t.name), std::move(input)))) return Step::End;
    }
    return Step::Continue;
  }
  if (type == "message_delta") {
    const json* delta = req_object(p, "delta");
    std::optional<std::string> stop_reason;
    std::optional<UsageRec> usage;
    if (!delta || !json_read::opt_string(json_read::field(*delta, "stop_reason", 0), stop_reason) ||
        !read_usage(member(p, "usage"), usage)) {
      return std::nullopt;
    }
    if (usage) {
      st.output = usage->output.value_or(0);
      // Cache counts change only if reported again: 900 from message_start stays 900 when this
      // usage leaves the field out.
      if (usage->cache_read) st.cache_read = *usage->cache_read;
      if (usage->cache_creation) st.cache_creation = *usage->cache_creation;
    }
    // Stored before done is sent, since the receiver may answer done with the next request, which
    // looks these blocks up. Lookup goes by tool id, so thinking without a tool call is not kept.
    if (memory && !st.answer_thinking.empty() && !st.answer_tool_ids.empty()) {
      memory->remember(st.answer_tool_ids, st.answer_thinking);
    }
    tx.send(Event::usage({.input_tokens = st.input,
                          .output_tokens = st.output,
                          .cache_read_tokens = st.cache_read,
                          .cache_creation_tokens = st.cache_creation}));
    tx.send(Event::done(stop_reason.value_or("end_turn")));
    return Step::End;
  }
  if (type == "message_stop" || type == "ping") return Step::Continue;
  if (type == "error") {
    const json* err = req_object(p, "error");
    std::string message;
    if (!err || !req_string(*err, "message", message)) return std::nullopt;
    // The API reports an overload met after the answer's head as this
    // event; it means what the status 529 means before it.
    std::string kind;
    Error error = Error::provider(std::move(message));
    if (req_string(*err, "type", kind) && kind == "overloaded_error") error = std::move(error).with_http_status(529);
    tx.send_error(std::move(error));
    return Step::End;
  }
  // Event types not known here end up as unreadable payloads, which the caller skips.
  return std::nullopt;
}

struct Block {
  std::string event, data;
};

// Invalid UTF-8 is replaced first, so a bad byte cannot make the JSON unreadable. The views point
// into text, hence the copies into the result.
Block read_block(std::string_view bytes) {
  std::string text = util::utf8::lossy(bytes);
  Block b;
  size_t start = 0;
  // When the text ends in a line feed, start equals the size once: that pass sees an empty line,
  // finds no further line feed and leaves the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 7 && line.starts_with("event: ")) {
      b.event = std::string(http::trim_unicode(line.substr(7)));
    } else if (line.size() >= 6 && line.starts_with("data: ")) {
      b.data = std::string(http::trim_unicode(line.substr(6)));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return b;
}

}  // namespace

void parse_stream(http::Response& response, provider::EventSender& tx, const std::shared_ptr<ThinkingMemory>& memory) {
  // Ties the reading to the receiver: once it has closed, there is no one left to read for.
  response.set_cancelled([&tx] { return !tx.is_open(); });
  http::EventBlockSplitter blocks;
  StreamState st;
  bool message_stopped = false;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) {
      tx.send_error(Error::http(chunk.error().message));
      return;
    }
    // A chunk without a value is the regular end of the body, unlike the failed read above.
    if (!*chunk) break;
    blocks.push(**chunk);
    // A chunk may hold several blocks or only part of one, so the splitter is drained after each
    // push and keeps the rest for the next.
    while (auto raw = blocks.next_block()) {
      Block b = read_block(*raw);
      // Usually not reached, since a readable message_delta has already returned from this
      // function.
      if (b.data == "[DONE]" || b.event == "message_stop") {
        message_stopped = true;
        break;
      }
      if (b.data.empty()) continue;
      // Too deep a nesting ends the stream with an error, whereas data that merely fails to parse
      // is skipped below.
      if (auto deep = util::json_nesting_fault(b.data)) {
        tx.send_error(Error::provider(fmt::format("anthropic stream: an event was refused: {}", *deep)));
        return;
      }
      auto payload = json_read::parse_strict(b.data);
      if (!payload) continue;
      auto step = handle_payload(*payload, st, tx, memory.get());
      if (step && *step == Step::End) return;
    }
  }
  // The answer's own end ("message_stop") came without a closing message
  // delta: the answer is complete. Without it the stream broke off, and a
  // partial answer must not pass for a whole one.
  if (message_stopped) {
    tx.send(Event::done("end_turn"));
  } else {
    tx.send_error(Error::provider("anthropic stream ended before the answer was complete"));
  }
}

}  // namespace vek::clients::anthropic
