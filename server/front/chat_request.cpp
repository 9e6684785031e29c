/*
 * Turns the JSON body of a chat request into a ChatRequest, or throws BadRequest with a message
 * for the client and, in most cases, the member at fault. Text goes through parse_request_body
 * first; parse_chat_request then checks kinds and ranges, cleans the messages, looks for a plain
 * sum, renders the prompt and fills the sampling settings. check_chat_answerable is a separate
 * step that parse_chat_request doesn't run. The small readers at the top replace a wrong kind with
 * a neutral value instead of failing, so check_chat_body has to run before anything else reads the
 * body.
 */
#include "server/front/chat_request.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "server/front/arithmetic.h"
#include "server/front/chat_template.h"
#include "server/front/jinja.h"
#include "server/generate/response_format.h"
#include "server/generate/tool_gate.h"

namespace vnxp {
namespace {

using json::Kind;
using json::Value;

// An explicit null counts as not given, so {"temperature": null} gets the same default as leaving
// the member out.
bool given(const Value& body, const std::string& key) { return body[key].kind != Kind::Null; }

// These three readers never throw: a value of another kind reads as 0, false or the empty string.
// Callers that must tell a wrong kind from a real zero have to check the kind first.
double number_of(const Value& v) { return v.kind == Kind::Number ? v.number : 0.0; }
bool bool_of(const Value& v) { return v.kind == Kind::Bool && v.boolean; }
std::string text_of(const Value& v) { return v.kind == Kind::String ? v.string : std::string(); }

// Truncates toward zero and saturates at the 32-bit limits.
int32_t to_i32(double d) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // Casting a double outside the int32 range is undefined behaviour, so the limits are handled
  // before the cast: 1e12 gives 2147483647.
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// Rounds to the nearest float; values beyond its range become infinite.
float to_f32(double d) {
  // The range is tested first because converting a double that float can't represent is undefined.
  // NaN passes both tests and stays NaN.
  if (d > static_cast<double>(FLT_MAX)) return INFINITY;
  if (d < -static_cast<double>(FLT_MAX)) return -INFINITY;
  return static_cast<float>(d);
}

// A key from the request as an error message shows it: bounded.
std::string shown(const std::string& key) { return key.size() <= 40 ? key : key.substr(0, 40) + "..."; }

// Plain comparisons keep the result independent of the locale and valid for negative char values,
// which std::isspace does not accept.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A token id written as a decimal key: leading white space and a sign are
// allowed and reading stops at the first non-digit.
int32_t token_id_of(const std::string& key) {
  // As an example, " -12abc" skips the space, notes the sign, reads 12, stops at 'a' and returns
  // -12.
  std::size_t i = 0;
  while (i < key.size() && is_space(key[i])) ++i;
  bool negative = false;
  // The increment happens for either sign, so '+' is consumed too while negative stays false. Just
  // one sign is taken: "--5" then has no digit at the reading position and is refused.
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  const std::size_t digits_from = i;
  int64_t value = 0;
  // Once set, value stops growing, so a key with hundreds of digits can't overflow the int64_t;
  // the loop merely consumes the remaining digits.
  bool too_big = false;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    if (!too_big) value = value * 10 + (key[i] - '0');
    // The bound is 2147483648, one above the largest int32, because that magnitude is still valid
    // with a minus sign. The check after negation refuses it when the sign is positive.
    if (value > 2147483648LL) too_big = true;
  }
  // Catches an empty key, a lone sign and text such as "abc", which would otherwise all be read as
  // token 0.
  if (i == digits_from) throw BadRequest("logit_bias: token id '" + shown(key) + "' is not a number", "logit_bias");
  if (negative) value = -value;
  if (too_big || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    throw BadRequest("logit_bias: token id '" + shown(key) + "' is out of range", "logit_bias");
  return static_cast<int32_t>(value);
}

// Fails unless the member is absent, null, or of one of the kinds allowed.
void expect_kind(const Value& body, const std::string& key, std::initializer_list<Kind> allowed,
                 const char* wanted) {
  // Looking up an absent member yields a Null value, so a missing member and an explicit null
  // leave by the same return.
  const Value& v = body[key];
  if (v.kind == Kind::Null) return;
  for (Kind k : allowed)
    if (v.kind == k) return;
  throw BadRequest(fmt::format("invalid type for '{}': expected {}, got {}", key, wanted, json::kind_text(v.kind)), key);
}

// True when the last "<think>" has no "</think>" after it. "<think>\n" gives true, while
// "<think>\n\n</think>\n\n" gives false because the block is already closed. The two searches
// can't match the same place, since the slash sets the tags apart.
bool opens_think(const std::string& generation_prompt) {
  const std::size_t open = generation_prompt.rfind("<think>");
  if (open == std::string::npos) return false;
  const std::size_t close = generation_prompt.rfind("</think>");
  return close == std::string::npos || close < open;
}

// Gives text just when the final message is from the user and its content is a plain string. A
// conversation ending in another role, or content sent as an array of parts, gives an empty
// string.
std::string last_user_text(const Value& messages) {
  if (messages.kind != Kind::Array || messages.array.empty()) return {};
  const Value& last = messages.array.back();
  if (text_of(last["role"]) != "user") return {};
  return text_of(last["content"]);
}

// Applies strip in place to a message's text, whether content is one string or an array of parts.
// Parts of a type other than "text", such as images, are left as they are, and so is a message
// without content. It uses find instead of the index operator because it needs a reference it can
// modify.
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

// The range each number member must lie in; a number outside it is the
// client's mistake, never a value to pass on (a negative temperature or
// penalty, or a huge one that becomes infinite as a float, would break the
// sampler). Bounds follow the OpenAI API where it sets them.
struct Range {
  const char* key;
  double low;
  bool low_open;  // the low bound itself is refused
  // Inclusive. INFINITY means no upper limit, but check_ranges still refuses an infinite value
  // itself for whole members.
  double high;
  // Completes the sentence "'key' must be ..." in the error, so it has to change together with the
  // bounds.
  const char* wording;
  // A count or an id has no fraction: truncating one would act on another
  // value than the client asked for.
  bool whole = false;
};

// Members without an entry here get no range check. max_tokens needs no upper bound because to_i32
// saturates it later. For "n" the table asks just for a whole number; check_chat_body then refuses
// every value but 1 with its own message.
constexpr Range kRanges[] = {
    {"temperature", 0, false, 2, "between 0 and 2"},
    {"top_p", 0, false, 1, "between 0 and 1"},
    {"min_p", 0, false, 1, "between 0 and 1"},
    {"top_k", 0, false, 2147483647.0, "a whole number of at least 0", true},
    {"repetition_penalty", 0, true, 10, "greater than 0 and at most 10"},
    {"presence_penalty", -2, false, 2, "between -2 and 2"},
    {"frequency_penalty", -2, false, 2, "between -2 and 2"},
    {"max_tokens", 1, false, INFINITY, "a whole number of at least 1", true},
    {"max_completion_tokens", 1, false, INFINITY, "a whole number of at least 1", true},
    {"top_logprobs", 0, false, 20, "a whole number between 0 and 20", true},
    {"n", -INFINITY, false, INFINITY, "a whole number", true},
    {"seed", -9223372036854775808.0, false, 9223372036854775807.0, "a whole number that fits 64 bits", true},
};

std::string number_text(double d) {
  const std::string t = fmt::format("{}", d);
  return t.size() <= 40 ? t : t.substr(0, 40) + "...";
}

// Skips members that are not numbers, so expect_kind must have refused wrong kinds already. For
// example, temperature 0 passes because its low bound is closed, repetition_penalty 0 fails
// because its bound is open, and top_k 2.5 fails because its floor is 2.
void check_ranges(const Value& body) {
  for (const Range& r : kRanges) {
    const Value& v = body[r.key];
    if (v.kind != Kind::Number) continue;
    const double d = v.number;
    const bool low_ok = r.low_open ? d > r.low : d >= r.low;
    // An infinite value equals its own floor and passes this test, which is why the condition
    // below also tests whole members with isinf.
    const bool whole_ok = !r.whole || d == std::floor(d);
    if (!low_ok || d > r.high || std::isnan(d) || !whole_ok || (r.whole && std::isinf(d)))
      throw BadRequest(fmt::format("'{}' must be {}; got {}", r.key, r.wording, number_text(d)), r.key);
  }
  for (const auto& [key, value] : body["logit_bias"].object) {
    if (value.kind != Kind::Number) continue;
    // Written as a negated range so that NaN is refused as well: both comparisons are false for
    // it, and the negation turns that into an error.
    if (!(value.number >= -100 && value.number <= 100))
      throw BadRequest(fmt::format("logit_bias: the bias of token '{}' must be between -100 and 100; got {}",
                                   shown(key), number_text(value.number)),
                       "logit_bias");
  }
}

}  // namespace

json::Value parse_request_body(const std::string& body) {
  std::size_t i = 0;
  while (i < body.size() && is_space(body[i])) ++i;
  // A body that is empty or just white space gets its own message instead of a parser error.
  if (i == body.size()) throw BadRequest("the request body is empty; expected a JSON object");
  Value v;
  try {
    v = json::parse(body);
  } catch (const std::runtime_error& e) {
    // runtime_error derives from std::exception, so this handler has to come first; otherwise the
    // broader one would catch it and its explanation would be lost.
    throw BadRequest(std::string("the request body is not valid JSON (") + e.what() + ")");
  } catch (const std::exception&) {
    // The number reader's own exceptions carry no useful text.
    throw BadRequest("the request body is not valid JSON (bad number)");
  }
  // Valid JSON such as [] or 5 parses without error but has no members to read.
  if (v.kind != Kind::Object) throw BadRequest("the request body must be a JSON object");
  return v;
}

// Checks the shape of the body: first the kind of each known member, then the contents of arrays
// and objects, then the number ranges. Absent members pass, so a body without messages is accepted
// here and refused in check_chat_answerable. Members not named here are ignored.
void check_chat_body(const json::Value& body) {
  const std::initializer_list<Kind> number{Kind::Number};
  for (const char* key : {"max_tokens", "max_completion_tokens", "n", "temperature", "top_p", "top_k", "min_p",
                          "seed", "repetition_penalty", "presence_penalty", "frequency_penalty", "top_logprobs"})
    expect_kind(body, key, number, "a number");
  for (const char* key : {"stream", "logprobs"}) expect_kind(body, key, {Kind::Bool}, "a boolean");
  for (const char* key : {"model", "session_id"}) expect_kind(body, key, {Kind::String}, "a string");
  for (const char* key : {"messages", "tools"}) expect_kind(body, key, {Kind::Array}, "an array");
  for (const char* key : {"logit_bias", "response_format", "stream_options", "chat_template_kwargs"})
    expect_kind(body, key, {Kind::Object}, "an object");
  expect_kind(body, "tool_choice", {Kind::String, Kind::Object}, "a string or an object");
  expect_kind(body, "stop", {Kind::String, Kind::Array}, "a string or an array of strings");
  expect_kind(body, "enable_thinking", {Kind::Bool}, "a boolean");

  const Value& messages = body["messages"];
  for (std::size_t i = 0; i < messages.array.size(); ++i) {
    const Value& m = messages.array[i];
    const std::string at = fmt::format("messages[{}]", i);
    if (m.kind != Kind::Object) throw BadRequest(at + ": expected an object, got " + json::kind_text(m.kind), "messages");
    if (m["role"].kind != Kind::String) throw BadRequest(at + ": 'role' must be a string", "messages");
    // Null or missing content is allowed, but a role is mandatory.
    const Kind content = m["content"].kind;
    if (content != Kind::Null && content != Kind::String && content != Kind::Array)
      throw BadRequest(at + ": 'content' must be a string or an array of content parts", "messages");
  }
  for (const Value& s : body["stop"].array)
    if (s.kind != Kind::String)
      throw BadRequest("invalid type for 'stop': expected a string or an array of strings", "stop");
  // Just the values are checked at this point. The keys are parsed as token ids later, by
  // token_id_of in fill_params.
  for (const auto& [key, value] : body["logit_bias"].object)
    if (value.kind != Kind::Number)
      throw BadRequest("logit_bias: the bias of token '" + shown(key) + "' must be a number", "logit_bias");
  expect_kind(body["stream_options"], "include_usage", {Kind::Bool}, "a boolean");
  // Each tool is a function the model may call: an object with a name.
  const Value& tools = body["tools"];
  for (std::size_t i = 0; i < tools.array.size(); ++i) {
    const Value& tool = tools.array[i];
    const std::string at = fmt::format("tools[{}]", i);
    if (tool.kind != Kind::Object) throw BadRequest(at + ": expected an object, got " + json::kind_text(tool.kind), "tools");
    // A missing type is accepted, since function is the one type there is.
    if (tool["type"].kind != Kind::Null && !(tool["type"].kind == Kind::String && tool["type"].string == "function"))
      throw BadRequest(at + ": 'type' must be \"function\"", "tools");
    // Two shapes are accepted: {"function": {"name": ...}} and a flat object with the name at the
    // top. check_chat_answerable picks between them in the same way, and both places must agree on
    // which names are declared.
    const Value& f = tool.has("function") ? tool["function"] : tool;
    if (f.kind != Kind::Object || f["name"].kind != Kind::String || f["name"].string.empty())
      throw BadRequest(at + ": the function needs a 'name' (a non-empty string)", "tools");
  }
  // The answer formats this server writes.
  const Value& format = body["response_format"];
  if (format.kind == Kind::Object) {
    const Value& type = format["type"];
    if (!(type.kind == Kind::String &&
          (type.string == "text" || type.string == "json_object" || type.string == "json_schema")))
      throw BadRequest(fmt::format("response_format: 'type' must be \"text\", \"json_object\" or \"json_schema\"; got {}",
                                   type.kind == Kind::String ? "'" + shown(type.string) + "'" : json::kind_text(type.kind)),
                       "response_format");
  }

  check_ranges(body);

  const Value& n = body["n"];
  // check_ranges has already established that n is whole, so what is left is 2 and above, or 0 and
  // below, each with its own message.
  if (n.kind == Kind::Number && n.number != 1) {
    if (n.number > 1)
      throw BadRequest("n: only one choice per request is supported; send n = 1 or leave it out", "n");
    throw BadRequest("n: must be at least 1", "n");
  }
}

// Checks what an answer needs beyond correct kinds: at least one message, and a tool_choice that
// the declared tools can satisfy. It relies on check_chat_body for kinds; messages of some other
// kind would pass through here.
void check_chat_answerable(const json::Value& body) {
  const Value& messages = body["messages"];
  if (messages.kind == Kind::Null)
    throw BadRequest("'messages' is missing: send the conversation to answer as an array of messages", "messages");
  if (messages.kind == Kind::Array && messages.array.empty())
    throw BadRequest("'messages' is empty: send at least one message", "messages");

  const Value& choice = body["tool_choice"];
  // Stays empty when tools is absent or empty, which makes both "required" and a named function
  // fail below.
  std::vector<std::string> declared;
  for (const Value& tool : body["tools"].array) {
    const Value& f = tool.has("function") ? tool["function"] : tool;
    if (f["name"].kind == Kind::String) declared.push_back(f["name"].string);
  }
  if (choice.kind == Kind::String) {
    const std::string& c = choice.string;
    if (c != "none" && c != "auto" && c != "required")
      throw BadRequest("'tool_choice' must be \"none\", \"auto\", \"required\" or an object naming a function; got '" +
                           shown(c) + "'",
                       "tool_choice");
    if (c == "required" && declared.empty())
      throw BadRequest("'tool_choice' is \"required\" but 'tools' declares no function to call", "tool_choice");
  } else if (choice.kind == Kind::Object) {
    const Value& name = choice["function"]["name"];
    if (name.kind != Kind::String || name.string.empty())
      throw BadRequest(
          "'tool_choice' names no function; expected {\"type\": \"function\", \"function\": {\"name\": ...}}",
          "tool_choice");
    // The match is exact and case-sensitive: with one tool "f" declared, choosing "F" is refused.
    if (std::find(declared.begin(), declared.end(), name.string) == declared.end())
      throw BadRequest("'tool_choice' names the function '" + shown(name.string) + "', which 'tools' does not declare",
                       "tool_choice");
  }
}

// Works on a copy, because the request's original messages are still needed for a model template.
// User messages lose the no-think tag and assistant messages their thinking; other roles keep
// their content unchanged.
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

// Fills gen from the request and renders its prompt. The returned ranges are those the renderer
// reported for gen.prompt, so later code must not insert or remove bytes ahead of them. Throws
// BadRequest for an image the model can't read, a template failure or a bad logit_bias key.
std::vector<ByteRange> fill_params(const json::Value& body, bool arithmetic_mode, const json::Value& messages,
                                   const json::Value& tools, const std::string& generation_prompt,
                                   GenerateRequest& gen, const ChatFormat& format) {
  const bool has_temperature = given(body, "temperature");
  const bool has_top_k = given(body, "top_k");
  const bool has_top_p = given(body, "top_p");
  const bool has_min_p = given(body, "min_p");
  const bool has_seed = given(body, "seed");
  const bool has_repetition = given(body, "repetition_penalty");

  // Newer clients send "max_completion_tokens" in place of "max_tokens"; it
  // wins when both are given.
  const char* limit_key = given(body, "max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
  // The limit saturates instead of wrapping: a request for 1e12 tokens becomes 2147483647.
  const int32_t max_tokens = given(body, limit_key) ? to_i32(number_of(body[limit_key])) : 512;

  const Value& choice = body["tool_choice"];
  if (choice.kind == Kind::Object) {
    // "named" is set here for the object form, with the function's name kept beside it in
    // forced_tool. When tool_choice is absent, both fields keep the values gen came with.
    gen.tool_choice = "named";
    gen.forced_tool = text_of(choice["function"]["name"]);
  } else if (choice.kind == Kind::String) {
    gen.tool_choice = choice.string;
  }

  // An image is refused before any template sees it: only a model with a
  // vision tower has markers to write for it.
  if (format.image_markers.empty()) {
    // Counts messages from 1 in its error, unlike the messages[i] form in check_chat_body, which
    // counts from 0.
    const Value& sent = body["messages"];
    for (std::size_t i = 0; i < sent.array.size(); ++i)
      for (const Value& part : sent.array[i]["content"].array)
        if (text_of(part["type"]) == "image_url")
          throw BadRequest(
              "the loaded model has no vision tower, so it cannot read the image in message " + std::to_string(i + 1),
              "messages");
  }

  // The model's own template gets the request's messages as sent (it reads
  // reasoning and "/no_think" itself); the built-in format gets them cleaned.
  PromptText prompt;
  try {
    prompt = format.chat_template
                 ? render_template_prompt(*format.chat_template, body["messages"], tools, body["chat_template_kwargs"],
                                          wants_no_think(body, last_user_text(body["messages"])), format.image_markers)
                 : render_chat_prompt(messages, tools, generation_prompt, gen.tool_choice, gen.forced_tool, format);
  } catch (const jinja::TemplateError& e) {
    // The template loaded and rendered at start-up: what fails now fails
    // on this request's messages (a raise_exception of the template, a
    // value of a kind it cannot take), so the client hears why.
    throw BadRequest(std::string("the model's chat template refused the messages: ") + e.what(), "messages");
  }
  // Moves just the text out; prompt.untrusted is still needed further down and is returned at the
  // end.
  gen.prompt = std::move(prompt.text);

  gen.session_id = given(body, "session_id") ? text_of(body["session_id"]) : std::string();

  // In arithmetic mode the limit drops to 8 tokens, but just when the body names neither limit
  // member.
  gen.max_tokens = arithmetic_mode && !body.has("max_tokens") && !body.has("max_completion_tokens") ? 8 : max_tokens;
  gen.temperature = has_temperature ? to_f32(number_of(body["temperature"])) : arithmetic_mode ? 1.0f : 0.7f;
  // A top_k of 1 leaves a single candidate token, so arithmetic mode picks the most likely one and
  // its temperature of 1.0 makes no difference. A value in the request overrides either default.
  gen.top_k = has_top_k ? to_i32(number_of(body["top_k"])) : arithmetic_mode ? 1 : 40;
  gen.top_p = has_top_p ? to_f32(number_of(body["top_p"])) : 1.0f;
  gen.min_p = has_min_p ? to_f32(number_of(body["min_p"])) : 0.0f;
  gen.has_seed = has_seed;
  gen.seed = has_seed ? static_cast<int64_t>(to_i32(number_of(body["seed"]))) : 0;
  gen.repetition_penalty = has_repetition ? to_f32(number_of(body["repetition_penalty"])) : 1.0f;

  gen.presence_penalty = given(body, "presence_penalty") ? to_f32(number_of(body["presence_penalty"])) : 0.0f;
  gen.frequency_penalty = given(body, "frequency_penalty") ? to_f32(number_of(body["frequency_penalty"])) : 0.0f;

  const Value& bias = body["logit_bias"];
  // Two spellings of one id, such as "5" and "+5", share an entry, and the one visited last wins.
  // A malformed key throws here, after the prompt has been rendered.
  if (bias.kind == Kind::Object)
    for (const auto& [key, value] : bias.object) gen.logit_bias[token_id_of(key)] = to_f32(number_of(value));

  gen.logprobs = given(body, "logprobs") && bool_of(body["logprobs"]);
  const int32_t top = given(body, "top_logprobs") ? to_i32(number_of(body["top_logprobs"])) : 0;
  gen.top_logprobs = top < 0 ? 0 : top > 20 ? 20 : top;
  // Asking for alternatives implies log probabilities: top_logprobs 5 turns logprobs on even if
  // the request left it out.
  if (top > 0) gen.logprobs = true;

  const ResponseFormat rf = parse_response_format(body);
  // Both JSON formats set the same flag; plain text leaves it false.
  gen.json_output = rf.kind == ResponseFormat::json_object || rf.kind == ResponseFormat::json_schema;

  const Value& options = body["stream_options"];
  gen.include_usage = options.kind == Kind::Object && bool_of(options["include_usage"]);

  // With the model's template, what it wrote after the last request text is
  // the generation prompt.
  const std::size_t tail = format.chat_template && !prompt.untrusted.empty() ? prompt.untrusted.back().end : 0;
  // Looking just past the last range keeps a "<think>" inside a message from counting. If that
  // range ends at byte 120 of a 150-byte prompt, the last 30 bytes are searched; without ranges
  // the whole prompt is. The min is needed because substr throws when its start lies beyond the
  // end.
  gen.starts_in_think =
      opens_think(format.chat_template ? gen.prompt.substr(std::min(tail, gen.prompt.size())) : generation_prompt);

  // Appended at the very end, so the offsets in prompt.untrusted remain valid, and after the think
  // check, which should see just the generation prompt.
  if (arithmetic_mode) gen.prompt += kArithmeticInstruction;
  // The explicit move avoids a copy: a member of a local object is not moved automatically on
  // return.
  return std::move(prompt.untrusted);
}

// Appends in the order sent and never clears gen.stops, so calling it twice on one gen would
// duplicate the entries.
void fill_stops(const json::Value& body, GenerateRequest& gen) {
  // An empty stop text would match before every byte and end the answer at
  // once; it asks for nothing and is left out.
  const Value& stop = body["stop"];
  if (stop.kind == Kind::String) {
    if (!stop.string.empty()) gen.stops.push_back(stop.string);
  } else if (stop.kind == Kind::Array) {
    for (const Value& s : stop.array)
      if (s.kind == Kind::String && !s.string.empty()) gen.stops.push_back(s.string);
  }
}

// Runs the whole conversion on a parsed body. The order matters: the kind check comes first
// because later reads silently turn wrong kinds into defaults, and req.tools and req.messages must
// be filled before fill_params renders from them.
ChatRequest parse_chat_request(const json::Value& body, const std::string& generation_prompt,
                               const ChatFormat& format, const std::string& template_src) {
  check_chat_body(body);
  ChatRequest req;
  req.stream = given(body, "stream") && bool_of(body["stream"]);
  req.tools = body["tools"];
  req.messages = clean_messages(body["messages"]);

  // Taken from the body and not from req.messages, since cleaning has already removed the no-think
  // tag that wants_no_think may need to see.
  const std::string user_text = last_user_text(body["messages"]);
  // Held back until fill_params has set the tool choice; it goes into req.arithmetic just when no
  // tool call is forced.
  std::optional<std::string> answer = arithmetic_answer(user_text);
  const bool arithmetic_mode = looks_like_arithmetic(user_text);

  // Matters for the built-in format alone. With a model template, fill_params ignores this text
  // and passes the no-think wish to the template renderer instead.
  const std::string prompt_head =
      wants_no_think(body, user_text) ? no_think_generation_prompt(generation_prompt, template_src)
                                       : generation_prompt;

  req.prompt_untrusted =
      fill_params(body, arithmetic_mode, req.messages, req.tools, prompt_head, req.gen, format);
  fill_stops(body, req.gen);
  // Not covered by the kind checks above; the raw value goes straight to its own parser.
  req.weight_stream = parse_stream_override(body["weight_stream"]);

  // A forced tool call needs the model, even for a plain sum.
  if (!tool_gate_forces_call(req.gen.tool_choice, req.gen.forced_tool)) req.arithmetic = std::move(answer);
  return req;
}

}  // namespace vnxp
