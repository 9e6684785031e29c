/*
 * Derives a model's turn markers from the source of its chat template and builds prompts with
 * them. The loaders fetch the template and the generation prompt from the model folder,
 * derive_chat_format picks a marker family, and render_chat_prompt joins the messages in order.
 * The template is searched as plain text here, so one that matches nothing leaves the ChatML
 * defaults of ChatFormat in place. Prompt text is collected in PromptText, where fixed() adds the
 * server's text and content() also records the range of request text. The last functions close or
 * remove a reasoning block and divide an answer into reasoning and content.
 */
#include "server/front/chat_format.h"

#include <fstream>
#include <iterator>

#include "server/front/tool_calls.h"

namespace vnxp {

namespace {

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// Unlike std::isspace this ignores the locale and accepts negative char values, so the bytes of a
// UTF-8 sequence are simply not blanks.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// False only when the file cannot be opened, with `out` left as it was. An empty file gives true
// and an empty text, which the loaders below have to tell apart.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The "chat_template" string of tokenizer_config.json, or empty.
std::string config_template(const std::string& model_dir) {
  try {
    json::Value cfg = json::parse_file(model_dir + "/tokenizer_config.json");
    const json::Value& t = cfg["chat_template"];
    // Some models store a list of named templates here. That is not a string and counts as no
    // template.
    return t.kind == json::Kind::String ? t.string : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// A string literal of the template language at `pos` (a quote byte): its
// text with the usual backslash escapes resolved; `pos` moves past it.
bool read_literal(const std::string& s, std::size_t& pos, std::string& out) {
  if (pos >= s.size() || (s[pos] != '\'' && s[pos] != '"')) return false;
  char quote = s[pos];
  std::string text;
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == quote) {
      out = std::move(text);
      pos = i + 1;
      return true;
    }
    // The byte after a backslash is consumed with it, so an escaped quote does not end the
    // literal: 'it\'s' gives it's. An escape not listed below keeps its byte and loses the
    // backslash.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        default: text += e; break;
      }
      continue;
    }
    text += c;
  }
  // No closing quote was found: `pos` and `out` still hold what the caller passed in.
  return false;
}

void skip_blanks(const std::string& s, std::size_t& pos) {
  while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
}

// An output statement that writes one literal and nothing else, such as
// {{- '<|im_start|>assistant\n' }}, starting at `pos` ("{{").
bool literal_statement(const std::string& s, std::size_t pos, std::string& out) {
  // compare() throws for a start beyond the end of the string, so `pos` may be at most s.size(),
  // where the test just fails.
  if (s.compare(pos, 2, "{{") != 0) return false;
  pos += 2;
  if (pos < s.size() && s[pos] == '-') ++pos;
  skip_blanks(s, pos);
  std::string text;
  if (!read_literal(s, pos, text)) return false;
  skip_blanks(s, pos);
  if (pos < s.size() && s[pos] == '-') ++pos;
  // Whatever stands between the literal and the braces rejects the statement: {{ 'a' + b }} stops
  // at the plus sign and leaves `out` unchanged.
  if (s.compare(pos, 2, "}}") != 0) return false;
  out = std::move(text);
  return true;
}

