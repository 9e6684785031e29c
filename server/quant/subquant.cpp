/*
 * Packs float weight rows into 4-bit or 2-bit codes with one scale per row, unpacks them, and
 * multiplies activations by them without unpacking first. Packing takes the scale from the row's
 * largest magnitude, rounds each weight to a code and stores it with an offset, so each reader has
 * to subtract that same offset. The matrix products either work on float activations directly or
 * quantize an activation row to int8 and use integer dot products; an environment variable picks
 * between them. A registry maps codec names to the pack and unpack functions and is filled during
 * static initialization.
 */
#include "server/quant/subquant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vnxp {

namespace {

// Lower bound for each scale, so that an all-zero row divides by 1e-8 instead of by 0 and gets
// code 0 throughout.
constexpr float kMinScale = 1e-8f;

// Largest magnitude of a row; a NaN never wins the comparison.
float row_amax(const float* x, int n) {
  float amax = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    // A row holding nothing but NaN therefore yields 0, and its scale falls back to the minimum.
    if (a > amax) amax = a;
  }
  return amax;
}

// Round to nearest, ties to even (the default floating-point rounding mode),
// then clamp. NaN inputs clamp to the lower limit through the comparisons
// below never holding; map them to 0 instead, the code of an empty weight.
int quantize(float v, int lo, int hi) {
  float r = std::nearbyint(v);
  // Must come before the cast below, since converting a NaN to int is undefined. The clamps are
  // done in float for the same reason: a large value is cut to the limits before it is converted.
  if (std::isnan(r)) return 0;
  if (r < static_cast<float>(lo)) return lo;
  if (r > static_cast<float>(hi)) return hi;
  return static_cast<int>(r);
}

// Shared packer. kFieldBits is the storage width and fixes the offset, while bits only sets the
// positive limit and so the scale: int4 storage with bits = 3 uses codes up to 3 but still adds 8.
// bits must be at least 2, because 1 makes qmax 0 and the scale a division by zero. As the largest
// magnitude maps to qmax, finite rows use codes from -qmax to qmax.
template <int kFieldBits>
void pack_rows(const float* w, uint8_t* packed, float* scales, int rows, int cols, int bits) {
  constexpr int kPerByte = 8 / kFieldBits;
  constexpr int kOffset = 1 << (kFieldBits - 1);  // 8 for int4, 2 for int2
  constexpr int kLo = -kOffset;
  const int qmax = (1 << (bits - 1)) - 1;
  // The scales are still written, so callers can read one for each row; neither w nor packed is
  // touched.
  if (cols < 1) {
    for (int r = 0; r < rows; ++r) scales[r] = kMinScale;
    return;
  }
  // Rounds up to whole bytes, so each row starts on a byte boundary. It has to agree with
  // row_bytes_i4 and row_bytes_i2, which the readers use to step from row to row.
  const int rb = (cols + kPerByte - 1) / kPerByte;
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * cols;
    uint8_t* out = packed + static_cast<size_t>(r) * rb;
    float scale = row_amax(row, cols) / static_cast<float>(qmax);
    if (scale < kMinScale) scale = kMinScale;
    scales[r] = scale;
    // The codes are ORed in below, so old bits in the buffer would corrupt them.
    std::memset(out, 0, rb);
    for (int c = 0; c < cols; ++c) {
      // For the int4 row 7, -7, 3.5, 0 the scale is 1 and the codes 7, -7, 4, 0 are stored as 15,
      // 1, 12, 8, which gives the bytes 0x1F and 0x8C.
      const int code = quantize(row[c] / scale, kLo, qmax) + kOffset;
      out[c / kPerByte] |= static_cast<uint8_t>(code << (kFieldBits * (c % kPerByte)));
    }
    // An odd int4 row's unused high nibble holds the code of 0; int2's
    // unused fields stay 0.
    if (kFieldBits == 4 && cols % 2 == 1) out[rb - 1] |= static_cast<uint8_t>(kOffset << 4);
  }
}

// Returns the stored field, offset included; callers subtract 8. Column 5 is the high nibble of
// byte 2.
inline int code_i4(const uint8_t* p, int c) { return (p[c >> 1] >> ((c & 1) * 4)) & 0xF; }
// As above with an offset of 2. Column 6 is bits 4 and 5 of byte 1.
inline int code_i2(const uint8_t* p, int c) { return (p[c >> 2] >> ((c & 3) * 2)) & 0x3; }

}  // namespace

int row_bytes_i4(int cols) { return (cols + 1) / 2; }
int row_bytes_i2(int cols) { return (cols + 3) / 4; }

void pack_int4(const float* w, uint8_t* packed, float* scales, int rows, int cols, int bits) {
  pack_rows<4>(w, packed, scales, rows, cols, bits);
}

void pack_int2(const float* w, uint8_t* packed, float* scales, int rows, int cols, int bits) {
  pack_rows<2>(w, packed, scales, rows, cols, bits);
}

