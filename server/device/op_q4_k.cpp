// "q4_k_dequant": Q4_K blocks (144 bytes per 256 weights, as GGUF
// stores them) to single-precision floats; n is the input's element count,
// one thread per pair of elements, in groups of 256.
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

struct Params {
  uint32_t n;
};

void dequant(const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  constexpr const char* op = "q4_k_dequant";
  if (in.empty() || out.empty()) refuse(op, "need 1 input, 1 output");
  Kernel k(op, "q4_k_dequant");
  const uint64_t n = elements(op, *in[0], "the input");
  require_bytes(op, *in[0], ceil_div(n, 256) * 144, "the input");
  require_dtype(op, *out[0], DType::F32, "the output");
  require_bytes(op, *out[0], n * 4, "the output");
  require_threads(op, k, 256);
  const Params p{static_cast<uint32_t>(n)};
  k.run({{in[0], false}, {out[0], true}}, &p, sizeof p, {ceil_div(n / 2, 256), 1, 1}, {256, 1, 1});
}

const OpRegistrar reg("q4_k_dequant", dequant);

}  // namespace
}  // namespace vnxp
