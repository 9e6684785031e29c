// Named custom kernels, the array layer's form of the platform framework's
// source-defined GPU kernels.
//
// A model builds a kernel object from a name, its input and output names
// and its GPU source text, and launches it with a grid, a threadgroup and
// template arguments, as it would on the GPU. Here the launch runs the CPU
// implementation registered under the kernel's name; the source text is
// kept with the object (for the family's own checks) but never compiled.
// Names ending in decimal digits (a template value folded into the name)
// find the implementation registered under the name without them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp::mx::fast {

using TemplateArg = std::variant<int, bool, Dtype>;
using TemplateArgs = std::vector<std::pair<std::string, TemplateArg>>;
using Dim3 = std::tuple<int, int, int>;

// Everything one launch hands to a CPU implementation.
struct KernelLaunch {
  std::string name;  // the kernel's full name (with any digits)
  const std::vector<std::string>* input_names = nullptr;
  std::vector<array> inputs;  // row-contiguous when the kernel asked for it
  std::vector<Shape> output_shapes;
  std::vector<Dtype> output_dtypes;
  Dim3 grid{1, 1, 1};
  Dim3 threadgroup{1, 1, 1};
  TemplateArgs template_args;

  // The input called `name`; throws std::invalid_argument when absent.
  const array& input(const std::string& name) const;
  // Template argument `name` as an int / dtype; throws when absent or of
  // another kind.
  int int_arg(const std::string& name) const;
  Dtype dtype_arg(const std::string& name) const;
};

using CpuKernel = std::function<std::vector<array>(const KernelLaunch&)>;

// The callable a kernel object is: (inputs, output shapes, output dtypes,
// grid, threadgroup, template arguments, output initial value, verbose).
using CustomKernelFn = std::function<std::vector<array>(
    const std::vector<array>&, const std::vector<Shape>&, const std::vector<Dtype>&, Dim3, Dim3, const TemplateArgs&,
    std::optional<float>, bool)>;

// A kernel object. Throws std::invalid_argument when no CPU implementation
// is known under `name` (or its digit-less stem).
CustomKernelFn metal_kernel(const std::string& name, const std::vector<std::string>& input_names,
                            const std::vector<std::string>& output_names, const std::string& source,
                            const std::string& header = "", bool ensure_row_contiguous = true,
                            bool atomic_outputs = false);

// Adds or replaces the CPU implementation of a kernel name.
void register_cpu_kernel(const std::string& name, CpuKernel fn);
// Whether a launch of `name` finds an implementation.
bool has_cpu_kernel(const std::string& name);

}  // namespace vnxp::mx::fast
