/*
 * Turns generated text into event-stream chunks while the generator is still running. Each piece
 * is appended to one growing text in Ctx, and two marks record how far reasoning and content have
 * been sent; the steps of on_token move those marks forward and hold back a tail that could still
 * become a tag or a stop text. Once the generator returns, flush_end sends what was held, the tool
 * calls, the finish reason and the terminator. A failed write sets client_gone, which ends the
 * generation at the next answer to the generator.
 */
#include "server/front/answer_stream.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "server/front/chat_format.h"
#include "server/front/tool_calls.h"
#include "server/generate/json_grammar.h"
#include "server/kv/cache_telemetry.h"

namespace vnxp {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kToolOpen = "<tool_call>";
constexpr const char* kBlank = " \t\n\r";

// Moves `end` back so that text[from, end) does not stop inside a UTF-8
// character; the held-back bytes go out with a later chunk.
uint64_t utf8_cut(const std::string& text, uint64_t from, uint64_t end) {
  // The early return also keeps the unsigned `end - from` below from wrapping when the held-back
  // end lies behind the mark.
  if (end <= from) return end;
  return from + utf8_complete_length(std::string_view(text).substr(from, end - from));
}

}  // namespace

Generator serial_generator(const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
                           std::vector<ByteRange> untrusted) {
  // The generator keeps references to the weights, config and tokenizer, so these must outlive it.
  // The ranges are moved in and belong to it.
  return [&weights, &config, &tok, untrusted = std::move(untrusted)](
             const GenerateRequest& req, const TextSink& on_text, GenerateStats* stats, const LogprobSink& on_lp) {
    const std::vector<int> ids = tok.encode(req.prompt, untrusted);
    generate_ids(req, std::vector<int32_t>(ids.begin(), ids.end()), weights, config, tok, on_text, stats, on_lp);
  };
}

