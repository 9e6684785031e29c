// "softmax": the whole of x as one row, by one group of 256 threads.
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

struct Params {
  uint32_t n;
};

void softmax(const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  constexpr const char* op = "softmax";
  if (in.empty() || out.empty()) refuse(op, "need 1 input, 1 output");
  Kernel k(op, "softmax_f32");
  // The cast loses nothing, since elements() refuses counts above 2^32 - 1.
  const Params p{static_cast<uint32_t>(elements(op, *in[0], "x"))};
  require_dtype(op, *in[0], DType::F32, "x");
  require_dtype(op, *out[0], DType::F32, "the output");
  // Widened before the multiplication, as n * 4 can pass 32 bits.
  require_bytes(op, *in[0], uint64_t{p.n} * 4, "x");
  require_bytes(op, *out[0], uint64_t{p.n} * 4, "the output");
  require_threads(op, k, 256);
  // One group whatever n is: a [10, 100] tensor is a single row of 1000, not ten rows.
  k.run({{in[0], false}, {out[0], true}}, &p, sizeof p, {1, 1, 1}, {256, 1, 1});
}

const OpRegistrar reg("softmax", softmax);

}  // namespace
}  // namespace vnxp
