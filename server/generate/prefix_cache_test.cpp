// Prompt-prefix reuse on the tiny fixture models: a warm prefix gives the
// logits of a cold run whichever level its keys and values came from (the
// model's live cache, resident pages, the host tier, the disk tier); a
// damaged page is a miss; a reload drops every page; a failed request
// leaves no page referenced.
#include "server/generate/prefix_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "server/array/amx.hpp"
#include "server/array/test_paths.hpp"
#include "server/array/ops.hpp"
#include "server/generate/generate.h"
#include "server/json/json.h"
#include "server/kv/kv_keys.h"
#include "server/testing/model_fixtures.h"
#include "server/tokenizer/tokenizer.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int32_t kChunk = 8;

class PrefixReuseFixtures : public GeneratedModels<PrefixReuseFixtures> {
 public:
  static constexpr const char* kGenerator = "make_llama.py";
  static constexpr const char* kTag = "prefix";

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    if (set_up_ended()) return;
    claim_stream_owner();
    tier_dir_ = dir_ / ("tiers_" + std::to_string(++counter_));
  }
  void TearDown() override { PrefixCache::instance().reset(""); }

  struct Model {
    ModelConfig cfg;
    WeightMap w;
  };
  static Model model(const std::string& name) {
    const std::string folder = (dir_ / name).string();
    return {load_config(folder), load_weights(folder)};
  }
  static std::vector<std::string> f32_models() {
    return {"llama_f32_gqa_bias", "mistral_f32_window", "llama_q4_g32_f32", "llama_f32_rope_llama3"};
  }
  static std::vector<int32_t> random_ids(int n, int vocab, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> out(static_cast<size_t>(n));
    for (auto& t : out) t = static_cast<int32_t>(rng() % static_cast<unsigned>(vocab));
    return out;
  }

  // Logits of the whole prompt from an empty cache.
  static std::vector<float> cold(const Model& m, const std::vector<int32_t>& ids) {
    *arch_reset_flag() = true;
    const ForwardFn& fwd = ArchRegistry::instance().get(m.cfg.architecture);
    return floats(fwd(mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32), m.w, m.cfg));
  }

  // Restores what the prefix cache offers for `ids`, prefills the rest,
  // publishes the result; returns the logits and the restore. With
  // `fresh_rows` above 1, as generation does for bfloat16 and quantized
  // weights: at least that many tokens are computed, and a prefill of fewer
  // rows is published as not reusable.
  static std::pair<std::vector<float>, PrefixRestore> warm(const Model& m, const std::vector<int32_t>& ids,
                                                           uint64_t key, int32_t fresh_rows = 1) {
    PrefixCache& pc = PrefixCache::instance();
    const ArchKvAccess& kv = *arch_kv_access(m.cfg.architecture);
    const PrefixRestore r = pc.restore(kv, m.cfg, ids, fresh_rows);
    const std::vector<int32_t> rest(ids.begin() + r.reused, ids.end());
    const ForwardFn& fwd = ArchRegistry::instance().get(m.cfg.architecture);
    std::vector<float> logits = floats(fwd(mx::array(rest, {static_cast<int32_t>(rest.size())}, mx::int32), m.w, m.cfg));
    const int32_t exact = static_cast<int32_t>(rest.size()) >= fresh_rows ? static_cast<int32_t>(ids.size()) : 0;
    pc.publish(kv, m.cfg, key, ids, true, exact);
    pc.finish(key);
    return {logits, r};
  }

  // Decodes `n` greedy tokens one forward at a time after a warm prefill,
  // as generation does, and publishes prompt and answer with only the
  // prompt reusable; returns the answer's ids.
  static std::vector<int32_t> decode(const Model& m, const std::vector<int32_t>& prompt, int n, uint64_t key) {
    PrefixCache& pc = PrefixCache::instance();
    const ArchKvAccess& kv = *arch_kv_access(m.cfg.architecture);
    const ForwardFn& fwd = ArchRegistry::instance().get(m.cfg.architecture);
    std::vector<float> logits = warm(m, prompt, key, mx::kPromptRows).first;
    std::vector<int32_t> held = prompt, answer;
    for (int i = 0; i < n; ++i) {
      const auto best = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      answer.push_back(best);
      held.push_back(best);
      logits = floats(fwd(mx::array(std::vector<int32_t>{best}, {1}, mx::int32), m.w, m.cfg));
    }
    pc.publish(kv, m.cfg, key + 1, held, true, static_cast<int32_t>(prompt.size()));
    pc.finish(key + 1);
    return answer;
  }

  PrefixCacheOptions options(int32_t capacity, uint64_t host_bytes, bool with_tiers) {
    PrefixCacheOptions o;
    o.capacity_blocks = capacity;
    o.chunk = kChunk;
    const std::string dir = tier_dir_.string();
    if (with_tiers)
      o.make_tiers = [dir, host_bytes] { return std::make_unique<KVTierStore>(host_bytes, 64 << 20, dir, 256, "lru"); };
    else
      o.make_tiers = [] { return nullptr; };
    return o;
  }

  static inline int counter_ = 0;
  fs::path tier_dir_;
};

