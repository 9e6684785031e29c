// Chunk keys, the block pool, the page arena, page bytes and codecs,
// eviction policies, the prefix store and blend planner, and the
// neutrality probes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "server/array/ops.hpp"
#include "server/kv/block_pool.h"
#include "server/kv/eviction.h"
#include "server/kv/kv_keys.h"
#include "server/kv/kv_page.h"
#include "server/kv/neutrality.h"
#include "server/kv/page_arena.h"
#include "server/kv/prefix_store.h"

namespace vnxp {
namespace {

std::vector<int32_t> iota_tokens(int n, int from = 0) {
  std::vector<int32_t> t(static_cast<size_t>(n));
  std::iota(t.begin(), t.end(), from);
  return t;
}

// K/V of shape [1, H, T, D] whose element values encode (tensor, head, position, feature).
mx::array kv_array(int H, int T, int D, float base) {
  std::vector<float> v(static_cast<size_t>(H) * T * D);
  for (int h = 0; h < H; ++h)
    for (int t = 0; t < T; ++t)
      for (int d = 0; d < D; ++d) v[(static_cast<size_t>(h) * T + t) * D + d] = base + h * 1000 + t + d * 0.01f;
  return mx::array(v, {1, H, T, D});
}

// Reads any float dtype by widening it to float32 first; the named copy keeps the buffer alive
// while the vector is filled from it.
std::vector<float> values(const mx::array& a) {
  const mx::array f = mx::astype(a, mx::float32);
  return {f.data<float>(), f.data<float>() + f.size()};
}

// Uses two prompts that differ in one token, so that the point where their keys part shows how far
// the chain reaches.
TEST(ChunkKeys, ChainOverThePrefixAndEdgeCases) {
  std::vector<int32_t> a = iota_tokens(600), b = a;
  // Token 550 lies in the third chunk, 512 to 600, so the first two keys must agree and only the
  // third may differ.
  b[550] = 7;
  const auto ka = chunk_hash_keys(a, 256, 0), kb = chunk_hash_keys(b, 256, 0);
  ASSERT_EQ(ka.size(), 3u);
  EXPECT_EQ((std::vector<uint64_t>{ka[0].start, ka[0].end, ka[1].end, ka[2].start, ka[2].end}),
            (std::vector<uint64_t>{0, 256, 512, 512, 600}));
  EXPECT_EQ(ka[0].key, kb[0].key);
  EXPECT_EQ(ka[1].key, kb[1].key);
  EXPECT_NE(ka[2].key, kb[2].key);
  // The seed takes the place of a previous key for the first chunk, so changing it changes even
  // key 0.
  EXPECT_NE(chunk_hash_keys(a, 256, 1)[0].key, ka[0].key);
  EXPECT_TRUE(chunk_hash_keys(a, 0, 0).empty());
  EXPECT_TRUE(chunk_hash_keys({}, 256, 0).empty());
  // The first key by hand: FNV-1a of the 8 zero bytes of the seed, then token 0's 4 bytes.
  uint64_t h = kFnvOffset;
  // Folding a zero byte leaves the XOR without effect and only multiplies, hence twelve
  // multiplications for 8 seed bytes and 4 token bytes.
  for (int i = 0; i < 12; ++i) h = (h ^ 0) * kFnvPrime;
  EXPECT_EQ(chunk_hash_keys({0}, 4, 0)[0].key, h);
  // An empty text adds no bytes, which leaves just the fold of the key itself.
  EXPECT_EQ(key_with_model(5, ""), fnv1a_fold_u64(kFnvOffset, 5));
  EXPECT_NE(key_with_model(5, "model-a"), key_with_model(5, "model-b"));
  EXPECT_EQ(model_id_hash(""), kFnvOffset);
}

// Follows one pool of two blocks through a full state, repeated references and an eviction; each
// step depends on the counts left by the one before.
TEST(BlockPool, ReferencesEvictionAndRelease) {
  EXPECT_THROW(BlockPool(-1), std::length_error);
  BlockPool pool(2);
  EXPECT_EQ(pool.acquire(11).block, 0);
  EXPECT_EQ(pool.acquire(22).block, 1);
  // A referenced block can't be evicted, so with both in use a third key gets block -1 instead of
  // an error.
  const AcquireResult full = pool.acquire(33);  // both referenced
  EXPECT_EQ(full.block, -1);
  const AcquireResult again = pool.acquire(11);
  EXPECT_TRUE(again.hit);
  EXPECT_EQ(pool.refs_of(11), 2);
  pool.release(11);
  pool.release(11);
  pool.release(11);  // stays at 0
  EXPECT_EQ(pool.refs_of(11), 0);
  pool.release(22);
  pool.release(11);  // refreshes 11: 22 is now the older
  // Keys 11 and 22 both have no references now, so the pool may reuse a block and takes the one
  // released longest ago.
  const AcquireResult ev = pool.acquire(44);
  EXPECT_EQ(ev.evicted_key, 22u);
  EXPECT_FALSE(pool.contains(22));
  EXPECT_TRUE(pool.contains(44));
  // Only 44 counts here: 11 is still in the pool but nobody refers to it.
  EXPECT_EQ(pool.referenced_blocks(), 1);
  BlockPool empty(0);
  EXPECT_EQ(empty.acquire(1).block, -1);
}

TEST(CacheTypeMap, PagedAndRecurrentLayers) {
  ModelConfig c;
  c.num_hidden_layers = 4;
  // Three types are given for four layers; the last layer, which has none, comes out as kind 0, a
  // paged one.
  c.layer_types = {"linear_attention", "full_attention", "linear_attention"};
  const CacheTypeMap m = build_cache_type_map(c);
  EXPECT_EQ(m.kinds, (std::vector<int32_t>{1, 0, 1, 0}));
  EXPECT_FALSE(m.supports_block_slicing());
  EXPECT_TRUE(m.has_nonsliceable());
  EXPECT_EQ(m.nonsliceable_layers(), (std::vector<int>{0, 2}));
  EXPECT_TRUE(CacheTypeMap{}.supports_block_slicing());
  KVPageArena arena(8, m, "ns", 4, nullptr);
  // Indices outside the map, -1 and 4 here, answer false like a recurrent layer does.
  EXPECT_FALSE(arena.is_paged(-1));
  EXPECT_FALSE(arena.is_paged(0));
  EXPECT_TRUE(arena.is_paged(1));
  EXPECT_FALSE(arena.is_paged(4));
}

// Builds a map in which each layer has kind 0, so the arena pages all of them.
CacheTypeMap paged(int layers) { return CacheTypeMap{std::vector<int32_t>(static_cast<size_t>(layers), 0)}; }

// Two requests store the same ten tokens, and the reference counts are followed until both have
// let go.
TEST(PageArena, StoresSharesReleasesAndLoadsPrefixes) {
  KVPageArena arena(64, paged(1), "ns", 4, nullptr);
  const auto toks = iota_tokens(10);
  const mx::array k = kv_array(2, 10, 3, 0), v = kv_array(2, 10, 3, 0.5f);
  arena.store(1, 0, toks, k, v);
  // Ten tokens in chunks of 4 make pages of 4, 4 and 2 tokens; the short last chunk gets a page
  // too.
  EXPECT_EQ(arena.page_count(), 3u);
  const auto chunks = chunk_hash_keys(toks, 4, 0);
  EXPECT_EQ(arena.pool().refs_of(arena.block_key(chunks[0].key, 0)), 1);
  arena.store(1, 0, toks, k, v);  // unchanged: no new references
  EXPECT_EQ(arena.pool().refs_of(arena.block_key(chunks[0].key, 0)), 1);
  // The pages are found by their key, so the second request raises the counts to 2 and adds no
  // page.
  arena.store(2, 0, toks, k, v);  // another request shares the pages
  EXPECT_EQ(arena.pool().refs_of(arena.block_key(chunks[1].key, 0)), 2);
  EXPECT_EQ(arena.page_count(), 3u);

  const std::optional<KVPage> whole = arena.load(1, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(values(whole->k), values(k));
  EXPECT_EQ(values(whole->v), values(v));
  // A limit inside the second chunk takes both first chunks whole.
  const std::optional<KVPage> head = arena.load_prefix(0, toks, 5);
  ASSERT_TRUE(head);
  // A limit of 5 is rounded up to whole chunks, which gives 8 tokens.
  EXPECT_EQ(head->k.shape(2), 8);
  EXPECT_EQ(values(head->k), values(mx::slice(k, {0, 0, 0, 0}, {1, 2, 8, 3})));
  EXPECT_EQ(arena.reusable_prefix(0, toks), 10);
  auto other = toks;
  // Token 6 is in the second chunk, so only the 4 tokens of the first chunk remain reusable.
  other[6] = 99;
  EXPECT_EQ(arena.reusable_prefix(0, other), 4);
  // The limit of 5 needs both chunks; as the second one is absent the load returns nothing, not
  // the shorter prefix it could have given.
  EXPECT_FALSE(arena.load_prefix(0, other, 5));
  EXPECT_FALSE(arena.load_prefix(0, toks, 0));
  EXPECT_EQ(arena.reusable_prefix(0, {}), 0);

  // Keeping only the first chunk releases the others' references.
  arena.store(1, 0, iota_tokens(4), kv_array(2, 4, 3, 0), kv_array(2, 4, 3, 0.5f));
  // Request 1 has given up chunk 1, so the one reference left is that of request 2.
  EXPECT_EQ(arena.pool().refs_of(arena.block_key(chunks[1].key, 0)), 1);
  arena.release(1, 1);
  arena.release(2, 1);
  EXPECT_EQ(arena.pool().referenced_blocks(), 0);
  EXPECT_EQ(arena.page_count(), 3u);  // resident until evicted
  EXPECT_FALSE(arena.load(1, 0));     // the slot is gone
}

// Both arenas see the same tokens, so only the namespace text mixed into the block keys can tell
// their pages apart.
TEST(PageArena, NamespaceSeparatesModels) {
  KVPageArena a(8, paged(1), "kvreuse|model-a", 4, nullptr), b(8, paged(1), "kvreuse|model-b", 4, nullptr);
  const auto toks = iota_tokens(4);
  a.store(1, 0, toks, kv_array(1, 4, 2, 0), kv_array(1, 4, 2, 0));
  EXPECT_NE(a.block_key(7, 0), b.block_key(7, 0));
  // The layer is part of the block key as well, so one chunk has a separate block in each layer.
  EXPECT_NE(a.block_key(7, 0), a.block_key(7, 1));
  EXPECT_EQ(a.reusable_prefix(0, toks), 4);
  EXPECT_EQ(b.reusable_prefix(0, toks), 0);
}

TEST(PageArena, FullPoolStoresNothingAndEvictsToTheTierStore) {
  // Every block referenced: the page is neither stored nor referenced.
  KVPageArena full(1, paged(1), "ns", 4, nullptr);
  full.store(1, 0, iota_tokens(4), kv_array(1, 4, 2, 0), kv_array(1, 4, 2, 0));
  // The only block still belongs to request 1, so this store finds no room.
  full.store(2, 0, iota_tokens(4, 50), kv_array(1, 4, 2, 0), kv_array(1, 4, 2, 0));
  EXPECT_EQ(full.page_count(), 1u);
  EXPECT_FALSE(full.load(2, 0));
  // Request 2 holds nothing, so releasing it must leave the reference of request 1 at 1.
  full.release(2, 1);
  EXPECT_EQ(full.pool().refs_of(full.block_key(chunk_hash_keys(iota_tokens(4), 4, 0)[0].key, 0)), 1);

  // Capacity 2: the older released block goes to the tier store and is fetched back intact.
  auto tiers = std::make_unique<KVTierStore>(1 << 20, 0, "", 0, "lru");
  // The arena takes ownership of the tier store below; this plain pointer is for reading its
  // counters and is valid only while the arena lives.
  KVTierStore* t = tiers.get();
  KVPageArena arena(2, paged(1), "ns", 4, std::move(tiers));
  const mx::array k1 = kv_array(1, 4, 2, 1), v1 = kv_array(1, 4, 2, 2);
  arena.store(1, 0, iota_tokens(4), k1, v1);
  arena.store(2, 0, iota_tokens(4, 10), kv_array(1, 4, 2, 3), kv_array(1, 4, 2, 4));
  // The order of these two releases decides the eviction: request 1 goes first, so its block is
  // the older one.
  arena.release(1, 1);
  arena.release(2, 1);
  // Both blocks of the pool are taken, so this store has to push out the block of request 1.
  arena.store(3, 0, iota_tokens(4, 20), kv_array(1, 4, 2, 5), kv_array(1, 4, 2, 6));
  const uint64_t b1 = arena.block_key(chunk_hash_keys(iota_tokens(4), 4, 0)[0].key, 0);
  EXPECT_FALSE(arena.pool().contains(b1));
  EXPECT_FALSE(arena.resident(b1));
  EXPECT_TRUE(arena.tiered(b1));
  const std::optional<KVPage> back = arena.fetch(b1);
  ASSERT_TRUE(back);
  EXPECT_EQ(values(back->k), values(k1));
  EXPECT_EQ(values(back->v), values(v1));
  // The fetch was answered by the tier store's host level, which counts it as one hit.
  EXPECT_EQ(t->host_hits, 1u);
}

// A prompt with more pages than the pool holds keeps what fits: the same
// leading chunks in every layer (so that prefix is reusable), and with a
// tier store every chunk, the rest kept there and read back intact.
TEST(PageArena, APromptLargerThanThePoolKeepsWhatFits) {
  struct Case {
    int32_t capacity, layers, tokens;
    bool tiers;
    int32_t reusable;  // per layer, from the pool alone
    bool whole;        // every chunk of every layer loads back
  };
  // The reusable length is min(chunks, capacity / layers) * 4. With capacity 3, 2 layers and 16
  // tokens, 3 / 2 gives one chunk per layer, so 4 tokens; with capacity 8, one layer and 40
  // tokens, 8 of the 10 chunks fit, so 32.
  const std::vector<Case> cases = {
      {64, 2, 16, false, 16, true}, {4, 2, 16, false, 8, false}, {4, 2, 16, true, 8, true},
      {3, 2, 16, false, 4, false},  {3, 3, 16, true, 4, true},   {1, 2, 16, true, 0, true},
      {8, 1, 40, true, 32, true},   {0, 2, 8, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", " << c.layers << " layers, " << c.tokens
                                      << " tokens" << (c.tiers ? ", tiers" : ""));
    KVPageArena arena(c.capacity, paged(c.layers), "ns", 4,
                      c.tiers ? std::make_unique<KVTierStore>(1 << 20, 0, "", 0, "lru") : nullptr);
    const auto toks = iota_tokens(c.tokens);
    std::vector<mx::array> ks, vs;
    for (int32_t l = 0; l < c.layers; ++l) {
      // The base differs by layer, so a page read back from the wrong layer would not compare
      // equal.
      ks.push_back(kv_array(2, c.tokens, 3, static_cast<float>(l)));
      vs.push_back(kv_array(2, c.tokens, 3, static_cast<float>(l) + 0.5f));
      arena.store(1, l, toks, ks.back(), vs.back());
    }
    for (int32_t l = 0; l < c.layers; ++l) {
      // This must hold for every layer alike: a prefix is of use only when all layers have it.
      EXPECT_EQ(arena.reusable_prefix(l, toks), c.reusable) << "layer " << l;
      const std::optional<KVPage> back = arena.load(1, l);
      // When not everything was kept, the load may give nothing or a shorter page; the check
      // accepts both and refuses only a full length.
      EXPECT_EQ(back.has_value() && back->k.shape(2) == c.tokens, c.whole) << "layer " << l;
      if (back && c.whole) {
        EXPECT_EQ(values(back->k), values(ks[static_cast<size_t>(l)]));
        EXPECT_EQ(values(back->v), values(vs[static_cast<size_t>(l)]));
      }
      // Every chunk is in the pool or in the tier store.
      if (c.tiers)
        for (const ChunkKey& ch : chunk_hash_keys(toks, 4, 0)) {
          const uint64_t b = arena.block_key(ch.key, l);
          EXPECT_TRUE(arena.resident(b) || arena.tiered(b)) << "chunk at " << ch.start;
        }
    }
    EXPECT_LE(arena.pool().referenced_blocks(), c.capacity);
    // The second argument is the number of layers, so one call drops what the request holds in all
    // of them.
    arena.release(1, c.layers);
    EXPECT_EQ(arena.pool().referenced_blocks(), 0);
  }
}

// Overwrites a little-endian field in place at a byte offset. In a page, the dtype is at 0, the
// four dimensions at 4, 8, 12 and 16, and the byte count of one tensor at 24.
void put_u32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(KVPageBytes, RoundTripAndValidation) {
  const KVPage page{mx::astype(kv_array(2, 3, 4, 0), mx::bfloat16), mx::astype(kv_array(2, 3, 4, 9), mx::bfloat16)};
  const Bytes b = pack_kv_page(page);
  // Each tensor has 2 * 3 * 4 = 24 elements of 2 bytes, so 48 bytes, and two of them follow the
  // 32-byte header.
  ASSERT_EQ(b.size(), 32u + 2 * 48);
  EXPECT_EQ(b[0], 12);
  const std::optional<KVPage> back = unpack_kv_page(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->k.dtype(), mx::bfloat16);
  EXPECT_EQ(back->k.shape(), page.k.shape());
  EXPECT_EQ(values(back->v), values(page.v));
  // Pages that can't be described by one header, because they are not 4-D or mix dtypes, pack to
  // an empty result.
  EXPECT_TRUE(pack_kv_page({mx::zeros({2, 2}), mx::zeros({2, 2})}).empty());
  EXPECT_TRUE(pack_kv_page({mx::zeros({1, 1, 2, 2}), mx::zeros({1, 1, 2, 2}, mx::bfloat16)}).empty());

  // Every damaged page is a miss, never a throw or an over-read.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Each entry breaks one rule of the header. The byte count 0x8000000000000030 is chosen because
  // doubling it in 64 bits wraps to 96, exactly the body's length, so a check written as 2 *
  // nbytes would let it through.
  const std::vector<Case> cases = {
      {"31 bytes", [](Bytes& x) { x.resize(31); }},
      {"one byte longer", [](Bytes& x) { x.push_back(0); }},
      {"dtype 14", [](Bytes& x) { put_u32(x, 0, 14); }},
      {"shape disagrees with the byte count", [](Bytes& x) { put_u32(x, 8, 3); }},
      {"negative dimension", [](Bytes& x) { put_u32(x, 8, 0xFFFFFFFEu); }},
      {"huge shape overflowing", [](Bytes& x) {
         // Three factors of 2^31 - 1 already exceed 64 bits, so the element count has to be
         // multiplied with overflow checks.
         put_u32(x, 4, 0x7FFFFFFF);
         put_u32(x, 8, 0x7FFFFFFF);
         put_u32(x, 12, 0x7FFFFFFF);
         put_u32(x, 16, 0x7FFFFFFF);
       }},
      {"nbytes overflowing twice the length", [](Bytes& x) { put_u64(x, 24, 0x8000000000000030ULL); }},
      {"dtype of another size", [](Bytes& x) { put_u32(x, 0, 10); }},
  };
  for (const auto& c : cases) {
    // Every case damages a fresh copy, so that no earlier damage can be the reason for the
    // refusal.
    Bytes d = b;
    c.damage(d);
    EXPECT_FALSE(unpack_kv_page(d)) << c.what;
  }
}

TEST(KVStorageCodecs, Fp8ContainerAndRawPassThrough) {
  // The codec is read from the environment at each call, so a value inherited from the shell has
  // to go before the raw path is tested.
  unsetenv("VNXM_KV_STORAGE_QUANT");
  const KVPage page{mx::astype(kv_array(1, 2, 64, 0), mx::float16), mx::astype(kv_array(1, 2, 64, 1), mx::float16)};
  const Bytes raw = pack_kv_page(page);
  // Two tensors of 128 two-byte elements make 512 bytes, plus the 32 of the header.
  ASSERT_EQ(raw.size(), 544u);
  EXPECT_EQ(kv_storage_encode(raw), raw);
  EXPECT_EQ(*kv_storage_decode(raw), raw);

  setenv("VNXM_KV_STORAGE_QUANT", "FP8", 1);
  const Bytes enc = kv_storage_encode(raw);
  // This is 24 bytes of container, 40 of fp8 header, 4 scales of 4 bytes for 256 elements in
  // groups of 64, and 256 one-byte codes.
  EXPECT_EQ(enc.size(), 336u);
  const std::optional<Bytes> dec = kv_storage_decode(enc);
  ASSERT_TRUE(dec);
  ASSERT_EQ(dec->size(), 544u);
  // The page header survives bit for bit; only the element values are approximate.
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 32, dec->begin()));
  const std::optional<KVPage> approx = unpack_kv_page(*dec);
  ASSERT_TRUE(approx);
  const auto want = values(page.k), got = values(approx->k);
  // With three mantissa bits the nearest code is off by at most about 1/17 of the value, which
  // 0.07 covers; the small constant is for values near zero.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], std::fabs(want[i]) * 0.07 + 1e-3) << i;

