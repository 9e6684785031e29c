// Complete chat answers: one JSON object built after the generation ended.
#pragma once

#include <string>

#include "server/front/answer_stream.h"

namespace vnxp {

// Runs the generation and returns the answer body. Generation failures are
// thrown; no body is built then.
// With a `head`, the answer carries its id, kind, time and model.
std::string complete_answer(const GenerateRequest& request, const Tokenizer& tokenizer, const Generator& generator,
                            const AnswerHead* head = nullptr);

}  // namespace vnxp