// The literal(s) a template writes right after a message's content, as in
// `message['content'] | trim + '<|eot_id|>'` or `message.content + '<|im_end|>' + '\n'`:
// the end-of-turn text. Empty when no such place is found.
std::string end_of_turn_after_content(const std::string& src) {
  // Each mention of "content" is tried in turn, since the word also occurs in conditions and
  // assignments where no end-of-turn text follows.
  for (std::size_t at = src.find("content"); at != std::string::npos; at = src.find("content", at + 1)) {
    // 7 is the length of "content". Skipping the quote and bracket after it makes
    // message['content'] and message.content end at the same place.
    std::size_t pos = at + 7;
    while (pos < src.size() && (src[pos] == '\'' || src[pos] == '"' || src[pos] == ']')) ++pos;
    skip_blanks(src, pos);
    if (src.compare(pos, 1, "|") == 0) {
      ++pos;
      skip_blanks(src, pos);
      // A filter other than trim gives up this mention and moves on to the next.
      if (src.compare(pos, 4, "trim") != 0) continue;
      pos += 4;
      skip_blanks(src, pos);
    }
    std::string text;
    if (src.compare(pos, 1, "+") == 0) {
      // Joins a chain of literals: + '<|im_end|>' + '\n' gives the marker with its line feed. The
      // chain ends at the first operand that is not a literal, and what was joined before it is
      // kept.
      for (;;) {
        if (src.compare(pos, 1, "+") != 0) break;
        std::size_t p = pos + 1;
        skip_blanks(src, p);
        std::string lit;
        if (!read_literal(src, p, lit)) break;
        text += lit;
        pos = p;
        skip_blanks(src, pos);
      }
    } else if (src.compare(pos, 2, "}}") == 0) {
      // The content statement closed without a literal, so the marker may stand in the statement
      // after it, as in {{ m.content }}{{ '<|im_end|>' }}. On failure `text` stays empty and the
      // search goes on.
      std::size_t p = pos + 2;
      skip_blanks(src, p);
      literal_statement(src, p, text);
    }
    // A literal of blanks alone, such as a line feed between messages, does not mark the end of a
    // turn.
    bool visible = false;
    for (char c : text) visible = visible || !is_ascii_space(c);
    if (visible) return text;
  }
  return {};
}

}  // namespace

// The separate template file wins over tokenizer_config.json, but an empty one counts as absent.
std::string load_chat_template_src(const std::string& model_dir) {
  std::string src;
  if (read_file(model_dir + "/chat_template.jinja", src) && !src.empty()) return src;
  return config_template(model_dir);
}

// Falls back in three steps: the template file, the config's template, then the ChatML default. A
// template file without a recognisable prompt therefore does not end the search, and the result is
// never empty.
std::string load_generation_prompt(const std::string& model_dir) {
  std::string src;
  if (read_file(model_dir + "/chat_template.jinja", src)) {
    std::string g = extract_generation_prompt(src);
    if (!g.empty()) return g;
  }
  std::string g = extract_generation_prompt(config_template(model_dir));
  return g.empty() ? kDefaultGenerationPrompt : g;
}

// With the switch present the first match after it counts, without it the last match after the
// final endfor. The caller gets an empty string when there is none.
std::string extract_generation_prompt(const std::string& src) {
  std::string out;
  std::size_t at = src.find("add_generation_prompt");
  if (at != std::string::npos) {
    // The first statement after the switch that writes a lone literal.
    for (std::size_t p = src.find("{{", at); p != std::string::npos; p = src.find("{{", p + 2))
      if (literal_statement(src, p, out)) return out;
    // A template that has the switch but no lone literal after it is not searched again by the
    // endfor rule below.
    return {};
  }
  // Templates without the switch always end with the assistant header: the
  // last lone literal after the message loop, when it names the assistant.
  std::size_t loop_end = src.rfind("endfor");
  if (loop_end == std::string::npos) return {};
  std::string last;
  for (std::size_t p = src.find("{{", loop_end); p != std::string::npos; p = src.find("{{", p + 2)) {
    std::string lit;
    if (literal_statement(src, p, lit)) last = std::move(lit);
  }
  return contains(last, "assistant") ? last : std::string();
}

// Tells whether the template itself writes the beginning-of-sequence token once at the start. A
// mention before the first loop, or in a template without a loop, counts as that.
bool template_emits_leading_bos(const std::string& src) {
  if (src.size() < 9) return false;
  std::size_t bos = src.find("bos_token");
  if (bos == std::string::npos) return false;
  std::size_t loop = src.find("for ");
  if (loop == std::string::npos || bos < loop) return true;
  // Written inside the loop, but only for its first message.
  std::string before = src.substr(bos < 80 ? 0 : bos - 80, bos < 80 ? bos : 80);
  return contains(before, "loop.index0 == 0") || contains(before, "loop.first");
}

