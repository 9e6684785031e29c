// The gated delta-rule recurrence of the hybrid family: its element
// functions, the kernels' GPU source texts and the launch of the plain or
// time-tiled kernel. The launches go through the array layer's named
// kernels, which run the CPU implementations of the same arithmetic.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "server/arch/qwen35.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"

namespace vnxp::qwen35 {

namespace {

// One simdgroup of 32 lanes owns one state row; lane l holds key positions
// P*l .. P*l + P - 1 in registers for the whole launch.
const char* const kPlainSource = R"metal(
  constexpr int P = Dk / 32;
  const uint n = thread_position_in_grid.z;
  const uint b = n / Hv;
  const uint hv = n % Hv;
  const uint hk = hv / (Hv / Hk);
  const uint lane = thread_position_in_threadgroup.x;
  const uint r = thread_position_in_grid.y;
  const int steps = T;

  auto q_ = q + b * steps * Hk * Dk + hk * Dk;
  auto k_ = k + b * steps * Hk * Dk + hk * Dk;
  auto v_ = v + b * steps * Hv * Dv + hv * Dv;
  auto y_ = y + b * steps * Hv * Dv + hv * Dv;
  auto g_ = g + b * steps * Hv;
  auto beta_ = beta + b * steps * Hv;
  auto i_state = state_in + (n * Dv + r) * Dk;
  auto o_state = state_out + (n * Dv + r) * Dk;

  float s[P];
  for (int i = 0; i < P; ++i) s[i] = static_cast<float>(i_state[P * lane + i]);

  for (int t = 0; t < steps; ++t) {
    float m = 0.0f;
    for (int i = 0; i < P; ++i) {
      s[i] = s[i] * g_[hv];
      m = m + s[i] * static_cast<float>(k_[P * lane + i]);
    }
    m = simd_sum(m);
    const float delta = (static_cast<float>(v_[r]) - m) * static_cast<float>(beta_[hv]);
    float o = 0.0f;
    for (int i = 0; i < P; ++i) {
      s[i] = s[i] + static_cast<float>(k_[P * lane + i]) * delta;
      o = o + s[i] * static_cast<float>(q_[P * lane + i]);
    }
    o = simd_sum(o);
    if (lane == 0) y_[r] = static_cast<InT>(o);
    q_ += Hk * Dk;
    k_ += Hk * Dk;
    v_ += Hv * Dv;
    y_ += Hv * Dv;
    g_ += Hv;
    beta_ += Hv;
  }
  for (int i = 0; i < P; ++i) o_state[P * lane + i] = static_cast<StT>(s[i]);
)metal";

// The same per-lane arithmetic; the inputs of TB steps are first staged in
// threadgroup memory, so the DB state rows of a threadgroup share one read
// of q, k, g and beta per step. Rows are padded by 8 floats.
const char* const kBlockedSource = R"metal(
  constexpr int TB = 32;
  constexpr int DB = 16;
  constexpr int NT = 32 * DB;
  constexpr int P = Dk / 32;
  const uint n = thread_position_in_grid.z;
  const uint b = n / Hv;
  const uint hv = n % Hv;
  const uint hk = hv / (Hv / Hk);
  const uint lane = thread_position_in_threadgroup.x;
  const uint rr = thread_position_in_threadgroup.y;
  const uint r = thread_position_in_grid.y;
  const uint tid = rr * 32 + lane;
  const uint r0 = r - rr;
  const int steps = T;

  threadgroup float K[TB][Dk + 8];
  threadgroup float Q[TB][Dk + 8];
  threadgroup float V[TB][DB + 8];
  threadgroup float G[TB];
  threadgroup float Bt[TB];

  auto q_ = q + b * steps * Hk * Dk + hk * Dk;
  auto k_ = k + b * steps * Hk * Dk + hk * Dk;
  auto v_ = v + b * steps * Hv * Dv + hv * Dv;
  auto y_ = y + b * steps * Hv * Dv + hv * Dv;
  auto g_ = g + b * steps * Hv;
  auto beta_ = beta + b * steps * Hv;
  auto i_state = state_in + (n * Dv + r) * Dk;
  auto o_state = state_out + (n * Dv + r) * Dk;

  float s[P];
  for (int i = 0; i < P; ++i) s[i] = static_cast<float>(i_state[P * lane + i]);

