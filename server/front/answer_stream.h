// Streamed chat answers: the generated text turned into event-stream chunks
// as soon as they are safe to send (reasoning, content held back while it
// could still become a stop string or a tool call, tool calls at the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/front/chunk_writers.h"
#include "server/generate/generate.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

// Where chunks go: the HTTP response's chunked body. `write` answers false
// when the client is gone; `is_writable` may be empty.
struct ChunkSink {
  std::function<bool(const std::string&)> write;
  std::function<bool()> is_writable;
  std::function<void()> done;
};

// Runs one generation: calls the text sink for each piece, the logprob sink
// (when set) after each accepted piece, and fills the stats. Throws on failure.
using Generator = std::function<void(const GenerateRequest&, const TextSink&, GenerateStats*, const LogprobSink&)>;

// The serial generator: the prompt is encoded with the request's text ranges
// marked untrusted, then generated on the calling (worker) thread.
Generator serial_generator(const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
                           std::vector<ByteRange> untrusted);

namespace stream {

struct Ctx {
  std::string text;
  uint64_t content_mark = 0;
  uint64_t reasoning_mark = 0;
  bool think_done = false;
  bool starts_in_think = false;
  bool tool_started = false;
  bool client_gone = false;
  int32_t token_count = 0;
  int32_t max_tokens = 0;
  bool stop_hit = false;
  // The think block has closed and no content byte has been passed yet: the
  // line breaks that follow "</think>" are skipped, also when they arrive
  // in later tokens.
  bool trim_lead = false;
  bool content_sent = false;  // a content chunk has gone out
  std::string tool_choice;
  std::string forced_tool;
  bool json_output = false;
  bool include_usage = false;
  bool logprobs = false;
  std::vector<std::pair<uint64_t, TokenLogprobInfo>> pending_logprobs;
  GenerateStats stats;
  ReasoningCount reasoning;
  const std::vector<std::string>& stops;
  ChunkSink& sink;

  Ctx(const GenerateRequest& req, ChunkSink& s);
};

bool client_alive(Ctx& c);
// Inside a think block whose end has not arrived yet.
bool in_reasoning(const Ctx& c);
// Moves `content_mark` past the line breaks that open the content after a
// think block.
void skip_lead(Ctx& c);
std::string take_ready_logprobs(Ctx& c, unsigned long upto);
void emit_reasoning(Ctx& c);
void advance_think(Ctx& c);
void check_tool_start(Ctx& c);
void emit_safe(Ctx& c);
bool has_stop_hit(const Ctx& c);
// Where the first non-empty stop text begins at or after `from`; npos when none does.
std::size_t find_stop(const std::string& text, std::size_t from, const std::vector<std::string>& stops);
// After `text` grew from `before` bytes: cuts it where a stop text that
// ends in the new bytes begins (stops inside or across pieces alike) and
// answers whether it did.
bool cut_at_stop(std::string& text, std::size_t before, const std::vector<std::string>& stops);
Usage build_usage(const Ctx& c);
void flush_end(Ctx& c);
std::size_t longest_stop(const std::vector<std::string>& stops);
void strip_stop_suffix(std::string& text, const std::vector<std::string>& stops);

// The token step and the logprob step of one answer.
bool on_token(Ctx& c, const std::string& piece);
void on_logprob(Ctx& c, const Tokenizer& tok, const std::string& piece, const LogprobResult& result);

}  // namespace stream

// Writes the whole answer into `sink` and ends it. When generation throws,
// the exception leaves this function and nothing more is written: the caller
// ends the stream with an error finish.
// With a `head`, every chunk carries its id, kind, time and model.
void stream_generate(const GenerateRequest& request, const Tokenizer& tokenizer, const Generator& generator,
                     ChunkSink& sink, const AnswerHead* head = nullptr);

}  // namespace vnxp
