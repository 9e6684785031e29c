// "rope": rotary position embedding of half-precision x [B, H, T, D] in the
// rotate-half layout (dimension i pairs with i + D/2); cos_cache and
// sin_cache are half precision [T, D/2]. One group per (batch, head,
// position), one thread per rotated pair.
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

struct Params {
  uint32_t B, H, T, D;
};

void rope(const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  constexpr const char* op = "rope";
  if (in.size() < 3 || out.empty()) refuse(op, "need x, cos_cache, sin_cache");
  Kernel k(op, "rope_f16");
  const Tensor& x = *in[0];
  if (x.shape.size() != 4) refuse(op, "x must be 4D [B,H,T,D]");
  const Params p{u32(op, x.shape[0], "B"), u32(op, x.shape[1], "H"), u32(op, x.shape[2], "T"), u32(op, x.shape[3], "D")};
  if (p.D % 2 != 0) refuse(op, "D must be even");
  const uint64_t n = elements(op, x, "x");
  for (const Tensor* t : {in[0], in[1], in[2], out[0]}) require_dtype(op, *t, DType::F16, "every operand");
  require_bytes(op, *in[1], uint64_t{p.T} * (p.D / 2) * 2, "cos_cache");
  require_bytes(op, *in[2], uint64_t{p.T} * (p.D / 2) * 2, "sin_cache");
  require_bytes(op, *out[0], n * 2, "the output");
  if (p.D > 0) require_threads(op, k, p.D / 2);
  const uint64_t groups = uint64_t{p.B} * p.H * p.T;
  k.run({{in[0], false}, {in[1], false}, {in[2], false}, {out[0], true}}, &p, sizeof p, {groups, 1, 1},
        {p.D / 2, 1, 1});
}

const OpRegistrar reg("rope", rope);

}  // namespace
}  // namespace vnxp
