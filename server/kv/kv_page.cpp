/*
 * Turns a pair of K/V arrays into one flat block of bytes and back, and can shrink that block for
 * storage. pack_kv_page writes a header and both tensors; kv_storage_encode then takes a codec
 * named in the environment and wraps its output in a container, or passes the page through. On the
 * way back the container names its codec by id, so the reader needs no matching setting, and
 * unpack_kv_page checks the header before it builds arrays. Codecs share one list, which fp8 joins
 * during static initialisation. Failures come back as empty results.
 */
#include "server/kv/kv_page.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server/array/half.hpp"
#include "server/array/ops.hpp"

namespace vnxp {

namespace {

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

constexpr uint32_t kDtypeCodes = 14;
constexpr char kContainerMagic[8] = {'V', 'N', 'X', 'M', 'S', 'Q', '1', '\0'};
// The magic takes 8 bytes, the codec id 4, a zero word 4 and the raw length 8.
constexpr size_t kContainerBytes = 24;
constexpr uint32_t kGroup = 64;
// A copy of the 32-byte page header, then the group size and the group count; one float scale per
// group and one code byte per element follow.
constexpr size_t kFp8Header = 40;

// Element size of a page's float dtype code for the fp8 codec; 0 otherwise.
size_t fp8_element_size(uint32_t code) {
  if (code == dtype_code(mx::float16) || code == dtype_code(mx::bfloat16)) return 2;
  if (code == dtype_code(mx::float32)) return 4;
  return 0;
}

// The header's shape, when its element count times the dtype's size is
// exactly `nbytes` (computed without overflow).
std::optional<mx::Shape> checked_shape(const uint8_t* header, uint64_t nbytes) {
  const uint32_t code = get_u32(header);
  if (code >= kDtypeCodes) return std::nullopt;
  mx::Shape shape;
  uint64_t count = 1;
  for (int i = 0; i < 4; ++i) {
    const auto d = static_cast<int32_t>(get_u32(header + 4 + 4 * i));
    if (d < 0) return std::nullopt;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return std::nullopt;
    shape.push_back(d);
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(mx::size_of(mx::dtype_from_code(static_cast<int>(code)))),
                             &bytes) ||
      bytes != nbytes)
    return std::nullopt;
  return shape;
}

// (length - header) == 2 * nbytes, checked without overflow.
bool halves_match(size_t length, uint64_t nbytes) {
  if (length < kPageHeaderBytes) return false;
  const uint64_t body = length - kPageHeaderBytes;
  // Halves the body instead of doubling nbytes, because the doubled value could wrap around and
  // match by accident.
  return body % 2 == 0 && body / 2 == nbytes;
}

std::vector<KVStorageCodec>& codecs() {
  // Built on first use, so a codec can register from a static constructor whatever the order of
  // initialisation.
  static std::vector<KVStorageCodec> list;
  return list;
}

const float* e4m3_table() {
  static float table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int b = 0; b < 256; ++b) {
      // One sign bit, four exponent bits with a bias of 7 and three mantissa bits. Exponent 0 has
      // no implicit one: code 7 is 7/512, and code 8 continues at 1/64.
      const int e = (b >> 3) & 15, m = b & 7;
      float v = 0.0f;
      if (e == 15 && m == 7) {
        v = 0.0f;
      } else if (e != 0) {
        v = (1.0f + static_cast<float>(m) / 8.0f) * std::ldexp(1.0f, e - 7);
      } else {
        v = static_cast<float>(m) / 512.0f;
      }
      table[b] = b >= 128 ? -v : v;
    }
  });
  return table;
}

float element_at(const uint8_t* body, uint32_t code, size_t i) {
  if (code == dtype_code(mx::float32)) {
    float f;
    std::memcpy(&f, body + 4 * i, 4);
    return f;
  }
  const uint16_t h = static_cast<uint16_t>(body[2 * i] | (body[2 * i + 1] << 8));
  return code == dtype_code(mx::float16) ? mx::f16_bits_to_float(h) : mx::bf16_bits_to_float(h);
}

uint8_t e4m3_code(float q) {
  const float* t = e4m3_table();
  const uint8_t sign = std::signbit(q) ? 0x80 : 0;
  if (std::isnan(q)) return sign;
  const float a = std::fabs(q);
  if (a >= t[126]) return sign | 126;
  // Codes 0 to 126 rise in value, which the binary search relies on. For 8.5/512 it stops at code
  // 9, and the tie below then steps back to 8.
  int lo = 0, hi = 126;  // smallest code whose value is >= a
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (t[mid] >= a) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  int c = lo;
  if (c >= 1 && a - t[c - 1] <= t[c] - a) c -= 1;
  return static_cast<uint8_t>(sign | c);
}