TEST_F(PrefixReuseFixtures, WarmPrefixGivesColdLogitsFromEveryLevel) {
  struct Level {
    const char* name;
    int32_t capacity;      // pool blocks
    uint64_t host_bytes;   // host tier size
    bool tiers;
    bool drop_live;        // forget the live cache so pages must serve
    bool displace;         // store another prompt so the first one's pages leave the pool
    const char* tier;      // expected telemetry tier
    const char* source;
  };
  const std::vector<Level> levels = {
      {"live cache", 4096, 0, false, false, false, "gpu", "live"},
      {"resident pages", 4096, 0, false, true, false, "gpu", "pages"},
      {"host tier", 0, 64 << 20, true, true, true, "host", "pages"},
      {"disk tier", 0, 0, true, true, true, "disk", "pages"},
  };
  for (const std::string& name : f32_models()) {
    const Model m = model(name);
    const std::vector<int32_t> first = random_ids(37, m.cfg.vocab_size, 1);
    std::vector<int32_t> second = first;
    const std::vector<int32_t> more = random_ids(9, m.cfg.vocab_size, 2);
    second.insert(second.end(), more.begin(), more.end());
    const std::vector<float> want = cold(m, second);
    for (const Level& lv : levels) {
      SCOPED_TRACE(name + " / " + lv.name);
      // Room for one prompt's pages only when the level must displace them.
      const int32_t capacity = lv.capacity > 0 ? lv.capacity : m.cfg.num_hidden_layers * 5;
      PrefixCache::instance().reset(name, options(capacity, lv.host_bytes, lv.tiers));
      const auto [first_logits, r0] = warm(m, first, 1);
      EXPECT_EQ(r0.reused, 0);
      EXPECT_LT(max_rel_diff(first_logits, cold(m, first)), 1e-5);
      if (lv.displace) {
        warm(m, random_ids(37, m.cfg.vocab_size, 3), 2);
      }
      if (lv.drop_live) PrefixCache::instance().invalidate_live();
      const auto [got, r] = warm(m, second, 3);
      // The live cache serves up to the first new token; pages whole chunks.
      EXPECT_EQ(r.reused, std::string(lv.source) == "live" ? 37 : 32);
      EXPECT_STREQ(r.source, lv.source);
      EXPECT_EQ(r.tier, lv.tier);
      EXPECT_GT(r.bytes, 0u);
      EXPECT_LT(max_rel_diff(got, want), 1e-5);
      EXPECT_EQ(PrefixCache::instance().arena()->pool().referenced_blocks(), 0);
    }
  }
}

