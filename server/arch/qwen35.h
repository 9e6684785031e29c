// The hybrid model family ("Qwen3_5ForConditionalGeneration"): decoder
// layers that are either gated delta-rule linear attention (a short causal
// convolution and a fixed-size recurrent state) or gated full attention (a
// growing key/value cache), each followed by a SiLU-gated MLP; every
// projection is affine-quantized and the quantized embedding table is also
// the output head.
//
// The serial forward keeps one cache set per sequence id, chosen by the
// registry's active-sequence slot. Layers compute their new cache arrays
// first and the forward replaces a sequence's caches and position only
// when every layer succeeded, so a failed call leaves the sequence as it
// was. Arrays are never changed in place, so a snapshot (a copy of the
// cache list) stays valid however far the sequence goes on: a full-attention
// cache grows in its buffer's spare room only past the end of every view
// handed out (cache_buffer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/arch/cache_buffer.h"
#include "server/arch/registry.h"
#include "server/array/compile.hpp"
#include "server/array/custom_kernel.hpp"

namespace vnxp::qwen35 {

// The cache of one layer. Linear-attention layers use `conv`
// ([1, K - 1, conv_dim]) and `state` ([1, Hv, Dv, Dk], float32);
// full-attention layers `keys` and `values` ([1, Hkv, length, D]), views
// of the buffers they grow in.
struct LayerCache {
  std::optional<mx::array> conv;
  std::optional<mx::array> state;
  std::optional<mx::array> keys;
  std::optional<mx::array> values;
  std::shared_ptr<CacheBuffer> key_buffer, value_buffer;
};

struct SeqState {
  std::vector<LayerCache> caches;  // one per layer
  int32_t position = 0;            // tokens the caches hold
};

struct LayerCacheSnap : ArchCacheSnapshot {
  std::vector<LayerCache> caches;
  int32_t position = 0;
};

// The state of the sequence the active-sequence slot names (created empty
// when new).
SeqState& active_state();

// Refuses (std::runtime_error naming the sizes) a configuration whose
// linear-attention head sizes the recurrence kernels cannot serve: key
// head size not a positive multiple of 32, value heads not a multiple of
// key heads, value head size or convolution width below 1.
void check_config(const ModelConfig& cfg);

// x · Wᵀ for the quantized layer `name` (name.weight, name.scales,
// optional name.biases); "weight missing: <name>" when a tensor is absent.
mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg);

// down(silu(gate(x)) * up(x)) under `prefix` (P + ".mlp").
mx::array mlp_block(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg);

// The projections of a full-attention layer for one sequence: q [1, Hq, T,
// D] (normed, rotated), the whole keys and values after appending the new
// tokens [1, Hkv, L, D], and the output gate [T, Hq * D] before its sigmoid.
// `cache` is read, not changed: the caller stores k and v.
struct RowQKV {
  mx::array q, k, v, gate;
  std::shared_ptr<CacheBuffer> key_buffer, value_buffer;  // where k and v grow
};
// From the row's own q, k and v projections [T, ...].
RowQKV project_full_row(const std::vector<mx::array>& proj, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& cfg, const LayerCache& cache, int32_t position);
// The same for several rows (x [T, H] each, caches and positions in the
// same order), every row's tokens through each projection together.
void project_full_rows(const std::vector<mx::array>& xs, const WeightMap& weights,
                       const std::string& prefix, const ModelConfig& cfg, const std::vector<const LayerCache*>& caches,
                       const std::vector<int32_t>& positions, std::vector<RowQKV>& out);

// One gated full-attention layer on x [T, H] (normed) at `position`:
// returns [T, H] and the layer's new cache in `next` (keys and values
// extended by the T tokens).
mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg,
                    const LayerCache& cache, int32_t position, LayerCache& next);

// One gated delta-rule layer on x [T, H] under `prefix` (P +
// ".linear_attn"): returns [T, H] and the layer's new `conv` and `state` in
// `next`. Every weight is found and the cache's shapes checked before
// anything is computed.
mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& cfg, const LayerCache& cache, LayerCache& next);

// The recurrence inputs of n rows of T tokens, prepared for one launch: q,
// k [n, T, Hk, Dk], v [n, T, Hv, Dv], g and beta [n, T, Hv], the rows'
// states [n, Hv, Dv, Dk] float32 (zeros without history) and the output
// gate z [n * T, Hv, Dv].
struct GdnRows {
  mx::array q, k, v, g, beta, state, z;
};

// The recurrence of every row in one launch of the plain kernel: {Y [n, T,
// Hv, Dv], S [n, Hv, Dv, Dk] float32}, row i of each belonging to row i.
std::vector<mx::array> batched_gdn_kernel(const GdnRows& rows, int T, const ModelConfig& cfg);