  for (int t0 = 0; t0 < steps; t0 += TB) {
    const int tt = min(TB, steps - t0);
    for (int p = tid; p < tt * Dk; p += NT) {
      const int row = p / Dk, d = p % Dk;
      K[row][d] = static_cast<float>(k_[(t0 + row) * Hk * Dk + d]);
      Q[row][d] = static_cast<float>(q_[(t0 + row) * Hk * Dk + d]);
    }
    for (int p = tid; p < tt * DB; p += NT) {
      const int row = p / DB, d = p % DB;
      V[row][d] = static_cast<float>(v_[(t0 + row) * Hv * Dv + r0 + d]);
    }
    for (int p = tid; p < tt; p += NT) {
      G[p] = static_cast<float>(g_[(t0 + p) * Hv + hv]);
      Bt[p] = static_cast<float>(beta_[(t0 + p) * Hv + hv]);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int t = 0; t < tt; ++t) {
      float m = 0.0f;
      for (int i = 0; i < P; ++i) {
        s[i] = s[i] * G[t];
        m = m + s[i] * K[t][P * lane + i];
      }
      m = simd_sum(m);
      const float delta = (V[t][rr] - m) * Bt[t];
      float o = 0.0f;
      for (int i = 0; i < P; ++i) {
        s[i] = s[i] + K[t][P * lane + i] * delta;
        o = o + s[i] * Q[t][P * lane + i];
      }
      o = simd_sum(o);
      if (lane == 0) y_[(t0 + t) * Hv * Dv + r] = static_cast<InT>(o);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  for (int i = 0; i < P; ++i) o_state[P * lane + i] = s[i];
)metal";

// These names are the identifiers the kernel texts use, and gated_delta_step passes its inputs in
// this same order. A new input needs its place in both lists and in both texts.
const std::vector<std::string> kInputNames = {"q", "k", "v", "g", "beta", "state_in", "T"};
const std::vector<std::string> kOutputNames = {"y", "state_out"};

// Replaces the first occurrence of `from` by `to`.
void replace_first(std::string& text, const std::string& from, const std::string& to) {
  // A text without the searched string passes through unchanged and without an error, so a
  // caller's search string has to match the source exactly.
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

struct Settings {
  bool blocked = false;
  std::optional<std::string> block_t;
};

// The environment is read once, on the first call. Later changes to the variables have no effect,
// and block_t stays alive for the pointer that gated_delta_step takes from it.
const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    const char* b = std::getenv("VNXM_GDN_BLOCKED");
    // Unset, empty and exactly "0" mean off. Other values turn tiling on, including "00" or
    // "false".
    out.blocked = b != nullptr && b[0] != '\0' && std::strcmp(b, "0") != 0;
    if (const char* t = std::getenv("VNXM_GDN_BLOCK_T")) out.block_t = t;
    return out;
  }();
  return s;
}

}  // namespace

// Inputs are A_log, a and dt_bias; the result is exp(-exp(A_log) * log(1 + exp(a + dt_bias))).
// With A_log = 0 and a + dt_bias = 0 the softplus is ln 2 = 0.693 and the decay is exp(-0.693) =
// 0.5. The kernels multiply the state by this factor at each step, before they read it.
const mx::CompiledFn& compute_g() {
  static const mx::CompiledFn fn = mx::compile([](const std::vector<mx::array>& in) {
    const mx::array sp = mx::log(mx::add(mx::array(1.0f), mx::exp(mx::add(in[1], in[2]))));
    return std::vector<mx::array>{mx::exp(mx::multiply(mx::negative(mx::exp(in[0])), sp))};
  });
  return fn;
}

