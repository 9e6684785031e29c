/*
 * Runs one multi-head latent attention layer on the host. mla_attention first calls mla_project,
 * which writes every row's per-head queries and appends its latent and rotated key to the cache,
 * then hands both to one of two attention forms. Projection has to come first, because row t
 * attends to entries up to its own, p0+t. The two forms agree up to float rounding and differ in
 * where the per-head up-projection is applied. Both go through attend, which walks rows and heads
 * and applies the output projection.
 */
#include "server/arch/mla_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vnxp {

namespace {

// y[r] = Σ_k m[r][k] · v[k] for a rows x cols matrix.
void matvec(const float* m, int rows, int cols, const float* v, float* y) {
  for (int r = 0; r < rows; ++r) {
    // Widened before the multiplication, so the offset into a large matrix does not overflow int.
    const float* row = m + static_cast<size_t>(r) * cols;
    float acc = 0.0f;
    for (int k = 0; k < cols; ++k) acc += row[k] * v[k];
    y[r] = acc;
  }
}

float dot(const float* a, const float* b, int n) {
  float acc = 0.0f;
  for (int k = 0; k < n; ++k) acc += a[k] * b[k];
  return acc;
}

// Divides v by its root mean square, then scales element by element with w. For v = {3, 4} and a
// negligible eps, ss is 25, the mean 12.5 and r about 0.283, giving {0.849, 1.131} before w. A
// positive eps keeps r finite when v is all zeros.
void rms_normalise(float* v, int m, const float* w, float eps) {
  float ss = 0.0f;
  for (int k = 0; k < m; ++k) ss += v[k] * v[k];
  const float r = 1.0f / std::sqrt(eps + ss / static_cast<float>(m));
  for (int k = 0; k < m; ++k) v[k] = (v[k] * r) * w[k];
}

// Interleaved pairs (2i, 2i+1) turn by p · theta^(-2i/P); an odd last
// element stays.
void rotate(float* v, int P, int pos, float theta) {
  for (int i = 0; i < P / 2; ++i) {
    // With P = 4, theta = 10000 and pos = 3, pair 0 turns by 3 radians and pair 1 by 3 ·
    // 10000^(-0.5) = 0.03.
    const double ang =
        static_cast<double>(pos) * std::pow(static_cast<double>(theta), -2.0 * i / static_cast<double>(P));
    const auto c = static_cast<float>(std::cos(ang)), s = static_cast<float>(std::sin(ang));
    // Both old values are copied first, since the second assignment still needs the a that the
    // first one overwrites.
    const float a = v[2 * i], b = v[2 * i + 1];
    v[2 * i] = a * c - b * s;
    v[2 * i + 1] = a * s + b * c;
  }
}

// Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is at
// least 1: {1000, 1001} becomes {0.368, 1}, then {0.269, 0.731}. The vector must not be empty,
// because the maximum is dereferenced.
void softmax_in_place(std::vector<float>& s) {
  const float m = *std::max_element(s.begin(), s.end());
  float sum = 0.0f;
  for (float& x : s) {
    x = std::exp(x - m);
    sum += x;
  }
  const float inv = 1.0f / sum;
  for (float& x : s) x *= inv;
}

// Shared frame of both forms: for each row and head, the caller's scorer
// and reducer; then o_proj over the concatenated head outputs.
template <typename HeadFn>
void attend(const MLAConfig& c, const MLAWeights& w, int n, float* out, HeadFn head_out) {
  const int H = c.n_heads, V = c.v_head_dim;
  // Returns before the buffer below is sized, where a negative head count would convert to a huge
  // length.
  if (H < 1) {
    std::fill(out, out + static_cast<size_t>(n) * c.hidden, 0.0f);
    return;
  }
  // One buffer serves all rows and is not cleared between them, so head_out must write all V
  // floats of its slot.
  std::vector<float> heads(static_cast<size_t>(H) * V);
  for (int t = 0; t < n; ++t) {
    for (int h = 0; h < H; ++h) head_out(t, h, heads.data() + static_cast<size_t>(h) * V);
    matvec(w.o_proj.data(), c.hidden, H * V, heads.data(), out + static_cast<size_t>(t) * c.hidden);
  }
}

}  // namespace