// One delta-rule layer for n rows of T tokens each (xs[i]: [T, H], normed):
// returns [n, T, H]. `prefix` is the layer prefix (".linear_attn" is added
// here); caches[i][layer] is row i's cache. The weights, every row's token
// count and cache are checked first; the rows' windows and states are
// replaced together after every row succeeded.
mx::array linear_attn_batch(const std::vector<mx::array>& xs, std::vector<std::vector<LayerCache>>& caches,
                            int layer, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg);

// One row of a batched decode: the row's own layer caches, the number of
// tokens they hold, and every token fed to the row so far.
struct Qwen35RowState : ArchRowState {
  std::vector<LayerCache> caches;  // one per layer once the row has run
  int32_t position = 0;
  uint64_t sequence_id = 0;  // unique within the process, from 1 on
  std::vector<int32_t> tokens;
};

// A fresh row state with the next sequence id (callable from any thread).
std::shared_ptr<ArchRowState> new_row_state();

// One full-attention layer for n rows of T tokens each (rows[i]: [T, H],
// normed) at their own positions: returns [n, T, H]. Every row's keys and
// values are projected on their own, then one attention call serves all
// rows (shorter caches padded and masked). The output projection's weights
// are found first; caches[i][layer] gets the extended keys and values only
// after every row's output is formed.
mx::array full_attn_batch(const std::vector<mx::array>& rows, std::vector<std::vector<LayerCache>>& caches,
                          const std::vector<int32_t>& positions, int layer, const WeightMap& weights,
                          const std::string& prefix, const ModelConfig& cfg);

// The layer loop over n rows of T new tokens each: inputs[i] holds row i's
// ids, caches[i] its layer caches (read and updated in place; a list that
// does not hold one entry per layer starts empty), positions[i] its cached
// token count (each raised by T at the end). Returns the logits of every
// row's last token [n, vocab], evaluated.
mx::array forward_batch(const std::vector<mx::array>& inputs, std::vector<std::vector<LayerCache>>& caches,
                        std::vector<int32_t>& positions, const WeightMap& weights, const ModelConfig& cfg);

// The registered batch function: `rows` are Qwen35RowStates, tokens[i]
// the new ids of row i (the same count for every row). The rows' caches,
// positions and histories change only when the whole forward succeeded; a
// failed call leaves every row as it was.
mx::array batch_forward(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& rows,
                        const WeightMap& weights, const ModelConfig& cfg);

// The largest multiple of `block` strictly below n (0 when block < 1 or
// n <= block): the prompt head worth publishing for reuse.
int32_t reuse_publish_boundary(int32_t n, int32_t block);

// The registered serial forward: logits of the last new token [vocab]
// (every token's [T, V] when the all-logits flag is raised).
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& cfg);

// ---- element functions and the recurrence kernels ----

// g = exp(-exp(A_log) * log(1 + exp(a + dt_bias))) from (A_log, a, dt_bias).
const mx::CompiledFn& compute_g();
// compute_g's result for float arrays A_log [Hv], a [..., Hv] and dt_bias
// [Hv] (each taken as float32) in one loop, bit for bit: a step's gates
// are a few dozen numbers a layer, and compute_g's eleven operations on
// them cost more than their arithmetic.
mx::array gdn_decay(const mx::array& A_log, const mx::array& a, const mx::array& dt_bias);
// (q, k, s) -> (s² · rms_norm(q), s · rms_norm(k)), eps 1e-6, no weight.
const mx::CompiledFn& qk_norm();
// (x, z, w) -> silu(z) · rms_norm(x, w, 1e-6) in float32, cast to x's type.
const mx::CompiledFn& rmsnorm_gated();

// The GPU source texts of the two kernels; the time-tiled one with its
// tile TB and row block DB filled in.
const std::string& gdn_plain_source();
std::string gdn_blocked_source(int TB, int DB);

const mx::fast::CustomKernelFn& gated_delta_kernel_fn();
const mx::fast::CustomKernelFn& gated_delta_blocked_kernel_fn(int TB);

// Which kernel a launch takes: 0 for the plain kernel, else the time tile
// of the tiled one. `blocked` and `block_t` are the VNXM_GDN_BLOCKED switch
// and the raw VNXM_GDN_BLOCK_T text (null when unset).
int gated_delta_tile_for(int Dk, int Dv, bool blocked, const char* block_t);

// The recurrence for one sequence: {y [1, T, Hv, Dv] of InT, state
// [1, Hv, Dv, Dk] float32}.
std::vector<mx::array> gated_delta_step(const mx::array& q, const mx::array& k, const mx::array& v,
                                        const mx::array& g, const mx::array& beta, const mx::array& state, int T,
                                        mx::Dtype InT, int Dk, int Dv, int Hk, int Hv);

}  // namespace vnxp::qwen35