// A direct loop over the values that compute_g expresses as array operations. The result has the
// shape of a and is float32 whatever the input types are.
mx::array gdn_decay(const mx::array& A_log, const mx::array& a, const mx::array& dt_bias) {
  const int64_t H = a.ndim() > 0 ? a.shape(-1) : 0;
  // A scalar a gets H = 0 and is refused here, which also keeps the modulo in the loop from
  // dividing by zero. The two size checks bound the reads of A[h] and dt[h].
  if (H < 1 || A_log.size() != static_cast<size_t>(H) || dt_bias.size() != static_cast<size_t>(H))
    throw std::runtime_error("gdn_decay: A_log and dt_bias must hold one value per head of a");
  const mx::array af = mx::astype(A_log, mx::float32), xf = mx::astype(a, mx::float32),
                  df = mx::astype(dt_bias, mx::float32);
  // The pointers refer to the converted arrays above, so those must stay in scope until the loop
  // ends.
  const float* A = af.data<float>();
  const float* x = xf.data<float>();
  const float* dt = df.data<float>();
  std::vector<float> g(a.size());
  // The operations of compute_g in its order, each rounded to float32.
  for (size_t i = 0; i < g.size(); ++i) {
    // The head is the last axis and varies fastest. For a of shape [1, 3, 4], element 6 belongs to
    // step 1, head 6 % 4 = 2.
    const size_t h = i % static_cast<size_t>(H);
    const float softplus = std::log(1.0f + std::exp(x[i] + dt[h]));
    g[i] = std::exp(-std::exp(A[h]) * softplus);
  }
  return mx::array(g, a.shape(), mx::float32);
}

// Inputs are q, k and a scale s; neither norm has a learned weight. q is scaled by s squared and k
// by s once. With s = 1/sqrt(Dk), a normalized k has length of about 1 and q of about 1/sqrt(Dk).
const mx::CompiledFn& qk_norm() {
  static const mx::CompiledFn fn = mx::compile([](const std::vector<mx::array>& in) {
    const mx::array& s = in[2];
    return std::vector<mx::array>{
        mx::multiply(mx::multiply(s, s), mx::fast::rms_norm(in[0], std::nullopt, 1e-6f)),
        mx::multiply(s, mx::fast::rms_norm(in[1], std::nullopt, 1e-6f))};
  });
  return fn;
}

// Inputs are the values to normalize, the gate and the norm's weight. The output keeps the type of
// the first input on both paths.
const mx::CompiledFn& rmsnorm_gated() {
  static const mx::CompiledFn fn = mx::compile([](const std::vector<mx::array>& in) {
    const mx::array r = mx::fast::rms_norm(in[0], in[2], 1e-6f);
    // SiLU(z) in float32 times the norm, cast back to the input's type (one
    // fused loop for bfloat16).
    if (r.dtype() == in[0].dtype()) return std::vector<mx::array>{mx::fast::silu_gate(in[1], r)};
    // Reached when the norm comes back in another type than the input. The product is then formed
    // in float32 and rounded to the input's type once, at the end.
    const mx::array zf = mx::astype(in[1], mx::float32);
    const mx::array out = mx::multiply(mx::multiply(zf, mx::sigmoid(zf)), mx::astype(r, mx::float32));
    return std::vector<mx::array>{mx::astype(out, in[0].dtype())};
  });
  return fn;
}

const std::string& gdn_plain_source() {
  static const std::string s = kPlainSource;
  return s;
}

// Sets the tile sizes by rewriting their declarations in the text, so the search strings here must
// stay identical to the lines in kBlockedSource. 32 and 16 are the values already written there
// and need no edit: TB = 16, DB = 16 changes the TB line alone.
std::string gdn_blocked_source(int TB, int DB) {
  std::string text = kBlockedSource;
  if (TB != 32) replace_first(text, "constexpr int TB = 32;", "constexpr int TB = " + std::to_string(TB) + ";");
  if (DB != 16) replace_first(text, "constexpr int DB = 16;", "constexpr int DB = " + std::to_string(DB) + ";");
  return text;
}

// Built on first use and kept for the life of the process. The type and the dimensions are
// supplied at each launch, so one function object serves different models.
const mx::fast::CustomKernelFn& gated_delta_kernel_fn() {
  static const mx::fast::CustomKernelFn fn =
      mx::fast::metal_kernel("gated_delta_step", kInputNames, kOutputNames, gdn_plain_source(), "", true, false);
  return fn;
}

// One kernel per tile length. The length is part of the kernel's name because the texts differ,
// and a std::map keeps returned references valid when another length is added later. DB is fixed
// at 16 to match the threadgroup height in gated_delta_step.
const mx::fast::CustomKernelFn& gated_delta_blocked_kernel_fn(int TB) {
  // Used from the inference worker only (one thread), as every launch is.
  static std::map<int, mx::fast::CustomKernelFn> kernels;
  auto it = kernels.find(TB);
  if (it == kernels.end())
    it = kernels
             .emplace(TB, mx::fast::metal_kernel("gated_delta_step_blocked_tb" + std::to_string(TB), kInputNames,
                                                 kOutputNames, gdn_blocked_source(TB, 16), "", true, false))
             .first;
  return it->second;
}

