// The per-request decode state every generated token passes through, and
// the front end's counter of reasoning versus answer pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/generate/request.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

using TextSink = std::function<bool(const std::string&)>;
using LogprobSink = std::function<void(const std::string&, const LogprobResult&)>;

// Samplers that constrain the answer: JSON-grammar sampling in JSON mode and
// tool-gated sampling. They are installed by the module that implements
// them; while a slot is empty the row decoder samples unconstrained.
using GrammarSamplerFn = std::function<int32_t(const mx::array& logits, const std::string& answer,
                                               const Tokenizer& tok, int top_k, float temperature, float top_p,
                                               float min_p)>;
using ToolSamplerFn = std::function<int32_t(const mx::array& logits, const std::string& answer, const Tokenizer& tok,
                                            const std::string& tool_choice, const std::string& forced_tool,
                                            int top_k, float temperature, float top_p, float min_p, bool in_region)>;
GrammarSamplerFn& grammar_sampler_slot();
ToolSamplerFn& tool_sampler_slot();

// Throws when the logits hold NaN or +inf (damaged weights, an overflow in
// the forward) or the weights' file became unreadable: such logits would
// decode as garbage. -inf is a legitimate masked entry.
void require_usable_logits(const mx::array& logits);

// One request's decode state. Calling order: construct; begin() with the
// prefill logits; then repeat: stop when emit() returns false; run the
// forward on `last`; advance() with its logits; stop when not `active`.
class RowDecoder {
 public:
  // `req` and `tok` must outlive the decoder. `on_text` is required; a
  // false answer stops the row. `on_logprob` may be empty. The row ends on
  // the tokenizer's end-of-sequence id and on any id of `eos_ids`.
  RowDecoder(const GenerateRequest& req, const Tokenizer& tok, TextSink on_text, LogprobSink on_logprob,
             std::vector<int32_t> eos_ids = {});

  // First pick after a prefill: the logit bias applies, as on every token;
  // the penalties have no generated token to count yet.
  void begin(const mx::array& logits);
  // Hands `pending` to the text sink; false (and nothing done) when inactive.
  bool emit();
  // Every later step: penalties, bias, pick, log-probabilities, activity.
  void advance(const mx::array& logits);
  // The token the request's sampler chooses; changes no state.
  int32_t pick(const mx::array& logits) const;

  bool in_answer() const;
  std::string answer_content() const;
  std::string tool_content() const;
  bool is_eos(int32_t id) const;

  const GenerateRequest& req;
  const Tokenizer& tok;
  TextSink on_text;
  LogprobSink on_logprob;
  std::vector<int32_t> tokens;  // emitted ids
  std::string text;             // emitted pieces joined
  int32_t pending = -1;
  int32_t last = -1;
  LogprobResult lp;
  int32_t count = 0;
  bool active = true;

 private:
  void update_activity();
  std::vector<int32_t> eos_ids_;
};

// Counts each accepted piece as reasoning (inside the think block) or answer.
struct ReasoningCount {
  bool starts_in_think = false;
  uint64_t seen = 0;  // text length at the previous feed
  int32_t reasoning = 0;
  int32_t answer = 0;

  ReasoningCount() = default;
  explicit ReasoningCount(bool starts_in_think_) : starts_in_think(starts_in_think_) {}
  // `text` is the whole generated text, the newest piece at its end.
  void feed(const std::string& text);
};

}  // namespace vnxp