// Cuts a generation prompt around "assistant" so that other role names can take its place.
// "<|im_start|>assistant\n<think>\n" gives "<|im_start|>" and "\n": the text after the first run
// of line feeds is dropped, which keeps an opened reasoning block out of the headers of past
// turns. On false both outputs are unchanged.
bool split_header(const std::string& g, std::string& open, std::string& close) {
  if (g.size() < 9) return false;
  std::size_t at = g.find("assistant");
  if (at == std::string::npos) return false;
  std::string rest = g.substr(at + 9);
  std::size_t lf = rest.find('\n');
  std::string c;
  if (lf == std::string::npos) {
    c = rest;
  } else {
    std::size_t end = lf;
    while (end < rest.size() && rest[end] == '\n') ++end;
    c = rest.substr(0, end);
  }
  open = g.substr(0, at);
  close = std::move(c);
  return true;
}

// When the generation prompt does not name the assistant, as "<start_of_turn>model\n" does not,
// `f` keeps the markers it came with.
void apply_header_family(ChatFormat& f, const std::string& generation_prompt, const std::string& eos_token,
                         const std::string& template_src) {
  std::string open, close;
  if (!split_header(generation_prompt, open, close)) return;
  // The turn end the template itself writes after a message wins over the
  // end-of-sequence token, which differs from it in some families (Llama 3
  // ends turns with <|eot_id|> and no line feed).
  std::string end = end_of_turn_after_content(template_src);
  // With no end found in the template, "</s>" as end-of-sequence token gives "</s>\n" for all
  // three roles, and an empty token gives the ChatML end.
  if (end.empty()) end = eos_token.empty() ? std::string("<|im_end|>\n") : eos_token + "\n";
  f.user_open = open + "user" + close;
  f.user_close = end;
  f.system_open = open + "system" + close;
  f.system_close = end;
  f.assistant_open = open + "assistant" + close;
  f.assistant_close = end;
}

void apply_inst_family(ChatFormat& f, const std::string& eos_token) {
  f.user_open = "[INST]";
  f.user_close = "[/INST]";
  f.system_open = "[SYSTEM_PROMPT]";
  f.system_close = "[/SYSTEM_PROMPT]";
  // The answer follows [/INST] directly, so an assistant turn has no opening marker and only its
  // end is written.
  f.assistant_open = "";
  f.assistant_close = eos_token.empty() ? std::string("</s>") : eos_token;
}

// System text gets no label, just the blank line after it. With an empty end-of-sequence token an
// assistant turn has no end marker either.
void apply_plain_role_family(ChatFormat& f, const std::string& eos_token) {
  f.user_open = "User: ";
  f.user_close = "\n\n";
  f.system_open = "";
  f.system_close = "\n\n";
  f.assistant_open = "Assistant: ";
  f.assistant_close = eos_token;
}

ChatFormat derive_chat_format(const std::string& generation_prompt, const std::string& eos_token,
                              const std::string& template_src, const std::string& bos_token) {
  ChatFormat f;
  // The prefix needs both a known token and a template that writes it, otherwise the prompt would
  // start with a token the template does not put there.
  if (!bos_token.empty() && template_emits_leading_bos(template_src)) f.bos_prefix = bos_token;
  // The order decides for templates that match twice: [INST] wins over the plain role names. The
  // quotes belong to the role texts searched for next, so only single-quoted literals with the
  // trailing blank count.
  if (contains(template_src, "[INST]")) {
    apply_inst_family(f, eos_token);
  } else if (contains(template_src, "'Assistant: '") || contains(template_src, "'User: '")) {
    apply_plain_role_family(f, eos_token);
  } else {
    apply_header_family(f, generation_prompt, eos_token, template_src);
  }
  return f;
}

std::string family_generation_prompt(const std::string& generation_prompt, const std::string& template_src) {
  std::string g = generation_prompt;
  if (contains(template_src, "[INST]")) g.clear();
  // Tested after [INST], so this prompt also replaces one just cleared. It ends without the blank
  // that assistant_open has in past turns.
  if (contains(template_src, "'Assistant: '") || contains(template_src, "'User: '")) g = "Assistant:";
  return g;
}

