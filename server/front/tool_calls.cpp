/*
 * Writes the system turn that offers tools to a model and turns the model's answer back into tool
 * calls. On the way in, tool definitions are written in the JSON style of the chat templates and
 * placed between fixed instructions. On the way out, extract_tool_calls finds tagged blocks or
 * bare JSON, enforce_tool_choice filters the result by what the request demanded, and
 * message_tool_calls_json writes it for the reply. The parsing is lenient: text that yields no
 * call gives an empty list, not an error. The functions share no mutable state.
 */
#include "server/front/tool_calls.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "server/front/chat_format.h"

namespace vnxp {

namespace {

bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_byte(s.back())) s.remove_suffix(1);
  return s;
}

// A string as the chat templates' JSON writer gives it: \b and \f in short
// form, other text as it is.
void template_string(std::string& out, const std::string& s) {
  out += '"';
  json_escape_into(out, s, {.short_bf = true});
  out += '"';
}

// A float as Python's repr writes it: the shortest digits that read back,
// positional from 1e-4 up to 1e16 (with ".0" for whole values), else
// scientific with a signed exponent of at least two digits.
void template_float(std::string& out, double d) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back. 1500.0 comes out as
  // 1.5e+03, which splits into digits "15" and exponent 3 for the layouts below.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  std::string digits;
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  // 1e16 has exponent 16 and becomes 1e+16; 0.00001 has exponent -5 and becomes 1e-05.
  if (exp < -4 || exp >= 16) {
    out += neg ? "-" : "";
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return;
  }
  std::string text;
  if (exp < 0) {
    // 0.00125 has digits "125" and exponent -3, so two zeros follow the point.
    text = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // Digits "15" with exponent 3 need 3 + 1 - 2 = 2 zeros, giving 1500.0.
    text = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    // Digits "12345" with exponent 2 split after three digits, giving 123.45.
    text = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  out += neg ? "-" + text : text;
}

// Appends to `out` and calls itself for nested values. The separators are ", " and ": ", with the
// spaces that Python's json.dumps puts there by default.
void template_json_to(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case json::Kind::Number:
      // The integer member is used only when it agrees with the double; otherwise the double is
      // written as a float.
      if (v.integral && static_cast<double>(v.integer) == v.number) {
        out += fmt::format("{}", v.integer);
      } else {
        template_float(out, v.number);
      }
      return;
    case json::Kind::String: template_string(out, v.string); return;
    case json::Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ", ";
        template_json_to(out, v.array[i]);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.object) {
        if (!first) out += ", ";
        first = false;
        template_string(out, k);
        out += ": ";
        template_json_to(out, m);
      }
      out += '}';
      return;
    }
  }
}

// The arguments text of a call object.
std::string arguments_text(const json::Value& obj) {
  const json::Value* args = nullptr;
  // "arguments" wins when both keys are present.
  if (obj.has("arguments")) {
    args = &obj["arguments"];
  } else if (obj.has("parameters")) {
    args = &obj["parameters"];
  } else {
    return "{}";
  }
  // Arguments written as a string of JSON text are that object, not a string.
  if (args->kind == json::Kind::String) {
    std::string_view s = trim(args->string);
    if (!s.empty() && s.front() == '{') {
      try {
        json::Value inner = json::parse_prefix(s);
        if (inner.kind == json::Kind::Object) return json_dump(inner);
      } catch (const std::exception&) {
      }
    }
  }
  // Also reached by a string that is not an object in JSON text; it is then written as a JSON
  // string.
  return json_dump(*args);
}

