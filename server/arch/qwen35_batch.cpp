// The hybrid family's batched forward: several rows, each with its own
// caches and position, share one pass through the layers. Linear-attention
// layers run every row's recurrence in one kernel launch; a decode step's
// full attention runs every row against its own cache in one pass, longer
// rows one masked attention call over their ragged caches; the projections
// and the MLP read their weights once per group of rows (by_row_groups),
// the output head once for all of them.
//
// A call works on copies of the rows' cache lists (the arrays themselves
// are shared, never written in place) and hands them back only when every
// layer of every row succeeded, so a failed call leaves all rows as they
// were.
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "server/arch/qwen35.h"
#include "server/arch/row_groups.h"
#include "server/arch/ragged_attention.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::qwen35 {

namespace {

std::string prefix_of(int layer) { return "language_model.model.layers." + std::to_string(layer); }

const std::string kEmbedName = "language_model.model.embed_tokens";

std::atomic<uint64_t> g_next_seq{1};

// Row i of a [n, T, H] array as [T, H].
mx::array row_of(const mx::array& a, int i) {
  const int T = a.shape(1), H = a.shape(2);
  return mx::reshape(mx::slice(a, {i, 0, 0}, {i + 1, T, H}), {T, H});
}

mx::array flat_ids(const mx::array& a) {
  const mx::array flat = a.ndim() == 1 ? a : mx::reshape(a, {-1});
  return flat.dtype() == mx::int32 ? flat : mx::astype(flat, mx::int32);
}

}  // namespace

std::shared_ptr<ArchRowState> new_row_state() {
  auto s = std::make_shared<Qwen35RowState>();
  s->sequence_id = g_next_seq.fetch_add(1);
  return s;
}

mx::array full_attn_batch(const std::vector<mx::array>& rows, std::vector<std::vector<LayerCache>>& caches,
                          const std::vector<int32_t>& positions, int layer, const WeightMap& weights,
                          const std::string& prefix, const ModelConfig& cfg) {
  const std::string O = prefix + ".self_attn.o_proj";
  const mx::array& o_w = need_weight(weights, O, ".weight");
  const mx::array& o_s = need_weight(weights, O, ".scales");
  const mx::array* o_b = find_weight(weights, O, ".biases");
  const size_t n = rows.size();
  if (n == 0) throw std::runtime_error(prefix + ": no rows");
  if (caches.size() != n || positions.size() != n)
    throw std::runtime_error(prefix + ": one cache list and one position per row are needed");
  const int T = rows[0].ndim() == 2 ? rows[0].shape(0) : 0;
  for (size_t i = 0; i < n; ++i) {
    if (layer < 0 || static_cast<size_t>(layer) >= caches[i].size())
      throw std::runtime_error(prefix + ": row " + std::to_string(i) + " has no cache for the layer");
    if (rows[i].ndim() != 2 || rows[i].shape(0) != T || T < 1)
      throw std::runtime_error(prefix + ": row " + std::to_string(i) + " does not hold the " + std::to_string(T) +
                               " tokens of row 0");
  }
  const auto li = static_cast<size_t>(layer);
  std::vector<mx::array> qs, ks, vs, gates;
  std::vector<std::shared_ptr<CacheBuffer>> kbs, vbs;
  std::vector<const LayerCache*> row_caches;
  for (size_t i = 0; i < n; ++i) row_caches.push_back(&caches[i][li]);
  std::vector<RowQKV> projected;
  project_full_rows(rows, weights, prefix, cfg, row_caches, positions, projected);
  for (const RowQKV& r : projected) {
    qs.push_back(r.q);
    ks.push_back(r.k);
    vs.push_back(r.v);
    gates.push_back(r.gate);
    kbs.push_back(r.key_buffer);
    vbs.push_back(r.value_buffer);
  }
  const int Hq = cfg.num_attention_heads, D = cfg.head_dim;
  // Every row against its own cache, as its own call would attend, without
  // padding the caches to one length and copying them: a decode step's rows
  // in one pass; rows of several tokens (a row's prompt) each in the causal
  // attention of its serial call, so a batched row's prompt gets the bits of
  // the serial prefill (the padded, masked attention of all rows rounded
  // otherwise and read every key one query head at a time).
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  auto attend = [&] {
    if (T == 1) return mx::fast::decode_attention_rows(n == 1 ? qs[0] : mx::concatenate(qs, 0), ks, vs, scale);
    std::vector<mx::array> own;
    for (size_t i = 0; i < n; ++i)
      own.push_back(mx::fast::scaled_dot_product_attention(qs[i], ks[i], vs[i], scale, "causal"));
    return n == 1 ? own[0] : mx::concatenate(own, 0);
  };
  const mx::array o = attend();
  std::vector<mx::array> gated;
  for (size_t i = 0; i < n; ++i) {
    const int r = static_cast<int>(i);
    mx::array a = mx::slice(o, {r, 0, 0, 0}, {r + 1, Hq, T, D});
    a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {T, Hq * D});
    gated.push_back(mx::multiply(a, mx::sigmoid(gates[i])));
  }
  // One output product for all rows' tokens.
  const mx::array all = n == 1 ? gated[0] : mx::concatenate(gated, 0);
  const std::optional<mx::array> bias = o_b ? std::optional<mx::array>(*o_b) : std::nullopt;
  const mx::array y = by_row_groups(all, T, [&](const mx::array& part) {
    return std::vector<mx::array>{
        mx::quantized_matmul(part, o_w, o_s, bias, true, cfg.group_size, cfg.bits, cfg.quant_mode)};
  })[0];
  for (size_t i = 0; i < n; ++i) {
    caches[i][li].keys = ks[i];
    caches[i][li].values = vs[i];
    caches[i][li].key_buffer = kbs[i];
    caches[i][li].value_buffer = vbs[i];
  }
  return mx::reshape(y, {static_cast<int>(n), T, cfg.hidden_size});
}