uint16_t bf16_round(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // A NaN is truncated with its quiet bit set; otherwise one whose payload sits only in the low
  // half would turn into infinity.
  if (std::isnan(f)) return static_cast<uint16_t>((bits >> 16) | 0x40);
  // Rounds to nearest, ties to even: the lowest kept bit decides whether an exact half carries.
  // 0x3F808000 becomes 0x3F80, and 0x3F818000 becomes 0x3F82.
  return static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

struct Fp8Registrar {
  Fp8Registrar() { register_kv_storage_codec({"fp8", 1, fp8_codec_encode, fp8_codec_decode}); }
};
const Fp8Registrar kFp8;

}  // namespace

mx::array kv_realize(const mx::array& a) { return mx::copy(a); }

Bytes pack_kv_page(const KVPage& page) {
  const mx::array k = kv_realize(page.k), v = kv_realize(page.v);
  // One header describes both tensors, and v is read back with the shape of k.
  if (k.ndim() != 4 || v.ndim() != 4 || k.dtype() != v.dtype() || k.nbytes() != v.nbytes()) return {};
  Bytes out(kPageHeaderBytes + 2 * k.nbytes());
  put_u32(out.data(), dtype_code(k.dtype()));
  for (int i = 0; i < 4; ++i) put_u32(out.data() + 4 + 4 * i, static_cast<uint32_t>(k.shape(i)));
  put_u32(out.data() + 20, 0);
  put_u64(out.data() + 24, k.nbytes());
  if (k.nbytes() > 0) {
    std::memcpy(out.data() + kPageHeaderBytes, k.data<char>(), k.nbytes());
    std::memcpy(out.data() + kPageHeaderBytes + k.nbytes(), v.data<char>(), v.nbytes());
  }
  return out;
}

std::optional<KVPage> unpack_kv_page(const Bytes& bytes) {
  if (bytes.size() < kPageHeaderBytes) return std::nullopt;
  const uint64_t nbytes = get_u64(bytes.data() + 24);
  // Once this holds, the second tensor at body + nbytes ends exactly at the end of the buffer.
  if (!halves_match(bytes.size(), nbytes)) return std::nullopt;
  const std::optional<mx::Shape> shape = checked_shape(bytes.data(), nbytes);
  if (!shape) return std::nullopt;
  const mx::Dtype dt = mx::dtype_from_code(static_cast<int>(get_u32(bytes.data())));
  const uint8_t* body = bytes.data() + kPageHeaderBytes;
  return KVPage{mx::array::from_bytes(body, *shape, dt), mx::array::from_bytes(body + nbytes, *shape, dt)};
}

// Appending may move the elements, so a pointer from find_kv_storage_codec is good only until the
// next registration. The list has no lock; register before other threads look codecs up.
void register_kv_storage_codec(KVStorageCodec codec) { codecs().push_back(std::move(codec)); }

const KVStorageCodec* find_kv_storage_codec(const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& c : codecs())
    if (strcasecmp(c.name.c_str(), name) == 0) return &c;
  return nullptr;
}

const KVStorageCodec* find_kv_storage_codec(uint32_t id) {
  for (const auto& c : codecs())
    if (c.id == id) return &c;
  return nullptr;
}

// Follows the same choice as kv_storage_encode, but a page the codec can't shrink is still stored
// raw under this name.
std::string kv_storage_codec_name() {
  const char* name = std::getenv("VNXM_KV_STORAGE_QUANT");
  if (name == nullptr || *name == '\0' || strcasecmp(name, "none") == 0 || strcasecmp(name, "off") == 0) return "none";
  const KVStorageCodec* codec = find_kv_storage_codec(name);
  return codec == nullptr || !codec->encode ? "none" : codec->name;
}

Bytes kv_storage_encode(Bytes input) {
  const char* name = std::getenv("VNXM_KV_STORAGE_QUANT");
  if (name == nullptr || *name == '\0' || strcasecmp(name, "none") == 0 || strcasecmp(name, "off") == 0) return input;
  const KVStorageCodec* codec = find_kv_storage_codec(name);
  if (codec == nullptr || !codec->encode) return input;
  Bytes payload = codec->encode(input);
  // The container must be strictly smaller than the page. A page with two float16 values has 36
  // bytes, and its payload alone would take 46, so it stays raw.
  if (payload.empty() || payload.size() + kContainerBytes >= input.size()) return input;
  Bytes out(kContainerBytes + payload.size());
  std::memcpy(out.data(), kContainerMagic, 8);
  put_u32(out.data() + 8, codec->id);
  put_u32(out.data() + 12, 0);
  put_u64(out.data() + 16, input.size());
  std::memcpy(out.data() + kContainerBytes, payload.data(), payload.size());
  return out;
}

