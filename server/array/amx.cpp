#include "server/array/amx.hpp"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/array/thread_pool.hpp"

namespace vnxp::mx::detail {

namespace {

constexpr long kArchReqXcompPerm = 0x1023;
constexpr long kXfeatureXtiledata = 18;

bool detect_amx() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool bf16 = d & (1u << 22), tile = d & (1u << 24);
  if (!bf16 || !tile) return false;
  // Linux hands out the large tile register state only on request.
  return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
}

struct TileConfig {
  uint8_t palette_id = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

#define VNX_AMX __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw")))

// Packs W rows [n0, n0 + 16) x K into tiles of 32 k: within a tile, row r
// holds for each of the 16 columns n the pair (W[n][k0 + 2r], W[n][k0 + 2r + 1]).
void pack_w(const uint16_t* W, int64_t ldw, int64_t N, int64_t K, int64_t Kp, int64_t nb, uint32_t* out) {
  const int64_t n0 = nb * 16;
  if (n0 + 16 <= N && K % 2 == 0) {
    // Whole rows: a 16 x 16 transpose of k pairs per tile.
    const int64_t full = K / 32;
    for (int64_t kb = 0; kb < full; ++kb) {
      uint32_t* tile = out + kb * 256;
      for (int j = 0; j < 16; ++j) {
        uint32_t pairs[16];
        std::memcpy(pairs, W + (n0 + j) * ldw + kb * 32, 64);
        for (int r = 0; r < 16; ++r) tile[r * 16 + j] = pairs[r];
      }
    }
    if (full * 32 == Kp) return;
  }
  for (int64_t kb = 0; kb < Kp / 32; ++kb) {
    if (n0 + 16 <= N && K % 2 == 0 && kb < K / 32) continue;
    uint32_t* tile = out + kb * 256;
    for (int j = 0; j < 16; ++j) {
      const int64_t n = n0 + j;
      for (int r = 0; r < 16; ++r) {
        const int64_t k = kb * 32 + 2 * r;
        uint32_t lo = 0, hi = 0;
        if (n < N) {
          if (k < K) lo = W[n * ldw + k];
          if (k + 1 < K) hi = W[n * ldw + k + 1];
        }
        tile[r * 16 + j] = lo | (hi << 16);
      }
    }
  }
}

// Ap0/Ap1: two 16-row blocks of A packed as consecutive 16 x 32 tiles.
VNX_AMX void tile_block(const uint16_t* Ap0, const uint16_t* Ap1, int64_t Kp, const uint32_t* Bp0, const uint32_t* Bp1,
                        float* Cbuf) {
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  for (int64_t kb = 0; kb < Kp / 32; ++kb) {
    _tile_loadd(4, Ap0 + kb * 512, 64);
    _tile_loadd(5, Ap1 + kb * 512, 64);
    _tile_loadd(6, Bp0 + kb * 256, 64);
    _tile_loadd(7, Bp1 + kb * 256, 64);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
  }
  // C tiles: (rows 0-15, cols 0-15), (0-15, 16-31), (16-31, 0-15), (16-31, 16-31).
  _tile_stored(0, Cbuf, 128);
  _tile_stored(1, Cbuf + 16, 128);
  _tile_stored(2, Cbuf + 16 * 32, 128);
  _tile_stored(3, Cbuf + 16 * 32 + 16, 128);
}

VNX_AMX void load_config() {
  TileConfig cfg;
  for (int t = 0; t < 8; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
  // The compiler does not see the tile-config load read the struct; keep
  // the stores.
  __asm__ __volatile__("" : : "r"(&cfg) : "memory");
  _tile_loadconfig(&cfg);
}

VNX_AMX void release_tiles() { _tile_release(); }

}  // namespace

bool g_amx_enabled = true;

bool amx_available() {
  static const bool ok = detect_amx();
  return ok && g_amx_enabled;
}

void set_amx_enabled(bool on) { g_amx_enabled = on; }

void gemm_bf16_amx(const uint16_t* A, int64_t lda, const uint16_t* W, int64_t ldw, float* C, int64_t ldc, int64_t M,
                   int64_t N, int64_t K) {
  if (M <= 0 || N <= 0) return;
  const int64_t Kp = (K + 31) / 32 * 32;
  const int64_t Mp = (M + 31) / 32 * 32, Np = (N + 31) / 32 * 32;
  // A packed as 16 x 32 tiles, each 1 KB contiguous: [m / 16][k / 32][16][32]
  // (row-strided tile loads would make every row of a tile collide in the
  // same cache set).
  const int64_t kblocks = Kp / 32;
  std::vector<uint16_t> Ap(static_cast<size_t>(Mp * Kp), 0);
  parallel_for(static_cast<size_t>(M), 64, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      uint16_t* base = Ap.data() + (r / 16) * kblocks * 512 + (r % 16) * 32;
      for (int64_t kb = 0; kb < kblocks; ++kb) {
        const int64_t len = std::min<int64_t>(32, K - kb * 32);
        std::memcpy(base + kb * 512, A + r * lda + kb * 32, static_cast<size_t>(len) * 2);
      }
    }
  });
  std::vector<uint32_t> Bp(static_cast<size_t>(Np / 16 * (Kp / 32) * 256));
  parallel_for(static_cast<size_t>(Np / 16), 4, [&](size_t b0, size_t b1) {
    for (size_t nb = b0; nb < b1; ++nb)
      pack_w(W, ldw, N, K, Kp, static_cast<int64_t>(nb), Bp.data() + nb * (Kp / 32) * 256);
  });
  const int64_t mblocks = Mp / 32, nblocks = Np / 32;
  // Work items run n-major so consecutive items reuse the same packed W.
  parallel_for(static_cast<size_t>(mblocks * nblocks), 4, [&](size_t i0, size_t i1) {
    load_config();
    alignas(64) float cbuf[32 * 32];
    for (size_t item = i0; item < i1; ++item) {
      const int64_t nb = static_cast<int64_t>(item) / mblocks, mb = static_cast<int64_t>(item) % mblocks;
      const uint32_t* b0 = Bp.data() + (nb * 2) * (Kp / 32) * 256;
      const uint32_t* b1 = b0 + (Kp / 32) * 256;
      const uint16_t* a0 = Ap.data() + (mb * 2) * kblocks * 512;
      tile_block(a0, a0 + kblocks * 512, Kp, b0, b1, cbuf);
      const int64_t m0 = mb * 32, n0 = nb * 32;
      const int64_t rows = std::min<int64_t>(32, M - m0), cols = std::min<int64_t>(32, N - n0);
      for (int64_t r = 0; r < rows; ++r) std::memcpy(C + (m0 + r) * ldc + n0, cbuf + r * 32, cols * sizeof(float));
    }
    release_tiles();
  });
}

}  // namespace vnxp::mx::detail
