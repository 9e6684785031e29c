// The Neural Engine device: compiles a MIL program with its weight blobs,
// loads it, evaluates it on surfaces and unloads it, through the system's
// Neural Engine framework.
//
// The framework is reached through AneFramework. On this platform the
// framework cannot be loaded, so the process-wide device is unavailable
// (its banner says so) and every call refuses; tests drive the device
// through a test double of the interface. Surfaces are host buffer records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vnxp {

// The calls the device makes into the framework. Objects are opaque; every
// call carries the quality-of-service value 21.
class AneFramework {
 public:
  struct WeightEntry {
    int64_t offset = 0;
    std::vector<uint8_t> data;
  };
  using WeightDict = std::map<std::string, WeightEntry>;

  virtual ~AneFramework() = default;
  // Loads the framework and finds its five classes; false when any is missing.
  virtual bool resolve_classes() = 0;
  virtual void* shared_connection() = 0;
  // Null when the framework refuses.
  virtual void* descriptor(const std::vector<uint8_t>& mil, const WeightDict& weights) = 0;
  virtual void* in_memory_model(void* descriptor) = 0;
  // The model's identifier text, empty when it has none.
  virtual std::string hex_string_identifier(void* model) = 0;
  // Each returns false on failure, with the framework's error description
  // in `error` (left empty when it gave no error object).
  virtual bool compile(void* model, int qos, std::string& error) = 0;
  virtual bool load(void* model, int qos, std::string& error) = 0;
  virtual void* surface_object(void* surface) = 0;
  virtual bool evaluate(void* model, int qos, void* input, void* output, std::string& error) = 0;
  virtual void unload(void* model, int qos) = 0;
  virtual void release(void* object) = 0;
};

// The framework at its system path; on this platform it never loads.
std::unique_ptr<AneFramework> system_ane_framework();

// A surface: a host buffer with the layout the framework would be asked for.
struct HostSurface {
  size_t width = 0;
  size_t height = 0;
  size_t bytes_per_element = 0;
  size_t bytes_per_row = 0;
  size_t alloc_size = 0;
  uint32_t pixel_format = 0;
  std::vector<uint8_t> bytes;
  int locks = 0;
};

class AneDevice {
 public:
  static constexpr int kQos = 21;

  // The process-wide device over the system framework.
  static AneDevice& instance();
  explicit AneDevice(std::unique_ptr<AneFramework> framework);
  ~AneDevice();

  bool available = false;
  void* client = nullptr;

  // Compiles and loads `mil` with its weight blobs (names relative to the
  // compile folder, inside it; payload at byte 64). The program is staged in
  // a private temporary folder, removed before returning. Throws
  // std::runtime_error with the framework's refusal.
  void* compile_and_load(const std::string& mil, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& weights);
  void eval(void* model, void* input_surface, void* output_surface);
  void unload(void* model);  // null is ignored

  // Surfaces: rows × cols elements of 2 (fp16) or 4 bytes.
  void* new_iosurface(size_t rows, size_t cols, bool fp16);
  void release_iosurface(void* surface);
  void* lock_surface(void* surface, bool read_only);
  void unlock_surface(void* surface, bool read_only);

  // The start-up banner's line: "  ANE:     available (_ANEClient direct)"
  // or "  ANE:     unavailable, Metal GPU fallback".
  std::string banner() const;

 private:
  std::unique_ptr<AneFramework> framework_;
};

}  // namespace vnxp