std::string content_text(const json::Value& content) {
  if (content.kind == json::Kind::String) return content.string;
  std::string out;
  if (content.kind != json::Kind::Array) return out;
  // The type has to be the string "text": a part without a type is passed over even when it holds
  // a text.
  for (const json::Value& part : content.array)
    if (part["type"].kind == json::Kind::String && part["type"].string == "text") out += part["text"].string;
  return out;
}

// Expects an array and non-empty markers, as basic_message checks. Each image part gives one
// start, pad and end group, and its URL is not read here.
PromptText content_with_images(const json::Value& content, const ImageMarkers& markers) {
  PromptText p;
  for (const json::Value& part : content.array) {
    const json::Value& type = part["type"];
    if (type.kind != json::Kind::String) continue;
    if (type.string == "text" && part["text"].kind == json::Kind::String) {
      p.content(part["text"].string);
    } else if (type.string == "image_url") {
      p.fixed(markers.start);
      p.fixed(markers.pad);
      p.fixed(markers.end);
    }
  }
  return p;
}

json::Value template_messages(const json::Value& messages) {
  // Works on a copy, so the caller's messages keep their roles and contents. Anything but an array
  // is returned as it came.
  json::Value out = messages;
  if (out.kind != json::Kind::Array) return out;
  for (json::Value& m : out.array) {
    if (m.kind != json::Kind::Object) continue;
    auto role = m.object.find("role");
    if (role != m.object.end() && role->second.kind == json::Kind::String && role->second.string == "developer")
      role->second.string = "system";
    // An assistant turn that only calls tools comes back from OpenAI clients
    // with "content": null; templates read the content as text (Qwen3's
    // looks for "</think>" in it), and for them such a turn has empty text.
    const bool calls_tools = m["tool_calls"].kind == json::Kind::Array;
    if (calls_tools && m["content"].kind == json::Kind::Null) m.set("content", json::Value(std::string()));
    // Looked up after the set() above, so that a null it replaced is seen as a string and skipped.
    auto content = m.object.find("content");
    if (content == m.object.end() || content->second.kind != json::Kind::Array) continue;
    // Parts of other types than text (audio, a refusal, ...) cannot reach
    // the model: the content is its text, as for text parts alone. Images
    // stay parts, for the templates and markers that place them.
    bool no_images = !content->second.array.empty();
    for (const json::Value& part : content->second.array)
      no_images = no_images && !(part["type"].kind == json::Kind::String && part["type"].string == "image_url");
    if (no_images) content->second = json::Value(content_text(content->second));
  }
  return out;
}

namespace {

// Every role but system and assistant, a missing one included, gets the user markers. Reasoning is
// not removed here; render_chat_prompt sends assistant turns to assistant_message for that.
PromptText basic_message(const json::Value& message, const ChatFormat& format) {
  const std::string& role = message["role"].string;
  const bool system = message["role"].kind == json::Kind::String && role == "system";
  const bool assistant = message["role"].kind == json::Kind::String && role == "assistant";
  PromptText p;
  p.fixed(system ? format.system_open : assistant ? format.assistant_open : format.user_open);
  // Without image markers the parts go through content_text, which drops the images.
  if (message["content"].kind == json::Kind::Array && !format.image_markers.empty())
    p.append(content_with_images(message["content"], format.image_markers));
  else
    p.content(content_text(message["content"]));
  p.fixed(system ? format.system_close : assistant ? format.assistant_close : format.user_close);
  return p;
}

// Writes a past assistant turn without its reasoning, then its tool calls, each as a JSON object
// in <tool_call> tags. Names and arguments go through content(), so a special token typed into
// them stays text.
PromptText assistant_message(const json::Value& message, const ChatFormat& format) {
  std::string text = strip_thinking(content_text(message["content"]));
  PromptText p;
  p.fixed(format.assistant_open);
  p.content(text);
  const json::Value& calls = message["tool_calls"];
  if (calls.kind == json::Kind::Array) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json::Value& call = calls[i];
      // Accepts a call wrapped in "function" as well as one with name and arguments at the top
      // level.
      const json::Value& f = call.has("function") ? call["function"] : call;
      // The line feed separates a call from what precedes it. A first call after empty text
      // follows the turn header directly.
      if (!text.empty() || i > 0) p.fixed("\n");
      p.fixed("<tool_call>\n{\"name\": \"");
      p.content(f["name"].string);
      p.fixed("\", \"arguments\": ");
      const json::Value& args = f["arguments"];
      // Arguments given as a string are already JSON text and are copied byte for byte, so {"y":2}
      // keeps its spacing. Other values are written by template_json, as {"x": 1}.
      if (args.kind == json::Kind::Null) {
        p.fixed("{}");
      } else if (args.kind == json::Kind::String) {
        p.content(args.string);
      } else {
        p.content(template_json(args));
      }
      p.fixed("}\n</tool_call>");
    }
  }
  p.fixed(format.assistant_close);
  return p;
}

