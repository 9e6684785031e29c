// "attention": causal scaled dot-product attention over half-precision
// Q, K, V of shape [B, H, T, D]; one group per (batch, head), one thread per
// query position, which attends to positions up to its own.
#include <cmath>
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

struct Params {
  uint32_t B, H, T, D;
  float scale;
};

// The kernel keeps one accumulator per head dimension in registers.
constexpr uint32_t kMaxHeadDim = 256;

void attention(const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  constexpr const char* op = "attention";
  if (in.size() < 3 || out.empty()) refuse(op, "need Q,K,V inputs and 1 output");
  Kernel k(op, "attention_fused_f16");
  const Tensor& q = *in[0];
  if (q.shape.size() != 4) refuse(op, "Q must be 4D [B,H,T,D]");
  Params p{u32(op, q.shape[0], "B"), u32(op, q.shape[1], "H"), u32(op, q.shape[2], "T"), u32(op, q.shape[3], "D"), 0};
  p.scale = 1.0f / std::sqrt(static_cast<float>(p.D));
  if (p.D > kMaxHeadDim) refuse(op, "D above " + std::to_string(kMaxHeadDim));
  const uint64_t n = elements(op, q, "Q");
  for (const Tensor* t : {in[0], in[1], in[2], out[0]}) require_dtype(op, *t, DType::F16, "Q, K, V and the output");
  require_bytes(op, *in[1], n * 2, "K");
  require_bytes(op, *in[2], n * 2, "V");
  require_bytes(op, *out[0], n * 2, "the output");
  const uint64_t groups = uint64_t{p.B} * p.H;
  if (p.T > 0) require_threads(op, k, p.T);
  k.run({{in[0], false}, {in[1], false}, {in[2], false}, {out[0], true}}, &p, sizeof p, {groups, 1, 1}, {p.T, 1, 1});
}

const OpRegistrar reg("attention", attention);

}  // namespace
}  // namespace vnxp
