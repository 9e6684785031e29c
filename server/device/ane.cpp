/*
 * Runs programs on a Neural Engine through the AneFramework interface and keeps surfaces as plain
 * host memory. A program passes from name checks to a descriptor, a model object, files staged in
 * a temporary folder, then compile and load; the caller receives the model, passes it to eval and
 * finally hands it to unload. Availability is decided once, in the constructor, and
 * compile_and_load and eval throw without it. The surface methods never touch the framework, so
 * they work either way.
 */
#include "server/device/ane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vnxp {

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] constexpr const char* kFrameworkPath =
    "/System/Library/PrivateFrameworks/AppleNeuralEngine.framework/AppleNeuralEngine";
// Recorded as the offset of each dictionary entry; the staged file still holds the whole blob from
// byte 0.
constexpr int64_t kWeightPayloadOffset = 64;

// The system framework. Neither the framework at kFrameworkPath nor the
// Objective-C runtime its classes would be looked up in exists on this
// platform, so resolving fails and no other call is ever reached.
class SystemFramework final : public AneFramework {
 public:
  bool resolve_classes() override { return false; }
  void* shared_connection() override { return nullptr; }
  void* descriptor(const std::vector<uint8_t>&, const WeightDict&) override { return nullptr; }
  void* in_memory_model(void*) override { return nullptr; }
  std::string hex_string_identifier(void*) override { return {}; }
  bool compile(void*, int, std::string&) override { return false; }
  bool load(void*, int, std::string&) override { return false; }
  void* surface_object(void*) override { return nullptr; }
  bool evaluate(void*, int, void*, void*, std::string&) override { return false; }
  void unload(void*, int) override {}
  void release(void*) override {}
};

