// Batched generation: concurrent requests share the model's forward passes.
// Each request is one row with its own decoder and its own architecture row
// state; the worker admits rows, prefills each alone, then advances every
// live row by one token per shared step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/arch/registry.h"
#include "server/generate/generate.h"
#include "server/generate/row_decoder.h"

namespace vnxp {

// The ids that end a row: the configuration's end-of-sequence ids.
std::vector<int32_t> generation_eos_ids(const ModelConfig& config);

// One request in the shared decode. Always held by shared pointers: the
// waiting HTTP thread keeps one until it has read the results, the worker
// others while the row is pending or active.
struct BatchSeq {
  // `prompt_ids`, when given, are the prompt already encoded (the request's
  // text is then not encoded again).
  BatchSeq(std::shared_ptr<const GenerateRequest> request, const Tokenizer& tokenizer, TextSink on_token,
           LogprobSink on_logprob, std::shared_ptr<ArchRowState> row_state, std::vector<int32_t> eos_ids = {},
           std::optional<std::vector<int32_t>> prompt_ids = std::nullopt);

  std::shared_ptr<const GenerateRequest> request;
  std::shared_ptr<ArchRowState> row_state;
  GenerateStats stats;
  // Set by the worker when a failed pass retired the row, or by
  // batch_prefill and batch_step when the row's own decoding failed (the
  // row then ends alone); `failure` holds the message. Read by the waiter after its future is ready.
  std::atomic<bool> failed{false};
  std::string failure;
  // Set when the row must stop; read at the start and end of each step.
  std::atomic<bool> cancelled{false};
  // Set by batch_step when the row has finished, also when that step's
  // forward then fails for the other rows: its answer is complete.
  bool ended = false;
  std::optional<std::vector<int32_t>> prompt_ids;
  RowDecoder decoder;

  // The row's pages in the prefix cache (0: none held).
  uint64_t prefix_key = 0;
  // A seeded request draws from its own generator, so its answer does not
  // depend on the rows beside it.
  uint64_t rng = 0;
};

// Rows [i, i+1) and columns [0, V) of two-dimensional logits, as (V). A V
// below 1 or beyond the logits' width takes the whole width.
mx::array batch_row(const mx::array& logits, int i, int V);

// Prefills one newly admitted row alone (reusing paged prompt heads where
// the family offers its row cache) and makes its first pick. A prompt
// without tokens leaves the row inactive, to finish at its first step.
void batch_prefill(BatchSeq& seq, const BatchForwardFn& batch_fn, const WeightMap& weights, const ModelConfig& config,
                   const Tokenizer& tok, int V);

// One shared step: every live row emits its pending token, one batched
// forward runs for the rows that go on, each picks its next token. `live`
// keeps, in order, the rows that continue; the finished ones are returned
// (their pages released).
std::vector<BatchSeq*> batch_step(std::vector<BatchSeq*>& live, const BatchForwardFn& batch_fn,
                                  const WeightMap& weights, const ModelConfig& config, int V);

// Gives back what a row holds in shared stores (its pages); called for
// every row that leaves the decode, finished or retired by a failure.
void batch_release(BatchSeq& seq);

// Steps the rows that are still active until none is left.
void batched_decode_loop(const std::vector<BatchSeq*>& seqs, const BatchForwardFn& batch_fn, const WeightMap& weights,
                         const ModelConfig& config, int V);

// Prefills every row in order, then decodes them together. Throws when the
// architecture has no batched forward (an empty list does nothing).
void generate_batch(const std::vector<BatchSeq*>& seqs, const WeightMap& weights, const ModelConfig& config,
                    const Tokenizer& tok);

}  // namespace vnxp