void unpack_int4(const uint8_t* packed, const float* scales, float* out, int rows, int cols) {
  if (rows < 1 || cols < 1) return;
  const int rb = row_bytes_i4(cols);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = packed + static_cast<size_t>(r) * rb;
    // Stops at cols, so padding fields are never decoded; an unused int2 field holds 0 and would
    // read as -2.
    for (int c = 0; c < cols; ++c) {
      out[static_cast<size_t>(r) * cols + c] = scales[r] * static_cast<float>(code_i4(p, c) - 8);
    }
  }
}

void unpack_int2(const uint8_t* packed, const float* scales, float* out, int rows, int cols) {
  if (rows < 1 || cols < 1) return;
  const int rb = row_bytes_i2(cols);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = packed + static_cast<size_t>(r) * rb;
    for (int c = 0; c < cols; ++c) {
      out[static_cast<size_t>(r) * cols + c] = scales[r] * static_cast<float>(code_i2(p, c) - 2);
    }
  }
}

float qrow_i8(const float* x, int8_t* q, int n) {
  if (n < 1) return kMinScale;
  // The range is symmetric, so -128 is not produced. For -254, 0, 127 the scale is 2 and the last
  // value, 63.5, rounds to 64.
  float s = row_amax(x, n) / 127.0f;
  if (s < kMinScale) s = kMinScale;
  for (int i = 0; i < n; ++i) q[i] = static_cast<int8_t>(quantize(x[i] / s, -127, 127));
  return s;
}

// Same scaling as the packers, but with one byte per value and no offset. bits must be at least 2
// here too, or qmax is 0.
void quant_rows_i8(const float* w, int8_t* q, float* scales, int rows, int cols, int bits) {
  const int qmax = (1 << (bits - 1)) - 1;
  const int qmin = -(1 << (bits - 1));
  for (int r = 0; r < rows; ++r) {
    if (cols < 1) {
      scales[r] = kMinScale;
      continue;
    }
    const float* row = w + static_cast<size_t>(r) * cols;
    float s = row_amax(row, cols) / static_cast<float>(qmax);
    if (s < kMinScale) s = kMinScale;
    scales[r] = s;
    for (int c = 0; c < cols; ++c) q[static_cast<size_t>(r) * cols + c] = static_cast<int8_t>(quantize(row[c] / s, qmin, qmax));
  }
}

// The sums wrap in 32-bit two's complement; accumulate unsigned so that the
// wrap is defined behaviour.
int32_t dot_i8i8(const int8_t* a, const int8_t* b, int n) {
  uint32_t sum = 0;
  // The product fits in 32 bits, at most 16384 in magnitude; a negative one converts modulo 2^32,
  // and the final cast brings the sign back.
  for (int i = 0; i < n; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(sum);
}

int32_t dot_i4i8(const uint8_t* packed, const int8_t* b, int n) {
  uint32_t sum = 0;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    const uint8_t byte = packed[i >> 1];
    // The pair is summed as int before the conversion, which cannot overflow: each product is at
    // most 8 × 128 in magnitude.
    sum += static_cast<uint32_t>(((byte & 0xF) - 8) * b[i] + ((byte >> 4) - 8) * b[i + 1]);
  }
  // An odd n leaves one code in the low nibble; the filler in the high nibble is not read.
  if (i < n) sum += static_cast<uint32_t>(((packed[i >> 1] & 0xF) - 8) * b[i]);
  return static_cast<int32_t>(sum);
}

int32_t dot_i2i8(const uint8_t* packed, const int8_t* b, int n) {
  uint32_t sum = 0;
  int i = 0;
  // Whole bytes first: four fields each, lowest bits first.
  for (; i + 3 < n; i += 4) {
    const uint8_t byte = packed[i >> 2];
    sum += static_cast<uint32_t>(((byte & 3) - 2) * b[i] + (((byte >> 2) & 3) - 2) * b[i + 1] +
                                 (((byte >> 4) & 3) - 2) * b[i + 2] + ((byte >> 6) - 2) * b[i + 3]);
  }
  for (; i < n; ++i) sum += static_cast<uint32_t>((code_i2(packed, i) - 2) * b[i]);
  return static_cast<int32_t>(sum);
}

// Goes through the weight rows on the outside and fills one output column at a time. With K below
// 1 nothing is read from x or w, and each output is the row's scale times 0.
void matmul_i4(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  if (M < 1 || N < 1) return;
  const int rb = row_bytes_i4(K);
  for (int n = 0; n < N; ++n) {
    const uint8_t* row = w + static_cast<size_t>(n) * (K > 0 ? rb : 0);
    for (int m = 0; m < M; ++m) {
      const float* xr = x + static_cast<size_t>(m) * (K > 0 ? K : 0);
      float sum = 0.0f;
      int k = 0;
      for (; k + 1 < K; k += 2) {
        const uint8_t byte = row[k >> 1];
        // Adding the pair before the running sum fixes the order of float rounding; regrouping it
        // can change the last bits of the result.
        const float pair = xr[k] * static_cast<float>((byte & 0xF) - 8) +
                           xr[k + 1] * static_cast<float>((byte >> 4) - 8);
        sum += pair;
      }
      if (k < K) sum += xr[k] * static_cast<float>((row[k >> 1] & 0xF) - 8);
      // The scale is common to the whole weight row, so it is applied once, after the sum.
      out[static_cast<size_t>(m) * N + n] = scales[n] * sum;
    }
  }
}