// Tokens are appended in row order, and the attention forms read entry j as position j, so the
// layer should hold exactly p0 tokens on entry.
void mla_project(const MLAConfig& c, const MLAWeights& w, MLAKvCache& cache, int layer, const float* x, int n, int p0,
                 float* q) {
  const int N = c.qk_nope_head_dim, P = c.qk_rope_head_dim, R = c.kv_lora_rank, H = c.n_heads;
  const int QW = H * (N + P);
  std::vector<float> cq(static_cast<size_t>(std::max(c.q_lora_rank, 0)));
  std::vector<float> kv(static_cast<size_t>(R + P));
  for (int t = 0; t < n; ++t) {
    const float* xt = x + static_cast<size_t>(t) * c.hidden;
    float* qt = q + static_cast<size_t>(t) * QW;
    if (c.q_lora_rank >= 1) {
      matvec(w.q_a_proj.data(), c.q_lora_rank, c.hidden, xt, cq.data());
      rms_normalise(cq.data(), c.q_lora_rank, w.q_a_norm.data(), c.norm_eps);
      matvec(w.q_b_proj.data(), QW, c.q_lora_rank, cq.data(), qt);
    }
    // Only the last P floats of each head's N + P are turned. This also runs without a low-rank
    // query, so queries supplied by the caller must arrive unrotated.
    for (int h = 0; h < H; ++h) rotate(qt + static_cast<size_t>(h) * (N + P) + N, P, p0 + t, c.rope_theta);
    matvec(w.kv_a_proj.data(), R + P, c.hidden, xt, kv.data());
    // The norm covers the R latent floats only; the P rotary floats behind them go into the cache
    // unnormalised.
    rms_normalise(kv.data(), R, w.kv_a_norm.data(), c.norm_eps);
    rotate(kv.data() + R, P, p0 + t, c.rope_theta);
    cache.append(layer, kv.data(), kv.data() + R);
  }
}

// Expands every latent into a key and a value for each query and head, keeping nothing between
// queries.
void mla_attention_full(const MLAConfig& c, const MLAWeights& w, const MLAKvCache& cache, int layer, const float* q,
                        int n, int p0, float* out) {
  const int N = c.qk_nope_head_dim, P = c.qk_rope_head_dim, R = c.kv_lora_rank, V = c.v_head_dim;
  std::vector<float> k(static_cast<size_t>(N)), val(static_cast<size_t>(V));
  attend(c, w, n, out, [&](int t, int h, float* o) {
    const float* qh = q + (static_cast<size_t>(t) * c.n_heads + h) * (N + P);
    // Each head owns N + V consecutive rows of R floats. With N = 2, V = 3 and R = 4, head 1
    // starts at float 20 and its value rows at 28.
    const float* w_uk = w.kv_b_proj.data() + static_cast<size_t>(h) * (N + V) * R;
    const float* w_uv = w_uk + static_cast<size_t>(N) * R;
    // This bound is the causal mask: the cache already holds the later rows of this call. For p0 =
    // 4 and t = 1, keys 0 to 5 are scored.
    const int keys = p0 + t + 1;
    std::vector<float> s(static_cast<size_t>(keys));
    for (int j = 0; j < keys; ++j) {
      matvec(w_uk, N, R, cache.latent(layer, j), k.data());
      s[j] = (dot(qh, k.data(), N) + dot(qh + N, cache.rot(layer, j), P)) * c.softmax_scale;
    }
    softmax_in_place(s);
    std::fill(o, o + V, 0.0f);
    for (int j = 0; j < keys; ++j) {
      matvec(w_uv, V, R, cache.latent(layer, j), val.data());
      for (int d = 0; d < V; ++d) o[d] += s[j] * val[d];
    }
  });
}

