/*
 * Builds the JSON and event-stream text of answers, from single chunks to usage, errors and
 * log-probabilities. Generated text passes through scrub_utf8 and then JSON escaping, so stray
 * bytes cannot spoil an event. The chunk functions leave out the id, time and model; headed_events
 * and headed_answer insert them afterwards, right behind the opening brace. One AnswerHead from
 * new_answer_head should therefore serve all the events of an answer.
 */
#include "server/front/chunk_writers.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <string_view>

#include "server/json/json.h"

namespace vnxp {
namespace {

// Length of the well-formed UTF-8 character starting at `i`, or 0 when the
// bytes there are not one (invalid lead, bad continuation, overlong form,
// surrogate, beyond U+10FFFF, or cut short by the end of the text).
std::size_t char_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte alone settles the special cases: after E0 a value below A0 is overlong, and
    // after ED a value above 9F is a surrogate. ED A0 80 would be U+D800 and gives 0. The F0 and
    // F4 limits below work alike, for overlong forms and for values beyond U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below, which would otherwise run past the end of the text.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

std::string escaped(const std::string& text) { return json_escape(scrub_utf8(text)); }

// A log-probability as a fixed-point number. JSON has no infinity or NaN: a
// token the model gave no chance at all is written as -9999.
std::string logprob_text(float value) {
  if (std::isnan(value) || value == -INFINITY) value = -9999.0f;
  // Positive infinity becomes 0, the logarithm of probability one.
  if (value == INFINITY) value = 0.0f;
  return std::to_string(value);
}

// `head` must end inside an open string within "delta"; this closes both, so "Hi" ends as
// `Hi"},"finish_reason":null}]}`. The log-probabilities are already JSON and go beside the delta,
// not into it; an empty string leaves the member out.
std::string text_chunk(const char* head, const std::string& text, const std::string& logprobs_json) {
  std::string out = head;
  out += escaped(text);
  out += "\"}";
  if (!logprobs_json.empty()) {
    out += ",\"logprobs\":";
    out += logprobs_json;
  }
  out += ",\"finish_reason\":null}]}\n\n";
  return out;
}

// Leaves the object open, so the caller can add "top_logprobs" or close it at once. The bytes are
// those of the raw token: a lone E2 shows as U+FFFD in "token" but as [226] in "bytes".
void append_logprob_entry(std::string& out, const std::string& token, float logprob) {
  out += "{\"token\":\"";
  out += escaped(token);
  out += "\",\"logprob\":";
  out += logprob_text(logprob);
  out += ",\"bytes\":";
  out += bytes_json(token);
}

}  // namespace

std::string scrub_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = char_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a good character right after a broken one survives: E2 82 41
      // becomes two replacement characters and "A".
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// Answers how many leading bytes can be sent now; the rest should wait for more text. For "a" E2
// 82 the lead E2 needs 3 bytes and has 2, so the answer is 1; once AC arrives it is 4, the whole
// text. Bytes that can never become a character are not held back but left to scrub_utf8.
std::size_t utf8_complete_length(std::string_view text) {
  // Only the last three bytes can belong to an unfinished character.
  const std::size_t size = text.size();
  const std::size_t from = size > 3 ? size - 3 : 0;
  for (std::size_t i = size; i > from; --i) {
    const auto c = static_cast<unsigned char>(text[i - 1]);
    if (c < 0x80) return size;             // ASCII: nothing unfinished after it
    if ((c & 0xC0) == 0x80) continue;       // continuation byte: look further back
    if (c < 0xC2 || c > 0xF4) return size;  // never a lead byte: nothing to wait for
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A character whose remaining bytes have not arrived yet is held back.
    return size - (i - 1) < need ? i - 1 : size;
  }
  // Reached for empty text or when the bytes looked at are all continuations. Even a four-byte
  // character is complete with three of them, so there is nothing to wait for.
  return size;
}

std::string sse_role_chunk() {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
         "\"finish_reason\":null}]}\n\n";
}

std::string sse_content_chunk(const std::string& text, const std::string& logprobs_json) {
  return text_chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"", text, logprobs_json);
}

std::string sse_reasoning_chunk(const std::string& text, const std::string& logprobs_json) {
  return text_chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"", text, logprobs_json);
}

std::string tool_calls_json(const std::vector<ToolCall>& calls) {
  // Works on a copy, so the caller's calls keep their original bytes.
  std::vector<ToolCall> clean = calls;
  for (ToolCall& c : clean) {
    c.name = scrub_utf8(c.name);
    c.arguments = scrub_utf8(c.arguments);
  }
  return message_tool_calls_json(clean);
}

std::string sse_tool_calls_chunk(const std::vector<ToolCall>& calls) {
  std::string out = "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":";
  out += tool_calls_json(calls);
  out += "},\"finish_reason\":null}]}\n\n";
  return out;
}

// `reason` is written without escaping, so it must be a plain word such as "stop".
std::string sse_finish_chunk(const std::string& reason) {
  std::string out = "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"";
  out += reason;
  out += "\"}]}\n\n";
  return out;
}