// Returns how many steps the tiled kernel stages at once, or 0 for the plain kernel. For Dk = 128
// a step takes 8 * 128 + 168 = 1192 bytes: a requested 32 needs 38144, above the 32768 limit, and
// becomes 16, which needs 19072.
int gated_delta_tile_for(int Dk, int Dv, bool blocked, const char* block_t) {
  // Each of the 32 lanes holds Dk / 32 keys, and a threadgroup covers 16 full state rows, hence
  // the two remainders. Dk = 491 gives 4096 bytes per step, the largest size at which 8 steps
  // still fit in 32768.
  if (Dk < 1 || !blocked || Dk > 491 || Dv < 1 || Dk % 32 != 0 || Dv % 16 != 0) return 0;
  int TB = 16;
  if (block_t != nullptr && block_t[0] != '\0') {
    // Text that is not a number parses as 0. Like other unsupported lengths, such as 12, it leaves
    // the default of 16.
    const int n = std::atoi(block_t);
    if (n == 8 || n == 16 || n == 32) TB = n;
  }
  // Needs no size check, since the bound on Dk above already makes 8 steps fit.
  if (TB == 8) return TB;
  // One staged step: two rows of Dk + 8 floats, one of 16 + 8, two floats.
  const int per_step = 8 * Dk + 168;
  while (per_step * TB > 32768) {
    if (TB > 17) {
      TB /= 2;
    } else {
      // 16 becomes 8 here, which fits by the same bound, so the loop can end without testing
      // again. Dk = 256 takes this path: 2216 * 16 = 35456 is too much, 2216 * 8 = 17728 is not.
      TB /= 2;
      break;
    }
  }
  return TB;
}

// Runs T steps for a batch of one and returns y and the state after the last step. Per state row,
// a step decays the row, reads it with k, writes the error back along k and reads the result with
// q. With one key, s = 2, g = 0.5, k = 1, v = 3, beta = 1: s decays to 1, delta is 3 - 1 = 2, s
// becomes 3 and the output is 3 * q.
std::vector<mx::array> gated_delta_step(const mx::array& q, const mx::array& k, const mx::array& v,
                                        const mx::array& g, const mx::array& beta, const mx::array& state, int T,
                                        mx::Dtype InT, int Dk, int Dv, int Hk, int Hv) {
  const Settings& st = settings();
  // T travels as data, while Dk and the head counts are template constants, because the kernel
  // text sizes its register array from Dk.
  const mx::array steps(static_cast<int32_t>(T));
  const std::vector<mx::Shape> shapes = {{1, T, Hv, Dv}, {1, Hv, Dv, Dk}};
  const std::vector<mx::Dtype> types = {InT, mx::float32};
  const std::vector<mx::array> inputs = {q, k, v, g, beta, state, steps};
  const int TB = gated_delta_tile_for(Dk, Dv, st.blocked, st.block_t ? st.block_t->c_str() : nullptr);
  // The grid is lanes by state rows by value heads. A group must be 32 wide, since simd_sum adds
  // up one row's lanes. Rows do not share data in the plain text, so its group height of 4 does
  // not enter the arithmetic.
  if (TB == 0)
    return gated_delta_kernel_fn()(inputs, shapes, types, {32, Dv, Hv}, {32, 4, 1},
                                   {{"InT", InT}, {"StT", mx::float32}, {"Dk", Dk}, {"Dv", Dv}, {"Hk", Hk}, {"Hv", Hv}},
                                   std::nullopt, false);
  // The height of 16 must equal DB, because the text indexes its staged values by the row's place
  // in the group. StT is not passed, as this text stores the state as float directly.
  return gated_delta_blocked_kernel_fn(TB)(inputs, shapes, types, {32, Dv, Hv}, {32, 16, 1},
                                           {{"InT", InT}, {"Dk", Dk}, {"Dv", Dv}, {"Hk", Hk}, {"Hv", Hv}},
                                           std::nullopt, false);
}

}  // namespace vnxp::qwen35
