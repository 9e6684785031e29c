// The process-wide compute device of the native tensor layer.
//
// On this platform the device is OpenCL (the first platform's first GPU,
// else its first device of any kind; pocl gives a CPU device): one context,
// one in-order command queue, and the kernel "library", an OpenCL C program
// file built for the device at construction. The file is VAR_NIX_METALLIB
// when set, else default.metallib beside the running program; a missing or
// unbuildable file leaves `library` null, which the ops report.
#pragma once

#include <cstddef>
#include <string>

// OpenCL's handle types, declared here so that this header does not bring
// in the OpenCL headers.
struct _cl_context;
struct _cl_device_id;
struct _cl_command_queue;
struct _cl_program;
struct _cl_mem;

namespace vnxp {

class MetalDevice {
 public:
  // Builds the device on the first call; throws std::runtime_error "No Metal
  // device found" when no compute device exists (the next call tries again).
  static MetalDevice& instance();

  _cl_device_id* device = nullptr;
  _cl_context* context = nullptr;
  _cl_command_queue* queue = nullptr;
  _cl_program* library = nullptr;

  // A new device buffer of `length` bytes (at least one byte is allocated);
  // the caller owns it (clReleaseMemObject). Throws std::runtime_error.
  _cl_mem* new_buffer(size_t length);
  // Waits until everything enqueued on the queue has completed.
  void commit_and_wait();

  // Replaces the kernel library with the program file at `path` (empty:
  // none), as construction would load it; for tests of the ops' refusals.
  void reload_library_for_tests(const std::string& path);

  MetalDevice(const MetalDevice&) = delete;
  MetalDevice& operator=(const MetalDevice&) = delete;
  ~MetalDevice();

 private:
  MetalDevice();
  void load_library(const std::string& path);
};

}  // namespace vnxp
