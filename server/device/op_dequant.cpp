// The block dequantizers, GGUF's block layouts to single-precision floats:
// "q4_0_dequant" (18 bytes per 32 weights, one thread per pair of
// elements), "q8_0_dequant" (34 bytes per 32 weights, one thread per
// element) and "q4_k_dequant" (144 bytes per 256 weights, one thread per
// pair of elements); n is the input's element count, threads in groups of
// 256.
#include <cstdint>

#include "server/device/op_support.h"

namespace vnxp {
namespace {

using namespace opsupport;

struct Params {
  uint32_t n;
};

struct BlockOp {
  const char* name;  // the op and its kernel function
  uint64_t block_weights;
  uint64_t block_bytes;
  uint64_t elements_per_thread;
};

void dequant(const BlockOp& b, const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  const char* op = b.name;
  if (in.empty() || out.empty()) refuse(op, "need 1 input, 1 output");
  Kernel k(op, b.name);
  const uint64_t n = elements(op, *in[0], "the input");
  require_bytes(op, *in[0], ceil_div(n, b.block_weights) * b.block_bytes, "the input");
  require_dtype(op, *out[0], DType::F32, "the output");
  require_bytes(op, *out[0], n * 4, "the output");
  require_threads(op, k, 256);
  const Params p{static_cast<uint32_t>(n)};
  k.run({{in[0], false}, {out[0], true}}, &p, sizeof p, {ceil_div(ceil_div(n, b.elements_per_thread), 256), 1, 1},
        {256, 1, 1});
}

constexpr BlockOp kQ4_0{"q4_0_dequant", 32, 18, 2};
constexpr BlockOp kQ8_0{"q8_0_dequant", 32, 34, 1};
constexpr BlockOp kQ4_K{"q4_k_dequant", 256, 144, 2};

const OpRegistrar reg_q4_0(kQ4_0.name, [](const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  dequant(kQ4_0, in, out);
});
const OpRegistrar reg_q8_0(kQ8_0.name, [](const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  dequant(kQ8_0, in, out);
});
const OpRegistrar reg_q4_k(kQ4_K.name, [](const std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
  dequant(kQ4_K, in, out);
});

}  // namespace
}  // namespace vnxp
