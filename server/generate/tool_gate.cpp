/*
 * Decides, token by token, whether an answer can still meet the request's tool choice, and splits
 * finished text into spans. The sampler draws a token, decodes it and asks the gate about the
 * answer plus that piece; a refused token is masked and another is drawn. For a demanded call the
 * gate leans on the body check, which runs a JSON scanner from the last opener on. When the draws
 * run out, the sampler works out the bytes the call must write next and offers their first token.
 * The one thing kept between calls is the installed function that reads call names.
 */
#include "server/generate/tool_gate.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "server/array/ops.hpp"

#include "server/generate/json_grammar.h"
#include "server/generate/sampling.h"

namespace vnxp {

const char* const kToolOpener = "<tool_call>";

namespace {

constexpr const char* kToolCloser = "</tool_call>";
constexpr const char* kThinkOpen = "<think>";
constexpr const char* kThinkClose = "</think>";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Any other tool choice without a forced function, such as "auto", leaves the gate off.
bool tool_gate_active(const std::string& tool_choice, const std::string& forced_tool) {
  return tool_choice == "none" || tool_choice == "required" || !forced_tool.empty();
}

bool tool_gate_forces_call(const std::string& tool_choice, const std::string& forced_tool) {
  return tool_choice == "required" || !forced_tool.empty();
}

// A closing tag settles it first, whether or not the prompt opened the block. Without one, a block
// left open by the prompt or opened in the text means the model is still reasoning.
bool tool_gate_in_region(bool starts_in_think, const std::string& text) {
  if (contains(text, kThinkClose)) return true;
  if (starts_in_think) return false;
  return !contains(text, kThinkOpen);
}

// Returned by reference so that the caller can assign the function that is then used by
// has_satisfying_call.
ToolCallNamesFn& tool_call_names_slot() {
  static ToolCallNamesFn fn;
  return fn;
}

// Both the empty text and the complete opener count as prefixes.
bool is_opener_prefix(const std::string& text) {
  static const std::string opener(kToolOpener);
  return text.size() <= opener.size() && opener.compare(0, text.size(), text) == 0;
}

// An empty name accepts a call of any function. With no reader installed the result is false, and
// a demanded call then cannot end the answer.
bool has_satisfying_call(const std::string& text, const std::string& name) {
  const ToolCallNamesFn& names_of = tool_call_names_slot();
  if (!names_of) return false;
  const std::vector<std::string> names = names_of(text);
  if (names.empty()) return false;
  if (name.empty()) return true;
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// Judges what is written so far and passes whatever is still undecided. For the name get_time, an
// open value of get_ passes as a prefix, get_w fails at once, and a closed "get" fails because it
// must then be equal.
bool name_field_ok(const std::string& text, const std::string& name) {
  const size_t open = text.rfind(kToolOpener);
  if (open == std::string::npos) return true;
  if (has_satisfying_call(text, name)) return true;
  const std::string tail = text.substr(open + std::strlen(kToolOpener));
  // Six is the length of "name" with its quotes; a shorter tail cannot hold the key yet.
  if (tail.size() < 6) return true;
  const size_t key = tail.find("\"name\"");
  if (key == std::string::npos) return true;
  const size_t colon = tail.find(':', key + 6);
  if (colon == std::string::npos) return true;
  const size_t quote = tail.find('"', colon + 1);
  if (quote == std::string::npos) return true;
  const size_t close = tail.find('"', quote + 1);
  if (close != std::string::npos) return tail.compare(quote + 1, close - quote - 1, name) == 0;
  const std::string value = tail.substr(quote + 1);
  return value.size() <= name.size() && name.compare(0, value.size(), value) == 0;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `body` follows {"name": "NAME" as far as it goes (whitespace
// between the tokens; its runs are bounded by the JSON scan).
bool opens_with_name(const std::string& body, const std::string& name) {
  size_t i = 0;
  const std::string quoted = "\"" + name + "\"";
  for (const std::string_view token : {std::string_view("{"), std::string_view("\"name\""), std::string_view(":"),
                                       std::string_view(quoted)}) {
    while (i < body.size() && is_blank(body[i])) ++i;
    const size_t n = std::min(token.size(), body.size() - i);
    if (body.compare(i, n, token.substr(0, n)) != 0) return false;
    i += n;
    if (n < token.size()) return true;
  }
  return true;
}

}  // namespace

// Returns the rest of the call's fixed parts: its head up to the name, or its closing tag. For the
// forced name f, a body of {"na gives me": "f". The result is empty wherever the model still has a
// choice.
std::string forced_call_text(const std::string& answer, const std::string& tool_choice,
                             const std::string& forced_tool, bool in_region) {
  if (!in_region || !tool_gate_forces_call(tool_choice, forced_tool)) return {};
  if (has_satisfying_call(answer, forced_tool)) return {};
  // What the call must say first, written the usual way; the name is known
  // only when it is forced.
  const std::vector<std::string> tokens = {"{", "\"name\"", ": ", forced_tool.empty() ? "\"" : "\"" + forced_tool + "\""};
  const size_t open = answer.rfind(kToolOpener);
  // Whether to call at all is the model's to start: a model that never
  // writes the opener fails the request.
  if (open == std::string::npos) return {};
  const std::string body = answer.substr(open + std::strlen(kToolOpener));
  if (body.find(kToolCloser) != std::string::npos) return {};
  size_t i = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    // The colon is matched without its usual space, since the model may have left the space out;
    // the space is added only when the colon itself is still to be written.
    const std::string_view token = k == 2 ? std::string_view(":") : std::string_view(tokens[k]);
    while (i < body.size() && is_blank(body[i])) ++i;
    const size_t n = std::min(token.size(), body.size() - i);
    if (body.compare(i, n, token.substr(0, n)) != 0) return {};
    i += n;
    // The body ended here, so the answer is the rest of this token and the tokens after it. If the
    // body ends right after a complete forced name, that is an empty string, and the arguments are
    // left to the model.
    if (n < token.size() || i == body.size()) {
      std::string out(token.substr(n));
      for (size_t r = k + 1; r < tokens.size(); ++r) out += tokens[r];
      return out;
    }
  }
  // Past the name the arguments are the model's; once the object is whole,
  // only the closer can follow.
  jg::Scanner scan;
  size_t k = 0;
  for (; k < body.size(); ++k) {
    // Once the object is whole, a '<' can only begin the closer, so it must not reach the scanner,
    // which would refuse it.
    if (scan.complete() && body[k] == '<') break;
    scan.feed(static_cast<unsigned char>(body[k]));
    if (!scan.ok) return {};
  }
  if (!scan.complete()) return {};
  const std::string_view rest(body.data() + k, body.size() - k);
  const std::string_view closer(kToolCloser);
  // What follows the object must be a true beginning of the closer: after </to the bytes ol_call>
  // are returned.
  if (rest.size() >= closer.size() || closer.compare(0, rest.size(), rest) != 0) return {};
  return std::string(closer.substr(rest.size()));
}

// Looks at the last opener only. An open body is fed to the scanner byte by byte, and a body that
// merely stops early passes, because later tokens can complete it.
bool call_body_ok(const std::string& text, const std::string& name) {
  const size_t open = text.rfind(kToolOpener);
  if (open == std::string::npos) return true;
  if (has_satisfying_call(text, name)) return true;
  const std::string body = text.substr(open + std::strlen(kToolOpener));
  if (body.find(kToolCloser) != std::string::npos) return name.empty() || name_field_ok(text, name);
  if (!name.empty() && !opens_with_name(body, name)) return false;
  jg::Scanner scan;
  for (size_t k = 0; k < body.size(); ++k) {
    // Read before the feed, because the question at a refused byte is whether the object was whole
    // just before it.
    const bool was_complete = scan.complete();
    if (scan.idle() && !is_blank(body[k]) && body[k] != '{') return false;  // a call is an object
    scan.feed(static_cast<unsigned char>(body[k]));
    if (scan.ok) continue;
    // After the whole object only the closer may follow.
    const std::string_view rest(body.data() + k, body.size() - k);
    const std::string_view closer(kToolCloser);
    return was_complete && rest.size() <= closer.size() && closer.compare(0, rest.size(), rest) == 0;
  }
  return true;
}

// With "none", only the piece that completes the first opener is refused. With a demanded call,
// the end is tested before the region, so the model cannot stop inside its reasoning without a
// satisfying call, while other reasoning tokens pass freely.
bool tool_gate_allows(const std::string& tool_choice, const std::string& forced_tool, const std::string& answer,
                      const std::string& piece, bool eos, bool in_region) {
  const std::string combined = answer + piece;
  if (tool_choice == "none") {
    if (eos) return true;
    if (combined.size() < std::strlen(kToolOpener)) return true;
    if (!contains(combined, kToolOpener)) return true;
    // An opener already in the answer was not completed by this piece, so the piece passes.
    return contains(answer, kToolOpener);
  }
  if (eos) return has_satisfying_call(answer, forced_tool);
  if (!in_region) return true;
  // Until an opener is present, the whole answer must be a beginning of it: "<tool" passes, "Sure"
  // does not.
  const bool opener_ok = contains(answer, kToolOpener) || contains(combined, kToolOpener) || is_opener_prefix(combined);
  if (!opener_ok) return false;
  return call_body_ok(combined, forced_tool);
}

int32_t sample_tool_token(const mx::array& logits, const std::string& answer, const Tokenizer& tok,
                          const std::string& tool_choice, const std::string& forced_tool, int top_k,
                          float temperature, float top_p, float min_p, bool in_region) {
  const int32_t eos = tok.eos_id;
  // Flattened to one dimension, so a row of shape (1, vocabulary) and a plain vector are drawn
  // from alike.
  mx::array x = mx::reshape(logits, {static_cast<int32_t>(logits.size())});
  for (int i = 0; i < kConstrainedDraws; ++i) {
    const int32_t t = sample_token(x, top_k, temperature, top_p, min_p);
    const bool is_eos = t == eos;
    const std::string piece = is_eos ? std::string() : tok.decode({t});
    if (tool_gate_allows(tool_choice, forced_tool, answer, piece, is_eos, in_region)) return t;
    x = reject(x, t);
  }
  // None of the model's likeliest tokens fits, but the call's next bytes are
  // known: they are written for it.
  const std::string forced = forced_call_text(answer, tool_choice, forced_tool, in_region);
  if (!forced.empty()) {
    const std::vector<int32_t> ids = tok.encode(forced);
    // Only the first token is returned; the next call works out the remaining bytes from the
    // longer answer. The gate is asked again because that token is judged by the text it decodes
    // to.
    if (!ids.empty() && tool_gate_allows(tool_choice, forced_tool, answer, tok.decode({ids[0]}), false, in_region))
      return ids[0];
  }
  throw ConstraintExhausted("the model could not continue within tool_choice");
}

namespace split_detail {

// Alternates between text outside and inside the tags, dropping empty spans.
// a<tool_call>b</tool_call>c gives answer a, call b, answer c. A call without its closer runs to
// the end of the text.
void split_answer(const std::string& text, size_t start, std::vector<StreamSpan>& out) {
  const size_t open_len = std::strlen(kToolOpener), close_len = std::strlen(kToolCloser);
  auto emit = [&out](int32_t kind, std::string s) {
    if (!s.empty()) out.push_back({kind, std::move(s)});
  };
  size_t p = start;
  while (p < text.size()) {
    const size_t open = text.find(kToolOpener, p);
    if (open == std::string::npos) {
      emit(1, text.substr(p));
      return;
    }
    emit(1, text.substr(p, open - p));
    const size_t body = open + open_len;
    const size_t close = text.find(kToolCloser, body);
    if (close == std::string::npos) {
      emit(2, text.substr(body));
      return;
    }
    emit(2, text.substr(body, close - body));
    p = close + close_len;
  }
}

}  // namespace split_detail

// Splits off the first reasoning block and hands the rest to split_answer. x<think>y</think>
// followed by a line break and z gives reasoning y and answer z. If the block is not closed,
// everything after its start is reasoning and there is no answer.
std::vector<StreamSpan> split_streams(const std::string& text, bool starts_in_think) {
  std::vector<StreamSpan> out;
  size_t start = 0;
  if (!starts_in_think) {
    const size_t open = text.find(kThinkOpen);
    if (open == std::string::npos) {
      split_detail::split_answer(text, 0, out);
      return out;
    }
    start = open + std::strlen(kThinkOpen);
  }
  const size_t close = text.find(kThinkClose, start);
  if (close == std::string::npos) {
    if (start < text.size()) out.push_back({0, text.substr(start)});
    return out;
  }
  if (close > start) out.push_back({0, text.substr(start, close - start)});
  size_t p = close + std::strlen(kThinkClose);
  while (p < text.size() && (text[p] == '\r' || text[p] == '\n')) ++p;
  split_detail::split_answer(text, p, out);
  return out;
}

}  // namespace vnxp