  // An int32 page is stored raw; a foreign codec id or a wrong length decodes to nothing.
  const Bytes ints = pack_kv_page({mx::zeros({1, 1, 64, 2}, mx::int32), mx::zeros({1, 1, 64, 2}, mx::int32)});
  EXPECT_EQ(kv_storage_encode(ints), ints);
  Bytes foreign = enc;
  // Byte 8 starts the codec id, and no codec is registered under 2.
  foreign[8] = 2;
  EXPECT_FALSE(kv_storage_decode(foreign));
  Bytes wrong = enc;
  // A raw length of 546 means 257 elements and so 5 groups, while the payload records 4.
  put_u64(wrong, 16, 546);
  EXPECT_FALSE(kv_storage_decode(wrong));
  Bytes cut = enc;
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(kv_storage_decode(cut));
  unsetenv("VNXM_KV_STORAGE_QUANT");
  EXPECT_EQ(find_kv_storage_codec("Fp8")->id, 1u);
  EXPECT_EQ(find_kv_storage_codec(static_cast<const char*>(nullptr)), nullptr);
}

TEST(KVStorageCodecs, Fp8Codes) {
  // Code 126 has exponent field 15 and mantissa 6, so 1.75 * 2^8 = 448, the largest magnitude;
  // setting the sign bit gives 254.
  EXPECT_EQ(e4m3_value(126), 448.0f);
  EXPECT_EQ(e4m3_value(254), -448.0f);
  EXPECT_EQ(e4m3_value(127), 0.0f);
  EXPECT_EQ(e4m3_value(1), 1.0f / 512);
  // One group: 448 (scale 1) and a value halfway between codes 8 (1/64) and 9 (9/512).
  std::vector<float> vals(64, 0.0f);
  vals[0] = 448.0f;
  vals[1] = -448.0f;
  vals[2] = (8.0f / 512 + 9.0f / 512) / 2;
  vals[3] = NAN;
  vals[4] = INFINITY;
  const mx::array k(vals, {1, 1, 32, 2});
  const Bytes raw = pack_kv_page({k, k});
  const Bytes payload = fp8_codec_encode(raw);
  // k and v have 64 elements each, so there are two scales of 4 bytes and 128 codes after the
  // 40-byte header.
  ASSERT_EQ(payload.size(), 40u + 4 * 2 + 128);
  float scale;
  std::memcpy(&scale, payload.data() + 40, 4);
  // NaN and infinity are left out of the group's maximum, so it is 448 and the scale 448 / 448.
  EXPECT_EQ(scale, 1.0f);
  const uint8_t* codes = payload.data() + 48;
  EXPECT_EQ(codes[0], 126);
  EXPECT_EQ(codes[1], 254);
  EXPECT_EQ(codes[2], 8);  // the tie takes the smaller magnitude
  // The mask drops the sign bit, since a NaN keeps its sign and NAN's own sign is not relied on.
  EXPECT_EQ(codes[3] & 0x7F, 0);
  EXPECT_EQ(codes[4], 126);
}

TEST(EvictionPolicies, RegistryFifoLruLfuNoop) {
  EXPECT_EQ(KVEvictionRegistry::instance().names(), (std::vector<std::string>{"fifo", "lfu", "lru", "noop"}));
  // Making a policy ignores case, while the registry's own lookup takes the name as it is; an
  // unknown name falls back to lru.
  EXPECT_EQ(make_eviction_policy("LRU")->name(), "lru");
  EXPECT_FALSE(KVEvictionRegistry::instance().has("LRU"));
  EXPECT_EQ(make_eviction_policy("nonsense")->name(), "lru");
  for (const char* n : {"fifo", "lfu", "lru", "noop"}) EXPECT_FALSE(make_eviction_policy(n)->victim()) << n;

  FifoPolicy fifo;
  LruPolicy lru;
  // Both policies get the same history, so the differing victims come only from whether the access
  // to key 1 counts.
  for (KVEvictionPolicy* p : std::initializer_list<KVEvictionPolicy*>{&fifo, &lru}) {
    p->note_insert(1);
    p->note_insert(2);
    p->note_insert(3);
    p->note_access(1);
  }
  EXPECT_EQ(*fifo.victim(), 1u);
  EXPECT_EQ(*lru.victim(), 2u);
  lru.note_erase(2);
  EXPECT_EQ(*lru.victim(), 3u);

  LfuPolicy lfu;
  lfu.note_insert(1);
  lfu.note_insert(2);
  lfu.note_access(1);
  lfu.note_access(1);
  // Key 1 was inserted once and accessed twice, which gives it a heat of 3; key 2 is the colder
  // one.
  EXPECT_EQ(*lfu.victim(), 2u);
  lfu.note_insert(3);
  EXPECT_EQ(lfu.heat(1), 3.0);
  EXPECT_EQ(*lfu.victim(), 2u);
  lfu.note_erase(99);  // decays every heat
  EXPECT_DOUBLE_EQ(lfu.heat(1), 2.7);

  LfuPolicy h;
  h.note_insert(1);
  h.note_insert(2);
  // The current victim is kept until it is clearly hotter than the coldest key; 5 * 1.25 + 4 =
  // 10.25 is the heat at which the choice moves to key 2.
  EXPECT_EQ(*h.victim(), 1u);  // sticky 1
  h.set_heat(1, 10.0);
  h.set_heat(2, 5.0);
  EXPECT_EQ(*h.victim(), 1u);  // 10 < 5 * 1.25 + 4
  h.set_heat(1, 10.25);
  EXPECT_EQ(*h.victim(), 2u);
}

TEST(PrefixStore, LookupRetrieveStoreReset) {
  PrefixKVStore s;
  const auto toks = iota_tokens(300);
  // The 300 tokens make a chunk of 256 and one of 44, and each gets one of the two payloads.
  s.store(toks, "m", {Bytes{1}, Bytes{2}});
  EXPECT_EQ(s.lookup(toks, "m"), 300u);
  EXPECT_EQ(s.lookup(toks, "other"), 0u);
  EXPECT_EQ(s.stats().hits, 1u);
  EXPECT_EQ(s.stats().misses, 1u);
  s.store(toks, "m", {Bytes{9}});  // never overwrites
  EXPECT_EQ(s.retrieve(toks, "m"), (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
  // The second store found its key present, so the count stays at the two chunks of the first.
  EXPECT_EQ(s.stats().stored, 2u);
  const auto longer = iota_tokens(700);
  s.store(longer, "n", {Bytes{1}});
  // There are three chunks but one payload, so the match ends after the first 256 tokens.
  EXPECT_EQ(s.lookup(longer, "n"), 256u);
  s.reset();
  EXPECT_EQ(s.resident_keys(), 0u);
  EXPECT_EQ(s.stats().hits, 0u);
  EXPECT_EQ(s.lookup({}, "m"), 0u);
  // An empty prompt is not counted as a miss.
  EXPECT_EQ(s.stats().misses, 0u);
  const PrefixReuse none = prefix_reuse_lookup({}, "m", BlockPool(4), 4);
  EXPECT_EQ(none.reused_tokens, 0u);
  EXPECT_TRUE(none.block_keys.empty());
}

TEST(KVBlend, SplitPlanAndEnvironment) {
  const std::vector<int32_t> t = {5, 9, 1, 2, 9, 1, 3};
  // Packs each range into one number for easy comparison: a segment from 1 to 4 becomes 104.
  auto bounds = [](const std::vector<TokenSegment>& s) {
    std::vector<uint64_t> out;
    for (const auto& x : s) out.push_back(x.start * 100 + x.end);
    return out;
  };
  // The separator is matched as a whole sequence and opens the segment it stands in, so the cuts
  // fall at 1 and 4.
  EXPECT_EQ(bounds(segment_split(t, {9, 1})), (std::vector<uint64_t>{1, 104, 407}));
  // A separator at position 0 makes no empty segment in front of it.
  EXPECT_EQ(bounds(segment_split(t, {5})), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(segment_split({}, {1}).empty());
  EXPECT_EQ(segment_hash(nullptr, 0), 0x823b78195ce1f4a6ULL);

  // The prompt is 200 tokens long: 100 before the separator, and 100 that start with it.
  std::vector<int32_t> p(100, 3);
  p.push_back(9);
  p.push_back(1);
  p.insert(p.end(), 98, 4);
  BlendConfig c{true, 0.15, 32, {9, 1}};
  int calls = 0;
  const BlendPlan plan = plan_blend(p, c, [&](uint64_t) { ++calls; return true; }, "m");
  ASSERT_EQ(plan.segments.size(), 2u);
  EXPECT_EQ(calls, 2);
  // The leading segment is reused without any recomputation, because nothing comes before it that
  // could differ.
  EXPECT_EQ(plan.segments[0].recompute_end, 0u);
  EXPECT_EQ(plan.segments[1].recompute_start, 100u);
  // The ratio 0.15 of the second segment's 100 tokens gives 15 to recompute, from 100 to 115; they
  // still count among the reused 200.
  EXPECT_EQ(plan.segments[1].recompute_end, 115u);
  EXPECT_EQ(plan.reused_tokens, 200u);
  EXPECT_EQ(plan.recompute_tokens, 15u);
  c.enabled = false;
  calls = 0;
  EXPECT_EQ(plan_blend(p, c, [&](uint64_t) { ++calls; return true; }, "m").reused_tokens, 0u);
  // A disabled plan doesn't even ask whether segments are held.
  EXPECT_EQ(calls, 0);

  setenv("VNXM_KV_BLEND", "", 1);
  setenv("VNXM_KV_BLEND_SEP", "13,,10", 1);
  setenv("VNXM_KV_BLEND_RATIO", "abc", 1);
  BlendConfig e = blend_config_from_env();
  EXPECT_TRUE(e.enabled);
  // Parsing ends at the first item that isn't a number, so what follows the double comma is
  // dropped; an unreadable ratio leaves the default.
  EXPECT_EQ(e.separators, (std::vector<int32_t>{13}));
  EXPECT_DOUBLE_EQ(e.ratio, 0.15);
  setenv("VNXM_KV_BLEND_SEP", "13,10", 1);
  EXPECT_EQ(blend_config_from_env().separators, (std::vector<int32_t>{13, 10}));
  setenv("VNXM_KV_BLEND_SEP", "13;10", 1);
  EXPECT_EQ(blend_config_from_env().separators, (std::vector<int32_t>{13}));
  // The environment belongs to the whole process, so it is cleared for the tests that run after
  // this one.
  unsetenv("VNXM_KV_BLEND");
  unsetenv("VNXM_KV_BLEND_SEP");
  unsetenv("VNXM_KV_BLEND_RATIO");
  EXPECT_FALSE(blend_config_from_env().enabled);
}

TEST(NeutralityProbes, ColdEqualsWarmAndDamageIsFound) {
  const Bytes b = kv_block_bytes(0, 4);
  EXPECT_EQ(b, kv_block_bytes(0, 4));
  // Blocks are written in little-endian order, so the first byte is the lowest of that output,
  // 0xaf.
  EXPECT_EQ(b[0], static_cast<uint8_t>(0xe220a8397b1dcdafULL));  // SplitMix64(0), first output
  EXPECT_TRUE(kv_block_bytes(1, 0).empty());

  BlockPool pool(16);
  BlockStore blocks;
  const auto toks = iota_tokens(10);
  // The session has to be cached first, since the warm run below reads its chunks from this pool
  // and store.
  cache_session(toks, "m", pool, blocks, 4, 8);
  CacheNeutrality n = cache_cold_vs_warm(toks, "m", pool, blocks, 4, 8);
  EXPECT_TRUE(n.diff.identical);
  EXPECT_EQ(n.reused_tokens, 10u);
  // Three chunks at 8 bytes each, the short last one included.
  EXPECT_EQ(n.cold.size(), 24u);

  auto other = toks;
  other[5] = 77;
  EXPECT_EQ(cache_cold_vs_warm(other, "m", pool, blocks, 4, 8).reused_tokens, 4u);

  const uint64_t k1 = key_with_model(chunk_hash_keys(toks, 4, 0)[1].key, "m");
  // Chunk 1 covers bytes 8 to 15 of the output, so flipping its byte 3 must show as one difference
  // at offset 11.
  blocks[k1][3] ^= 0xFF;
  n = cache_cold_vs_warm(toks, "m", pool, blocks, 4, 8);
  EXPECT_FALSE(n.diff.identical);
  EXPECT_EQ(n.diff.first_diff, 11u);
  EXPECT_EQ(n.diff.diff_count, 1u);
  EXPECT_EQ(n.diff.byte_a ^ n.diff.byte_b, 0xFF);

  const ByteDiff d = byte_differential(Bytes{'a', 'b', 'c'}, Bytes{'a', 'b', 'd'});
  EXPECT_EQ(d.diff_count, 1u);
  EXPECT_EQ(d.first_diff, 2u);
  // For unequal lengths the first difference is where the shorter input ends; the count covers
  // only the common part, and -1 stands for the byte that isn't there.
  const ByteDiff e = byte_differential(Bytes{'a', 'b'}, Bytes{'a', 'b', 'c'});
  EXPECT_FALSE(e.identical);
  EXPECT_EQ(e.first_diff, 2u);
  EXPECT_EQ(e.diff_count, 0u);
  EXPECT_EQ(e.byte_a, -1);
  EXPECT_TRUE(byte_differential({}, {}).identical);
}

}  // namespace
}  // namespace vnxp
