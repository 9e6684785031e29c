// Chunk keys of the KV cache: a prompt cut into fixed-size chunks, each
// keyed by a chained FNV-1a 64 hash of every token from the start of the
// prompt to the chunk's end, so that equal keys mean equal prefixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vnxp {

inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Folds `n` bytes into a running FNV-1a 64 hash.
inline uint64_t fnv1a_fold(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

// Folds the 8 little-endian bytes of `v`.
uint64_t fnv1a_fold_u64(uint64_t h, uint64_t v);

struct ChunkKey {
  uint64_t start = 0;  // first token index
  uint64_t end = 0;    // one past the last token
  uint64_t key = 0;
};

// Chunks of `chunk` tokens (the last may be shorter); empty when `chunk` is
// 0 or there are no tokens. Each key is the previous key re-hashed and then
// folded with the chunk's tokens (4 little-endian bytes each).
std::vector<ChunkKey> chunk_hash_keys(const std::vector<int32_t>& tokens, size_t chunk, uint64_t seed);

// A key mixed with a text (a model's identity, a namespace): FNV-1a 64 of
// the key's 8 little-endian bytes followed by the text's bytes.
uint64_t key_with_model(uint64_t key, std::string_view text);

// FNV-1a 64 of a text (the offset basis for an empty one).
uint64_t model_id_hash(std::string_view text);

}  // namespace vnxp