mx::array forward_batch(const std::vector<mx::array>& inputs, std::vector<std::vector<LayerCache>>& caches,
                        std::vector<int32_t>& positions, const WeightMap& weights, const ModelConfig& cfg) {
  const size_t n = inputs.size();
  if (n == 0) throw std::runtime_error("hybrid batched forward: no rows");
  if (caches.size() != n || positions.size() != n)
    throw std::runtime_error("hybrid batched forward: one cache list and one position per row are needed");
  const int L = cfg.num_hidden_layers, H = cfg.hidden_size;
  const int B = static_cast<int>(n);

  // Every weight this loop reads itself, and every row's token count, are
  // checked before any layer runs.
  const mx::array& table = need_weight(weights, kEmbedName, ".weight");
  const mx::array& table_s = need_weight(weights, kEmbedName, ".scales");
  const mx::array* table_b = find_weight(weights, kEmbedName, ".biases");
  const mx::array& final_norm = need_weight(weights, "language_model.model.norm.weight");
  std::vector<const mx::array*> in_norm, post_norm;
  for (int l = 0; l < L; ++l) {
    in_norm.push_back(&need_weight(weights, prefix_of(l), ".input_layernorm.weight"));
    post_norm.push_back(&need_weight(weights, prefix_of(l), ".post_attention_layernorm.weight"));
  }
  std::vector<mx::array> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(flat_ids(inputs[i]));
  const int T = ids[0].shape(0);
  if (T < 1) throw std::runtime_error("hybrid batched forward: row 0 has no tokens");
  for (size_t i = 1; i < n; ++i)
    if (ids[i].shape(0) != T)
      throw std::runtime_error("hybrid batched forward: row " + std::to_string(i) + " holds " +
                               std::to_string(ids[i].shape(0)) + " tokens, row 0 holds " + std::to_string(T));

  for (auto& list : caches)
    if (list.size() != static_cast<size_t>(L)) list.assign(static_cast<size_t>(L), LayerCache{});

  // Only the gathered rows of the quantized table are dequantized.
  const mx::array all_ids = n == 1 ? ids[0] : mx::concatenate(ids, 0);
  std::optional<mx::array> rows_b;
  if (table_b) rows_b = mx::take(*table_b, all_ids, 0);
  mx::array h = mx::dequantize(mx::take(table, all_ids, 0), mx::take(table_s, all_ids, 0), rows_b, cfg.group_size,
                               cfg.bits, cfg.quant_mode);
  h = mx::reshape(h, {B, T, H});

  for (int l = 0; l < L; ++l) {
    const std::string P = prefix_of(l);
    const mx::array x = mx::fast::rms_norm(h, *in_norm[static_cast<size_t>(l)], cfg.rms_norm_eps);
    std::vector<mx::array> xs;
    for (int i = 0; i < B; ++i) xs.push_back(row_of(x, i));
    const mx::array a = cfg.layer_type(static_cast<size_t>(l)) == "linear_attention"
                            ? linear_attn_batch(xs, caches, l, weights, P, cfg)
                            : full_attn_batch(xs, caches, positions, l, weights, P, cfg);
    h = mx::add(h, a);
    const mx::array y = mx::fast::rms_norm(h, *post_norm[static_cast<size_t>(l)], cfg.rms_norm_eps);
    // The MLP reads its weights once for every group of rows.
    const mx::array m = by_row_groups(mx::reshape(y, {B * T, H}), T, [&](const mx::array& part) {
      return std::vector<mx::array>{mlp_block(part, weights, P + ".mlp", cfg)};
    })[0];
    h = mx::add(h, mx::reshape(m, {B, T, H}));
  }

  h = mx::fast::rms_norm(h, final_norm, cfg.rms_norm_eps);
  const mx::array last = mx::reshape(mx::slice(h, {0, T - 1, 0}, {B, T, H}), {B, H});
  const std::optional<mx::array> head_b = table_b ? std::optional<mx::array>(*table_b) : std::nullopt;
  mx::array logits = mx::quantized_matmul(last, table, table_s, head_b, true, cfg.group_size, cfg.bits, cfg.quant_mode);
  mx::eval(logits);
  for (int32_t& p : positions) p += T;
  return logits;
}

