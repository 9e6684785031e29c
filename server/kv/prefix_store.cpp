/*
 * Works out how much of a prompt has been seen before. Token prefixes become chunk keys mixed with
 * the model name, and a walk from the first chunk up to the first missing one gives the reusable
 * length, against either the process-wide blob map or a BlockPool. The blob map and its counters
 * share one mutex, taken after the keys are hashed. The blend functions keep no state: the
 * environment gives a config, the prompt is cut into segments, and the plan asks a callback which
 * are cached.
 */
#include "server/kv/prefix_store.h"

#include <cmath>
#include <cstdlib>

#include "server/kv/kv_keys.h"

namespace vnxp {

namespace {

// Keys and chunks run in parallel: entry i of both describes the same chunk, which lets callers
// turn the last matching key into a token count through its chunk's end.
std::vector<uint64_t> store_keys(const std::vector<int32_t>& tokens, const std::string& model, size_t chunk,
                                 std::vector<ChunkKey>* chunks_out = nullptr) {
  std::vector<ChunkKey> chunks = chunk_hash_keys(tokens, chunk, 0);
  std::vector<uint64_t> keys;
  keys.reserve(chunks.size());
  for (const auto& c : chunks) keys.push_back(key_with_model(c.key, model));
  if (chunks_out) *chunks_out = std::move(chunks);
  return keys;
}

// A base-10 unsigned value when the variable is set, non-empty and starts
// with a digit; else the fallback.
uint64_t env_unsigned(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // strtoull would accept "-1" and wrap it to a huge value, so a sign or leading blank gives the
  // fallback. Trailing text is ignored: "20x" reads as 20.
  if (v == nullptr || *v < '0' || *v > '9') return fallback;
  return std::strtoull(v, nullptr, 10);
}

}  // namespace

PrefixKVStore& PrefixKVStore::instance() {
  static PrefixKVStore store;
  return store;
}

uint64_t PrefixKVStore::lookup(const std::vector<int32_t>& tokens, const std::string& model) {
  if (tokens.empty()) return 0;
  std::vector<ChunkKey> chunks;
  const std::vector<uint64_t> keys = store_keys(tokens, model, kChunk, &chunks);
  std::lock_guard lk(mu_);
  uint64_t n = 0;
  // With chunks 0 and 1 stored and 2 missing, n is chunks[1].end even if chunk 3 is stored, since
  // a prefix cannot have a gap.
  for (size_t i = 0; i < keys.size() && blobs_.count(keys[i]) != 0; ++i) n = chunks[i].end;
  if (n > 0) {
    ++stats_.hits;
    stats_.reused_tokens += n;
  } else {
    ++stats_.misses;
  }
  return n;
}

std::vector<Bytes> PrefixKVStore::retrieve(const std::vector<int32_t>& tokens, const std::string& model) {
  std::vector<Bytes> out;
  if (tokens.empty()) return out;
  const std::vector<uint64_t> keys = store_keys(tokens, model, kChunk);
  std::lock_guard lk(mu_);
  for (uint64_t k : keys) {
    auto it = blobs_.find(k);
    if (it == blobs_.end()) break;
    // The blob is copied under the lock, so the result outlives a later reset(). lookup() locks
    // separately, so a reset between the two calls can make this list shorter than the count it
    // gave.
    out.push_back(it->second);
  }
  return out;
}

void PrefixKVStore::store(const std::vector<int32_t>& tokens, const std::string& model,
                          const std::vector<Bytes>& blobs) {
  if (tokens.empty()) return;
  const std::vector<uint64_t> keys = store_keys(tokens, model, kChunk);
  std::lock_guard lk(mu_);
  // emplace leaves an existing blob alone and does not count it as stored. Surplus blobs are
  // ignored, and chunks without a blob stay unstored.
  for (size_t i = 0; i < keys.size() && i < blobs.size(); ++i)
    if (blobs_.emplace(keys[i], blobs[i]).second) ++stats_.stored;
}

void PrefixKVStore::reset() {
  std::lock_guard lk(mu_);
  blobs_.clear();
  stats_ = {};
}

size_t PrefixKVStore::resident_keys() const {
  std::lock_guard lk(mu_);
  return blobs_.size();
}

PrefixStats PrefixKVStore::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

PrefixReuse prefix_reuse_lookup(const std::vector<int32_t>& tokens, const std::string& model, const BlockPool& pool,
                                size_t chunk) {
  PrefixReuse r;
  std::vector<ChunkKey> chunks;
  const std::vector<uint64_t> keys = store_keys(tokens, model, chunk, &chunks);
  for (size_t i = 0; i < keys.size(); ++i) {
    // contains() is the sole pool call, so the returned keys are a report and hold no reference to
    // the blocks.
    if (!pool.contains(keys[i])) break;
    r.block_keys.push_back(keys[i]);
    r.reused_tokens = chunks[i].end;
  }
  return r;
}

BlendConfig blend_config_from_env() {
  BlendConfig c;
  // Being set is enough: an empty value or "0" enables blending too.
  c.enabled = std::getenv("VNXM_KV_BLEND") != nullptr;
  c.ratio = static_cast<double>(env_unsigned("VNXM_KV_BLEND_RATIO", 15)) / 100.0;
  c.min_tokens = env_unsigned("VNXM_KV_BLEND_MIN_TOKENS", 32);
  if (const char* s = std::getenv("VNXM_KV_BLEND_SEP")) {
    const char* p = s;
    while (*p != '\0') {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      // An item without a number ends the list but keeps what came before: "12,13,x" gives 12 and
      // 13.
      if (end == p) break;
      c.separators.push_back(static_cast<int32_t>(v));
      p = end;
      if (*p != ',') break;
      ++p;
    }
  }
  return c;
}

// The hash depends on the segment's own tokens and not on its position, so the same text matches
// wherever it appears in a prompt. Bytes are taken by shifts, which keeps the value independent of
// the host's byte order.
uint64_t segment_hash(const int32_t* tokens, size_t count) {
  uint64_t h = 0x823b78195ce1f4a6ULL;
  for (size_t i = 0; i < count; ++i) {
    const auto t = static_cast<uint32_t>(tokens[i]);
    const unsigned char b[4] = {static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                                static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24)};
    h = fnv1a_fold(h, b, 4);
  }
  return h;
}

