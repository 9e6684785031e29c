/*
 * Hashes chunks of tokens and short texts into 64-bit keys, with integers split into bytes by
 * shifts so that hosts of either byte order get the same key.
 */
#include "server/kv/kv_keys.h"

namespace vnxp {

uint64_t fnv1a_fold_u64(uint64_t h, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return fnv1a_fold(h, b, 8);
}

std::vector<ChunkKey> chunk_hash_keys(const std::vector<int32_t>& tokens, size_t chunk, uint64_t seed) {
  std::vector<ChunkKey> out;
  const size_t n = tokens.size();
  if (chunk == 0 || n == 0) return out;
  out.reserve((n + chunk - 1) / chunk);
  uint64_t h = seed;
  for (size_t start = 0; start < n; start += chunk) {
    const size_t end = start + chunk < n ? start + chunk : n;
    // Restarting from the basis with the previous key (at first the seed) carries the prefix
    // forward: with chunks of 256, a change to token 300 leaves key 0 alone and reaches every
    // later one.
    h = fnv1a_fold_u64(kFnvOffset, h);
    for (size_t i = start; i < end; ++i) {
      const auto t = static_cast<uint32_t>(tokens[i]);
      const unsigned char b[4] = {static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                                  static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24)};
      h = fnv1a_fold(h, b, 4);
    }
    out.push_back({start, end, h});
  }
  return out;
}

uint64_t key_with_model(uint64_t key, std::string_view text) {
  return fnv1a_fold(fnv1a_fold_u64(kFnvOffset, key), text.data(), text.size());
}

uint64_t model_id_hash(std::string_view text) { return fnv1a_fold(kFnvOffset, text.data(), text.size()); }

}  // namespace vnxp
