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
#include "server/generate/cache_telemetry.h"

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
// `type` and `code` are our own fixed words; `code` may be null.
std::string api_error_json(const std::string& message, const char* type = "invalid_request_error",
                           const char* code = nullptr);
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
