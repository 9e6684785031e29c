// Graph compilation hook. Operations already run eagerly as fused CPU
// kernels, so compiling returns the function itself.
#pragma once

#include <functional>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp::mx {

using CompiledFn = std::function<std::vector<array>(const std::vector<array>&)>;

CompiledFn compile(CompiledFn fn, bool shapeless = false);

}  // namespace vnxp::mx
