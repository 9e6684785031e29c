// Greedy speculative decoding by prompt look-up: when the last tokens of the
// text so far occurred earlier in the prompt or the answer, the tokens that
// followed them are proposed as drafts (answers often copy stretches of
// their input), together with bytes the JSON grammar forces. One forward of
// the target model over the current token and the drafts verifies them all;
// every draft the model agrees with is emitted, plus the model's own next
// token. A greedy loop built on these pieces emits exactly what plain
// greedy decoding emits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/generate/grammar_walker.h"
#include "server/generate/request.h"
#include "server/generate/row_decoder.h"
#include "server/generate/tool_gate.h"
#include "server/tokenizer/tokenizer.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

struct VerifyResult {
  int32_t accepted = 0;       // leading drafts the model agrees with
  int32_t next = -1;          // the model's token at the first mismatch, or after the last draft
  bool all_accepted = false;
};

struct ComposedDrafts {
  std::vector<int32_t> tokens;
  int32_t grammar_count = 0;  // leading tokens that came from the grammar walker
};

// Prompt look-up: the continuation after the earliest longest-continuing
// earlier occurrence of the last `n` tokens, at most `max_draft` tokens;
// nothing when shorter than `min_draft` or when there are fewer than n + 2
// tokens.
std::vector<int32_t> ngram_draft(const std::vector<int32_t>& tokens, int32_t n, int32_t max_draft,
                                 int32_t min_draft);

// At most `k` drafts: the grammar-forced bytes after `pending` (the text of
// the chosen token not yet fed to the walker), encoded, then n-gram
// continuation tokens of `history` when `use_ngram`. `walker` may be null.
ComposedDrafts compose_drafts(const GrammarWalker* walker, const Tokenizer& tok, const std::string& pending,
                              const std::vector<int32_t>& history, int32_t k, bool use_ngram);

namespace spec {

// The greedy token of `logits` (treated as flat) as a one-element int32 array.
mx::array argmax1(const mx::array& logits);

// `predictions[i]` is the model's greedy token after input position i of
// the verification input (the current token, then the drafts); it must hold
// at least drafts.size() + 1 entries (std::invalid_argument otherwise).
VerifyResult verify_greedy(const std::vector<int32_t>& drafts, const std::vector<int32_t>& predictions);

// The acceptance rule of speculative sampling at one position: target
// distribution p, draft distribution q, the draft `token`, and uniform
// numbers u, v in [0, 1). Returns the token to emit.
int32_t reject_sample(const std::vector<float>& p, const std::vector<float>& q, int32_t token, double u, double v);

// Most drafts one verification proposes. The verification input (the
// current token and its drafts) stays below mx::kPromptRows rows, so every
// position is computed by the same kernels as a one-token step and a
// speculative answer equals the plain one bit for bit.
inline constexpr int32_t kMaxDrafts = 7;

// Decodes a greedy request after its prefill. `forward` runs the model on
// new tokens; `prefill_logits` are the prefill's; `prompt_tokens` the
// prompt tokens the prefill computed (the look-up history starts with
// them). Pieces go to `sink`; a false answer ends decoding. Returns the
// generated ids the model's cache holds after the prompt.
// Drafting needs a family whose forward returns every position's logits
// under the all-logits flag and a way back after a miss: the family's
// key/value access (the cache is cut back) or its cache snapshots (restored,
// and the accepted tokens computed again), and weights whose products of a
// few rows are computed row by row (bfloat16 or quantized; see
// fresh_rows_for). Otherwise, on models with experts and near the token
// limit, it decodes plainly.
// Environment: VNXM_NO_NGRAM (present) turns prompt look-up off;
// VNXM_GRAMMAR_DRAFT (set, not empty, not "0") adds grammar-forced drafts.
std::vector<int32_t> greedy_ngram(const GenerateRequest& req, const WeightMap& weights, const ModelConfig& config,
                                  const Tokenizer& tok, const std::function<mx::array(const mx::array&)>& forward,
                                  const mx::array& prefill_logits, const std::vector<int32_t>& prompt_tokens,
                                  const TextSink& sink);

}  // namespace spec

// Fills the row decoder's constrained-sampler slots, the tool gate's call
// reader (`names`: the front end's reading of tool calls) and the serial
// generator's speculative decoder. Called once at start-up.
void install_decoders(ToolCallNamesFn names);

}  // namespace vnxp
