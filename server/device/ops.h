// Named device operations over native tensors: "attention", "layernorm",
// "matmul", "rope", "softmax", "q4_0_dequant", "q4_k_dequant",
// "q8_0_dequant", each registered by its own unit before main.
//
// An op checks its operands, builds the kernel of the same purpose from the
// device's library, copies the inputs to device buffers, runs one dispatch
// (groups × threads), waits for it and copies the outputs back. Operand
// sizes, group limits and 32-bit dimensions are checked before anything is
// dispatched; a refusal throws std::runtime_error "<op>: <reason>".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/weights/tensor.h"

namespace vnxp {

using OpFn = std::function<void(const std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs)>;

class OpRegistry {
 public:
  static OpRegistry& instance();
  // Inserts or replaces: the last registration of a name wins.
  void reg(const std::string& name, OpFn fn);
  // Throws std::runtime_error "OpRegistry: unknown op '<name>'".
  void dispatch(const std::string& name, const std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs);
  bool has(const std::string& name) const;

 private:
  std::unordered_map<std::string, OpFn> ops_;
};

struct OpRegistrar {
  OpRegistrar(const char* name, OpFn fn);
};

// What the calling thread's last dispatch ran: the kernel, its grid and its
// constant block's bytes. Tools and tests read it to see the geometry.
struct DispatchRecord {
  std::string kernel;
  std::array<size_t, 3> groups{};
  std::array<size_t, 3> threads{};
  std::vector<uint8_t> constants;
};
const DispatchRecord& last_dispatch();

}  // namespace vnxp
