// Greedy speculative decoding with a model's draft head: from the hidden
// state of the last verified position the head chains a short block of
// draft tokens, one forward of the target model over the current token and
// the block checks them all, every draft it agrees with is emitted plus its
// own next token, and a miss restores the cache snapshot taken before the
// verification and computes the kept tokens again. The answer is exactly
// the plain greedy one.
//
// Environment, read at every call: VNXM_MTP (present) opts in; VNXM_NO_MTP
// (present) switches it off whatever else is set; VNXM_MTP_K is the draft
// length; VNXM_GRAMMAR_DRAFT (set, not empty, not "0") puts grammar-forced
// bytes before the head's drafts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/generate/request.h"
#include "server/generate/row_decoder.h"
#include "server/tokenizer/tokenizer.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

using TokenForward = std::function<mx::array(const mx::array&)>;

namespace spec {

// Whether greedy requests draft with the head: opted in, not switched off,
// a draft function registered and its weights ("mtp.fc.weight") loaded.
bool mtp_available(const WeightMap& weights);

// Why the head is not used for a greedy request (none when it is): the
// first of the switches, the missing draft function, the missing weights
// and a family that records no last hidden state.
std::optional<std::string> mtp_skip_reason(const WeightMap& weights);

namespace mtp {

struct DraftBlock {
  std::vector<int32_t> tokens;  // the drafts, in order
  mx::array hidden;             // the head's last hidden state
};

// Drafts per block: VNXM_MTP_K (1 when unset; read like atoi) clamped to
// 1 .. kMaxDrafts, and at most remaining - 1 (never below 0).
int32_t draft_len(int32_t remaining);

// k drafts chained from `token` and the main model's hidden state `hidden`
// (the head's cache is reset first).
DraftBlock draft_block(int32_t token, const mx::array& hidden, int32_t k, const WeightMap& weights,
                       const ModelConfig& config);

// One forward of the target over `token` and the drafts with every
// position's logits: the model's greedy token after each input position.
std::vector<int32_t> verify_block(int32_t token, const std::vector<int32_t>& drafts, const TokenForward& forward,
                                  const WeightMap& weights, const ModelConfig& config);

}  // namespace mtp

// Decodes a greedy request after its prefill with the draft head (same
// arguments and result as greedy_ngram: the generated ids the cache holds
// after the prompt). Throws std::bad_optional_access when the family
// recorded no last hidden state.
std::vector<int32_t> greedy_mtp(const GenerateRequest& req, const WeightMap& weights, const ModelConfig& config,
                                const Tokenizer& tok, const TokenForward& forward, const mx::array& prefill_logits,
                                const std::vector<int32_t>& prompt_tokens, const TextSink& sink);

// The serial generator's speculative decoder: the draft head when it can
// run (verification rows computed as one-token steps are, see
// fresh_rows_for), else prompt look-up; the reason is logged.
std::vector<int32_t> greedy_speculative(const GenerateRequest& req, const WeightMap& weights,
                                        const ModelConfig& config, const Tokenizer& tok, const TokenForward& forward,
                                        const mx::array& prefill_logits, const std::vector<int32_t>& prompt_tokens,
                                        const TextSink& sink);

}  // namespace spec

// Requests the draft head would serve stay off the batched path (the head
// keeps one draft sequence at a time): the same answer as mtp_available.
bool mtp_prefers_serial(const WeightMap& weights);

}  // namespace vnxp
