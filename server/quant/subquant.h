// Packed low-bit weight formats and their kernels.
//
// "int4": one signed code in -8..7 per weight, two per byte (even column in
// the low nibble), stored as code + 8; "int2": one code in -2..1, four per
// byte (first column in the lowest bits), stored as code + 2. Each row has
// one float scale; weight = scale × code. Rows are packed back to back.
//
// The matrix products compute out[M×N] = x[M×K] · Wᵀ with W packed N×K;
// the float variant uses the codes exactly, the integer-dot variant first
// quantizes each activation row to 8 bits (lossy). VNXM_SUBQUANT_IDOT picks
// the variant for the *_select entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vnxp {

int row_bytes_i4(int cols);
int row_bytes_i2(int cols);

// Packs rows × cols floats; writes rows × row_bytes(cols) bytes and rows
// scales. `bits` sets the positive limit 2^(bits-1) - 1 (2..4 for int4, 2
// for int2).
void pack_int4(const float* w, uint8_t* packed, float* scales, int rows, int cols, int bits);
void pack_int2(const float* w, uint8_t* packed, float* scales, int rows, int cols, int bits);
void unpack_int4(const uint8_t* packed, const float* scales, float* out, int rows, int cols);
void unpack_int2(const uint8_t* packed, const float* scales, float* out, int rows, int cols);

// One row to int8 in -127..127; returns its scale (1e-8 for an empty or
// all-zero row).
float qrow_i8(const float* x, int8_t* q, int n);
// Rows to signed `bits`-bit values (2..8) in -2^(bits-1)..2^(bits-1)-1, one
// byte each, one scale per row.
void quant_rows_i8(const float* w, int8_t* q, float* scales, int rows, int cols, int bits);

int32_t dot_i8i8(const int8_t* a, const int8_t* b, int n);
int32_t dot_i4i8(const uint8_t* packed, const int8_t* b, int n);
int32_t dot_i2i8(const uint8_t* packed, const int8_t* b, int n);

void matmul_i4(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N);
void matmul_i2(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N);
void matmul_i4_idot(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N);
void matmul_i2_idot(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N);
void matmul_i4_select(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N);
void matmul_i2_select(float* out, const float* x, const uint8_t* w, const float* scales, int M, int K, int N);
// VNXM_SUBQUANT_IDOT set, not empty and not "0"; read on every call.
bool subquant_idot_enabled();

struct SubquantCodec {
  std::string name;
  int32_t bits = 0;
  int (*row_bytes)(int cols) = nullptr;
  std::function<void(const float*, uint8_t*, float*, int, int)> pack;
  std::function<void(const uint8_t*, const float*, float*, int, int)> unpack;
};

// Named codecs ("int4", "int2"), filled before main. Written only during
// start-up; read-only afterwards, so it takes no lock.
class SubquantRegistry {
 public:
  static SubquantRegistry& instance();
  void reg(const SubquantCodec& codec);
  const SubquantCodec* get(const std::string& name) const;
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;  // sorted by byte value

 private:
  std::unordered_map<std::string, SubquantCodec> codecs_;
};

}  // namespace vnxp