// Puts a run of consecutive tool messages into one user turn and leaves `index` at the first
// message after it. The turn uses the ChatML markers whatever the ChatFormat. At a message of
// another role `index` does not move, so a looping caller must check the role first.
PromptText tool_group(const json::Value& messages, std::size_t& index) {
  PromptText p;
  p.fixed("<|im_start|>user");
  while (index < messages.size() && messages[index]["role"].kind == json::Kind::String &&
         messages[index]["role"].string == "tool") {
    p.fixed("\n<tool_response>\n");
    p.content(content_text(messages[index]["content"]));
    p.fixed("\n</tool_response>");
    ++index;
  }
  p.fixed("<|im_end|>\n");
  return p;
}

bool has_role(const json::Value& message, const char* role) {
  return message["role"].kind == json::Kind::String && message["role"].string == role;
}

}  // namespace

std::string render_basic_message(const json::Value& message, const ChatFormat& format) {
  return basic_message(message, format).text;
}

std::string render_assistant_message(const json::Value& message, const ChatFormat& format) {
  return assistant_message(message, format).text;
}

std::string render_tool_group(const json::Value& messages, std::size_t& index) {
  return tool_group(messages, index).text;
}

PromptText render_chat_prompt(const json::Value& sent, const json::Value& tools,
                              const std::string& generation_prompt, const std::string& tool_choice,
                              const std::string& forced_tool, const ChatFormat& format) {
  // Normalised before any role is tested, so a leading "developer" message counts as the system
  // message below.
  const json::Value messages = template_messages(sent);
  PromptText out;
  out.fixed(format.bos_prefix);
  PromptText header = tools_header_prompt(messages, tools, tool_choice, forced_tool);
  out.append(header);
  const std::size_t count = messages.kind == json::Kind::Array ? messages.size() : 0;
  // A non-empty tools header already carries the leading system text. Rendering the message as
  // well would state it twice, so it is written only without a header, and the loop below skips it
  // in both cases.
  if (header.text.empty() && count > 0 && has_role(messages[0], "system")) out.append(basic_message(messages[0], format));
  std::size_t i = 0;
  while (i < count) {
    const json::Value& m = messages[i];
    if (i == 0 && has_role(m, "system")) {
      ++i;
    } else if (has_role(m, "assistant")) {
      out.append(assistant_message(m, format));
      ++i;
    } else if (has_role(m, "tool")) {
      // Advances `i` itself, by at least one because this message is a tool message.
      out.append(tool_group(messages, i));
    } else {
      out.append(basic_message(m, format));
      ++i;
    }
  }
  // Comes last and opens the assistant turn that the model goes on writing.
  out.fixed(generation_prompt);
  return out;
}

std::string apply_chat_template(const json::Value& messages, const json::Value& tools,
                                const std::string& generation_prompt, const std::string& tool_choice,
                                const std::string& forced_tool, const ChatFormat& format) {
  return render_chat_prompt(messages, tools, generation_prompt, tool_choice, forced_tool, format).text;
}