// bfloat16 and 4-bit weights round differently on the decode kernels (a
// few rows) and the prompt kernels: a warm prompt must give the cold logits
// bit for bit whatever the split between reused and computed tokens, from
// the live cache or from pages, after answers decoded a token at a time,
// with AMX tiles and without.
TEST_F(PrefixReuseFixtures, WarmEqualsColdBitForBitOnBfloat16And4Bit) {
  for (const bool tiles : {false, true}) {
    if (!mx::testing::select_amx(tiles)) continue;
    for (const std::string name : {"llama_bf16_gqa", "llama_q4_g64_bf16_tied"}) {
      const Model m = model(name);
      std::mt19937 rng(17);
      int from_tiers = 0;  // warm prompts served by the host or disk tier
      for (int trial = 0; trial < 6; ++trial) {
        const int n = 12 + static_cast<int>(rng() % 50);
        const int split = 1 + static_cast<int>(rng() % static_cast<unsigned>(n - 1));
        const std::vector<int32_t> ids = random_ids(n, m.cfg.vocab_size, 100 + static_cast<unsigned>(trial));
        const std::vector<int32_t> first(ids.begin(), ids.begin() + split);
        const std::vector<float> want = cold(m, ids);
        // Where the reused keys and values come from: the live cache,
        // resident pages, or pages moved to the host or disk tier.
        enum Level { kLive, kPages, kHost, kDisk };
        for (const Level level : {kLive, kPages, kHost, kDisk}) {
          const bool pages = level != kLive;
          SCOPED_TRACE(name + (tiles ? " amx" : "") + " n=" + std::to_string(n) + " split=" +
                       std::to_string(split) + " level " + std::to_string(level));
          const bool tiered = level == kHost || level == kDisk;
          PrefixCache::instance().reset(name, options(tiered ? m.cfg.num_hidden_layers * 8 : 4096,
                                                      level == kHost ? 64 << 20 : 0, tiered));
          warm(m, first, 1, mx::kPromptRows);
          // Another prompt's pages push the first one's out to the tier.
          if (tiered) warm(m, random_ids(64, m.cfg.vocab_size, 300 + static_cast<unsigned>(trial)), 4, mx::kPromptRows);
          if (pages) PrefixCache::instance().invalidate_live();
          const auto [got, r] = warm(m, ids, 2, mx::kPromptRows);
          EXPECT_LE(r.reused, n - mx::kPromptRows);
          EXPECT_EQ(got, want);
          if (tiered && r.tier != "gpu" && r.tier != "none") ++from_tiers;
          // The same prompt again, all of it on offer.
          const auto [again, r2] = warm(m, ids, 3, mx::kPromptRows);
          EXPECT_EQ(again, want);
          if (n > 2 * mx::kPromptRows) {
            EXPECT_GT(r2.reused, 0);
          }
        }
        // A conversation's next turn: the answer decoded a token at a time,
        // then a new question.
        SCOPED_TRACE(name + (tiles ? " amx" : "") + " decoded, trial " + std::to_string(trial));
        PrefixCache::instance().reset(name, options(4096, 0, false));
        std::vector<int32_t> next = ids;
        const std::vector<int32_t> answer = decode(m, ids, 5, 10);
        next.insert(next.end(), answer.begin(), answer.end());
        const std::vector<int32_t> question = random_ids(3, m.cfg.vocab_size, 200 + static_cast<unsigned>(trial));
        next.insert(next.end(), question.begin(), question.end());
        const auto [turn, rt] = warm(m, next, 20, mx::kPromptRows);
        EXPECT_EQ(turn, cold(m, next));
        EXPECT_LE(rt.reused, n);
      }
      EXPECT_GT(from_tiers, 0) << name;
    }
  }
  mx::detail::set_amx_enabled(true);
}

TEST_F(PrefixReuseFixtures, RepeatReusesAllButTheLastTokenAndEditsStopAtTheFirstDifference) {
  const Model m = model("llama_f32_gqa_bias");
  PrefixCache::instance().reset("m", options(4096, 0, false));
  const std::vector<int32_t> p = random_ids(30, m.cfg.vocab_size, 5);
  warm(m, p, 1);
  const auto [again, r] = warm(m, p, 2);
  EXPECT_EQ(r.reused, 29);
  EXPECT_LT(max_rel_diff(again, cold(m, p)), 1e-5);
  // Served by pages, the last chunk is cut short of the prompt's last token.
  PrefixCache::instance().invalidate_live();
  const auto [paged, rp] = warm(m, p, 4);
  EXPECT_EQ(rp.reused, 29);
  EXPECT_STREQ(rp.source, "pages");
  EXPECT_LT(max_rel_diff(paged, cold(m, p)), 1e-5);
  std::vector<int32_t> edited = p;
  edited[20] = (edited[20] + 1) % m.cfg.vocab_size;
  const auto [e, re] = warm(m, edited, 3);
  EXPECT_EQ(re.reused, 20);
  EXPECT_LT(max_rel_diff(e, cold(m, edited)), 1e-5);
}

