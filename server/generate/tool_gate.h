// The tool-call gate: the per-token check that keeps a sampled answer
// within the request's tool choice, the sampler that applies it, and the
// splitting of a whole generation text into reasoning, answer and tool-call
// spans.
//
// A call is a JSON object between "<tool_call>" and "</tool_call>"; a model
// that reasons first writes "<think>" ... "</think>". Everything here is
// stateless and works on bytes: each call re-reads the text it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

// The opener the gate looks for.
extern const char* const kToolOpener;

// True for tool choice "none" or "required", or when a function is forced.
bool tool_gate_active(const std::string& tool_choice, const std::string& forced_tool);
// True for tool choice "required", or when a function is forced.
bool tool_gate_forces_call(const std::string& tool_choice, const std::string& forced_tool);
// Whether `text` is outside the reasoning block: after "</think>", or with
// no "<think>" when the prompt did not leave one open.
bool tool_gate_in_region(bool starts_in_think, const std::string& text);

// Whether the answer text followed by `piece` obeys the tool choice.
// `eos`: the candidate is the end of sequence (its piece is empty).
// "none": the piece may not complete the first opener. Otherwise (a call is
// forced): the end is allowed only after a satisfying call; in the region
// the answer must begin with the opener at its first byte, and a forced
// name must match the name being written.
bool tool_gate_allows(const std::string& tool_choice, const std::string& forced_tool, const std::string& answer,
                      const std::string& piece, bool eos, bool in_region);
// `text` is no longer than the opener and the opener begins with it.
bool is_opener_prefix(const std::string& text);
// The name field of the last opened call in `text` is consistent with
// `name`: still a prefix of it while open, equal to it once closed.
bool name_field_ok(const std::string& text, const std::string& name);
// Whether the last call opened in `text` and not yet closed can still become
// a call the gate takes: its body a prefix of one JSON object (whitespace in
// runs of at most kMaxBlankRun bytes), maybe followed by the start of the
// closer; with a forced `name`, the object opens with that name's member,
// byte for byte ({"name": "NAME", spaced as the model likes). True when no
// call is open or `text` already holds a satisfying call; for a closed call
// the name check above decides.
bool call_body_ok(const std::string& text, const std::string& name);
// The bytes an open forced call must write next, in their usual spelling,
// when they are known: the rest of {"name": "NAME" (up to the opening quote
// of the name when none is forced), or the rest of the closer once the
// object is whole. Empty when nothing is forced (no call demanded or none
// opened yet, outside the answer region, a satisfying call written, or
// inside the arguments). The tool sampler writes them when
// none of the model's likeliest tokens fits.
std::string forced_call_text(const std::string& answer, const std::string& tool_choice,
                             const std::string& forced_tool, bool in_region);
// `text` holds a complete call of `name` (of any function when empty).
bool has_satisfying_call(const std::string& text, const std::string& name);

// The names of the calls the front end reads from a text. The gate judges
// with the same reading as the answer's reporting; the front end installs
// it at start-up. While empty, no text holds a call.
using ToolCallNamesFn = std::function<std::vector<std::string>(const std::string& text)>;
ToolCallNamesFn& tool_call_names_slot();

// A token the gate accepts for `answer`: refused draws are masked and drawn
// again; after kConstrainedDraws refusals ConstraintExhausted is thrown
// ("the model could not continue within tool_choice").
int32_t sample_tool_token(const mx::array& logits, const std::string& answer, const Tokenizer& tok,
                          const std::string& tool_choice, const std::string& forced_tool, int top_k,
                          float temperature, float top_p, float min_p, bool in_region);

// One span of a split generation text.
struct StreamSpan {
  int32_t kind = 1;  // 0 reasoning, 1 answer content, 2 tool-call body (tags excluded)
  std::string text;  // never empty
};
// Reasoning, answer and tool-call spans of a whole generation text, in
// order. `starts_in_think`: the prompt left a thinking block open. Bytes
// before a "<think>" and the line breaks right after "</think>" belong to
// no span.
std::vector<StreamSpan> split_streams(const std::string& text, bool starts_in_think);

namespace split_detail {
// Appends the answer and tool-call spans of `text` from byte `start` on.
void split_answer(const std::string& text, size_t start, std::vector<StreamSpan>& out);
}  // namespace split_detail

}  // namespace vnxp
