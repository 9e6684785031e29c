// Finds an OpenCL device, opens a context and queue on it, and builds the kernel program from a
// source file. The first instance() call does all this under a mutex and later calls return the
// same object. Lack of a device is an exception, whereas a program that cannot be read or built
// just leaves the library null. The macro must come before the OpenCL header, because it selects
// the API version that header declares.
#define CL_TARGET_OPENCL_VERSION 120
#include "server/device/metal_device.h"

#include <CL/cl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vnxp {

namespace {

// 4 << 20 is 4,194,304 bytes, or 4 MiB.
constexpr size_t kMaxProgramBytes = 4u << 20;

// The program file's text, or empty when it cannot be read as a regular
// file of reasonable size.
std::string read_program(const std::string& path) {
  // Links are resolved first because O_NOFOLLOW below refuses a path whose last part is a link.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  const int fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  std::free(real);
  if (fd < 0) return {};
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxProgramBytes) {
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      text.append(buf, static_cast<size_t>(r));
      // Checked again while reading, since the file may have grown after fstat reported its size.
      if (text.size() > kMaxProgramBytes) {
        text.clear();
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

std::string default_library_path() {
  // A variable that is set but empty gives an empty path, which means no library and no fallback
  // to the default file.
  if (const char* env = std::getenv("VAR_NIX_METALLIB")) return env;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<size_t>(n));
  // Keeps the final slash: /opt/app/run becomes /opt/app/, ready for the file name.
  dir.resize(dir.rfind('/') + 1);
  return dir + "default.metallib";
}

std::mutex g_build_mu;
std::unique_ptr<MetalDevice> g_device;

}  // namespace

MetalDevice& MetalDevice::instance() {
  std::lock_guard lock(g_build_mu);
  if (!g_device) g_device.reset(new MetalDevice());
  return *g_device;
}

MetalDevice::MetalDevice() {
  cl_uint nplat = 0;
  if (clGetPlatformIDs(0, nullptr, &nplat) != CL_SUCCESS || nplat == 0) throw std::runtime_error("No Metal device found");
  std::vector<cl_platform_id> platforms(nplat);
  clGetPlatformIDs(nplat, platforms.data(), nullptr);
  cl_device_id chosen = nullptr;
  // GPUs are sought on all platforms before other types are considered, so a GPU on the second
  // platform beats a CPU on the first. The inner break leaves just the platform loop, hence the
  // second check after it.
  for (cl_device_type type : {cl_device_type{CL_DEVICE_TYPE_GPU}, cl_device_type{CL_DEVICE_TYPE_ALL}}) {
    for (cl_platform_id p : platforms) {
      if (clGetDeviceIDs(p, type, 1, &chosen, nullptr) == CL_SUCCESS && chosen != nullptr) break;
      chosen = nullptr;
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) throw std::runtime_error("No Metal device found");
  cl_int err = CL_SUCCESS;
  cl_context ctx = clCreateContext(nullptr, 1, &chosen, nullptr, nullptr, &err);
  if (ctx == nullptr) throw std::runtime_error("No Metal device found");
  cl_command_queue q = clCreateCommandQueue(ctx, chosen, 0, &err);  // in order
  if (q == nullptr) {
    // A constructor that throws does not get its destructor run, so the context has to be released
    // by hand.
    clReleaseContext(ctx);
    throw std::runtime_error("No Metal device found");
  }
  device = chosen;
  context = ctx;
  queue = q;
  load_library(default_library_path());
}

MetalDevice::~MetalDevice() {
  if (library) clReleaseProgram(library);
  if (queue) clReleaseCommandQueue(queue);
  if (context) clReleaseContext(context);
}

void MetalDevice::load_library(const std::string& path) {
  // The old program goes first, so every early return below leaves the library null and not stale.
  if (library) {
    clReleaseProgram(library);
    library = nullptr;
  }
  if (path.empty()) return;
  const std::string text = read_program(path);
  if (text.empty()) return;
  const char* src = text.c_str();
  const size_t len = text.size();
  cl_int err = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, 1, &src, &len, &err);
  if (program == nullptr) return;
  // A program that does not build is dropped quietly: the ops say
  // "metallib not loaded".
  if (clBuildProgram(program, 1, &device, "-cl-std=CL1.2", nullptr, nullptr) != CL_SUCCESS) {
    clReleaseProgram(program);
    return;
  }
  library = program;
}

void MetalDevice::reload_library_for_tests(const std::string& path) { load_library(path); }

_cl_mem* MetalDevice::new_buffer(size_t length) {
  cl_int err = CL_SUCCESS;
  // OpenCL rejects buffers of size zero, so an empty request is given one byte.
  cl_mem m = clCreateBuffer(context, CL_MEM_READ_WRITE, length == 0 ? 1 : length, nullptr, &err);
  if (m == nullptr) throw std::runtime_error("device buffer of " + std::to_string(length) + " bytes refused");
  return m;
}

void MetalDevice::commit_and_wait() { clFinish(queue); }

}  // namespace vnxp
