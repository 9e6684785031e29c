// Block-quantized ".qz" shards: the Int8 and NF4 codecs over 32-bit floats
// and the file holding one layer group's quantized tensors.
//
// File (little-endian, no padding): "QZ01", u8 format, u32 record count,
// then per record: u16 name length, name, u8 dimension count, u32 per
// dimension, u16 block size, u32 scale count, f32 scales, u32 code byte
// count, codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vnxp {

enum class CompressFormat : uint32_t { None = 0, Int8 = 1, NF4 = 2 };

inline constexpr int32_t kInt8Block = 2048;
inline constexpr int32_t kNF4Block = 64;

// The 16 NF4 levels, index = 4-bit code.
extern const std::array<float, 16> NF4_LEVELS;
inline constexpr char QZ_MAGIC[4] = {'Q', 'Z', '0', '1'};

// One quantized tensor. Int8: one signed code per element. NF4: two codes a
// byte, element 2j in the low nibble of byte j. One absmax per block.
struct QuantBlock {
  std::vector<uint8_t> codes;
  std::vector<float> absmax;
  int32_t block_size = 0;
  CompressFormat format = CompressFormat::None;
  std::vector<uint64_t> shape;
};

QuantBlock quantize(const float* data, size_t n, CompressFormat format, std::vector<uint64_t> shape);
QuantBlock quantize_int8(const float* data, size_t n, std::vector<uint64_t> shape);
QuantBlock quantize_nf4(const float* data, size_t n, std::vector<uint64_t> shape);

// Decoders never read past the codes or scales they are given.
std::vector<float> dequantize(const QuantBlock& block);
// How many values dequantize() returns for the block, and its values
// [lo, hi) written to out[lo, hi) (hi is cut to that count): the same
// values, so one record can be decoded on several threads.
size_t dequantized_count(const QuantBlock& block);
void dequantize_range(const QuantBlock& block, float* out, size_t lo, size_t hi);
std::vector<float> dequantize_int8(const QuantBlock& block);
std::vector<float> dequantize_nf4(const QuantBlock& block);

// Whether a block's counts agree with its shape and codec (code bytes,
// scale count, block size); the reader refuses records that do not.
bool block_consistent(const QuantBlock& block);

using QzRecords = std::vector<std::pair<std::string, QuantBlock>>;

// Writes to a temporary file beside `path`, flushes, syncs and renames it
// into place; throws std::runtime_error naming the file on any failure, and
// for a record that does not fit the format's field widths.
void write_compressed_shard(const std::string& path, const QzRecords& records, CompressFormat format);
// Reads and checks every record (counts bounded by the file size before
// anything is allocated, each record consistent with its shape); throws
// std::runtime_error "read_compressed_shard: ..." otherwise.
QzRecords read_compressed_shard(const std::string& path);
// The same over bytes in memory (`what` names them in messages).
QzRecords parse_compressed_shard(const uint8_t* data, size_t size, const std::string& what);

std::string compressed_shard_path(const std::string& folder, const std::string& key, CompressFormat format);
bool prefetch_allowed(CompressFormat format);
// "none", "int8", "nf4" in any case; false leaves `out` alone.
bool parse_compress_name(const std::string& name, CompressFormat& out);
const char* compress_name(CompressFormat format);

// A name fit for a message: printable ASCII kept, other bytes as '?', at
// most 80 characters.
std::string printable_name(const std::string& name);

}  // namespace vnxp
