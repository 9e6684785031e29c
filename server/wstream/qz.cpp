/*
 * Quantizes float tensors to 8-bit or 4-bit codes with one scale per block, decodes them again,
 * and stores them in .qz files. Quantizing fills a QuantBlock with codes, the largest magnitude of
 * each block and the shape; the writer lays a list of these out in little-endian form and renames
 * the file into place. On the way back the parser checks each length against the bytes left, and
 * block_consistent ties the counts to the shape before a block is returned. One format byte covers
 * a whole file, so its records must share a codec.
 */
#include "server/wstream/qz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vnxp {

namespace {

float bits_to_float(uint32_t b) { return std::bit_cast<float>(b); }

// 1/127 rounded to single precision; the decoder multiplies by it.
const float kInv127 = bits_to_float(0x3C010204u);

// Adding the remainder test instead of d - 1 cannot overflow. 130 over 64 gives 2 + 1 = 3, and 0
// gives 0.
uint64_t ceil_div(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Product of the dimensions; nothing on overflow. An empty shape is one
// element (a scalar).
std::optional<uint64_t> element_count(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    // Tested by division before multiplying, because an unsigned product would wrap silently. The
    // zero test avoids dividing by a zero dimension, after which the product stays 0.
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

float block_absmax(const float* x, size_t n) {
  float amax = 0;
  for (size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > amax) amax = a;  // NaN compares false and is passed over
  }
  return amax;
}

}  // namespace

// A stored NF4 code is an index into this table, so its order and values are part of the file
// format. Writing bit patterns avoids any rounding of decimal literals. Index 7 is the zero level,
// which quantize_nf4 relies on.
const std::array<float, 16> NF4_LEVELS = {
    bits_to_float(0xBF800000u), bits_to_float(0xBF3239B1u), bits_to_float(0xBF066B30u), bits_to_float(0xBECA3800u),
    bits_to_float(0xBE91A24Du), bits_to_float(0xBE3D2569u), bits_to_float(0xBDBA7872u), 0.0f,
    bits_to_float(0x3DA2FAFBu), bits_to_float(0x3E24CAE4u), bits_to_float(0x3E7C04E0u), bits_to_float(0x3EAD040Eu),
    bits_to_float(0x3EE1A4B8u), bits_to_float(0x3F1007ABu), bits_to_float(0x3F3913B3u), bits_to_float(0x3F800000u)};

QuantBlock quantize_int8(const float* data, size_t n, std::vector<uint64_t> shape) {
  QuantBlock b;
  b.codes.assign(n, 0);
  b.absmax.assign(ceil_div(n, kInt8Block), 0.0f);
  b.block_size = kInt8Block;
  b.format = CompressFormat::Int8;
  b.shape = std::move(shape);
  for (size_t blk = 0; blk < b.absmax.size(); ++blk) {
    // The last block may be shorter than the others; its scale comes from the values it has.
    const size_t lo = blk * kInt8Block, hi = std::min(n, lo + kInt8Block);
    const float amax = block_absmax(data + lo, hi - lo);
    b.absmax[blk] = amax;
    // A block without a nonzero value gets scale 0, and so zero codes, instead of a division by
    // zero. With amax 2.0 the scale is 63.5: the value 1.0 becomes code 64, which decodes to about
    // 1.008.
    const float scale = amax > 0 ? 127.0f / amax : 0.0f;
    for (size_t i = lo; i < hi; ++i) {
      float q = std::round(scale * data[i]);  // ties away from zero
      // The negated comparison is also true for NaN, which becomes 0. Clamping to ±127 keeps the
      // codes symmetric and the cast below in range, since converting an out-of-range float is
      // undefined.
      if (!(q >= -127.0f)) q = std::isnan(q) ? 0.0f : -127.0f;
      if (q > 127.0f) q = 127.0f;
      // Going through int8_t stores negatives in two's complement, which the decoder undoes: -127
      // is kept as 0x81.
      b.codes[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
    }
  }
  return b;
}

QuantBlock quantize_nf4(const float* data, size_t n, std::vector<uint64_t> shape) {
  QuantBlock b;
  // Two codes share a byte, rounded up: 5 values take 3 bytes, and the high half of the last one
  // stays 0.
  b.codes.assign((n + 1) / 2, 0);
  b.absmax.assign(ceil_div(n, kNF4Block), 0.0f);
  b.block_size = kNF4Block;
  b.format = CompressFormat::NF4;
  b.shape = std::move(shape);
  for (size_t blk = 0; blk < b.absmax.size(); ++blk) {
    const size_t lo = blk * kNF4Block, hi = std::min(n, lo + kNF4Block);
    const float amax = block_absmax(data + lo, hi - lo);
    b.absmax[blk] = amax;
    const float inv = amax > 0 ? 1.0f / amax : 0.0f;
    for (size_t i = lo; i < hi; ++i) {
      const float v = inv * data[i];
      int best = 0;
      float best_d = std::fabs(v - NF4_LEVELS[0]);
      for (int k = 1; k < 16; ++k) {
        const float d = std::fabs(v - NF4_LEVELS[static_cast<size_t>(k)]);
        // Strictly less, so a value midway between two levels keeps the lower index.
        if (d < best_d) {
          best_d = d;
          best = k;
        }
      }
      // Comparisons with NaN are false, so the search would have stayed at index 0; NaN is stored
      // as the zero level instead.
      if (std::isnan(v)) best = 7;
      uint8_t& byte = b.codes[i / 2];
      // Even elements take the low half, odd ones the high half, each leaving its neighbour alone:
      // codes 3 and 12 give 0x03, then 0xC3.
      byte = static_cast<uint8_t>(i % 2 == 0 ? (byte & 0xF0) | best : (byte & 0x0F) | (best << 4));
    }
  }
  return b;
}

QuantBlock quantize(const float* data, size_t n, CompressFormat format, std::vector<uint64_t> shape) {
  switch (format) {
    case CompressFormat::Int8: return quantize_int8(data, n, std::move(shape));
    case CompressFormat::NF4: return quantize_nf4(data, n, std::move(shape));
    case CompressFormat::None: throw std::invalid_argument("quantize: CompressFormat::None is not a codec");
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  throw std::invalid_argument("quantize: unknown CompressFormat");
}

namespace {

// The format is a parameter so that dequantize_int8 and dequantize_nf4 read the codes their own
// way whatever b.format says.
size_t count_as(const QuantBlock& b, CompressFormat f) {
  if (f == CompressFormat::NF4) {
    // As many values as the shape holds (an empty shape is one scalar),
    // never more than the codes can hold.
    const auto c = element_count(b.shape);
    // The shape tells a padding half from a real value: 3 bytes could hold 6, but a shape of 5
    // elements gives 5. A shape whose product overflows falls back to the capacity.
    return c && *c <= b.codes.size() * 2 ? static_cast<size_t>(*c) : b.codes.size() * 2;
  }
  return b.codes.size();
}

// Elements [lo, hi) of the block's values read as format `f`, hi at most
// count_as(b, f). Elements past the last scale (every element, without a
// block size) are zero. Each element depends only on its own code and
// scale, so ranges may be decoded on different threads.
void decode_as(const QuantBlock& b, CompressFormat f, float* out, size_t lo, size_t hi) {
  // `out` is the start of the whole value array, not of the range: element i goes to out[i], so
  // callers pass the same pointer for each range.
  if (lo >= hi) return;
  // End of the elements that have a scale, held within [lo, hi]. With 3 scales of block size 64 it
  // is 192 for the range [128, 256); for [200, 256) it is 200, and the whole range is zero-filled.
  const size_t scaled =
      b.block_size <= 0 ? lo : std::max(lo, std::min(hi, b.absmax.size() * static_cast<size_t>(b.block_size)));
  if (b.block_size > 0) {
    const auto bs = static_cast<size_t>(b.block_size);
    if (f == CompressFormat::Int8) {
      // The order of the products matters: float multiplication is not associative, so another
      // grouping could change the last bit of a result.
      for (size_t i = lo; i < scaled; ++i)
        out[i] = (b.absmax[i / bs] * static_cast<float>(static_cast<int8_t>(b.codes[i]))) * kInv127;
    } else {
      for (size_t i = lo; i < scaled; ++i) {
        const uint8_t byte = b.codes[i / 2];
        const uint8_t nib = i % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
        out[i] = b.absmax[i / bs] * NF4_LEVELS[nib];
      }
    }
  }
  std::fill(out + scaled, out + hi, 0.0f);
}

}  // namespace

size_t dequantized_count(const QuantBlock& b) { return count_as(b, b.format); }

void dequantize_range(const QuantBlock& b, float* out, size_t lo, size_t hi) {
  if (b.format == CompressFormat::None) throw std::invalid_argument("dequantize: CompressFormat::None has no data");
  // Clipping hi keeps reads within the codes; a lo at or past the count then decodes nothing.
  decode_as(b, b.format, out, lo, std::min(hi, dequantized_count(b)));
}

std::vector<float> dequantize_int8(const QuantBlock& b) {
  std::vector<float> out(count_as(b, CompressFormat::Int8));
  decode_as(b, CompressFormat::Int8, out.data(), 0, out.size());
  return out;
}

std::vector<float> dequantize_nf4(const QuantBlock& b) {
  std::vector<float> out(count_as(b, CompressFormat::NF4));
  decode_as(b, CompressFormat::NF4, out.data(), 0, out.size());
  return out;
}

std::vector<float> dequantize(const QuantBlock& b) {
  switch (b.format) {
    case CompressFormat::Int8: return dequantize_int8(b);
    case CompressFormat::NF4: return dequantize_nf4(b);
    case CompressFormat::None: throw std::invalid_argument("dequantize: CompressFormat::None has no data");
  }
  throw std::invalid_argument("dequantize: unknown CompressFormat");
}

// Decides whether codes and scales match the shape exactly, with the codec's own block size. For
// NF4 a 3 x 5 shape has 15 elements and needs 8 code bytes; 7 or 9 are refused, as is a shape
// whose product overflows.
bool block_consistent(const QuantBlock& b) {
  const auto n = element_count(b.shape);
  if (!n) return false;
  switch (b.format) {
    case CompressFormat::Int8:
      return b.block_size == kInt8Block && b.codes.size() == *n && b.absmax.size() == ceil_div(*n, kInt8Block);
    case CompressFormat::NF4:
      return b.block_size == kNF4Block && b.codes.size() == (*n + 1) / 2 && b.absmax.size() == ceil_div(*n, kNF4Block);
    default: return false;
  }
}

// Makes a tensor name fit for an error message, since one from a damaged file may hold control
// bytes or be very long. Each byte outside printable ASCII becomes '?', so one UTF-8 character may
// give several, and after 80 characters "..." ends the text.
std::string printable_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (out.size() >= 80) {
      out += "...";
      break;
    }
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

namespace {

// Appends the low `bytes` bytes, lowest first: 0x0102 in two bytes is 02 01. Higher bits are
// dropped without notice, so the writer checks ranges beforehand.
void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes all of `data` to fd; false on any error.
bool write_all(int fd, const char* data, size_t n) {
  // write may accept only part of the data, so the loop carries on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void write_compressed_shard(const std::string& path, const QzRecords& records, CompressFormat format) {
  if (records.size() > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("write_compressed_shard: too many records for " + path);
  // The header is the magic, a 1-byte format and a 4-byte record count. Each record then holds
  // name length (2) and name, dimension count (1) and dimensions (4 each), block size (2), scale
  // count (4) and scales (4 each), code count (4) and codes. parse_compressed_shard reads the same
  // order, so both must change together.
  std::string out(QZ_MAGIC, 4);
  put(out, static_cast<uint32_t>(format), 1);
  put(out, records.size(), 4);
  for (const auto& [name, b] : records) {
    const std::string shown = printable_name(name);
    // Each limit is the largest value its field can hold. The whole image is built in memory
    // before any file is opened, so a refusal leaves nothing on disk.
    if (name.size() > 0xFFFF || b.shape.size() > 0xFF || b.block_size < 0 || b.block_size > 0xFFFF ||
        b.absmax.size() > 0xFFFFFFFFu || b.codes.size() > 0xFFFFFFFFu)
      throw std::runtime_error("write_compressed_shard: tensor '" + shown + "' does not fit the .qz fields");
    for (uint64_t d : b.shape)
      if (d > 0xFFFFFFFFu) throw std::runtime_error("write_compressed_shard: tensor '" + shown + "' is too large");
    put(out, name.size(), 2);
    out += name;
    put(out, b.shape.size(), 1);
    for (uint64_t d : b.shape) put(out, d, 4);
    put(out, static_cast<uint32_t>(b.block_size), 2);
    put(out, b.absmax.size(), 4);
    for (float f : b.absmax) put(out, std::bit_cast<uint32_t>(f), 4);
    put(out, b.codes.size(), 4);
    out.append(reinterpret_cast<const char*>(b.codes.data()), b.codes.size());
  }
  // Written beside, synced, then renamed: a reader never sees half a file.
  const std::string tmp = path + ".tmp";
  // The temporary file lies in the same folder because rename replaces a file atomically only
  // within one filesystem. O_TRUNC clears what an interrupted run may have left.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error("write_compressed_shard: cannot open " + tmp);
  // Synced before the rename, so that after a crash the final name does not refer to data that had
  // not reached the disk.
  const bool ok = write_all(fd, out.data(), out.size()) && ::fsync(fd) == 0;
  // Closed even after a failed write, and its own error counts, since some filesystems report a
  // write failure only here.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("write_compressed_shard: cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("write_compressed_shard: cannot rename " + tmp + " to " + path);
  }
}

namespace {

// A cursor over the input: p and left move together, and a refused take changes neither.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool take(void* out, size_t n) {
    if (n > left) return false;
    // memcpy must not get a null pointer even for zero bytes, and empty input may have one.
    if (n > 0) std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  template <typename T>
  bool num(T& v, int bytes) {
    uint8_t buf[8] = {};
    if (!take(buf, static_cast<size_t>(bytes))) return false;
    uint64_t x = 0;
    // Runs from the last byte to the first, as the lowest was written first: 02 01 gives 0x0102.
    // `bytes` must not exceed 8.
    for (int i = bytes - 1; i >= 0; --i) x = (x << 8) | buf[i];
    v = static_cast<T>(x);
    return true;
  }
};

// A read error naming the file and, once its name is read, the tensor
// (else the record's number), so a damaged shard can be found.
[[noreturn]] void bad(const char* what, const std::string& file, const std::string* tensor = nullptr,
                      uint32_t record = 0) {
  // Records count from 1 here, so 0 means that the header was being read and no record is named.
  std::string where;
  if (tensor != nullptr) where = " of tensor '" + printable_name(*tensor) + "'";
  else if (record > 0) where = " of record " + std::to_string(record);
  throw std::runtime_error(std::string("read_compressed_shard: ") + what + where + " in " + file);
}

}  // namespace

QzRecords parse_compressed_shard(const uint8_t* data, size_t size, const std::string& what) {
  Reader r{data, size};
  char magic[4];
  if (!r.take(magic, 4) || std::memcmp(magic, QZ_MAGIC, 4) != 0)
    throw std::runtime_error("read_compressed_shard: bad magic in " + what);
  uint8_t format = 0;
  uint32_t count = 0;
  if (!r.num(format, 1) || !r.num(count, 4)) bad("truncated field", what);
  // The value for None is refused too: it has no codec to decode with.
  if (format != static_cast<uint8_t>(CompressFormat::Int8) && format != static_cast<uint8_t>(CompressFormat::NF4))
    throw std::runtime_error("read_compressed_shard: unknown format " + std::to_string(format) + " in " + what);
  // Each record takes at least 13 bytes: a count the file cannot hold is
  // refused before anything is reserved.
  if (count > r.left / 13) bad("truncated field", what);
  QzRecords out;
  out.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    uint16_t name_len = 0;
    if (!r.num(name_len, 2)) bad("truncated field", what, nullptr, k + 1);
    // Must come before the string is built, which would otherwise read past the end of the input.
    if (name_len > r.left) bad("truncated name", what, nullptr, k + 1);
    std::string name(reinterpret_cast<const char*>(r.p), name_len);
    r.p += name_len;
    r.left -= name_len;
    QuantBlock b;
    b.format = static_cast<CompressFormat>(format);
    uint8_t ndim = 0;
    if (!r.num(ndim, 1)) bad("truncated field", what, &name);
    if (static_cast<size_t>(ndim) * 4 > r.left) bad("truncated field", what, &name);
    b.shape.resize(ndim);
    for (auto& d : b.shape) {
      uint32_t v = 0;
      // The result needs no test: the check before the resize made sure that all dimensions are
      // there. The scales below work the same way.
      r.num(v, 4);
      d = v;
    }
    uint16_t block = 0;
    uint32_t scales = 0;
    if (!r.num(block, 2) || !r.num(scales, 4)) bad("truncated field", what, &name);
    b.block_size = block;
    // Widened first because the product can wrap in 32 bits: 0x40000000 scales times 4 would give
    // 0 and pass.
    if (static_cast<uint64_t>(scales) * 4 > r.left) bad("truncated absmax", what, &name);
    b.absmax.resize(scales);
    for (auto& f : b.absmax) {
      uint32_t v = 0;
      r.num(v, 4);
      f = std::bit_cast<float>(v);
    }
    uint32_t ncodes = 0;
    if (!r.num(ncodes, 4)) bad("truncated field", what, &name);
    if (ncodes > r.left) bad("truncated codes", what, &name);
    b.codes.assign(r.p, r.p + ncodes);
    r.p += ncodes;
    r.left -= ncodes;
    if (!block_consistent(b))
      throw std::runtime_error("read_compressed_shard: tensor '" + printable_name(name) +
                               "' has counts that disagree with its shape in " + what);
    // Repeated names are kept, in file order; CompressedPersister uses the first.
    out.emplace_back(std::move(name), std::move(b));
  }
  return out;
}

QzRecords read_compressed_shard(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("read_compressed_shard: cannot open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("read_compressed_shard: not a regular file: " + path);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // If the file ended early, only the bytes read are parsed, and the parser reports the field that
  // is cut short.
  bytes.resize(got);
  return parse_compressed_shard(bytes.data(), bytes.size(), path);
}

// The format is part of the file name, so int8 and nf4 shards of one group can share a folder. The
// throw for None is also what compress_split uses as its check up front.
std::string compressed_shard_path(const std::string& folder, const std::string& key, CompressFormat format) {
  switch (format) {
    case CompressFormat::Int8: return folder + "/" + key + ".int8.qz";
    case CompressFormat::NF4: return folder + "/" + key + ".nf4.qz";
    default: throw std::runtime_error("compressed_shard_path: CompressFormat::None has no .qz shard");
  }
}

// True only for plain shards; a compressed group already spreads its decoding over the CPUs while
// it loads.
bool prefetch_allowed(CompressFormat format) { return format == CompressFormat::None; }

bool parse_compress_name(const std::string& name, CompressFormat& out) {
  std::string lower;
  // Lowers ASCII letters by hand, so the locale plays no part: "INT8" and "Nf4" are accepted. An
  // unknown name leaves `out` unchanged.
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "none") out = CompressFormat::None;
  else if (lower == "int8") out = CompressFormat::Int8;
  else if (lower == "nf4") out = CompressFormat::NF4;
  else return false;
  return true;
}

const char* compress_name(CompressFormat format) {
  switch (format) {
    case CompressFormat::Int8: return "int8";
    case CompressFormat::NF4: return "nf4";
    default: return "none";
  }
}

}  // namespace vnxp