mx::array batch_forward(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& rows,
                        const WeightMap& weights, const ModelConfig& cfg) {
  if (tokens.empty() || tokens.size() != rows.size())
    throw std::runtime_error("hybrid batched forward: " + std::to_string(tokens.size()) + " token arrays for " +
                             std::to_string(rows.size()) + " row states");
  std::vector<Qwen35RowState*> states;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto* s = dynamic_cast<Qwen35RowState*>(rows[i]);
    if (s == nullptr) throw std::runtime_error("hybrid batched forward: a row's state is not this family's");
    for (const Qwen35RowState* seen : states)
      if (seen == s) throw std::runtime_error("hybrid batched forward: one row state given twice");
    states.push_back(s);
  }
  std::vector<mx::array> inputs;
  for (const mx::array& t : tokens) inputs.push_back(flat_ids(t));
  mx::eval(inputs);
  // The forward runs on copies of the rows' cache lists (array handles,
  // not data); the rows take them back only when it succeeded.
  std::vector<std::vector<LayerCache>> caches;
  std::vector<int32_t> positions;
  for (const Qwen35RowState* s : states) {
    caches.push_back(s->caches);
    positions.push_back(s->position);
  }
  mx::array logits = forward_batch(inputs, caches, positions, weights, cfg);
  for (size_t i = 0; i < states.size(); ++i) {
    Qwen35RowState& s = *states[i];
    const mx::array& ids = inputs[i];
    const int32_t* p = ids.data<int32_t>();
    s.tokens.insert(s.tokens.end(), p, p + ids.size());
    s.caches = std::move(caches[i]);
    s.position = positions[i];
  }
  return logits;
}

}  // namespace vnxp::qwen35