// One switch set to false is enough, even when the other is true. Only JSON booleans count, so the
// string "false" does not switch reasoning off, and a /no_think tag counts only at the start of
// the user text.
bool wants_no_think(const json::Value& body, const std::string& last_user_text) {
  const json::Value& kw = body["chat_template_kwargs"]["enable_thinking"];
  if (kw.kind == json::Kind::Bool && !kw.boolean) return true;
  const json::Value& top = body["enable_thinking"];
  if (top.kind == json::Kind::Bool && !top.boolean) return true;
  std::size_t i = 0;
  while (i < last_user_text.size() && is_ascii_space(last_user_text[i])) ++i;
  return last_user_text.compare(i, 9, "/no_think") == 0;
}

// Closes a block the prompt leaves open, so the model starts with the answer. The default prompt
// then ends in "<think>\n\n</think>\n\n".
std::string no_think_generation_prompt(const std::string& generation_prompt) {
  if (contains(generation_prompt, "<think>") && !contains(generation_prompt, "</think>"))
    return generation_prompt + "\n</think>\n\n";
  return generation_prompt;
}

std::string no_think_generation_prompt(const std::string& generation_prompt, const std::string& template_src) {
  if (contains(generation_prompt, "<think>")) return no_think_generation_prompt(generation_prompt);
  std::size_t at = template_src.find("enable_thinking");
  if (at == std::string::npos) return generation_prompt;
  for (std::size_t p = template_src.find("{{", at); p != std::string::npos; p = template_src.find("{{", p + 2)) {
    std::string lit;
    if (!literal_statement(template_src, p, lit)) continue;
    // The first lone literal after the switch decides. When it closes no reasoning block the
    // prompt stays as it is and later literals are not tried.
    return contains(lit, "</think>") ? generation_prompt + lit : generation_prompt;
  }
  return generation_prompt;
}

std::string strip_no_think_tag(std::string text) {
  std::size_t i = 0;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  // Text without the marker keeps its leading white space (pasted code).
  if (text.compare(i, 9, "/no_think") != 0) return text;
  i += 9;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  return text.substr(i);
}

// Compares the last opening tag with the last closing one, so an earlier closed block does not
// hide a later open one. In the default prompt the tag starts at byte 22, the cut ends at byte 30,
// and the first 22 bytes remain.
std::string without_open_think(const std::string& generation_prompt) {
  const std::size_t open = generation_prompt.rfind("<think>");
  if (open == std::string::npos) return generation_prompt;
  const std::size_t close = generation_prompt.rfind("</think>");
  if (close != std::string::npos && close > open) return generation_prompt;
  std::size_t end = open + 7;
  while (end < generation_prompt.size() && (generation_prompt[end] == '\n' || generation_prompt[end] == '\r')) ++end;
  return generation_prompt.substr(0, open) + generation_prompt.substr(end);
}

ReasoningSplit split_reasoning(const std::string& text, bool starts_in_think) {
  std::size_t start = 0;
  if (!starts_in_think) {
    const std::size_t lead = text.find_first_not_of(" \t\r\n");
    // Text that does not begin with the tag has no reasoning to report, though strip_thinking
    // still cuts everything up to a stray closing tag.
    if (lead == std::string::npos || text.compare(lead, 7, "<think>") != 0) return {{}, strip_thinking(text)};
    start = lead + 7;
  }
  const std::size_t close = text.find("</think>", start);
  if (close != std::string::npos) return {text.substr(start, close - start), strip_thinking(text)};
  // Reached only when the block never closes: a tool call inside a closed block stays part of the
  // reasoning.
  const std::size_t call = text.find("<tool_call>", start);
  if (call != std::string::npos) return {text.substr(start, call - start), text.substr(call)};
  return {text.substr(start), {}};
}

// Cuts through the first closing tag and the line breaks after it; later closing tags stay in the
// text. Text with an opening tag alone is returned unchanged.
std::string strip_thinking(std::string text) {
  std::size_t at = text.find("</think>");
  if (at == std::string::npos) return text;
  std::size_t i = at + 8;
  while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  return text.substr(i);
}

}  // namespace vnxp
