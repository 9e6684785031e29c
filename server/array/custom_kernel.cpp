/*
 * Runs named custom kernels as CPU functions kept in one mutex-guarded table. metal_kernel finds
 * the function by name and returns a closure; each call checks the argument counts, packs
 * everything into a KernelLaunch and passes that to the function, which can look up inputs and
 * template arguments by name. Source text is ignored, so a kernel outside the built-in entries
 * must be registered before metal_kernel is asked for it.
 */
#include "server/array/custom_kernel.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "server/array/gated_delta.hpp"
#include "server/array/internal.hpp"

namespace vnxp::mx::fast {

namespace {

// The constructor fills the map without locking because the function-local static in table() is
// initialised by one thread; later access to fns must hold mu.
struct KernelTable {
  KernelTable() {
    fns["gated_delta_step"] = detail::gated_delta_plain;
    fns["gated_delta_step_blocked_tb"] = detail::gated_delta_blocked;
  }
  std::mutex mu;
  std::map<std::string, CpuKernel> fns;
};

// The table starts with the layer's own kernels, listed here rather than
// registered from their files, so a static link never drops them.
KernelTable& table() {
  static KernelTable t;
  return t;
}

// Strips trailing digits so that one entry serves a family of numbered names:
// "gated_delta_step_blocked_tb128" becomes "gated_delta_step_blocked_tb".
std::string stem_of(const std::string& name) {
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1])) != 0) --end;
  return name.substr(0, end);
}

std::optional<CpuKernel> lookup(const std::string& name) {
  KernelTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.fns.find(name);
  // The exact name is tried first, so a kernel registered with its digits takes precedence over
  // its family's entry.
  if (it == t.fns.end()) it = t.fns.find(stem_of(name));
  if (it == t.fns.end()) return std::nullopt;
  // Returns a copy, so the kernel later runs without the lock and a replaced entry cannot
  // invalidate it.
  return it->second;
}

}  // namespace

const array& KernelLaunch::input(const std::string& want) const {
  // Names and inputs pair up by position; the returned reference points into this launch and must
  // not outlive it.
  if (input_names != nullptr)
    for (size_t i = 0; i < input_names->size() && i < inputs.size(); ++i)
      if ((*input_names)[i] == want) return inputs[i];
  throw std::invalid_argument("kernel " + name + ": no input named " + want);
}

int KernelLaunch::int_arg(const std::string& want) const {
  for (const auto& [n, v] : template_args)
    if (n == want) {
      // The stored type must match exactly: nothing is converted, and the first entry with the
      // name decides.
      if (const int* i = std::get_if<int>(&v)) return *i;
      throw std::invalid_argument("kernel " + name + ": template argument " + want + " is not an integer");
    }
  throw std::invalid_argument("kernel " + name + ": no template argument " + want);
}

Dtype KernelLaunch::dtype_arg(const std::string& want) const {
  for (const auto& [n, v] : template_args)
    if (n == want) {
      if (const Dtype* d = std::get_if<Dtype>(&v)) return *d;
      throw std::invalid_argument("kernel " + name + ": template argument " + want + " is not a type");
    }
  throw std::invalid_argument("kernel " + name + ": no template argument " + want);
}

void register_cpu_kernel(const std::string& name, CpuKernel fn) {
  KernelTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Replaces an existing entry, but closures already built by metal_kernel keep the function they
  // copied.
  t.fns[name] = std::move(fn);
}

bool has_cpu_kernel(const std::string& name) { return lookup(name).has_value(); }

CustomKernelFn metal_kernel(const std::string& name, const std::vector<std::string>& input_names,
                            const std::vector<std::string>& output_names, const std::string& source,
                            const std::string& header, bool ensure_row_contiguous, bool atomic_outputs) {
  (void)source;
  (void)header;
  (void)atomic_outputs;
  std::optional<CpuKernel> fn = lookup(name);
  if (!fn) throw std::invalid_argument("no CPU implementation of kernel " + name);
  // Copies of the closure share this list and keep it alive for the raw pointer placed in each
  // launch.
  auto names = std::make_shared<const std::vector<std::string>>(input_names);
  const size_t n_out = output_names.size();
  return [name, names, n_out, ensure_row_contiguous, impl = *fn](
             const std::vector<array>& inputs, const std::vector<Shape>& shapes, const std::vector<Dtype>& dtypes,
             Dim3 grid, Dim3 threadgroup, const TemplateArgs& targs, std::optional<float> init_value,
             bool verbose) -> std::vector<array> {
    (void)init_value;
    (void)verbose;
    if (inputs.size() != names->size())
      throw std::invalid_argument("kernel " + name + ": " + std::to_string(inputs.size()) + " inputs given, " +
                                  std::to_string(names->size()) + " declared");
    if (shapes.size() != n_out || dtypes.size() != n_out)
      throw std::invalid_argument("kernel " + name + ": output shapes and types must match its outputs");
    KernelLaunch launch;
    launch.name = name;
    launch.input_names = names.get();
    launch.inputs.reserve(inputs.size());
    for (const array& a : inputs) launch.inputs.push_back(ensure_row_contiguous ? detail::contiguous(a) : a);
    launch.output_shapes = shapes;
    launch.output_dtypes = dtypes;
    launch.grid = grid;
    launch.threadgroup = threadgroup;
    launch.template_args = targs;
    std::vector<array> out = impl(launch);
    if (out.size() != n_out) throw std::logic_error("kernel " + name + " gave the wrong number of outputs");
    return out;
  };
}

}  // namespace vnxp::mx::fast
