// The arithmetic shortcut: a last user message that is nothing but one
// operation on two whole numbers is answered without the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vnxp {

// Whether the text, white space trimmed, is nothing but a date or a span of
// years written with "-" or "/" (2020-12, 2020-12-01, 12/05/2024, 1999-2005):
// numbers that are no arithmetic question.
bool is_date(const std::string& text);

// Whether the text reads like an arithmetic question (digits and an operator,
// under 80 bytes, and either no letters or the word "what"; never a date).
// Such requests
// run the model greedily with a short limit and an instruction to answer
// with the number only.
bool looks_like_arithmetic(const std::string& text);

// The computed answer when the whole text, white space trimmed, is
// "<digits> <op> <digits>" and no date with op one of + - * / (and x or X written with
// white space on both sides). No answer when anything else is in the text,
// an operand or the result does not fit a signed 64-bit integer, or the
// divisor is zero: the model answers those.
std::optional<std::string> arithmetic_answer(const std::string& text);

// The streamed answer: the role chunk, one content chunk with the answer,
// the finish chunk with reason "stop" and the terminator.
std::string arithmetic_stream_body(const std::string& answer);

// The complete answer object; `prompt_tokens` counts the rendered prompt and
// the answer counts as one completion token.
std::string arithmetic_complete_json(const std::string& answer, int32_t prompt_tokens);

}  // namespace vnxp
