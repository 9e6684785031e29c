// A reader for GGUF model files (version 3): the tensor index and each
// tensor's bytes as a native tensor. Metadata is skipped, except
// "general.alignment", which places the data section.
//
// Every count, string length, dimension and offset is checked against the
// file's size (with overflow-checked products) before anything is
// allocated, so a hostile header is refused quickly and without large
// allocations. Nothing of the server's model loading reads GGUF; the
// developer command `vnxm-tool gguf` does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/weights/tensor.h"

namespace vnxp {

// Metadata value types, numbered as in the format.
enum class GGUFType : uint32_t {
  UInt8 = 0, Int8 = 1, UInt16 = 2, Int16 = 3, UInt32 = 4, Int32 = 5, Float32 = 6, Bool = 7,
  String = 8, Array = 9, UInt64 = 10, Int64 = 11, Float64 = 12,
};

struct GGUFTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // as stored: the fastest-varying first
  uint32_t type = 0;           // GGML type number
  uint64_t offset = 0;         // from the start of the data section
  uint64_t nbytes = 0;         // true block size of its type
};

struct GGUFIndex {
  uint64_t alignment = 32;
  uint64_t data_start = 0;  // absolute file offset
  std::vector<GGUFTensorInfo> tensors;  // file order
};

// Reads bytes at an absolute offset; false when they are not all there.
class GGUFSource {
 public:
  virtual ~GGUFSource();
  virtual uint64_t size() const = 0;
  virtual bool read(uint64_t offset, void* out, size_t n) const = 0;
};

// The index of the bytes of a GGUF file; throws std::runtime_error
// ("gguf: ...") for anything malformed, unsupported or out of bounds.
GGUFIndex read_gguf_index(const GGUFSource& source);
GGUFIndex read_gguf_index(const uint8_t* data, size_t size);

// F16, Q4_0, Q8_0, Q4_K for 1, 2, 8, 12; F32 for 0. Any other type is
// refused (std::runtime_error naming it).
DType ggml_type_to_vnxp(uint32_t ggml_type);
// "F32", "F16", "Q4_0", "Q8_0", "Q4_K"; the GGML name of other known
// types; "type N" otherwise.
std::string ggml_type_name(uint32_t ggml_type);

// All tensors of the file, by name (shape = dims as stored).
std::unordered_map<std::string, Tensor> load_gguf(const std::string& path);

// One GGUF string (u64 length, bytes) from a stream; throws when the
// length exceeds what is left of the stream or the bytes are cut short.
std::string read_gguf_string(std::ifstream& in);
// Skips one metadata value of the given type; throws for an unknown type or
// a value cut short.
void skip_gguf_value(std::ifstream& in, GGUFType type);

// A source over an open file (its size taken at construction).
class GGUFFileSource final : public GGUFSource {
 public:
  explicit GGUFFileSource(const std::string& path);
  ~GGUFFileSource() override;
  GGUFFileSource(const GGUFFileSource&) = delete;
  GGUFFileSource& operator=(const GGUFFileSource&) = delete;
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t n) const override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace vnxp
