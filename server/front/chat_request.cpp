#include "server/front/chat_request.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "server/front/arithmetic.h"
#include "server/front/chat_template.h"
#include "server/generate/response_format.h"
#include "server/generate/tool_gate.h"

namespace vnxp {
namespace {

using json::Kind;
using json::Value;

bool given(const Value& body, const std::string& key) { return body[key].kind != Kind::Null; }

double number_of(const Value& v) { return v.kind == Kind::Number ? v.number : 0.0; }
bool bool_of(const Value& v) { return v.kind == Kind::Bool && v.boolean; }
std::string text_of(const Value& v) { return v.kind == Kind::String ? v.string : std::string(); }

// Truncates toward zero and saturates at the 32-bit limits.
int32_t to_i32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// Rounds to the nearest float; values beyond its range become infinite.
float to_f32(double d) {
  if (d > static_cast<double>(FLT_MAX)) return INFINITY;
  if (d < -static_cast<double>(FLT_MAX)) return -INFINITY;
  return static_cast<float>(d);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A token id written as a decimal key: leading white space and a sign are
// allowed and reading stops at the first non-digit.
int32_t token_id_of(const std::string& key) {
  std::size_t i = 0;
  while (i < key.size() && is_space(key[i])) ++i;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  const std::size_t digits_from = i;
  int64_t value = 0;
  bool too_big = false;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    if (!too_big) value = value * 10 + (key[i] - '0');
    if (value > 2147483648LL) too_big = true;
  }
  if (i == digits_from) throw std::invalid_argument("logit_bias: token id '" + key + "' is not a number");
  if (negative) value = -value;
  if (too_big || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    throw std::out_of_range("logit_bias: token id '" + key + "' is out of range");
  return static_cast<int32_t>(value);
}

bool opens_think(const std::string& generation_prompt) {
  const std::size_t open = generation_prompt.rfind("<think>");
  if (open == std::string::npos) return false;
  const std::size_t close = generation_prompt.rfind("</think>");
  return close == std::string::npos || close < open;
}

std::string last_user_text(const Value& messages) {
  if (messages.kind != Kind::Array || messages.array.empty()) return {};
  const Value& last = messages.array.back();
  if (text_of(last["role"]) != "user") return {};
  return text_of(last["content"]);
}

template <typename Strip>
void clean_content(Value& message, Strip strip) {
  auto it = message.object.find("content");
  if (it == message.object.end()) return;
  Value& content = it->second;
  if (content.kind == Kind::String) {
    content.string = strip(std::move(content.string));
  } else if (content.kind == Kind::Array) {
    for (Value& part : content.array) {
      if (part.kind != Kind::Object || text_of(part["type"]) != "text") continue;
      auto text = part.object.find("text");
      if (text != part.object.end() && text->second.kind == Kind::String)
        text->second.string = strip(std::move(text->second.string));
    }
  }
}

}  // namespace

json::Value clean_messages(const json::Value& messages) {
  Value out = messages;
  if (out.kind != Kind::Array) return out;
  for (Value& message : out.array) {
    if (message.kind != Kind::Object) continue;
    const std::string role = text_of(message["role"]);
    if (role == "user") clean_content(message, [](std::string s) { return strip_no_think_tag(std::move(s)); });
    if (role == "assistant") clean_content(message, [](std::string s) { return strip_thinking(std::move(s)); });
  }
  return out;
}

std::vector<ByteRange> fill_params(const json::Value& body, bool arithmetic_mode, const json::Value& messages,
                                   const json::Value& tools, const std::string& generation_prompt,
                                   GenerateRequest& gen, const ChatFormat& format) {
  const bool has_temperature = given(body, "temperature");
  const bool has_top_k = given(body, "top_k");
  const bool has_top_p = given(body, "top_p");
  const bool has_min_p = given(body, "min_p");
  const bool has_seed = given(body, "seed");
  const bool has_repetition = given(body, "repetition_penalty");

  const int32_t max_tokens = given(body, "max_tokens") ? to_i32(number_of(body["max_tokens"])) : 512;

  const Value& choice = body["tool_choice"];
  if (choice.kind == Kind::Object) {
    gen.tool_choice = "named";
    gen.forced_tool = text_of(choice["function"]["name"]);
  } else if (choice.kind == Kind::String) {
    gen.tool_choice = choice.string;
  }

  // The model's own template gets the request's messages as sent (it reads
  // reasoning and "/no_think" itself); the built-in format gets them cleaned.
  PromptText prompt =
      format.chat_template
          ? render_template_prompt(*format.chat_template, body["messages"], tools, body["chat_template_kwargs"],
                                   wants_no_think(body, last_user_text(body["messages"])))
          : render_chat_prompt(messages, tools, generation_prompt, gen.tool_choice, gen.forced_tool, format);
  gen.prompt = std::move(prompt.text);

  gen.session_id = given(body, "session_id") ? text_of(body["session_id"]) : std::string();

  gen.max_tokens = arithmetic_mode && !body.has("max_tokens") ? 8 : max_tokens;
  gen.temperature = has_temperature ? to_f32(number_of(body["temperature"])) : arithmetic_mode ? 1.0f : 0.7f;
  gen.top_k = has_top_k ? to_i32(number_of(body["top_k"])) : arithmetic_mode ? 1 : 40;
  gen.top_p = has_top_p ? to_f32(number_of(body["top_p"])) : 1.0f;
  gen.min_p = has_min_p ? to_f32(number_of(body["min_p"])) : 0.0f;
  gen.has_seed = has_seed;
  gen.seed = has_seed ? static_cast<int64_t>(to_i32(number_of(body["seed"]))) : 0;
  gen.repetition_penalty = has_repetition ? to_f32(number_of(body["repetition_penalty"])) : 1.0f;

  gen.presence_penalty = given(body, "presence_penalty") ? to_f32(number_of(body["presence_penalty"])) : 0.0f;
  gen.frequency_penalty = given(body, "frequency_penalty") ? to_f32(number_of(body["frequency_penalty"])) : 0.0f;

  const Value& bias = body["logit_bias"];
  if (bias.kind == Kind::Object)
    for (const auto& [key, value] : bias.object) gen.logit_bias[token_id_of(key)] = to_f32(number_of(value));

  gen.logprobs = given(body, "logprobs") && bool_of(body["logprobs"]);
  const int32_t top = given(body, "top_logprobs") ? to_i32(number_of(body["top_logprobs"])) : 0;
  gen.top_logprobs = top < 0 ? 0 : top > 20 ? 20 : top;
  if (top > 0) gen.logprobs = true;

  const ResponseFormat rf = parse_response_format(body);
  gen.json_output = rf.kind == ResponseFormat::json_object || rf.kind == ResponseFormat::json_schema;

  const Value& options = body["stream_options"];
  gen.include_usage = options.kind == Kind::Object && bool_of(options["include_usage"]);

  // With the model's template, what it wrote after the last request text is
  // the generation prompt.
  const std::size_t tail = format.chat_template && !prompt.untrusted.empty() ? prompt.untrusted.back().end : 0;
  gen.starts_in_think =
      opens_think(format.chat_template ? gen.prompt.substr(std::min(tail, gen.prompt.size())) : generation_prompt);

  if (arithmetic_mode) gen.prompt += kArithmeticInstruction;
  return std::move(prompt.untrusted);
}

void fill_stops(const json::Value& body, GenerateRequest& gen) {
  const Value& stop = body["stop"];
  if (stop.kind == Kind::String) {
    gen.stops.push_back(stop.string);
  } else if (stop.kind == Kind::Array) {
    for (const Value& s : stop.array)
      if (s.kind == Kind::String) gen.stops.push_back(s.string);
  }
}

ChatRequest parse_chat_request(const json::Value& body, const std::string& generation_prompt,
                               const ChatFormat& format, const std::string& template_src) {
  ChatRequest req;
  req.stream = given(body, "stream") && bool_of(body["stream"]);
  req.tools = body["tools"];
  req.messages = clean_messages(body["messages"]);

  const std::string user_text = last_user_text(body["messages"]);
  std::optional<std::string> answer = arithmetic_answer(user_text);
  const bool arithmetic_mode = looks_like_arithmetic(user_text);

  const std::string prompt_head =
      wants_no_think(body, user_text) ? no_think_generation_prompt(generation_prompt, template_src)
                                       : generation_prompt;

  req.prompt_untrusted =
      fill_params(body, arithmetic_mode, req.messages, req.tools, prompt_head, req.gen, format);
  fill_stops(body, req.gen);

  // A forced tool call needs the model, even for a plain sum.
  if (!tool_gate_forces_call(req.gen.tool_choice, req.gen.forced_tool)) req.arithmetic = std::move(answer);
  return req;
}

}  // namespace vnxp
