// "matmul": C[M,N] = A[M,K] · B[K,N] in single precision, one thread per
// output element in 8 × 8 tiles.
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

// Handed to the kernel as raw bytes, so the order M, N, K has to match what matmul_f32 reads.
struct Params {
  uint32_t M, N, K;
};

void matmul(const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  constexpr const char* op = "matmul";
  if (in.size() < 2 || out.empty()) refuse(op, "need 2 inputs, 1 output");
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  Tensor& c = *out[0];
  if (a.shape.size() != 2 || b.shape.size() != 2) refuse(op, "inputs must be 2D");
  if (a.shape[1] != b.shape[0]) refuse(op, "inner dims mismatch");
  // Built after the shape checks, so a mismatch is reported even when no library is loaded.
  Kernel k(op, "matmul_f32");
  const Params p{u32(op, a.shape[0], "M"), u32(op, b.shape[1], "N"), u32(op, a.shape[1], "K")};
  for (const auto* t : {&a, &b, static_cast<const Tensor*>(&c)}) require_dtype(op, *t, DType::F32, "every operand");
  elements(op, a, "A");
  elements(op, b, "B");
  // M*N needs its own check: with K = 0 both inputs are empty and pass, however large the output
  // would be.
  const uint64_t mn = uint64_t{p.M} * p.N;
  u32(op, mn, "M*N");
  require_bytes(op, a, uint64_t{p.M} * p.K * 4, "A");
  require_bytes(op, b, uint64_t{p.K} * p.N * 4, "B");
  require_bytes(op, c, mn * 4, "the output");
  require_threads(op, k, 64);
  // The grid's first axis runs over N and the second over M: a 4 × 10 result takes 2 groups across
  // and 1 down.
  k.run({{in[0], false}, {in[1], false}, {out[0], true}}, &p, sizeof p, {ceil_div(p.N, 8), ceil_div(p.M, 8), 1},
        {8, 8, 1});
}

const OpRegistrar reg("matmul", matmul);

}  // namespace
}  // namespace vnxp
