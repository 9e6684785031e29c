// The text pieces of a chat answer: event-stream chunks of a streamed answer
// and the usage and logprobs objects of a complete one. Each is assembled
// from fixed literal pieces, escaped values and decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/front/tool_calls.h"
#include "server/kv/cache_telemetry.h"

namespace vnxp {

// One generated token with its log-probability and the top alternatives.
struct TokenLogprobInfo {
  std::string token;  // raw decoded bytes; may hold part of a UTF-8 character
  float logprob = 0;
  std::vector<std::pair<std::string, float>> top_logprobs;
};

// The token counts of one answer.
struct Usage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t reasoning_tokens = 0;
  int32_t cached_tokens = 0;
  RequestCacheTelemetry cache;
};

// What names one answer to its client: "id", "created" (seconds since the
// epoch) and "model", written at the head of the answer object and of each
// of its chunks, with the "object" kind, as strict OpenAI clients require.
struct AnswerHead {
  std::string id;  // "chatcmpl-" and 24 random hex digits
  int64_t created = 0;
  std::string model;
};
// A fresh head for one answer of `model`, stamped now.
AnswerHead new_answer_head(const std::string& model);
// `events` (one or more "data: {...}" events) with the head's members
// written first in every JSON event; "data: [DONE]" is left as it is.
std::string headed_events(const std::string& events, const AnswerHead& head);
// A complete answer object "{...}" with the head's members written first.
std::string headed_answer(const std::string& body, const AnswerHead& head);
// Gives each call an id no other answer shares ("call_" and 24 random hex
// digits): clients match tool results to calls by id across a whole
// conversation, so "call_0" in every answer would collide.
void assign_call_ids(std::vector<ToolCall>& calls);

// Every choice carries its "index" (always 0: one choice per answer), which
// clients use to gather the deltas of a choice. A streamed answer begins with
// the role chunk: clients that assemble the final message from the deltas
// take its role from there.
std::string sse_role_chunk();
// Text values written into chunks are made valid UTF-8 first: a byte that
// does not belong to a complete, well-formed character becomes U+FFFD, so no
// chunk ever carries broken UTF-8 even when a caller cut a character.
std::string sse_content_chunk(const std::string& text, const std::string& logprobs_json);
std::string sse_reasoning_chunk(const std::string& text, const std::string& logprobs_json);
std::string sse_tool_calls_chunk(const std::vector<ToolCall>& calls);
// The calls as a "tool_calls" array, names and arguments made valid UTF-8
// (model output may be broken; a reply never is). Streamed and complete
// answers both write their calls through it.
std::string tool_calls_json(const std::vector<ToolCall>& calls);
// `reason` is one of our own fixed words ("stop", "length", "tool_calls",
// "error") and is written as it is.
std::string sse_finish_chunk(const std::string& reason);
std::string sse_terminator();
// An error reply in the OpenAI shape: {"error":{"message","type","param","code"}}.
// `type` and `code` are our own fixed words; `code` may be null; `param`
// names the request member at fault (null when empty).
std::string api_error_json(const std::string& message, const char* type = "invalid_request_error",
                           const char* code = nullptr, const std::string& param = {});
// The error type that goes with an HTTP status: "invalid_request_error" for
// the client's mistakes (4xx), "server_error" for ours (5xx).
const char* error_type_for(int status);
std::string sse_done(const std::string& reason);
std::string usage_json(const Usage& usage);
std::string sse_usage_chunk(const Usage& usage);
std::string logprobs_content_json(const std::vector<TokenLogprobInfo>& infos);
// The raw bytes of `text` as a JSON array of numbers 0..255.
std::string bytes_json(const std::string& text);

// `text` with every byte outside a well-formed UTF-8 character replaced by
// U+FFFD.
std::string scrub_utf8(std::string_view text);
// The length of the longest prefix of `text` that does not end inside an
// unfinished UTF-8 character: what a streamer may send now, holding back the
// rest until the character's remaining bytes arrive.
std::size_t utf8_complete_length(std::string_view text);

}  // namespace vnxp
