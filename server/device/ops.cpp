// Keeps the table of named ops and carries out their dispatches through OpenCL. Registrars fill
// the table during static initialisation; dispatch() looks a name up and calls the op, which
// checks its operands with the helpers here, builds a Kernel and calls run(). That copies tensors
// to device buffers, queues the grid, reads the outputs back and leaves a per-thread record for
// last_dispatch(). Failures surface as std::runtime_error. The version macro has to be defined
// before any header pulls in CL/cl.h.
#define CL_TARGET_OPENCL_VERSION 120
#include "server/device/ops.h"

#include <CL/cl.h>

#include <stdexcept>

#include "server/device/metal_device.h"
#include "server/device/op_support.h"

namespace vnxp {

namespace {
// Filled by run() just before the grid is queued, so it also describes a dispatch that then failed
// and a grid with no threads.
thread_local DispatchRecord t_last;
}  // namespace

// A function-local static is built on first use, so registrars in other units find it ready
// whatever order the units initialise in.
OpRegistry& OpRegistry::instance() {
  static OpRegistry registry;
  return registry;
}

void OpRegistry::reg(const std::string& name, OpFn fn) { ops_[name] = std::move(fn); }

void OpRegistry::dispatch(const std::string& name, const std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs) {
  const auto it = ops_.find(name);
  if (it == ops_.end()) throw std::runtime_error("OpRegistry: unknown op '" + name + "'");
  it->second(inputs, outputs);
}

bool OpRegistry::has(const std::string& name) const { return ops_.contains(name); }

OpRegistrar::OpRegistrar(const char* name, OpFn fn) { OpRegistry::instance().reg(name, std::move(fn)); }

const DispatchRecord& last_dispatch() { return t_last; }

namespace opsupport {

void refuse(const char* op, const std::string& message) { throw std::runtime_error(std::string(op) + ": " + message); }

uint32_t u32(const char* op, uint64_t v, const char* what) {
  if (v > UINT32_MAX) refuse(op, std::string(what) + " " + std::to_string(v) + " does not fit 32 bits");
  return static_cast<uint32_t>(v);
}

// Rounds up without forming a + b - 1, which could overflow: 257 by 256 gives 1 + 1 = 2. b must
// not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t elements(const char* op, const Tensor& t, const char* what) {
  // The empty shape of a scalar holds one element.
  uint64_t n = 1;
  for (size_t d : t.shape) {
    // An overflowing product is pinned to UINT64_MAX, which u32() below refuses; a later dimension
    // of zero still brings the count to 0.
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) n = UINT64_MAX;
  }
  u32(op, n, (std::string(what) + "'s element count").c_str());
  return n;
}

void require_dtype(const char* op, const Tensor& t, DType dtype, const char* what) {
  // Indexed by the enum's integer value, so the order has to follow DType's.
  static const char* const names[] = {"F32", "F16", "BF16", "Q4_0", "Q8_0", "Q4_K"};
  if (t.dtype != dtype) refuse(op, std::string(what) + " must be " + names[static_cast<int>(dtype)]);
}

void require_bytes(const char* op, const Tensor& t, uint64_t bytes, const char* what) {
  // Larger tensors pass, and a null pointer is accepted when no bytes are needed.
  if (t.nbytes() < bytes || (bytes > 0 && t.data_ptr() == nullptr)) {
    refuse(op, std::string(what) + " holds " + std::to_string(t.nbytes()) + " bytes, " + std::to_string(bytes) +
                   " needed");
  }
}

void require_threads(const char* op, const Kernel& k, uint64_t threads) {
  if (threads == 0 || threads > k.max_threads()) {
    refuse(op, std::to_string(threads) + " threads per group; the device allows 1 to " +
                   std::to_string(k.max_threads()));
  }
}

