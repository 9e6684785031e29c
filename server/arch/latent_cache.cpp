/*
 * Keeps two growing float arrays per layer, one of latents and one of rotary keys, and converts
 * them to and from a byte blob. Appending adds one row to both arrays of a layer, and row
 * positions and token counts are derived from the configured widths instead of being stored. Those
 * widths must therefore stay unchanged while rows are held. Packing writes the counts ahead of the
 * floats, which lets unpacking check each layer's size before filling it.
 */
#include "server/arch/latent_cache.h"

#include <cstring>
#include <stdexcept>

namespace vnxp {

namespace {

constexpr char kMagic[8] = {'V', 'N', 'X', 'M', 'L', 'A', '1', '\0'};

// Shifting the unsigned value fixes the byte order whatever the host's: 258 is written as 2, 1, 0,
// 0.
void put_i32(std::vector<uint8_t>& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Does no bounds check; the caller ensures that at + 4 is within the blob.
int32_t get_i32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return static_cast<int32_t>(u);
}

void put_floats(std::vector<uint8_t>& out, const std::vector<float>& v) {
  for (float f : v) {
    uint32_t u = 0;
    // Copying the bits, not converting the value, lets a float come back exactly: 1.0f travels as
    // 0x3F800000.
    std::memcpy(&u, &f, 4);
    put_i32(out, static_cast<int32_t>(u));
  }
}

float get_f32(const std::vector<uint8_t>& b, size_t at) {
  const auto u = static_cast<uint32_t>(get_i32(b, at));
  float f = 0;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

// `rots` takes its size from `latents`, which works because the class declares `latents` first and
// members are initialised in declaration order. A negative layer count gives no layers.
MLAKvCache::MLAKvCache(const MLAConfig& c, int n_layers)
    : cfg(c), latents(static_cast<size_t>(n_layers < 0 ? 0 : n_layers)), rots(latents.size()) {}

// Growth may reallocate, so pointers obtained earlier from latent() or rot() for this layer must
// not be used after an append. The layer index is not checked.
void MLAKvCache::append(int layer, const float* latent, const float* rot) {
  auto& l = latents[static_cast<size_t>(layer)];
  auto& r = rots[static_cast<size_t>(layer)];
  l.insert(l.end(), latent, latent + cfg.kv_lora_rank);
  r.insert(r.end(), rot, rot + cfg.qk_rope_head_dim);
}

const float* MLAKvCache::latent(int layer, int token) const {
  // Widening `token` before the multiplication keeps the offset out of int arithmetic; with a
  // width of 4, token 3 starts at float 12.
  return latents[static_cast<size_t>(layer)].data() + static_cast<size_t>(token) * cfg.kv_lora_rank;
}

const float* MLAKvCache::rot(int layer, int token) const {
  return rots[static_cast<size_t>(layer)].data() + static_cast<size_t>(token) * cfg.qk_rope_head_dim;
}

int MLAKvCache::tokens(int layer) const {
  // Guards the division below against a zero width.
  if (cfg.kv_lora_rank <= 0) return 0;
  return static_cast<int>(latents[static_cast<size_t>(layer)].size() / static_cast<size_t>(cfg.kv_lora_rank));
}

void MLAKvCache::reset() {
  for (auto& l : latents) l.clear();
  for (auto& r : rots) r.clear();
}

uint64_t MLAKvCache::bytes_compressed() const {
  uint64_t n = 0;
  for (size_t i = 0; i < latents.size(); ++i) n += latents[i].size() + rots[i].size();
  return 4 * n;
}

// Multiplies tokens by heads and by the per-head key and value widths: 10 tokens, 2 heads and
// widths 8 + 4 + 12 give 4 * 10 * 2 * 24 = 1920 bytes. An unpacked cache reports 0 until its head
// count is set, as the blob does not carry it.
uint64_t MLAKvCache::bytes_full_equivalent() const {
  uint64_t t = 0;
  for (int l = 0; l < layers(); ++l) t += static_cast<uint64_t>(tokens(l));
  const auto heads = static_cast<uint64_t>(cfg.n_heads < 0 ? 0 : cfg.n_heads);
  const int64_t per = static_cast<int64_t>(cfg.qk_nope_head_dim) + cfg.qk_rope_head_dim + cfg.v_head_dim;
  return 4 * t * heads * static_cast<uint64_t>(per < 0 ? 0 : per);
}

std::vector<uint8_t> MLAKvCache::pack() const {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  put_i32(out, layers());
  put_i32(out, cfg.kv_lora_rank);
  put_i32(out, cfg.qk_rope_head_dim);
  // All counts precede any floats, since unpack needs the complete table to find where the data
  // begins.
  for (int l = 0; l < layers(); ++l) put_i32(out, tokens(l));
  for (size_t l = 0; l < latents.size(); ++l) {
    put_floats(out, latents[l]);
    put_floats(out, rots[l]);
  }
  return out;
}

MLAKvCache MLAKvCache::unpack(const std::vector<uint8_t>& b) {
  const size_t size = b.size();
  if (size < 8 || std::memcmp(b.data(), kMagic, 8) != 0) throw std::runtime_error("mla blob: bad magic");
  // 20 bytes are the magic plus three int32 dimensions, so the reads below stay inside the blob.
  if (size < 20) throw std::runtime_error("mla blob truncated");
  const int32_t L = get_i32(b, 8), R = get_i32(b, 12), P = get_i32(b, 16);
  if (L < 1 || R < 1 || P < 1) throw std::runtime_error("mla blob: bad dims");
  // Every count is read before any layer is made: a blob shorter than its
  // table is refused without allocating L layers.
  std::vector<int32_t> counts;
  for (int32_t i = 0; i < L; ++i) {
    // Entry i occupies bytes 20 + 4i to 23 + 4i, hence the 24.
    if (24 + 4 * static_cast<uint64_t>(i) > size) throw std::runtime_error("mla blob truncated");
    const int32_t t = get_i32(b, 20 + 4 * static_cast<size_t>(i));
    // A negative count is no length at all; pack never writes one.
    if (t < 0) throw std::runtime_error("mla blob: bad token count");
    counts.push_back(t);
  }
  MLAConfig c;
  c.kv_lora_rank = R;
  c.qk_rope_head_dim = P;
  MLAKvCache cache(c, L);
  // The table check above guarantees offset <= size here, and each layer's check preserves it, so
  // size - offset cannot wrap. For L = 2 the floats begin at byte 28.
  uint64_t offset = 20 + 4 * static_cast<uint64_t>(L);
  for (int32_t l = 0; l < L; ++l) {
    const auto T = static_cast<uint64_t>(counts[static_cast<size_t>(l)]);
    // The layer's whole extent, 4·T·(R + P) bytes, is compared with what
    // is left of the blob before any row is appended; the comparison is
    // made by division, as the product can exceed 64 bits.
    const uint64_t per_token = 4 * (static_cast<uint64_t>(R) + static_cast<uint64_t>(P));
    if (T > (size - offset) / per_token) throw std::runtime_error("mla blob truncated");
    // Cannot overflow, as the check above bounds it by the remaining bytes. With R = 4, P = 2 and
    // T = 3 it is 72, and the rotary floats start 48 bytes in.
    const uint64_t extent = T * per_token;
    auto& lat = cache.latents[static_cast<size_t>(l)];
    auto& rot = cache.rots[static_cast<size_t>(l)];
    lat.resize(T * static_cast<uint64_t>(R));
    rot.resize(T * static_cast<uint64_t>(P));
    for (size_t k = 0; k < lat.size(); ++k) lat[k] = get_f32(b, offset + 4 * k);
    const uint64_t rot_at = offset + 4 * T * static_cast<uint64_t>(R);
    for (size_t k = 0; k < rot.size(); ++k) rot[k] = get_f32(b, rot_at + 4 * k);
    offset += extent;
  }
  return cache;
}

}  // namespace vnxp
