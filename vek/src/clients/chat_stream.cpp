/*
 * Posts a chat-completions request and turns the streamed answer into provider events. run and
 * run_text optionally dump the body to disk, then send_and_stream reads the response, splits it
 * into lines and hands each "data:" payload to events_from_payload. That function parses the
 * payload into a Chunk and keeps unfinished tool calls and the finish reason in a ReaderState,
 * which must live for the whole answer. Text then passes through the think filter, while other
 * events go straight to the sender. A completed answer ends with one done event, sent after
 * whatever the filter and the pending calls still held.
 */
#include "clients/chat_stream.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "clients/json_read.hpp"
#include "clients/think_filter.hpp"
#include "clients/tool_parse.hpp"
#include "http/framing.hpp"
#include "util/env.hpp"
#include "util/home.hpp"

namespace vek::clients::chat_stream {
namespace {

using json_read::json;
using provider::Event;

// ---- chunk records ----

struct FunctionDelta {
  // Both are optional because a fragment may bring the name, a piece of the arguments, or both.
  std::optional<std::string> name, arguments;
};
// One fragment of a tool call. The index says which call it continues; accumulate takes a missing
// index as 0.
struct ToolCallDelta {
  std::optional<uint64_t> index;
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};
struct Delta {
  std::optional<std::string> content, reasoning_content;
  std::vector<ToolCallDelta> tool_calls;
};
// The two main counts stay optional because a usage event is sent only when both are present; the
// detail counts default to 0.
struct Usage {
  std::optional<uint64_t> prompt_tokens, completion_tokens;
  uint64_t reasoning_tokens = 0;
  uint64_t cached_tokens = 0;
};
struct Choice {
  std::optional<Delta> delta;
  std::optional<std::string> finish_reason;
};
struct Chunk {
  std::optional<std::vector<Choice>> choices;
  std::optional<Usage> usage;
};

// A count inside a details record: required to be a count when present
// (also not null), 0 when absent.
bool details_count(const json* details, std::string_view name, uint64_t& out) {
  if (!details) return true;
  if (!json_read::is_record(*details, 1)) return false;
  const json* v = nullptr;
  // The record may also be an array, in which case the count is its first element: [5] and
  // {"cached_tokens":5} both give 5.
  if (details->is_object()) {
    auto it = details->find(name);
    if (it != details->end()) v = &*it;
  } else if (!details->empty()) {
    v = &(*details)[0];
  }
  if (!v) return true;
  // A negative number, a fraction or null fails here, and the failure travels up through
  // read_usage and read_chunk, so the entire chunk is refused.
  if (!v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

bool read_usage(const json& v, Usage& u) {
  if (!json_read::is_record(v, 4)) return false;
  return json_read::opt_u64(json_read::field(v, "prompt_tokens", 0), u.prompt_tokens) &&
         json_read::opt_u64(json_read::field(v, "completion_tokens", 1), u.completion_tokens) &&
         details_count(json_read::field(v, "completion_tokens_details", 2), "reasoning_tokens", u.reasoning_tokens) &&
         details_count(json_read::field(v, "prompt_tokens_details", 3), "cached_tokens", u.cached_tokens);
}

bool read_tool_call(const json& v, ToolCallDelta& t) {
  if (!json_read::is_record(v, 3)) return false;
  if (!json_read::opt_u64(json_read::field(v, "index", 0), t.index)) return false;
  if (!json_read::opt_string(json_read::field(v, "id", 1), t.id)) return false;
  if (const json* f = json_read::field(v, "function", 2)) {
    if (!json_read::is_record(*f, 2)) return false;
    FunctionDelta fd;
    if (!json_read::opt_string(json_read::field(*f, "name", 0), fd.name)) return false;
    if (!json_read::opt_string(json_read::field(*f, "arguments", 1), fd.arguments)) return false;
    t.function = std::move(fd);
  }
  return true;
}

bool read_delta(const json& v, Delta& d) {
  if (!json_read::is_record(v, 3)) return false;
  if (!json_read::opt_string(json_read::field(v, "content", 0), d.content)) return false;
  if (!json_read::opt_string(json_read::field(v, "reasoning_content", 1), d.reasoning_content)) return false;
  if (const json* calls = json_read::field(v, "tool_calls", 2)) {
    if (!calls->is_array()) return false;
    // One malformed call refuses the delta and with it the whole chunk, including any text it
    // carried.
    for (const auto& c : *calls) {
      ToolCallDelta t;
      if (!read_tool_call(c, t)) return false;
      d.tool_calls.push_back(std::move(t));
    }
  }
  return true;
}

// Returns nothing when the payload or a field that is read has the wrong form. The stream loop
// skips such a chunk and reads on.
std::optional<Chunk> read_chunk(std::string_view payload) {
  auto doc = json_read::parse_strict(payload);
  if (!doc || !json_read::is_record(*doc, 2)) return std::nullopt;
  Chunk chunk;
  if (const json* choices = json_read::field(*doc, "choices", 0)) {
    if (!choices->is_array()) return std::nullopt;
    chunk.choices.emplace();
    for (const auto& c : *choices) {
      if (!json_read::is_record(c, 2)) return std::nullopt;
      Choice choice;
      if (const json* d = json_read::field(c, "delta", 0)) {
        Delta delta;
        if (!read_delta(*d, delta)) return std::nullopt;
        choice.delta = std::move(delta);
      }
      if (!json_read::opt_string(json_read::field(c, "finish_reason", 1), choice.finish_reason)) return std::nullopt;
      chunk.choices->push_back(std::move(choice));
    }
  }
  if (const json* u = json_read::field(*doc, "usage", 1)) {
    Usage usage;
    if (!read_usage(*u, usage)) return std::nullopt;
    chunk.usage = usage;
  }
  return chunk;
}

// Bounds on what one answer may make the reader hold: the number of tool
// call positions, and the length of a line still waiting for its end.
constexpr uint64_t kMaxToolCalls = 1024;
// This comes to 67108864 bytes (64 MiB).
constexpr size_t kMaxLineBytes = size_t{64} << 20;

// Joins the fragments of each call across chunks. The id and name are replaced, while arguments
// are appended: index 0 with "{\"p\":" followed by index 0 with "1}" leaves {"p":1} in pending[0].
void accumulate(const Delta& delta, std::vector<PendingToolCall>& pending) {
  for (const auto& t : delta.tool_calls) {
    // A position far beyond any real answer would only allocate.
    if (t.index.value_or(0) >= kMaxToolCalls) continue;
    size_t pos = static_cast<size_t>(t.index.value_or(0));
    // The list grows to reach the position and does not shrink: index 2 on an empty list makes
    // three entries. The reference below is taken after this, since resizing can move the entries.
    if (pending.size() < pos + 1) pending.resize(pos + 1);
    auto& entry = pending[pos];
    // An empty id or name in a later fragment must not wipe out the one already received.
    if (t.id && !t.id->empty()) entry.id = *t.id;
    if (t.function) {
      if (t.function->name && !t.function->name->empty()) entry.name = *t.function->name;
      if (t.function->arguments) entry.arguments += *t.function->arguments;
    }
  }
}

// True when the answer is finished.
bool handle_finish_reason(const std::string& reason, const Chunk& chunk, ReaderState& state, std::vector<Event>& out) {
  // This reason ends the answer at once, without waiting for "[DONE]": the collected calls go out
  // first, then the done event.
  if (reason == "tool_calls") {
    for (auto& e : drain_pending(state.pending)) out.push_back(std::move(e));
    out.push_back(Event::done("tool_calls"));
    return true;
  }
  // Any other reason is just remembered, and reading goes on so that a later usage chunk can still
  // arrive. stop_reason_of uses it at the end.
  state.finish_reason = reason;
  if (chunk.usage && chunk.usage->prompt_tokens && chunk.usage->completion_tokens) {
    out.push_back(Event::usage({.input_tokens = *chunk.usage->prompt_tokens,
                                .output_tokens = *chunk.usage->completion_tokens,
                                .reasoning_tokens = chunk.usage->reasoning_tokens}));
  }
  return false;
}

// Reasons other than "length", including none at all, are reported as "stop".
std::string stop_reason_of(const ReaderState& state) {
  return state.finish_reason == "length" ? "length" : "stop";
}

// Shared by both dump functions; being atomic, it gives simultaneous requests different file
// numbers.
std::atomic<uint32_t> g_dump_counter{0};
std::atomic<TraceFn> g_trace{nullptr};

void trace(std::string_view event, std::string_view detail) {
  // The pointer is loaded once, so a sink being cleared by another thread cannot turn it null
  // between the test and the call.
  if (auto fn = g_trace.load()) fn("provider", event, detail);
}

}  // namespace

// Returns the previous sink, which lets a caller put it back later.
TraceFn set_trace_sink(TraceFn fn) { return g_trace.exchange(fn); }

// Arguments are parsed here and not earlier, because a single fragment need not be valid JSON. The
// strings are moved out, so the list is cleared and a second call yields nothing.
std::vector<Event> drain_pending(std::vector<PendingToolCall>& pending) {
  std::vector<Event> out;
  for (auto& p : pending) {
    out.push_back(Event::tool_call(std::move(p.id), std::move(p.name), parse::parse_tool_arguments(p.arguments)));
  }
  pending.clear();
  return out;
}

// An empty optional means the payload could not be read; an empty vector means it was read but
// held nothing to report.
std::optional<std::vector<Event>> events_from_payload(std::string_view payload, ReaderState& state) {
  std::vector<Event> out;
  if (payload == "[DONE]") {
    out = drain_pending(state.pending);
    out.push_back(Event::done(stop_reason_of(state)));
    return out;
  }
  auto chunk = read_chunk(payload);
  if (!chunk) return std::nullopt;
  if (chunk->choices && !chunk->choices->empty()) {
    for (const auto& choice : *chunk->choices) {
      if (choice.delta) {
        const auto& d = *choice.delta;
        // Reasoning goes before text from the same delta, so the stream loop can adjust the filter
        // before that text reaches it.
        if (d.reasoning_content && !d.reasoning_content->empty()) out.push_back(Event::thinking(*d.reasoning_content));
        if (d.content && !d.content->empty()) out.push_back(Event::text(*d.content));
        accumulate(d, state.pending);
      }
      if (choice.finish_reason && handle_finish_reason(*choice.finish_reason, *chunk, state, out)) return out;
    }
  } else if (chunk->usage && chunk->usage->prompt_tokens && chunk->usage->completion_tokens) {
    // Reached when the chunk has no choices or an empty list of them. With just one of the two
    // main counts present, no event is made.
    out.push_back(Event::usage({.input_tokens = *chunk->usage->prompt_tokens,
                                .output_tokens = *chunk->usage->completion_tokens,
                                .cache_read_tokens = chunk->usage->cached_tokens,
                                .reasoning_tokens = chunk->usage->reasoning_tokens}));
  }
  return out;
}

// The flags and the cause are put on one line after the message; a missing cause prints as
// src=None, a present one is quoted inside Some(...).
std::string format_chunk_error(const http::TransportError& e) {
  std::string src = e.source ? fmt::format("Some({})", json_read::quoted(*e.source)) : "None";
  return fmt::format("{} | connect={} timeout={} body={} decode={} src={}", e.message, e.connect, e.timeout, e.body,
                     e.decode, src);
}

namespace {

std::optional<std::string> write_request_body(uint32_t n, const nlohmann::json& body) {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  auto dir = *home / ".vek" / "logs";
  // A failure is not examined here: if the directory is missing, the open below fails and the
  // function returns nothing.
  std::filesystem::create_directories(dir, ec);
  auto path = dir / fmt::format("vek_mlx_body_{}.json", n);
  // Numbering restarts at 0 with each process, so an older file of the same name is truncated.
  // O_NOFOLLOW makes the open fail if the file name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // An older file may carry wider permissions; the body can hold private
  // conversation text.
  ::fchmod(fd, 0600);
  std::string text = body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  size_t off = 0;
  // A write may take fewer bytes than asked for, so the loop continues from the offset reached.
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
  return path.string();
}

}  // namespace

std::optional<std::string> dump_request_body(const nlohmann::json& body) {
  // The number advances even when dumping is off, so it reflects the request's place in the
  // process and not the count of files.
  uint32_t n = g_dump_counter.fetch_add(1);
  if (!util::env::is_set("VEK_DUMP_REQUEST_BODIES")) return std::nullopt;
  return write_request_body(n, body);
}

std::optional<std::string> dump_request_body_text(std::string_view body) {
  uint32_t n = g_dump_counter.fetch_add(1);
  if (!util::env::is_set("VEK_DUMP_REQUEST_BODIES")) return std::nullopt;
  // The text is parsed just to be written out indented; the request itself is sent from the
  // original string.
  return write_request_body(n, nlohmann::json::parse(body, nullptr, false));
}

namespace {

void send_and_stream(const http::ClientHandle& client, const std::string& url, std::string body,
                     provider::EventSender& tx, std::string_view host) {
  trace("request", url);
  // Lets the client give up the request once the receiving side has closed the channel.
  auto cancelled = [&tx] { return !tx.is_open(); };
  auto res = client->send({.method = "POST",
                           .url = url,
                           .headers = {{"Content-Type", "application/json"},
                                       {"Accept", "text/event-stream"},
                                       {"Connection", "close"}},
                           .body = std::move(body),
                           .cancelled = cancelled});
  if (!res) {
    tx.send_error(Error::provider(fmt::format("{} connect {}: {}", host, url, res.error().message)));
    return;
  }
  trace("response", fmt::format("{:03}", res->status()));
  if (!res->is_success()) {
    // If the error body cannot be read, the message still goes out with the status and empty text.
    std::string text = res->read_to_end().value_or("");
    tx.send_error(Error::provider(fmt::format("{} {}: {}", host, http::status_display(res->status()), text))
                      .with_http_status(res->status()));
    return;
  }

  // These live outside the read loop because a line, a tool call or marked text may be spread over
  // several reads.
  http::LineSplitter lines;
  ThinkFilter filter;
  ReaderState state;
  bool calls_sent = false;
  auto send = [&](Event e) {
    if (e.as<Event::ToolCall>()) calls_sent = true;
    tx.send(std::move(e));
  };
  // The stop event goes last; an answer that carried tool calls ends with
  // "tool_calls" so that the engine runs them.
  auto finish = [&](std::string reason) {
    // Text the filter still holds must go out before the done event. A "stop" after tool calls
    // then becomes "tool_calls", while "length" is kept.
    for (auto& e : filter.flush()) send(std::move(e));
    if (calls_sent && reason == "stop") reason = "tool_calls";
    tx.send(Event::done(std::move(reason)));
  };

  for (;;) {
    auto chunk = res->read_chunk();
    if (!chunk) {
      tx.send_error(Error::provider(fmt::format("{} read: {}", host, format_chunk_error(chunk.error()))));
      return;
    }
    if (!*chunk) break;
    lines.push(**chunk);
    // The bound applies to a line that is still growing. A chunk with a newline goes on to the
    // loop below, which takes the finished lines out.
    if (lines.buffered() > kMaxLineBytes && (**chunk).find('\n') == std::string::npos) {
      tx.send_error(Error::provider(fmt::format("{} read: a line of the answer exceeds {} bytes", host, kMaxLineBytes)));
      return;
    }
    while (auto raw = lines.next_line()) {
      // The trimmed line and the payload are views into this string, so it has to outlive them.
      std::string line = util::utf8::lossy(*raw);
      auto trimmed = http::trim_unicode(line);
      // Blank lines and other stream fields are skipped. Dropping five characters removes "data:",
      // and trimming makes "data: x" and "data:x" equal.
      if (!trimmed.starts_with("data:")) continue;
      auto payload = http::trim_unicode(trimmed.substr(5));
      if (payload.empty()) continue;
      // Checked before the payload is parsed. Unlike an unreadable chunk, which is skipped,
      // excessive nesting ends the answer with an error.
      if (auto deep = util::json_nesting_fault(payload)) {
        tx.send_error(Error::provider(fmt::format("{} read: a chunk of the answer was refused: {}", host, *deep)));
        return;
      }
      auto events = events_from_payload(payload, state);
      if (!events) continue;
      for (auto& e : *events) {
        // The done event is not forwarded as it is: finish flushes the filter first and may change
        // the reason.
        if (const auto* done = e.as<Event::Done>()) {
          finish(done->stop_reason);
          return;
        }
        if (const auto* t = e.as<Event::TextDelta>()) {
          for (auto& out : filter.process(t->text)) send(std::move(out));
        } else {
          // The state has to change before later text is filtered; a filter already in another
          // state is left alone.
          if (e.as<Event::ThinkingDelta>() && filter.state() == ThinkFilter::State::Normal) {
            filter.set_state(ThinkFilter::State::PendingClose);
          }
          send(std::move(e));
        }
      }
    }
  }
  // The body ended without "[DONE]" or a final finish reason.
  for (auto& e : filter.flush()) send(std::move(e));
  // The calls must be sent before the reason is settled, since sending them is what sets
  // calls_sent.
  for (auto& e : drain_pending(state.pending)) send(std::move(e));
  std::string reason = stop_reason_of(state);
  if (calls_sent && reason == "stop") reason = "tool_calls";
  tx.send(Event::done(std::move(reason)));
}

}  // namespace

void run(const http::ClientHandle& client, const std::string& url, const nlohmann::json& body,
         provider::EventSender& tx, std::string_view host) {
  // The returned path is ignored, so a dump that could not be written does not hold up the
  // request.
  dump_request_body(body);
  send_and_stream(client, url, json_read::dump(body), tx, host);
}

void run_text(const http::ClientHandle& client, const std::string& url, std::string body, provider::EventSender& tx,
              std::string_view host) {
  // This has to come first, because the next line moves the body away.
  dump_request_body_text(body);
  send_and_stream(client, url, std::move(body), tx, host);
}

}  // namespace vek::clients::chat_stream