// Uses q · (W · l) = (Wᵀ · q) · l: the query moves into latent space once per head, after which
// the content score of a key is a dot product of R floats instead of an N x R product.
void mla_attention_absorbed(const MLAConfig& c, const MLAWeights& w, const MLAKvCache& cache, int layer,
                            const float* q, int n, int p0, float* out) {
  const int N = c.qk_nope_head_dim, P = c.qk_rope_head_dim, R = c.kv_lora_rank, V = c.v_head_dim;
  std::vector<float> q_lat(static_cast<size_t>(R)), u(static_cast<size_t>(R));
  attend(c, w, n, out, [&](int t, int h, float* o) {
    const float* qh = q + (static_cast<size_t>(t) * c.n_heads + h) * (N + P);
    const float* w_uk = w.kv_b_proj.data() + static_cast<size_t>(h) * (N + V) * R;
    const float* w_uv = w_uk + static_cast<size_t>(N) * R;
    // q_lat = W_UKᵀ · q_nope, accumulated row by row.
    std::fill(q_lat.begin(), q_lat.end(), 0.0f);
    for (int i = 0; i < N; ++i)
      for (int r = 0; r < R; ++r) q_lat[r] += w_uk[static_cast<size_t>(i) * R + r] * qh[i];
    const int keys = p0 + t + 1;
    std::vector<float> s(static_cast<size_t>(keys));
    for (int j = 0; j < keys; ++j)
      s[j] = (dot(q_lat.data(), cache.latent(layer, j), R) + dot(qh + N, cache.rot(layer, j), P)) * c.softmax_scale;
    softmax_in_place(s);
    // The up-projection is linear, so weighting the latents first and expanding the sum once
    // equals summing expanded values. The buffer is shared by all heads, hence the clearing.
    std::fill(u.begin(), u.end(), 0.0f);
    for (int j = 0; j < keys; ++j) {
      const float* lat = cache.latent(layer, j);
      for (int r = 0; r < R; ++r) u[r] += s[j] * lat[r];
    }
    matvec(w_uv, V, R, u.data(), o);
  });
}

void mla_attention(const MLAConfig& c, const MLAWeights& w, MLAKvCache& cache, int layer, const float* x, int n,
                   int p0, float* out) {
  std::vector<float> q(static_cast<size_t>(n) * std::max(c.n_heads, 0) * (c.qk_nope_head_dim + c.qk_rope_head_dim),
                       0.0f);
  mla_project(c, w, cache, layer, x, n, p0, q.data());
  if (mla_absorb_decide(n, c)) {
    mla_attention_absorbed(c, w, cache, layer, q.data(), n, p0, out);
  } else {
    mla_attention_full(c, w, cache, layer, q.data(), n, p0, out);
  }
}

// The match is exact and case-sensitive, so "OFF" or "00" yields 1.
int mla_absorb_mode_of(const char* value) {
  const std::string s = value ? value : "";
  if (s.empty() || s == "auto") return -1;
  if (s == "0" || s == "off") return 0;
  return 1;
}

int mla_absorb_mode() {
  // Initialised on the first call; later changes to the environment have no effect in this
  // process.
  static const int mode = mla_absorb_mode_of(std::getenv("VNXM_MLA_ABSORB"));
  return mode;
}

// The width test comes first and overrides even mode 1. At width 512, mode -1 absorbs 4 rows but
// not 5.
bool mla_absorb_decide_for(int mode, int n, const MLAConfig& c) {
  if (c.kv_lora_rank > 512) return false;
  if (mode == 0) return false;
  if (mode < 0) return n < 5;
  return true;
}

bool mla_absorb_decide(int n, const MLAConfig& c) { return mla_absorb_decide_for(mla_absorb_mode(), n, c); }

}  // namespace vnxp