std::string api_error_json(const std::string& message, const char* type, const char* code, const std::string& param) {
  std::string out = "{\"error\":{\"message\":\"";
  out += escaped(message);
  out += "\",\"type\":\"";
  out += type;
  out += "\",\"param\":";
  // An empty `param` and a null `code` are written as JSON null, so both members are present in
  // every error. `type` has no such case and must not be null.
  out += param.empty() ? std::string("null") : "\"" + escaped(param) + "\"";
  out += ",\"code\":";
  out += code ? std::string("\"") + code + "\"" : std::string("null");
  out += "}}";
  return out;
}

const char* error_type_for(int status) { return status >= 500 ? "server_error" : "invalid_request_error"; }

namespace {

// 24 hex digits from a generator seeded once per thread from the system's
// entropy: ids of answers and calls that no two answers share.
std::string random_hex24() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (int half = 0; half < 2; ++half) {
    uint64_t bits = gen();
    // Each draw gives 12 digits, lowest four bits first, and its top 16 bits go unused; two draws
    // make the 24.
    for (int i = 0; i < 12; ++i, bits >>= 4) out += kHex[bits & 15];
  }
  return out;
}

// Ends with a comma, so the object these members are put into must have at least one member of its
// own.
std::string head_members(const AnswerHead& head, const char* object) {
  std::string out = "\"id\":\"";
  out += escaped(head.id);
  out += "\",\"object\":\"";
  out += object;
  out += "\",\"created\":";
  out += std::to_string(head.created);
  out += ",\"model\":\"";
  out += escaped(head.model);
  out += "\",";
  return out;
}

}  // namespace

AnswerHead new_answer_head(const std::string& model) {
  return AnswerHead{"chatcmpl-" + random_hex24(), static_cast<int64_t>(std::time(nullptr)), model};
}

std::string headed_events(const std::string& events, const AnswerHead& head) {
  static constexpr std::string_view kOpen = "data: {";
  const std::string members = head_members(head, "chat.completion.chunk");
  std::string out;
  out.reserve(events.size() + 128);
  std::size_t pos = 0;
  // Events are separated by a blank line; JSON text never holds a raw line
  // break, so each event's start is found exactly.
  while (pos < events.size()) {
    std::size_t end = events.find("\n\n", pos);
    end = end == std::string::npos ? events.size() : end + 2;
    const std::string_view event(events.data() + pos, end - pos);
    // Events that do not open an object, such as the closing [DONE], pass through unchanged.
    if (event.starts_with(kOpen)) {
      out += kOpen;
      out += members;
      out += event.substr(kOpen.size());
    } else {
      out += event;
    }
    pos = end;
  }
  return out;
}

std::string headed_answer(const std::string& body, const AnswerHead& head) {
  if (body.empty() || body[0] != '{') return body;
  return "{" + head_members(head, "chat.completion") + body.substr(1);
}

// Replaces any id already there with a new one on each run, so it should run once, before the
// calls are written out.
void assign_call_ids(std::vector<ToolCall>& calls) {
  for (ToolCall& c : calls) c.id = "call_" + random_hex24();
}

std::string sse_terminator() { return "data: [DONE]\n\n"; }

std::string sse_done(const std::string& reason) { return sse_finish_chunk(reason) + sse_terminator(); }

std::string usage_json(const Usage& usage) {
  const auto total = static_cast<int32_t>(static_cast<int64_t>(usage.prompt_tokens) + usage.completion_tokens);
  std::string out = "{\"prompt_tokens\":";
  out += std::to_string(usage.prompt_tokens);
  out += ",\"completion_tokens\":";
  out += std::to_string(usage.completion_tokens);
  out += ",\"total_tokens\":";
  out += std::to_string(total);
  // The detail members appear only for counts of 1 or more; a count of 0 leaves its object out
  // entirely.
  if (usage.reasoning_tokens >= 1) {
    out += ",\"completion_tokens_details\":{\"reasoning_tokens\":";
    out += std::to_string(usage.reasoning_tokens);
    out += "}";
  }
  if (usage.cached_tokens >= 1) {
    out += ",\"prompt_tokens_details\":{\"cached_tokens\":";
    out += std::to_string(usage.cached_tokens);
    out += "}";
  }
  if (usage.cache.valid) {
    out += ",\"cache\":";
    out += cache_telemetry_json(usage.cache);
  }
  out += "}";
  return out;
}

std::string sse_usage_chunk(const Usage& usage) {
  std::string out = "data: {\"choices\":[],\"usage\":";
  out += usage_json(usage);
  out += "}\n\n";
  return out;
}

std::string logprobs_content_json(const std::vector<TokenLogprobInfo>& infos) {
  std::string out = "{\"content\":[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i) out += ',';
    append_logprob_entry(out, infos[i].token, infos[i].logprob);
    out += ",\"top_logprobs\":[";
    for (std::size_t k = 0; k < infos[i].top_logprobs.size(); ++k) {
      if (k) out += ',';
      // An alternative is closed right after its bytes, while the chosen token's own entry stays
      // open until its list is finished. Without alternatives the list is written as [].
      append_logprob_entry(out, infos[i].top_logprobs[k].first, infos[i].top_logprobs[k].second);
      out += "}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::string bytes_json(const std::string& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i) out += ',';
    // The inner cast comes first because char may be signed: byte E2 would otherwise widen from
    // -30 to 4294967266 instead of 226.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(text[i])));
  }
  out += "]";
  return out;
}

}  // namespace vnxp