Kernel::Kernel(const char* op, const char* function) : op_(op), function_(function) {
  MetalDevice& dev = MetalDevice::instance();
  if (dev.library == nullptr) refuse(op, "metallib not loaded");
  cl_int err = CL_SUCCESS;
  kernel_ = clCreateKernel(dev.library, function, &err);
  if (kernel_ == nullptr) refuse(op, "PSO build failed");
  size_t max = 0;
  if (clGetKernelWorkGroupInfo(kernel_, dev.device, CL_KERNEL_WORK_GROUP_SIZE, sizeof max, &max, nullptr) !=
      CL_SUCCESS) {
    // The destructor does not run when a constructor throws, so the kernel is released by hand.
    clReleaseKernel(kernel_);
    refuse(op, "PSO build failed");
  }
  max_threads_ = max;
}

Kernel::~Kernel() {
  if (kernel_) clReleaseKernel(kernel_);
}

void Kernel::run(const std::vector<Binding>& buffers, const void* constants, size_t constants_size,
                 std::array<size_t, 3> groups, std::array<size_t, 3> threads) {
  MetalDevice& dev = MetalDevice::instance();
  std::vector<cl_mem> mems;
  mems.reserve(buffers.size());
  // Buffers are released only once the queue is idle, on every path.
  struct Release {
    MetalDevice& dev;
    std::vector<cl_mem>& m;
    ~Release() {
      dev.commit_and_wait();
      for (cl_mem x : m) clReleaseMemObject(x);
    }
  } release{dev, mems};
  for (const Binding& b : buffers) {
    // Stored before the copy is queued, so a refusal still releases it. An empty tensor takes a
    // slot too, which keeps mems[i], buffers[i] and argument i in step.
    mems.push_back(dev.new_buffer(b.tensor->nbytes()));
    // Outputs are copied in as well, so that what a kernel leaves unwritten
    // comes back unchanged.
    if (b.tensor->nbytes() > 0) {
      if (clEnqueueWriteBuffer(dev.queue, mems.back(), CL_FALSE, 0, b.tensor->nbytes(), b.tensor->data_ptr(), 0,
                               nullptr, nullptr) != CL_SUCCESS) {
        refuse(op_.c_str(), "copying an operand to the device failed");
      }
    }
  }
  cl_uint index = 0;
  for (cl_mem& m : mems) {
    if (clSetKernelArg(kernel_, index++, sizeof(cl_mem), &m) != CL_SUCCESS) refuse(op_.c_str(), "binding a buffer failed");
  }
  // index now equals the number of buffers, the slot after the last of them.
  if (clSetKernelArg(kernel_, index, constants_size, constants) != CL_SUCCESS) {
    refuse(op_.c_str(), "binding the constants failed");
  }
  DispatchRecord& rec = t_last;
  rec.kernel = function_;
  rec.groups = groups;
  rec.threads = threads;
  rec.constants.assign(static_cast<const uint8_t*>(constants), static_cast<const uint8_t*>(constants) + constants_size);
  // OpenCL counts threads, not groups: {2, 1, 1} groups of {8, 8, 1} make a global size of {16, 8,
  // 1}.
  const size_t global[3] = {groups[0] * threads[0], groups[1] * threads[1], groups[2] * threads[2]};
  // OpenCL 1.2 rejects a zero global size. An empty grid is skipped instead, and the outputs come
  // back as they were copied in.
  if (global[0] != 0 && global[1] != 0 && global[2] != 0) {
    const cl_int err = clEnqueueNDRangeKernel(dev.queue, kernel_, 3, nullptr, global, threads.data(), 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
      dev.commit_and_wait();
      refuse(op_.c_str(), "dispatch failed (OpenCL error " + std::to_string(err) + ")");
    }
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    const Binding& b = buffers[i];
    if (b.output && b.tensor->nbytes() > 0 &&
        clEnqueueReadBuffer(dev.queue, mems[i], CL_FALSE, 0, b.tensor->nbytes(), b.tensor->data_ptr(), 0, nullptr,
                            nullptr) != CL_SUCCESS) {
      dev.commit_and_wait();
      refuse(op_.c_str(), "copying an output from the device failed");
    }
  }
  // The reads above do not block, so the tensors hold their results only after this wait.
  dev.commit_and_wait();
}

}  // namespace opsupport
}  // namespace vnxp