// A weight blob's name must stay inside the compile folder: relative, no
// empty, "." or ".." component.
bool weight_name_ok(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // Checks one component per pass: "weights/a.bin" yields "weights", then "a.bin". A doubled or
  // trailing slash yields an empty component and is refused. A null byte is refused because it
  // would cut the path short when passed to open.
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Creates the file exclusively, so an existing path is an error rather than overwritten. A weight
// named "model.mil" therefore fails here instead of replacing the program. Empty data still
// creates an empty file.
void write_file(const fs::path& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("ANE: cannot stage the program");
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      throw std::runtime_error("ANE: cannot stage the program");
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

// A private folder (mode 0700) under the temporary directory, removed with
// everything in it when the scope ends.
class StagingFolder {
 public:
  explicit StagingFolder(const std::string& hint) {
    std::string tmpl = (fs::temp_directory_path() / ("vnxp-ane-" + hint + "-XXXXXX")).string();
    // mkdtemp overwrites the trailing X characters in place, so the buffer must be writable, and
    // afterwards it holds the real name. If this throws, the destructor does not run, and there is
    // no folder to remove.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("ANE: cannot stage the program");
    path_ = tmpl;
  }
  ~StagingFolder() {
    // The error-code overload keeps remove_all from throwing on file system errors, which in a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reduces an identifier to at most 32 hex digits, so it cannot add a slash or dot to the folder
// name: "ab-12/../f" becomes "ab12f". With no hex digit left, the result is "model".
std::string identifier_hint(const std::string& id) {
  std::string out;
  for (char c : id) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
    if (out.size() == 32) break;
  }
  return out.empty() ? "model" : out;
}

}  // namespace

std::unique_ptr<AneFramework> system_ane_framework() { return std::make_unique<SystemFramework>(); }

AneDevice& AneDevice::instance() {
  // Created on first use, with initialisation guarded by the language against concurrent callers.
  // As it is never deleted, it stays usable while other static objects are being destroyed.
  static AneDevice* device = new AneDevice(system_ane_framework());  // never destroyed
  return *device;
}

// Takes ownership of the framework. The connection is requested only after the classes resolve;
// otherwise client stays null.
AneDevice::AneDevice(std::unique_ptr<AneFramework> framework) : framework_(std::move(framework)) {
  available = framework_->resolve_classes();
  if (available) client = framework_->shared_connection();
}

AneDevice::~AneDevice() = default;

std::string AneDevice::banner() const {
  return std::string("  ANE:     ") + (available ? "available (_ANEClient direct)" : "unavailable, Metal GPU fallback");
}

// The returned model belongs to the caller, who gives it up through unload. When this throws, the
// model has already been released.
void* AneDevice::compile_and_load(const std::string& mil,
                                  const std::vector<std::pair<std::string, std::vector<uint8_t>>>& weights) {
  if (!available) throw std::runtime_error("ANE: _ANEClient not available");
  // All names are checked before any framework object or file exists, so a refusal leaves nothing
  // to undo.
  for (const auto& [name, bytes] : weights) {
    if (!weight_name_ok(name)) throw std::runtime_error("ANE: weight name outside the compile folder");
  }
  const std::vector<uint8_t> mil_bytes(mil.begin(), mil.end());
  AneFramework::WeightDict dict;
  for (const auto& [name, bytes] : weights) dict["@model_path/" + name] = {kWeightPayloadOffset, bytes};

  void* desc = framework_->descriptor(mil_bytes, dict);
  if (desc == nullptr) throw std::runtime_error("ANE: failed to create model descriptor");
  void* model = framework_->in_memory_model(desc);
  // Released before the model is tested, so the descriptor is dropped on success and failure
  // alike.
  framework_->release(desc);
  if (model == nullptr) throw std::runtime_error("ANE: failed to create in-memory model");

  try {
    // The framework compiles from the staged files; the folder is private
    // and goes away once the model is loaded (or has failed).
    StagingFolder folder(identifier_hint(framework_->hex_string_identifier(model)));
    // Made even when there are no weights, so the staged layout has this folder regardless.
    fs::create_directories(folder.path() / "weights");
    write_file(folder.path() / "model.mil", mil_bytes.data(), mil_bytes.size());
    for (const auto& [name, bytes] : dict) {
      // Strips the prefix added to the key above: "@model_path/weights/w.bin" is staged as
      // "weights/w.bin" in the folder.
      const fs::path target = folder.path() / name.substr(std::string("@model_path/").size());
      fs::create_directories(target.parent_path());
      // A later blob of the same name has already replaced the earlier one
      // in the dictionary, so each file is written once.
      write_file(target, bytes.data.data(), bytes.data.size());
    }
    std::string error;
    if (!framework_->compile(model, kQos, error)) {
      throw std::runtime_error("ANE compile failed: " + (error.empty() ? std::string("unknown") : error));
    }
    // Loading happens while the staging folder still exists; the folder is removed when this block
    // ends.
    if (!framework_->load(model, kQos, error)) {
      throw std::runtime_error("ANE load failed: " + (error.empty() ? std::string("unknown") : error));
    }
  } catch (...) {
    // Covers staging errors as well as refusals by the framework. The folder is already gone here,
    // since unwinding destroys it before the handler runs.
    framework_->release(model);
    throw;
  }
  return model;
}

void AneDevice::eval(void* model, void* input_surface, void* output_surface) {
  if (!available) throw std::runtime_error("ANE: not available");
  void* in = framework_->surface_object(input_surface);
  void* out = framework_->surface_object(output_surface);
  std::string error;
  const bool ok = framework_->evaluate(model, kQos, in, out, error);
  // Both surface objects are released before the result is examined, so a failed evaluation does
  // not leak them.
  framework_->release(in);
  framework_->release(out);
  if (!ok) throw std::runtime_error("ANE eval failed: " + (error.empty() ? std::string("unknown") : error));
}

void AneDevice::unload(void* model) {
  if (model == nullptr) return;
  // The model must be unloaded while the object still exists, so release comes last. The handle
  // must not be used afterwards.
  framework_->unload(model, kQos);
  framework_->release(model);
}

void* AneDevice::new_iosurface(size_t rows, size_t cols, bool fp16) {
  // Sizes the system would refuse: overflowing or beyond 1 GiB.
  const size_t element = fp16 ? 2 : 4;
  size_t row_bytes = 0, total = 0;
  // The total is compared only after both multiplications have succeeded. Exactly 1 GiB passes:
  // 16384 rows of 32768 fp16 elements make 2^30 bytes, while the same surface with 4-byte elements
  // is refused with null.
  if (__builtin_mul_overflow(cols, element, &row_bytes) || __builtin_mul_overflow(row_bytes, rows, &total) ||
      total > (size_t{1} << 30)) {
    return nullptr;
  }
  auto* s = new HostSurface;
  s->bytes_per_element = element;
  s->width = cols;
  s->height = rows;
  // Rows are packed without padding. These products repeat the ones checked above, so they cannot
  // overflow.
  s->bytes_per_row = cols * s->bytes_per_element;
  s->alloc_size = s->bytes_per_row * rows;
  s->pixel_format = 0;
  s->bytes.assign(s->alloc_size, 0);
  return s;
}

// The cast restores the type that delete needs, so the pointer must come from new_iosurface; null
// is harmless.
void AneDevice::release_iosurface(void* surface) { delete static_cast<HostSurface*>(surface); }

// Locking only counts; it neither waits nor keeps other holders out. The returned pointer is valid
// until the surface is released.
void* AneDevice::lock_surface(void* surface, bool /*read_only*/) {
  auto* s = static_cast<HostSurface*>(surface);
  ++s->locks;
  return s->bytes.data();
}

// Takes back one lock, so nested locks need as many unlocks to bring the count to zero.
void AneDevice::unlock_surface(void* surface, bool /*read_only*/) { --static_cast<HostSurface*>(surface)->locks; }

}  // namespace vnxp