void matmul_i2(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  if (M < 1 || N < 1) return;
  const int rb = row_bytes_i2(K);
  for (int n = 0; n < N; ++n) {
    const uint8_t* row = w + static_cast<size_t>(n) * (K > 0 ? rb : 0);
    for (int m = 0; m < M; ++m) {
      const float* xr = x + static_cast<size_t>(m) * (K > 0 ? K : 0);
      float sum = 0.0f;
      int k = 0;
      for (; k + 3 < K; k += 4) {
        const uint8_t byte = row[k >> 2];
        sum += xr[k] * static_cast<float>((byte & 3) - 2);
        sum += xr[k + 1] * static_cast<float>(((byte >> 2) & 3) - 2);
        sum += xr[k + 2] * static_cast<float>(((byte >> 4) & 3) - 2);
        sum += xr[k + 3] * static_cast<float>((byte >> 6) - 2);
      }
      for (; k < K; ++k) sum += xr[k] * static_cast<float>(code_i2(row, k) - 2);
      out[static_cast<size_t>(m) * N + n] = scales[n] * sum;
    }
  }
}

namespace {

// Dot and RowBytes must belong to the same packed format, since one steps between rows and the
// other reads them.
template <int32_t (*Dot)(const uint8_t*, const int8_t*, int), int (*RowBytes)(int)>
void matmul_idot(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  std::vector<int8_t> scratch(static_cast<size_t>(K), 0);  // K < 0 fails here, as documented
  if (M < 1 || N < 1) return;
  const int rb = RowBytes(K);
  for (int m = 0; m < M; ++m) {
    // Activation rows are the outer loop here, unlike the float kernels, so that each is quantized
    // once and reused for all N weight rows.
    const float sx = qrow_i8(x + static_cast<size_t>(m) * K, scratch.data(), K);
    for (int n = 0; n < N; ++n) {
      const int32_t d = Dot(w + static_cast<size_t>(n) * rb, scratch.data(), K);
      // Undoes both quantizations: x is about sx times its int8 value, and the weight is scales[n]
      // times its code.
      out[static_cast<size_t>(m) * N + n] = sx * (scales[n] * static_cast<float>(d));
    }
  }
}

}  // namespace

void matmul_i4_idot(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  matmul_idot<dot_i4i8, row_bytes_i4>(out, x, w, scales, M, K, N);
}

void matmul_i2_idot(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  matmul_idot<dot_i2i8, row_bytes_i2>(out, x, w, scales, M, K, N);
}

bool subquant_idot_enabled() {
  const char* v = std::getenv("VNXM_SUBQUANT_IDOT");
  // Any other text turns it on, including "off" and "false".
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void matmul_i4_select(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  if (subquant_idot_enabled()) {
    matmul_i4_idot(out, x, w, scales, M, K, N);
  } else {
    matmul_i4(out, x, w, scales, M, K, N);
  }
}

void matmul_i2_select(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N) {
  if (subquant_idot_enabled()) {
    matmul_i2_idot(out, x, w, scales, M, K, N);
  } else {
    matmul_i2(out, x, w, scales, M, K, N);
  }
}

// Built on first use, so the static object below can register codecs without depending on
// initialization order.
SubquantRegistry& SubquantRegistry::instance() {
  static SubquantRegistry registry;
  return registry;
}

// Replaces an entry of the same name in place; a pointer obtained from get stays valid and then
// shows the new codec.
void SubquantRegistry::reg(const SubquantCodec& codec) { codecs_[codec.name] = codec; }

const SubquantCodec* SubquantRegistry::get(const std::string& name) const {
  const auto it = codecs_.find(name);
  return it == codecs_.end() ? nullptr : &it->second;
}

bool SubquantRegistry::has(const std::string& name) const { return codecs_.contains(name); }

std::vector<std::string> SubquantRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(codecs_.size());
  for (const auto& [name, codec] : codecs_) out.push_back(name);
  // The map has no defined order, so the names are sorted to give a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

struct BuiltinCodecs {
  BuiltinCodecs() {
    SubquantRegistry& r = SubquantRegistry::instance();
    // The lambda fixes the bits argument, which the codec's pack signature does not have.
    r.reg(SubquantCodec{"int4", 4, row_bytes_i4,
                        [](const float* w, uint8_t* p, float* s, int rows, int cols) { pack_int4(w, p, s, rows, cols, 4); },
                        unpack_int4});
    r.reg(SubquantCodec{"int2", 2, row_bytes_i2,
                        [](const float* w, uint8_t* p, float* s, int rows, int cols) { pack_int2(w, p, s, rows, cols, 2); },
                        unpack_int2});
  }
};
const BuiltinCodecs builtin_codecs;

}  // namespace

}  // namespace vnxp