TEST_F(PrefixReuseFixtures, DamagedDiskPagesAreMissesAndReloadDropsEveryPage) {
  const Model m = model("llama_f32_gqa_bias");
  PrefixCache::instance().reset("m", options(m.cfg.num_hidden_layers * 5, 0, true));
  const std::vector<int32_t> first = random_ids(37, m.cfg.vocab_size, 7);
  warm(m, first, 1);
  warm(m, random_ids(37, m.cfg.vocab_size, 8), 2);
  PrefixCache::instance().invalidate_live();
  // Damage every slot file's payload length: each read is refused.
  for (const auto& e : fs::directory_iterator(tier_dir_))
    if (e.path().filename().string().rfind("slot-", 0) == 0) fs::resize_file(e.path(), 40);
  std::vector<int32_t> second = first;
  second.push_back(3);
  ::testing::internal::CaptureStderr();
  const auto [got, r] = warm(m, second, 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.reused, 0);
  EXPECT_NE(err.find("truncated slot payload"), std::string::npos) << err;
  EXPECT_LT(max_rel_diff(got, cold(m, second)), 1e-5);

  // A reload (a new identity) drops every page and the live cache.
  ASSERT_GT(PrefixCache::instance().arena()->page_count(), 0u);
  PrefixCache::instance().reset("m-reloaded", options(4096, 0, false));
  EXPECT_EQ(PrefixCache::instance().arena(), nullptr);
  EXPECT_TRUE(PrefixCache::instance().live_ids().empty());
  const auto [fresh, rf] = warm(m, second, 4);
  EXPECT_EQ(rf.reused, 0);
}

TEST_F(PrefixReuseFixtures, GenerationReleasesPagesWhenItEndsOrFails) {
  const Model m = model("llama_f32_gqa_bias");
  const std::string folder = (dir_ / "llama_f32_gqa_bias").string();
  const Tokenizer tok = Tokenizer::from_json(json::parse_file(folder + "/tokenizer.json"));
  PrefixCache::instance().reset("m", options(4096, 0, false));
  GenerateRequest req;
  req.prompt = "a fairly long prompt that spans several chunks of eight tokens";
  req.max_tokens = 4;
  req.temperature = 0;
  GenerateStats stats;
  ::testing::internal::CaptureStderr();
  generate(req, m.w, m.cfg, tok, [](const std::string&) { return true; }, &stats, nullptr);
  EXPECT_EQ(stats.cache.prefill_tokens_skipped, 0);
  EXPECT_EQ(PrefixCache::instance().arena()->pool().referenced_blocks(), 0);
  EXPECT_GT(PrefixCache::instance().arena()->page_count(), 0u);
  // The same prompt again: all but its last token from the cache.
  GenerateStats again;
  generate(req, m.w, m.cfg, tok, [](const std::string&) { return true; }, &again, nullptr);
  EXPECT_EQ(again.cache.prefill_tokens_skipped, again.prompt_tokens - 1);
  // A sink that fails mid-answer: the request's references go too, and the
  // next request does not trust the partial cache beyond the prompt.
  req.prompt += " and then some";
  EXPECT_THROW(generate(req, m.w, m.cfg, tok, [](const std::string&) -> bool { throw std::runtime_error("gone"); },
                        nullptr, nullptr),
               std::runtime_error);
  EXPECT_EQ(PrefixCache::instance().arena()->pool().referenced_blocks(), 0);
  EXPECT_TRUE(PrefixCache::instance().live_ids().empty());
  // Raw-forward diagnostics store nothing.
  const size_t pages = PrefixCache::instance().arena()->page_count();
  setenv("VNXM_RAW", "2", 1);
  req.prompt = "a completely different prompt for the raw diagnostic run";
  generate(req, m.w, m.cfg, tok, [](const std::string&) { return true; }, nullptr, nullptr);
  unsetenv("VNXM_RAW");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(PrefixCache::instance().arena()->page_count(), pages);
  EXPECT_TRUE(PrefixCache::instance().live_ids().empty());
}

TEST(KvBlockSetting, MalformedValuesAreReportedAndTheDefaultUsed) {
  struct Case {
    const char* value;
    int32_t want;
    bool reported;
  };
  for (const Case& c : std::vector<Case>{{"64", 64, false}, {"abc", 256, true}, {"0", 256, true},
                                          {"-8", 256, true}, {"12abc", 256, true}, {"", 256, true},
                                          {"99999999999", 256, true}, {"65537", 256, true}}) {
    setenv("VNXM_KV_BLOCK", c.value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kv_block_from_env(), c.want) << c.value;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("VNXM_KV_BLOCK must be a whole number") != std::string::npos, c.reported) << c.value;
  }
  unsetenv("VNXM_KV_BLOCK");
  EXPECT_EQ(kv_block_from_env(), 256);
}

}  // namespace
}  // namespace vnxp