// A separator belongs to the segment it opens. Tokens {5, 9, 9, 7} with separator {9} give [0,1),
// [1,2) and [2,4). The bounds strictly increase, so no segment is empty and together they cover
// the prompt.
std::vector<TokenSegment> segment_split(const std::vector<int32_t>& tokens, const std::vector<int32_t>& separators) {
  std::vector<TokenSegment> out;
  const size_t n = tokens.size(), m = separators.size();
  if (n == 0) return out;
  std::vector<size_t> bounds{0};
  if (m > 0 && m + 1 <= n) {
    size_t i = 1;
    while (i + m <= n) {
      bool match = true;
      for (size_t j = 0; j < m && match; ++j) match = tokens[i + j] == separators[j];
      if (match) {
        bounds.push_back(i);
        i += m;
      } else {
        ++i;
      }
    }
  }
  for (size_t j = 0; j < bounds.size(); ++j) {
    const size_t s = bounds[j], e = j + 1 < bounds.size() ? bounds[j + 1] : n;
    out.push_back({s, e, segment_hash(tokens.data() + s, e - s)});
  }
  return out;
}

uint64_t segment_store_key(uint64_t hash, const std::string& model) { return key_with_model(hash, model); }

BlendPlan plan_blend(const std::vector<int32_t>& tokens, const BlendConfig& config,
                     const std::function<bool(uint64_t)>& is_cached, const std::string& model) {
  BlendPlan plan;
  const std::vector<TokenSegment> segs = segment_split(tokens, config.separators);
  for (size_t i = 0; i < segs.size(); ++i) {
    BlendSegment b{segs[i].start, segs[i].end, segs[i].hash, false, 0, 0};
    const uint64_t L = b.end - b.start;
    if (config.enabled && L >= config.min_tokens && is_cached(segment_store_key(b.hash, model))) {
      b.cached = true;
      plan.reused_tokens += L;
      if (i > 0) {
        // For L = 50 and a ratio of 0.15 this is ceil(7.5) = 8 tokens from the segment's start.
        // The min below caps ratios above 1 at the whole segment. reused_tokens still counts all
        // 50.
        const auto r = static_cast<uint64_t>(std::ceil(config.ratio * static_cast<double>(L)));
        const uint64_t k = std::min(L, r);
        plan.recompute_tokens += k;
        b.recompute_start = b.start;
        b.recompute_end = b.start + k;
      }
    }
    plan.segments.push_back(b);
  }
  return plan;
}

}  // namespace vnxp
