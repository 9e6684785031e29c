// Serial generation: one request from prompt text to its last emitted
// token, on the inference worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "server/arch/registry.h"
#include "server/kv/cache_telemetry.h"
#include "server/generate/request.h"
#include "server/generate/row_decoder.h"
#include "server/tokenizer/tokenizer.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

// What generation reports to its caller.
struct GenerateStats {
  int32_t prompt_tokens = 0;  // prompt tokens after encoding
  int32_t cached_tokens = 0;  // prompt tokens taken from a restored session snapshot
  RequestCacheTelemetry cache;
};

// Encodes the prompt, resumes the session's cache snapshot when the stored
// token ids are exactly the prompt's prefix (else starts the model's cache
// afresh), prefills, then decodes token by token. Each emitted piece goes to
// `on_token`; a false answer ends generation after that piece. Generation
// also ends on an end-of-sequence id (never emitted) and after `max_tokens`
// pieces. Must run on the stream-owning thread. Every failure is thrown;
// the model's cache is then marked for a reset.
void generate(const GenerateRequest& req, const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
              const TextSink& on_token, GenerateStats* stats, const LogprobSink& on_logprob);

// The same for a prompt already encoded (the request's `prompt` text is not
// read); returns the generated ids that the model's cache now holds after
// the prompt (the emitted ones, in order).
std::vector<int32_t> generate_ids(const GenerateRequest& req, const std::vector<int32_t>& prompt,
                                  const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
                                  const TextSink& on_token, GenerateStats* stats, const LogprobSink& on_logprob);

// The fewest prompt tokens a warm start computes itself: mx::kPromptRows
// for bfloat16 and quantized weights, whose products of fewer rows run on
// the decode kernels (each row as a one-token step computes it), 1 for
// float32 weights.
int32_t fresh_rows_for(const WeightMap& weights, const ModelConfig& config);

// Whether a request may be decoded by a greedy speculative loop: plain
// greedy (no logprob sink, no JSON mode, no tool gate, not stochastic, no
// penalty and no logit bias) on a
// family whose forward returns every position's logits when asked.
// Verification needs those rows; a family that returns the last position
// only must always take the plain loop.
bool speculative_eligible(const GenerateRequest& req, bool has_logprob_sink, bool honours_all_logits);

// A greedy speculative decoder, when one is installed: decodes the whole
// request after the prefill through `forward`, sending pieces to `sink`, and
// returns the generated ids the model's cache now holds after the prompt.
using SpeculativeDecodeFn = std::function<std::vector<int32_t>(
    const GenerateRequest& req, const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
    const std::function<mx::array(const mx::array&)>& forward, const mx::array& prefill_logits,
    const std::vector<int32_t>& prompt_tokens, const TextSink& sink)>;
SpeculativeDecodeFn& speculative_decoder_slot();

}  // namespace vnxp
