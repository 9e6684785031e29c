// "layernorm": every row of x (rows = the product of all dimensions but the
// last) normalised to zero mean and unit variance, then scaled by weight
// and shifted by bias; one group of 256 threads per row.
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

struct Params {
  uint32_t rows, dim;
  float eps;
};

void layernorm(const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  constexpr const char* op = "layernorm";
  if (in.size() < 3 || out.empty()) refuse(op, "need x, weight, bias");
  Kernel k(op, "layernorm_f32");
  const Tensor& x = *in[0];
  if (x.shape.empty()) refuse(op, "x needs at least one dimension");
  const uint64_t n = elements(op, x, "x");
  const uint32_t dim = u32(op, x.shape.back(), "dim");
  const uint32_t rows = dim == 0 ? 0 : u32(op, n / dim, "rows");
  for (const Tensor* t : {in[0], in[1], in[2], out[0]}) require_dtype(op, *t, DType::F32, "every operand");
  require_bytes(op, *in[1], uint64_t{dim} * 4, "weight");
  require_bytes(op, *in[2], uint64_t{dim} * 4, "bias");
  require_bytes(op, *out[0], n * 4, "the output");
  require_threads(op, k, 256);
  const Params p{rows, dim, 1e-5f};
  k.run({{in[0], false}, {in[1], false}, {in[2], false}, {out[0], true}}, &p, sizeof p, {rows, 1, 1}, {256, 1, 1});
}

const OpRegistrar reg("layernorm", layernorm);

}  // namespace
}  // namespace vnxp