// One attempt on a text: the first parse that succeeds decides.
std::optional<ToolCall> attempt(std::string_view s, std::size_t index) {
  // Filled completely before views of its strings are taken below, because growing the vector
  // could move them.
  std::vector<std::string> repaired;
  if (s.find("</arguments>") != std::string_view::npos || s.find("</parameters>") != std::string_view::npos) {
    // A model may close the arguments with a tag in place of the missing quote and braces.
    // `{"name":"f","arguments":{"a":"x</arguments>` is mended by the first ending, and the same
    // text with `1` in place of `"x` by the second.
    for (const char* closing : {"\"}}", "}}", "}"}) {
      std::string r(s);
      for (const char* tag : {"</arguments>", "</parameters>"}) {
        std::string_view t(tag);
        for (std::size_t at = r.find(t); at != std::string::npos; at = r.find(t, at + std::strlen(closing)))
          r.replace(at, t.size(), closing);
      }
      repaired.push_back(std::move(r));
    }
  }
  // The text as given comes first, so a repair counts only when the original does not parse.
  std::vector<std::string_view> candidates{s};
  for (const auto& r : repaired) candidates.push_back(r);
  for (std::string_view c : candidates) {
    std::size_t open = c.find('{');
    std::size_t close = c.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    // Reading one value from the opening brace finds the same object as
    // trying each span up to a closing brace, without copying the spans.
    json::Value v;
    try {
      v = json::parse_prefix(c.substr(open, close + 1 - open));
    } catch (const std::exception&) {
      continue;
    }
    const json::Value& name = v["name"];
    // An object without a usable name ends this attempt, repaired forms included; parse_one then
    // moves on to the next brace.
    if (v.kind != json::Kind::Object || name.kind != json::Kind::String || name.string.empty()) return std::nullopt;
    return ToolCall{fmt::format("call_{}", index), name.string, arguments_text(v)};
  }
  return std::nullopt;
}

// Opening braces tried per text at most: bounds the work on long output that
// holds no call (ordinary answers have far fewer before a call).
constexpr std::size_t kMaxAttempts = 4096;

// Tries the whole text, then the text from each opening brace on, so prose or broken braces before
// a call do not hide it. In `{x} {"name":"f"}` the brace at offset 4 yields the call.
std::optional<ToolCall> parse_one(std::string_view text, std::size_t index) {
  std::string_view t = trim(text);
  if (auto call = attempt(t, index)) return call;
  std::size_t tries = 0;
  for (std::size_t at = t.find('{'); at != std::string_view::npos && tries < kMaxAttempts;
       at = t.find('{', at + 1), ++tries) {
    if (auto call = attempt(t.substr(at), index)) return call;
  }
  return std::nullopt;
}

// These must stay the same as the tags that the instructions in tools_header_prompt ask the model
// to write.
constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";

}  // namespace

std::string template_json(const json::Value& v) {
  std::string out;
  template_json_to(out, v);
  return out;
}

// A forced tool takes precedence over tool_choice; a choice other than "required" adds nothing.
std::string tool_choice_directive(const std::string& tool_choice, const std::string& forced_tool) {
  if (!forced_tool.empty())
    return "\n\nYou MUST call the function `" + forced_tool + "`. Reply with that <tool_call> and nothing else.";
  if (tool_choice == "required")
    return "\n\nYou MUST call at least one of the provided functions. Reply with a <tool_call> and nothing else.";
  return {};
}

// Gives an empty prompt when there are no tools or the choice is "none". Literal markup goes in
// through fixed(), and text from the request through content(), so the two stay distinguishable in
// the result.
PromptText tools_header_prompt(const json::Value& messages, const json::Value& tools, const std::string& tool_choice,
                               const std::string& forced_tool) {
  PromptText p;
  if (tools.kind != json::Kind::Array || tools.size() == 0 || tool_choice == "none") return p;
  p.fixed("<|im_start|>system\n");
  // Only a system message in first place is merged into this turn, ahead of the tool list.
  if (messages.kind == json::Kind::Array && messages.size() > 0 && messages[0]["role"].kind == json::Kind::String &&
      messages[0]["role"].string == "system") {
    p.content(content_text(messages[0]["content"]));
    p.fixed("\n\n");
  }
  p.fixed(
      "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
      "You are provided with function signatures within <tools></tools> XML tags:\n<tools>");
  for (const json::Value& tool : tools.array) {
    p.fixed("\n");
    p.content(template_json(tool));
  }
  p.fixed(
      "\n</tools>\n\nFor each function call, return a json object with function name "
      "and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n"
      "{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call>");
  // Same wording as tool_choice_directive, spelled out so that the tool's name goes in as content.
  // A change to one must be made in the other.
  if (!forced_tool.empty()) {
    p.fixed("\n\nYou MUST call the function `");
    p.content(forced_tool);
    p.fixed("`. Reply with that <tool_call> and nothing else.");
  } else {
    p.fixed(tool_choice_directive(tool_choice, forced_tool));
  }
  p.fixed("<|im_end|>\n");
  return p;
}