namespace stream {

// `stops` and `sink` are bound as references, so the request and the sink must live as long as the
// context.
Ctx::Ctx(const GenerateRequest& req, ChunkSink& s)
    : starts_in_think(req.starts_in_think),
      max_tokens(req.max_tokens),
      tool_choice(req.tool_choice),
      forced_tool(req.forced_tool),
      json_output(req.json_output),
      include_usage(req.include_usage),
      logprobs(req.logprobs),
      reasoning(req.starts_in_think),
      stops(req.stops),
      sink(s) {}

bool client_alive(Ctx& c) {
  // Once set, client_gone stays set. A sink without is_writable counts as alive until a write
  // fails.
  if (c.client_gone) return false;
  if (!c.sink.is_writable) return true;
  if (!c.sink.is_writable()) {
    c.client_gone = true;
    return false;
  }
  return true;
}

namespace {

void send(Ctx& c, const std::string& chunk) {
  if (!c.sink.write(chunk)) c.client_gone = true;
}

}  // namespace

// Each pending entry is keyed by the text size at its token's end, in ascending order, so the
// ready ones form a prefix. With tokens ending at 5 and 10 and `upto` 7, the first goes out now
// and the second waits for the chunk that reaches byte 10.
std::string take_ready_logprobs(Ctx& c, unsigned long upto) {
  if (!c.logprobs) return {};
  size_t n = 0;
  while (n < c.pending_logprobs.size() && c.pending_logprobs[n].first <= upto) ++n;
  if (n == 0) return {};
  std::vector<TokenLogprobInfo> infos;
  infos.reserve(n);
  for (size_t i = 0; i < n; ++i) infos.push_back(std::move(c.pending_logprobs[i].second));
  c.pending_logprobs.erase(c.pending_logprobs.begin(), c.pending_logprobs.begin() + static_cast<std::ptrdiff_t>(n));
  return logprobs_content_json(infos);
}

void emit_reasoning(Ctx& c) {
  if (c.think_done) return;
  uint64_t start = 0;
  if (!c.starts_in_think) {
    const size_t open = c.text.find(kThinkOpen);
    if (open == std::string::npos) return;
    start = open + kThinkOpen.size();
    c.reasoning_mark = std::max(c.reasoning_mark, start);
  }
  // Held back: the last bytes, which may be the start of "</think>", of a
  // "<tool_call>" that is not reasoning, or of a stop text.
  uint64_t end = c.reasoning_mark;
  // With no stop texts the hold is the 11 bytes of "<tool_call>". For the 19 bytes "reasoning on
  // and on" in an open block, 19 - 11 = 8, so "reasonin" goes out and the rest waits.
  const size_t hold = std::max<size_t>(kToolOpen.size(), longest_stop(c.stops));
  const size_t close = c.text.size() >= start + 8 ? c.text.find(kThinkClose, start) : std::string::npos;
  if (close != std::string::npos) {
    end = close;
  } else if (c.text.size() > hold) {
    end = c.text.size() - hold;
  }
  const size_t call = c.text.find(kToolOpen, start);
  // Reasoning ends where a call begins, but never behind bytes already sent.
  if (call != std::string::npos && call < end) end = std::max<uint64_t>(call, c.reasoning_mark);
  end = utf8_cut(c.text, c.reasoning_mark, end);
  if (end <= c.reasoning_mark) return;
  const std::string lp = take_ready_logprobs(c, end);
  send(c, sse_reasoning_chunk(c.text.substr(c.reasoning_mark, end - c.reasoning_mark), lp));
  c.reasoning_mark = end;
}

// Decides when content may begin. A closing tag puts content_mark right behind it. Without any
// tag, text under 13 bytes stays undecided: "The answer " (11 bytes) waits, and once "is forty "
// makes it 20 the answer is taken as content from byte 0.
void advance_think(Ctx& c) {
  if (c.think_done) return;
  if (c.text.size() >= 8) {
    const size_t q = c.text.find(kThinkClose);
    if (q != std::string::npos) {
      c.think_done = true;
      c.content_mark = q + kThinkClose.size();
      c.trim_lead = true;
      skip_lead(c);
      return;
    }
  }
  if (c.starts_in_think) return;
  if (c.text.find(kThinkOpen) != std::string::npos) return;
  if (c.text.size() < 13) return;
  c.think_done = true;
  c.content_mark = 0;
}

bool in_reasoning(const Ctx& c) {
  return !c.think_done && (c.starts_in_think || c.text.find(kThinkOpen) != std::string::npos);
}

void skip_lead(Ctx& c) {
  if (!c.trim_lead) return;
  while (c.content_mark < c.text.size() && (c.text[c.content_mark] == '\r' || c.text[c.content_mark] == '\n'))
    ++c.content_mark;
  // While the text is used up the flag stays on, so a line break in the next token is skipped too.
  if (c.content_mark < c.text.size()) c.trim_lead = false;
}

// Finds the call tag and sends the unsent text before it. From then on tool_started keeps on_token
// from sending more, and content_mark rests on the tag so that flush_end can read the call from
// there. Later calls find the same position and send nothing again.
void check_tool_start(Ctx& c) {
  if (c.content_mark > c.text.size() || c.text.size() - c.content_mark < kToolOpen.size()) return;
  const size_t p = c.text.find(kToolOpen, c.content_mark);
  if (p == std::string::npos) return;
  if (in_reasoning(c)) {
    // A call written inside an open think block: what precedes it is
    // reasoning, and whatever of it was held back goes out as such.
    if (p > c.reasoning_mark) {
      const uint64_t end = utf8_cut(c.text, c.reasoning_mark, p);
      if (end > c.reasoning_mark) {
        send(c, sse_reasoning_chunk(c.text.substr(c.reasoning_mark, end - c.reasoning_mark), ""));
        c.reasoning_mark = end;
      }
    }
  } else if (p > c.content_mark) {
    send(c, sse_content_chunk(c.text.substr(c.content_mark, p - c.content_mark), ""));
    c.content_sent = true;
  }
  c.tool_started = true;
  c.content_mark = p;
}

void emit_safe(Ctx& c) {
  const size_t hold = std::max<size_t>(kToolOpen.size(), longest_stop(c.stops));
  if (c.text.size() <= hold) return;
  // A tag or stop text still incomplete must begin within the last `hold` bytes. With 20 bytes and
  // a hold of 11, bytes 0 to 8 may go.
  const uint64_t safe = utf8_cut(c.text, c.content_mark, c.text.size() - hold);
  if (safe <= c.content_mark) return;
  const std::string lp = take_ready_logprobs(c, safe);
  send(c, sse_content_chunk(c.text.substr(c.content_mark, safe - c.content_mark), lp));
  c.content_sent = true;
  c.content_mark = safe;
}

bool has_stop_hit(const Ctx& c) { return find_stop(c.text, 0, c.stops) != std::string::npos; }

std::size_t find_stop(const std::string& text, std::size_t from, const std::vector<std::string>& stops) {
  std::size_t first = std::string::npos;
  for (const std::string& s : stops) {
    if (s.empty()) continue;
    const std::size_t p = text.find(s, from);
    // The earliest match wins whatever the order of the list; npos is the largest value, so a miss
    // never replaces a match.
    if (p < first) first = p;
  }
  return first;
}

bool cut_at_stop(std::string& text, std::size_t before, const std::vector<std::string>& stops) {
  const std::size_t longest = longest_stop(stops);
  if (longest == 0) return false;
  // Only a stop that ends in the new piece is new: earlier text was searched
  // when it came.
  const std::size_t from = before >= longest ? before - (longest - 1) : 0;
  // With 10 earlier bytes and a longest stop of 4, the search starts at 7: a match at 6 would have
  // ended in the old text.
  const std::size_t at = find_stop(text, from, stops);
  if (at == std::string::npos) return false;
  text.resize(at);
  return true;
}

Usage build_usage(const Ctx& c) {
  Usage u;
  u.prompt_tokens = c.stats.prompt_tokens;
  u.completion_tokens = c.token_count;
  u.reasoning_tokens = c.reasoning.reasoning;
  u.cached_tokens = c.stats.cached_tokens;
  u.cache = c.stats.cache;
  return u;
}

void flush_end(Ctx& c) {
  // Counted before the client check, so an aborted answer enters the telemetry as well.
  CacheTelemetryHub::instance().turn(c.stats.cache);
  if (c.client_gone) {
    if (c.sink.done) c.sink.done();
    return;
  }
  std::string t;
  if (in_reasoning(c) && !c.tool_started) {
    // The think block never closed: the rest of it is reasoning too, and
    // nothing of it is repeated as content.
    const uint64_t from = std::min<uint64_t>(c.reasoning_mark, c.text.size());
    const std::string lp = take_ready_logprobs(c, c.text.size());
    if (from < c.text.size()) c.sink.write(sse_reasoning_chunk(c.text.substr(from), lp));
  } else {
    skip_lead(c);
    const uint64_t from = std::min<uint64_t>(c.content_mark, c.text.size());
    t = strip_thinking(c.text.substr(from));
  }
  std::vector<ToolCall> calls;
  if (!c.json_output) {
    // This must come before the finish chunk: when a demanded call is missing, the exception
    // leaves with neither finish reason nor terminator written.
    ToolChoiceResult choice = enforce_tool_choice(extract_tool_calls(t), c.tool_choice, c.forced_tool);
    if (choice.violated)
      throw ConstraintExhausted(
          missing_call_message(!c.stop_hit && c.max_tokens >= 1 && c.token_count >= c.max_tokens));
    calls = std::move(choice.calls);
  }
  if (!calls.empty()) {
    assign_call_ids(calls);
    c.sink.write(sse_tool_calls_chunk(calls));
    c.sink.write(sse_finish_chunk("tool_calls"));
  } else {
    if (!c.json_output) {
      // Trimmed as the complete answer is, except at a start that continues
      // content already sent.
      t = remove_tool_call_blocks(std::move(t));
      t.erase(t.find_last_not_of(kBlank) + 1);
      // For blank text find_first_not_of gives npos, and the min turns that into erasing the whole
      // text.
      if (!c.content_sent) t.erase(0, std::min(t.size(), t.find_first_not_of(kBlank)));
    }
    const std::string lp = take_ready_logprobs(c, c.text.size());
    if (!t.empty()) c.sink.write(sse_content_chunk(t, lp));
    const char* reason = "length";
    if (c.stop_hit || c.max_tokens < 1 || c.token_count < c.max_tokens) reason = "stop";
    c.sink.write(sse_finish_chunk(reason));
  }
  if (c.include_usage) c.sink.write(sse_usage_chunk(build_usage(c)));
  c.sink.write(sse_terminator());
  if (c.sink.done) c.sink.done();
}

std::size_t longest_stop(const std::vector<std::string>& stops) {
  size_t n = 0;
  for (const std::string& s : stops) n = std::max(n, s.size());
  return n;
}

void strip_stop_suffix(std::string& text, const std::vector<std::string>& stops) {
  for (const std::string& s : stops) {
    if (s.empty()) continue;
    if (text.ends_with(s)) {
      text.resize(text.size() - s.size());
      return;
    }
  }
}

bool on_token(Ctx& c, const std::string& piece) {
  if (!client_alive(c)) return false;
  const std::size_t before = c.text.size();
  c.text += piece;
  ++c.token_count;
  c.reasoning.feed(c.text);
  // A stop text may begin inside an earlier piece and end inside this one:
  // the answer ends where it begins, and the held-back tail after it is
  // never sent.
  if (cut_at_stop(c.text, before, c.stops)) {
    c.stop_hit = true;
    return false;
  }
  // emit_reasoning has to run first: advance_think sets think_done at the closing tag, after which
  // the reasoning before that tag would no longer be sent.
  if (!c.think_done && !c.tool_started) {
    emit_reasoning(c);
    advance_think(c);
  }
  check_tool_start(c);
  // emit_safe looks for no tags itself. It relies on check_tool_start having run on this same
  // text, since a long piece can carry a complete tag further back than the hold.
  if (!c.tool_started && c.think_done) {
    skip_lead(c);
    emit_safe(c);
  }
  return !c.client_gone;
}

void on_logprob(Ctx& c, const Tokenizer& tok, const std::string& piece, const LogprobResult& result) {
  if (c.tool_started) return;
  TokenLogprobInfo info;
  info.token = piece;
  info.logprob = result.logprob;
  for (const auto& [id, lp] : result.top) info.top_logprobs.emplace_back(tok.decode({id}), lp);
  // The generator calls this after the text sink took the piece, so the size is the end of that
  // token.
  c.pending_logprobs.emplace_back(c.text.size(), std::move(info));
}

}  // namespace stream

void stream_generate(const GenerateRequest& request, const Tokenizer& tokenizer, const Generator& generator,
                     ChunkSink& sink, const AnswerHead* head) {
  // The copy lets `write` be wrapped without changing the caller's sink. It is declared before
  // ctx, which keeps a reference to it.
  ChunkSink headed = sink;
  if (head != nullptr)
    headed.write = [&sink, head](const std::string& chunk) { return sink.write(headed_events(chunk, *head)); };
  stream::Ctx ctx(request, headed);
  const TextSink on_text = [&ctx](const std::string& piece) { return stream::on_token(ctx, piece); };
  LogprobSink on_lp;
  if (request.logprobs)
    on_lp = [&ctx, &tokenizer](const std::string& piece, const LogprobResult& r) {
      stream::on_logprob(ctx, tokenizer, piece, r);
    };
  // The role goes out before any token. If that write already fails, the first on_token call
  // refuses its piece.
  if (!headed.write(sse_role_chunk())) ctx.client_gone = true;
  generator(request, on_text, &ctx.stats, on_lp);
  if (ctx.client_gone)
    std::fprintf(stderr, "[varnix] client disconnected \u2014 generation aborted\n");
  stream::flush_end(ctx);
}

}  // namespace vnxp