std::optional<Bytes> kv_storage_decode(const Bytes& input) {
  // A page that unpacks can't be taken for a container: its first byte is a dtype code below 14,
  // while the magic starts with 'V', which is 86.
  if (input.size() >= kContainerBytes && std::memcmp(input.data(), kContainerMagic, 8) == 0) {
    const KVStorageCodec* codec = find_kv_storage_codec(get_u32(input.data() + 8));
    if (codec == nullptr || !codec->decode) return std::nullopt;
    const uint64_t raw = get_u64(input.data() + 16);
    std::optional<Bytes> out =
        codec->decode(input.data() + kContainerBytes, input.size() - kContainerBytes, raw);
    if (!out || out->size() != raw) return std::nullopt;
    return out;
  }
  return input;
}

float e4m3_value(uint8_t code) { return e4m3_table()[code]; }

Bytes fp8_codec_encode(const Bytes& page) {
  const size_t L = page.size();
  if (L < kPageHeaderBytes) return {};
  const uint32_t code = get_u32(page.data());
  const size_t es = fp8_element_size(code);
  const uint64_t nbytes = get_u64(page.data() + 24);
  if (es == 0 || !halves_match(L, nbytes) || (L - kPageHeaderBytes) % es != 0) return {};
  // Counts the elements of both tensors as one run, so a group may hold the end of k and the start
  // of v.
  const size_t N = (L - kPageHeaderBytes) / es;
  const size_t G = (N + kGroup - 1) / kGroup;
  Bytes out(kFp8Header + 4 * G + N, 0);
  std::memcpy(out.data(), page.data(), kPageHeaderBytes);
  put_u32(out.data() + 32, kGroup);
  put_u32(out.data() + 36, static_cast<uint32_t>(G));
  const uint8_t* body = page.data() + kPageHeaderBytes;
  uint8_t* codes = out.data() + kFp8Header + 4 * G;
  for (size_t g = 0; g < G; ++g) {
    const size_t b = g * kGroup, e = std::min(N, b + kGroup);
    float amax = 0.0f;
    for (size_t i = b; i < e; ++i) {
      const float x = element_at(body, code, i);
      // An infinity here would make the scale infinite and flatten the rest of the group.
      if (std::isfinite(x)) amax = std::max(amax, std::fabs(x));
    }
    // Maps the largest magnitude to 448, the top code; a group of zeros takes 1 to avoid dividing
    // by zero.
    const float scale = amax > 0 ? amax / 448.0f : 1.0f;
    std::memcpy(out.data() + kFp8Header + 4 * g, &scale, 4);
    for (size_t i = b; i < e; ++i) codes[i] = e4m3_code(element_at(body, code, i) / scale);
  }
  return out;
}

std::optional<Bytes> fp8_codec_decode(const uint8_t* payload, size_t length, uint64_t raw_length) {
  if (length < kFp8Header) return std::nullopt;
  const uint32_t code = get_u32(payload);
  const size_t es = fp8_element_size(code);
  if (es == 0 || get_u32(payload + 32) != kGroup) return std::nullopt;
  if (raw_length < kPageHeaderBytes || (raw_length - kPageHeaderBytes) % es != 0) return std::nullopt;
  const uint64_t N = (raw_length - kPageHeaderBytes) / es;
  const uint64_t G = (N + kGroup - 1) / kGroup;
  if (get_u32(payload + 36) != G) return std::nullopt;
  // Bounding N by the length first keeps the sums after it from wrapping around.
  if (N > length || length - kFp8Header < 4 * G || length != N + 4 * G + kFp8Header) return std::nullopt;
  const uint64_t nbytes = get_u64(payload + 24);
  if (raw_length - kPageHeaderBytes != 2 * nbytes || nbytes > raw_length) return std::nullopt;
  // By now raw_length is tied to the payload's real length, so a wrong one can't ask for a huge
  // buffer.
  Bytes out(raw_length);
  std::memcpy(out.data(), payload, kPageHeaderBytes);
  const float* table = e4m3_table();
  const uint8_t* codes = payload + kFp8Header + 4 * G;
  uint8_t* body = out.data() + kPageHeaderBytes;
  for (uint64_t i = 0; i < N; ++i) {
    float scale;
    std::memcpy(&scale, payload + kFp8Header + 4 * (i / kGroup), 4);
    const float x = scale * table[codes[i]];
    if (code == dtype_code(mx::float32)) {
      std::memcpy(body + 4 * i, &x, 4);
    } else {
      const uint16_t h = code == dtype_code(mx::float16) ? mx::float_to_f16_bits(x) : bf16_round(x);
      body[2 * i] = static_cast<uint8_t>(h);
      body[2 * i + 1] = static_cast<uint8_t>(h >> 8);
    }
  }
  return out;
}

}  // namespace vnxp
