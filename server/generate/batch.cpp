/*
 * Generates text for several requests at once, one row each, with one shared forward per generated
 * token. A row is first prefilled alone: cached parts of its prompt are restored into its state,
 * the remaining tokens run through the forward, and the resulting logits give its first pick. Each
 * later step emits the token picked before, feeds it to the forward and picks the next, so a token
 * goes out one step after it was chosen. Prefill and step both assert that they run on the
 * stream's owner. A page key taken in prefill stays with the row until batch_release gives it
 * back.
 */
#include "server/generate/batch.h"

#include <cstdio>
#include <stdexcept>

#include "server/array/ops.hpp"
#include "server/array/random.hpp"
#include "server/generate/prefix_cache.h"

namespace vnxp {

namespace {

mx::array token_array(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

// Runs a pick of the row: under its own generator when the request is seeded.
template <typename F>
void with_row_rng(BatchSeq& seq, F&& f) {
  if (seq.request->has_seed) {
    // The scope object must live until f returns, since the row's own generator is in force only
    // during its lifetime.
    mx::random::ScopedState own(seq.rng);
    f();
  } else {
    f();
  }
}

// A fault of one row's own decoding (its constrained sampler refusing every
// draw, logits it cannot use, its sink failing) ends that row with the
// error; the other rows of the decode go on. Faults of the shared forward
// are not caught here: they concern every row.
template <typename F>
void row_local(BatchSeq& seq, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // The message is stored before the flag, so a reader that sees failed set also finds the text,
    // which is never empty.
    seq.failure = *e.what() != 0 ? e.what() : "generation failed";
    seq.failed.store(true);
    seq.decoder.active = false;
    std::fprintf(stderr, "[varnix] batch: one row FAILED (others go on): %s\n", seq.failure.c_str());
  }
}

}  // namespace

std::vector<int32_t> generation_eos_ids(const ModelConfig& config) {
  std::vector<int32_t> ids = config.eos_token_ids;
  // A negative single id counts as not configured. An id that is also in the list appears twice.
  if (config.eos_token_id >= 0) ids.push_back(config.eos_token_id);
  return ids;
}

// Members are initialized in the order the class declares them, so request is already filled when
// decoder and rng read it; request_ has been moved from by then.
BatchSeq::BatchSeq(std::shared_ptr<const GenerateRequest> request_, const Tokenizer& tokenizer, TextSink on_token,
                   LogprobSink on_logprob, std::shared_ptr<ArchRowState> row_state_, std::vector<int32_t> eos_ids,
                   std::optional<std::vector<int32_t>> prompt_ids_)
    : request(std::move(request_)),
      row_state(std::move(row_state_)),
      prompt_ids(std::move(prompt_ids_)),
      decoder(*request, tokenizer, std::move(on_token), std::move(on_logprob), std::move(eos_ids)),
      rng(static_cast<uint64_t>(request->seed)) {}

mx::array batch_row(const mx::array& logits, int i, int V) {
  const int width = logits.shape(logits.ndim() - 1);
  const int cols = V >= 1 && V <= width ? V : width;
  // One-dimensional logits hold a single row, so i plays no part here.
  if (logits.ndim() == 1) return cols == width ? logits : mx::slice(logits, {0}, {cols});
  return mx::reshape(mx::slice(logits, {i, 0}, {i + 1, cols}), {cols});
}

void batch_prefill(BatchSeq& seq, const BatchForwardFn& batch_fn, const WeightMap& weights, const ModelConfig& config,
                   const Tokenizer& tok, int V) {
  assert_stream_owner("batch_prefill");
  if (!seq.row_state) throw std::runtime_error("batch_prefill: the row has no state");
  const std::vector<int32_t> prompt = seq.prompt_ids ? *seq.prompt_ids : tok.encode(seq.request->prompt);
  const auto n = static_cast<int32_t>(prompt.size());
  seq.stats.prompt_tokens = n;
  if (n == 0) {
    // Nothing to pick from: the row ends at its first step without output.
    seq.decoder.active = false;
    return;
  }
  ArchRowState& state = *seq.row_state;
  const RowKvAccessFn* access_of = arch_row_kv_access(config.architecture);
  std::optional<ArchKvAccess> access;
  PrefixCache& prefixes = PrefixCache::instance();
  const int32_t fresh_rows = fresh_rows_for(weights, config);
  int32_t cached = 0;
  if (access_of != nullptr && !state.telemetry.valid) {
    access = (*access_of)(state);
    const PrefixRestore pr = prefixes.restore_row(*access, config, prompt, fresh_rows);
    cached = pr.reused;
    chunk_accounting(state.telemetry, n, cached, pr.chunk);
    state.telemetry.tier = pr.tier;
    state.telemetry.bytes = pr.bytes;
    state.telemetry.codec = pr.codec;
    if (cached > 0)
      std::fprintf(stderr, "[varnix] kv reuse: %d of %d prompt tokens from %s (%s), batched row\n", cached, n,
                   pr.source, pr.tier.c_str());
  }
  // Families with recurrent layers restore a stored prompt head into the
  // row, and publish the block-aligned head of its prompt, as the serial
  // path does.
  const ArchPrefixReuse* heads = access_of == nullptr ? arch_prefix_reuse(config.architecture) : nullptr;
  // The callbacks are tested before enabled() is asked. With heads null, head_end stays 0 and the
  // prompt runs as a single pass.
  if (heads != nullptr && (!heads->restore_row || !heads->publish_row || !heads->enabled())) heads = nullptr;
  const int32_t head_block = heads != nullptr ? kv_block_from_env() : 0;
  int32_t head_end = 0;
  if (heads != nullptr && !state.telemetry.valid) {
    cached = heads->restore_row(state, prompt, config, prefixes.identity(), head_block);
    chunk_accounting(state.telemetry, n, cached, head_block);
    state.telemetry.tier = cached > 0 ? "pages" : "none";
    if (cached > 0)
      std::fprintf(stderr, "[varnix] kv reuse: %d of %d prompt tokens from a stored prompt head, batched row\n",
                   cached, n);
    head_end = heads->boundary(n, head_block);
  }
  // With 20 prompt tokens, nothing cached and a boundary of 16, tokens 0 to 15 run here and 16 to
  // 19 below. Publishing must come between the two passes, while the state covers exactly the
  // head.
  if (head_end > cached) {
    // The head first, published for the rows and requests that follow.
    mx::eval(batch_fn({token_array(std::vector<int32_t>(prompt.begin() + cached, prompt.begin() + head_end))},
                      {&state}, weights, config));
    heads->publish_row(state, prefixes.next_request_key(), std::vector<int32_t>(prompt.begin(), prompt.begin() + head_end),
                       config, prefixes.identity(), head_block);
    cached = head_end;
  }
  // The first pick needs logits from this pass, so it relies on cached being smaller than n.
  const std::vector<int32_t> fresh(prompt.begin() + cached, prompt.end());
  mx::array logits = batch_fn({token_array(fresh)}, {&state}, weights, config);
  mx::eval(logits);
  if (access) {
    // Only what a prompt pass computed as a cold start computes it is paged
    // (see PrefixCache::publish); the row holds the pages until it leaves.
    const int32_t exact = static_cast<int32_t>(fresh.size()) >= fresh_rows ? n : 0;
    if (exact > 0) {
      // The key is recorded before storing, so batch_release can still give it back if store_row
      // throws.
      seq.prefix_key = prefixes.next_request_key();
      prefixes.store_row(*access, config, seq.prefix_key, prompt, exact);
    }
  }
  // A row that neither restore path accounted for is recorded as a cold prompt, with 0 tokens
  // reused.
  if (!state.telemetry.valid) chunk_accounting(state.telemetry, n, 0, 256);
  seq.stats.cache = state.telemetry;
  seq.stats.cached_tokens = state.telemetry.prefill_tokens_skipped;
  row_local(seq, [&] { with_row_rng(seq, [&] { seq.decoder.begin(batch_row(logits, 0, V)); }); });
}

void batch_release(BatchSeq& seq) {
  // Clearing the key makes a second call do nothing, so callers may release every row without
  // tracking which ones already left.
  if (seq.prefix_key == 0) return;
  PrefixCache::instance().finish(seq.prefix_key);
  seq.prefix_key = 0;
}

std::vector<BatchSeq*> batch_step(std::vector<BatchSeq*>& live, const BatchForwardFn& batch_fn,
                                  const WeightMap& weights, const ModelConfig& config, int V) {
  assert_stream_owner("batch_step");
  std::vector<BatchSeq*> finished, stepping;
  for (BatchSeq* row : live) {
    bool emitted = false;
    // emitted stays false for a cancelled row, for one whose emit throws and for one whose emit
    // declines, so all three end the same way.
    if (!row->cancelled.load()) row_local(*row, [&] { emitted = row->decoder.emit(); });
    if (!emitted) {
      row->ended = true;
      finished.push_back(row);
    } else {
      stepping.push_back(row);
    }
  }
  std::vector<BatchSeq*> kept;
  if (!stepping.empty()) {
    std::vector<mx::array> inputs;
    std::vector<ArchRowState*> states;
    inputs.reserve(stepping.size());
    states.reserve(stepping.size());
    for (BatchSeq* row : stepping) {
      inputs.push_back(token_array({row->decoder.last}));
      states.push_back(row->row_state.get());
    }
    // Inputs, states and logits rows share the order of stepping. If this throws, live is
    // unchanged and no row has been released, not even those already marked ended, so the caller
    // must release them all.
    const mx::array logits = batch_fn(inputs, states, weights, config);
    for (size_t i = 0; i < stepping.size(); ++i) {
      BatchSeq* row = stepping[i];
      row_local(*row, [&] { with_row_rng(*row, [&] { row->decoder.advance(batch_row(logits, static_cast<int>(i), V)); }); });
      // A row can also end on its pick, through a failure or a cancel during the forward; it then
      // leaves without another emit.
      if (row->decoder.active && !row->cancelled.load()) {
        kept.push_back(row);
      } else {
        row->ended = true;
        finished.push_back(row);
      }
    }
  }
  live = std::move(kept);
  for (BatchSeq* row : finished) batch_release(*row);
  return finished;
}

void batched_decode_loop(const std::vector<BatchSeq*>& seqs, const BatchForwardFn& batch_fn, const WeightMap& weights,
                         const ModelConfig& config, int V) {
  std::vector<BatchSeq*> live;
  // Rows left inactive by prefill, through an empty prompt or a failed first pick, never enter a
  // step.
  for (BatchSeq* s : seqs)
    if (s->decoder.active && !s->cancelled.load()) live.push_back(s);
  while (!live.empty()) batch_step(live, batch_fn, weights, config, V);
}

void generate_batch(const std::vector<BatchSeq*>& seqs, const WeightMap& weights, const ModelConfig& config,
                    const Tokenizer& tok) {
  if (seqs.empty()) return;
  const BatchForwardFn* fn = arch_batch_fn(config.architecture);
  if (fn == nullptr)
    throw std::runtime_error("generate_batch: arch '" + config.architecture + "' has no batch capability");
  const int V = config.vocab_size;
  try {
    for (BatchSeq* s : seqs) batch_prefill(*s, *fn, weights, config, tok, V);
    batched_decode_loop(seqs, *fn, weights, config, V);
  } catch (...) {
    for (BatchSeq* s : seqs) batch_release(*s);
    throw;
  }
  // Needed for rows that never entered a step, which may still hold pages; for the others the key
  // is already 0.
  for (BatchSeq* s : seqs) batch_release(*s);
}

}  // namespace vnxp