std::string tools_header(const json::Value& messages, const json::Value& tools, const std::string& tool_choice,
                         const std::string& forced_tool) {
  return tools_header_prompt(messages, tools, tool_choice, forced_tool).text;
}

// "none" drops the calls without a violation. A forced tool keeps only calls of that name, and a
// violation means none was left. Kept calls retain their ids, so a lone survivor may still be
// call_1.
ToolChoiceResult enforce_tool_choice(std::vector<ToolCall> calls, const std::string& tool_choice,
                                     const std::string& forced_tool) {
  ToolChoiceResult r;
  if (tool_choice == "none") return r;
  if (!forced_tool.empty()) {
    for (auto& c : calls)
      if (c.name == forced_tool) r.calls.push_back(std::move(c));
    r.violated = r.calls.empty();
    return r;
  }
  r.calls = std::move(calls);
  r.violated = tool_choice == "required" && r.calls.empty();
  return r;
}

std::string missing_call_message(bool length) {
  return length ? "the answer reached max_tokens before the tool call that tool_choice demands was complete; "
                  "raise max_tokens"
                : "the answer ended without the tool call that tool_choice demands";
}

// Tries three readings in order, each only if the one before found nothing: complete tagged
// blocks, the text after the last opening tag (an answer cut off before its closing tag), and the
// whole text as bare JSON.
std::vector<ToolCall> extract_tool_calls(const std::string& text) {
  std::vector<ToolCall> calls;
  std::string_view all(text);
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = all.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t body = open + kOpen.size();
    std::size_t close = all.find(kClose, body);
    if (close == std::string_view::npos) break;
    // Numbering by calls found means that a block which does not parse uses up no id.
    if (auto call = parse_one(all.substr(body, close - body), calls.size())) calls.push_back(std::move(*call));
    pos = close + kClose.size();
  }
  if (!calls.empty()) return calls;
  std::size_t last = all.rfind(kOpen);
  if (last != std::string_view::npos) {
    if (auto call = parse_one(all.substr(last + kOpen.size()), 0)) {
      calls.push_back(std::move(*call));
      return calls;
    }
  }
  if (auto call = parse_one(all, 0)) calls.push_back(std::move(*call));
  return calls;
}

// The trimmed view points into a temporary that lives until the end of the statement, so the copy
// is made in time.
std::string strip_tool_call_blocks(std::string text) { return std::string(trim(remove_tool_call_blocks(std::move(text)))); }

std::string remove_tool_call_blocks(std::string text) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find(kOpen, pos);
    if (open == std::string::npos) break;
    std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string::npos) {
      // An unclosed block runs to the end of the text, so all of it goes.
      text.erase(open);
      break;
    }
    text.erase(open, close + kClose.size() - open);
    // The search resumes at the cut: `a<tool_call>x</tool_call>b` becomes `ab` and continues at 1.
    pos = open;
  }
  return text;
}

std::string message_tool_calls_json(const std::vector<ToolCall>& calls) {
  std::string out = "[";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ',';
    // Doubled braces are fmt's escape for single ones. "index" is the position in this list and
    // may differ from the number in the id.
    out += fmt::format("{{\"index\":{},\"id\":\"{}\",\"type\":\"function\",\"function\":{{\"name\":\"", i, calls[i].id);
    out += json_escape(calls[i].name);
    out += "\",\"arguments\":\"";
    // The arguments are JSON text carried inside a JSON string, hence the second escaping: {"a":1}
    // is written as {\"a\":1}.
    out += json_escape(calls[i].arguments);
    out += "\"}}";
  }
  out += "]";
  return out;
}

}  // namespace vnxp
