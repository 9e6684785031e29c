// One POST /v1/chat/completions body turned into the generation job and the
// choices the chat route makes from it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/front/chat_format.h"
#include "server/generate/request.h"
#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"
#include "server/wstream/settings.h"

namespace vnxp {

struct ChatRequest {
  GenerateRequest gen;
  bool stream = false;
  // The arithmetic shortcut's answer; when set the route sends it and the
  // model does not run.
  std::optional<std::string> arithmetic;
  json::Value tools;     // the request's "tools", unchanged (null when absent)
  json::Value messages;  // the request's "messages", cleaned
  // Byte ranges of `gen.prompt` whose text came from the request; special
  // tokens are recognised only outside them (Tokenizer::encode).
  std::vector<ByteRange> prompt_untrusted;
  // The request's "weight_stream" member (empty when absent or not an object).
  StreamOverride weight_stream;
};

// A client error, answered with status 400 and the message; `param` names
// the request member at fault (empty when no single one is).
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
  BadRequest(const std::string& message, std::string member)
      : std::runtime_error(message), param(std::move(member)) {}
  std::string param;
};

// A request the server cannot take now because other requests hold what it
// needs (not the client's fault): answered with status 503 and a
// Retry-After of `retry_after_seconds`.
struct ServerBusy : std::runtime_error {
  explicit ServerBusy(const std::string& message, int retry_after = 1)
      : std::runtime_error(message), retry_after_seconds(retry_after) {}
  int retry_after_seconds;
};

// The request body as a JSON object; BadRequest for an empty body, text
// that is not JSON, or a value that is not an object.
json::Value parse_request_body(const std::string& body);

// Checks the kinds of the chat members this server reads (null always
// passes, as an absent member), the range of every number among them, and
// refuses what it cannot answer: more than one choice ("n"). Throws
// BadRequest naming the member.
void check_chat_body(const json::Value& body);

// Refuses a chat body no answer can come from (the route asks before
// parsing): no "messages" or an empty list of them, a "tool_choice" string
// other than "none", "auto" and "required", "required" without a declared
// function, and a "tool_choice" object naming no function or one that
// "tools" does not declare. Throws BadRequest naming the member.
void check_chat_answerable(const json::Value& body);

// Appended to the prompt of an arithmetic-looking question.
inline constexpr const char* kArithmeticInstruction = "Answer with only the final numeric result.\n";

// Runs check_chat_body first: a mistyped member or a "logit_bias" key that
// is not a 32-bit token id throws BadRequest. A missing or null member takes
// its default. Failures of the prompt renderer are passed on.
// `template_src`, when known, lets a request that switches thinking off end
// the generation prompt the way the model's own template does.
ChatRequest parse_chat_request(const json::Value& body, const std::string& generation_prompt,
                               const ChatFormat& format, const std::string& template_src = {});

// A copy of `messages` without "/no_think" markers in user texts and without
// finished thinking blocks in assistant texts.
json::Value clean_messages(const json::Value& messages);

// Renders the prompt into `gen` and sets its sampling, tool-choice, session,
// penalty, bias, logprob, output-format and usage fields. Returns the byte
// ranges of `gen.prompt` that came from the request.
std::vector<ByteRange> fill_params(const json::Value& body, bool arithmetic_mode, const json::Value& messages,
                                   const json::Value& tools, const std::string& generation_prompt,
                                   GenerateRequest& gen, const ChatFormat& format);

// Appends the request's "stop" strings to `gen.stops`.
void fill_stops(const json::Value& body, GenerateRequest& gen);

}  // namespace vnxp
