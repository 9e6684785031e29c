// Batched generation on the tiny fixture models: rows that join the shared
// decode at different times, with prompts and answers of different
// lengths, give the tokens and logits of serial runs; a seeded row samples
// as it does alone; pages a row holds are released when it finishes and
// when its batch fails.
#include "server/generate/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>

#include "server/array/ops.hpp"
#include "server/array/random.hpp"
#include "server/generate/prefix_cache.h"
#include "server/testing/model_fixtures.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::vector<int32_t> random_ids(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> out(static_cast<size_t>(n));
  // Byte tokens only: the fixtures' end-of-sequence ids come from the model.
  for (auto& t : out) t = static_cast<int32_t>(rng() % 256u);
  return out;
}

// What one row produced: its emitted ids and the logits of every pick.
struct Trace {
  std::vector<int32_t> ids;
  std::vector<std::vector<float>> logits;
  std::string text;
};

struct RowSpec {
  int prompt_len;
  int max_tokens;
  int joins_after;  // shared steps run before this row is admitted
  unsigned seed;
};

class BatchFixtures : public GeneratedModels<BatchFixtures> {
 public:
  static constexpr const char* kGenerator = "make_llama.py";
  static constexpr const char* kTag = "batch";

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    if (set_up_ended()) return;
    claim_stream_owner();
    PrefixCacheOptions o;
    o.capacity_blocks = 4096;
    o.chunk = 8;
    o.make_tiers = [] { return nullptr; };
    PrefixCache::instance().reset("batch-test", o);
  }
  void TearDown() override { PrefixCache::instance().reset(""); }

  struct Model {
    ModelConfig cfg;
    WeightMap w;
    Tokenizer tok;
  };
  static Model model(const std::string& name) {
    const std::string folder = (dir_ / name).string();
    return {load_config(folder), load_weights(folder), Tokenizer::from_file(folder + "/tokenizer.json")};
  }

  static GenerateRequest request(int max_tokens, float temperature = 0, int64_t seed = -1) {
    GenerateRequest r;
    r.max_tokens = max_tokens;
    r.temperature = temperature;
    r.top_k = temperature > 0 ? 40 : 0;
    if (seed >= 0) {
      r.seed = seed;
      r.has_seed = true;
    }
    return r;
  }

  // One request alone, as the serial loop runs it: prefill, then one
  // forward per emitted token, on the family's serial cache.
  static Trace serial(const Model& m, const GenerateRequest& req, const std::vector<int32_t>& prompt) {
    Trace t;
    *arch_reset_flag() = true;
    const ForwardFn& fwd = ArchRegistry::instance().get(m.cfg.architecture);
    RowDecoder row(req, m.tok, [&](const std::string& piece) { t.text += piece; return true; }, {},
                   generation_eos_ids(m.cfg));
    if (req.has_seed) mx::random::seed(static_cast<uint64_t>(req.seed));
    mx::array y = fwd(mx::array(prompt, {static_cast<int32_t>(prompt.size())}, mx::int32), m.w, m.cfg);
    t.logits.push_back(floats(y));
    row.begin(y);
    while (row.emit()) {
      y = fwd(mx::array(std::vector<int32_t>{row.last}, {1}, mx::int32), m.w, m.cfg);
      t.logits.push_back(floats(y));
      row.advance(y);
      if (!row.active) break;
    }
    t.ids = row.tokens;
    return t;
  }

  // The rows together, admitted as the worker admits them: each row joins
  // after its number of shared steps and is prefilled alone. `fn` wraps the
  // family's batched forward; the logits of every row's picks are recorded.
  static std::vector<Trace> batched(const Model& m, const std::vector<GenerateRequest>& reqs,
                                    const std::vector<std::vector<int32_t>>& prompts, const std::vector<int>& joins,
                                    const BatchForwardFn& inner) {
    const size_t n = reqs.size();
    std::vector<Trace> traces(n);
    std::vector<std::shared_ptr<BatchSeq>> rows;
    std::map<ArchRowState*, size_t> index;
    for (size_t i = 0; i < n; ++i) {
      Trace* t = &traces[i];
      rows.push_back(std::make_shared<BatchSeq>(
          std::make_shared<const GenerateRequest>(reqs[i]), m.tok,
          [t](const std::string& piece) { t->text += piece; return true; }, LogprobSink{},
          arch_new_row_state(m.cfg.architecture), generation_eos_ids(m.cfg), prompts[i]));
      index[rows.back()->row_state.get()] = i;
    }
    const BatchForwardFn recording = [&](const std::vector<mx::array>& toks, const std::vector<ArchRowState*>& states,
                                         const WeightMap& w, const ModelConfig& c) {
      mx::array y = inner(toks, states, w, c);
      for (size_t r = 0; r < states.size(); ++r)
        traces[index.at(states[r])].logits.push_back(floats(batch_row(y, static_cast<int>(r), c.vocab_size)));
      return y;
    };
    std::vector<BatchSeq*> live;
    std::vector<bool> admitted(n, false);
    for (int step = 0;; ++step) {
      for (size_t i = 0; i < n; ++i)
        if (!admitted[i] && joins[i] <= step) {
          batch_prefill(*rows[i], recording, m.w, m.cfg, m.tok, m.cfg.vocab_size);
          admitted[i] = true;
          live.push_back(rows[i].get());
        }
      if (live.empty() && std::all_of(admitted.begin(), admitted.end(), [](bool b) { return b; })) break;
      if (!live.empty()) batch_step(live, recording, m.w, m.cfg, m.cfg.vocab_size);
    }
    for (size_t i = 0; i < n; ++i) traces[i].ids = rows[i]->decoder.tokens;
    return traces;
  }

};

TEST_F(BatchFixtures, RowsOfMixedHistoriesEqualSerialRuns) {
  struct Case {
    const char* model;
    std::vector<RowSpec> rows;
  };
  // Prompts and answers of different lengths; rows join an already running
  // decode; a prompt longer than the sliding window; a row that ends
  // while others go on.
  const std::vector<Case> cases = {
      {"llama_f32_gqa_bias", {{5, 6, 0, 1}, {17, 9, 0, 2}, {11, 4, 2, 3}}},
      {"llama_f32_tied_partial", {{3, 8, 0, 4}, {9, 2, 1, 5}, {21, 7, 1, 6}}},
      {"mistral_f32_window", {{12, 7, 0, 7}, {4, 9, 3, 8}, {7, 5, 0, 9}}},
      {"llama_f32_rope_llama3", {{30, 5, 0, 10}, {2, 8, 0, 11}, {16, 6, 4, 12}}},
      // More rows than a decode step's products take at once: they run in
      // groups, the last one short.
      {"llama_f32_gqa_bias",
       {{5, 6, 0, 21}, {7, 5, 0, 22}, {3, 7, 0, 23}, {9, 4, 0, 24}, {4, 6, 0, 25}, {6, 5, 0, 26},
        {8, 6, 0, 27}, {2, 7, 0, 28}, {5, 5, 0, 29}, {3, 6, 1, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Model m = model(c.model);
    std::vector<GenerateRequest> reqs;
    std::vector<std::vector<int32_t>> prompts;
    std::vector<int> joins;
    for (const RowSpec& r : c.rows) {
      reqs.push_back(request(r.max_tokens));
      prompts.push_back(random_ids(r.prompt_len, r.seed));
      joins.push_back(r.joins_after);
    }
    const std::vector<Trace> together =
        batched(m, reqs, prompts, joins, *arch_batch_fn(m.cfg.architecture));
    for (size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      const Trace alone = serial(m, reqs[i], prompts[i]);
      EXPECT_EQ(together[i].ids, alone.ids);
      EXPECT_EQ(together[i].text, alone.text);
      ASSERT_EQ(together[i].logits.size(), alone.logits.size());
      for (size_t s = 0; s < alone.logits.size(); ++s)
        EXPECT_LE(max_rel_diff(together[i].logits[s], alone.logits[s]), 1e-4) << "step " << s;
    }
  }
}

TEST_F(BatchFixtures, SeededRowSamplesAsItDoesAlone) {
  const Model m = model("llama_f32_gqa_bias");
  struct Case {
    const char* name;
    std::vector<int> beside_joins;  // unseeded sampled rows beside the seeded one
  };
  const std::vector<Case> cases = {{"alone in the batch", {}},
                                   {"two sampled rows from the start", {0, 0}},
                                   {"a sampled row joining later", {3}}};
  const std::vector<int32_t> prompt = random_ids(9, 21);
  const GenerateRequest seeded = request(12, 1.5f, 1234);
  const Trace alone = serial(m, seeded, prompt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GenerateRequest> reqs{seeded};
    std::vector<std::vector<int32_t>> prompts{prompt};
    std::vector<int> joins{0};
    for (size_t i = 0; i < c.beside_joins.size(); ++i) {
      reqs.push_back(request(12, 1.5f));
      prompts.push_back(random_ids(6 + static_cast<int>(i), 30 + static_cast<unsigned>(i)));
      joins.push_back(c.beside_joins[i]);
    }
    // The process-wide generator is left somewhere else than the seed.
    mx::random::seed(99);
    const std::vector<Trace> together = batched(m, reqs, prompts, joins, *arch_batch_fn(m.cfg.architecture));
    EXPECT_EQ(together[0].ids, alone.ids);
  }
}

// Pages the rows hold while they decode are released when they finish, and
// when a forward fails; a failed forward leaves the rows' caches as they
// were, so the same rows decode on afterwards as if nothing had happened.
TEST_F(BatchFixtures, PagesAreReleasedWhenRowsFinishOrFail) {
  const Model m = model("llama_f32_gqa_bias");
  const BatchForwardFn& real = *arch_batch_fn(m.cfg.architecture);
  struct Case {
    const char* name;
    int throw_at;  // forward call that throws; -1: none
  };
  for (const Case& c : std::vector<Case>{{"rows finish", -1}, {"prefill fails", 1}, {"step 3 fails", 5}}) {
    SCOPED_TRACE(c.name);
    PrefixCacheOptions o;
    o.capacity_blocks = 4096;
    o.chunk = 8;
    o.make_tiers = [] { return nullptr; };
    PrefixCache::instance().reset(std::string("pages-") + c.name, o);
    int calls = 0;
    const BatchForwardFn flaky = [&](const std::vector<mx::array>& t, const std::vector<ArchRowState*>& s,
                                     const WeightMap& w, const ModelConfig& cfg) {
      if (calls++ == c.throw_at) throw std::runtime_error("forward failed");
      return real(t, s, w, cfg);
    };
    std::vector<std::shared_ptr<BatchSeq>> rows;
    std::vector<BatchSeq*> seqs;
    for (int i = 0; i < 3; ++i) {
      rows.push_back(std::make_shared<BatchSeq>(std::make_shared<const GenerateRequest>(request(6)), m.tok,
                                                [](const std::string&) { return true; }, LogprobSink{},
                                                arch_new_row_state(m.cfg.architecture), generation_eos_ids(m.cfg),
                                                random_ids(20 + i, 40 + static_cast<unsigned>(i))));
      seqs.push_back(rows.back().get());
    }
    // Held while the rows decode.
    int held = 0;
    const BatchForwardFn watching = [&](const std::vector<mx::array>& t, const std::vector<ArchRowState*>& s,
                                        const WeightMap& w, const ModelConfig& cfg) {
      held = std::max(held, PrefixCache::instance().arena()->pool().referenced_blocks());
      return flaky(t, s, w, cfg);
    };
    ArchRegistry::instance();
    bool threw = false;
    try {
      for (BatchSeq* s : seqs) batch_prefill(*s, watching, m.w, m.cfg, m.tok, m.cfg.vocab_size);
      batched_decode_loop(seqs, watching, m.w, m.cfg, m.cfg.vocab_size);
    } catch (const std::runtime_error&) {
      threw = true;
      for (BatchSeq* s : seqs) batch_release(*s);
    }
    EXPECT_EQ(threw, c.throw_at >= 0);
    if (c.throw_at < 0) { EXPECT_GT(held, 0); }
    ASSERT_NE(PrefixCache::instance().arena(), nullptr);
    EXPECT_EQ(PrefixCache::instance().arena()->pool().referenced_blocks(), 0);
  }
}

// A batched forward that fails half-way (a later layer's weight is
// missing) leaves the rows' caches as they were: the next forward gives
// what it gives on rows that never saw the failure.
TEST_F(BatchFixtures, FailedForwardLeavesRowCachesAsTheyWere) {
  const Model m = model("llama_f32_gqa_bias");
  const BatchForwardFn& fn = *arch_batch_fn(m.cfg.architecture);
  WeightMap broken = m.w;
  ASSERT_EQ(broken.erase("model.layers.1.mlp.down_proj.weight"), 1u);
  auto ids = [](const std::vector<int32_t>& v) { return mx::array(v, {static_cast<int32_t>(v.size())}, mx::int32); };
  const std::vector<std::vector<int32_t>> prompts{random_ids(7, 71), random_ids(12, 72)};
  std::vector<std::shared_ptr<ArchRowState>> tried, clean;
  for (const auto& p : prompts) {
    tried.push_back(arch_new_row_state(m.cfg.architecture));
    clean.push_back(arch_new_row_state(m.cfg.architecture));
    fn({ids(p)}, {tried.back().get()}, m.w, m.cfg);
    fn({ids(p)}, {clean.back().get()}, m.w, m.cfg);
  }
  const std::vector<mx::array> step{ids({5}), ids({9})};
  EXPECT_THROW(fn(step, {tried[0].get(), tried[1].get()}, broken, m.cfg), std::runtime_error);
  const std::vector<float> after = floats(fn(step, {tried[0].get(), tried[1].get()}, m.w, m.cfg));
  const std::vector<float> never = floats(fn(step, {clean[0].get(), clean[1].get()}, m.w, m.cfg));
  EXPECT_EQ(after, never);
}

TEST(BatchRow, SlicesOneRowAndTheVocabulary) {
  const mx::array logits(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, {2, 4});
  struct Case {
    int row, V;
    std::vector<float> want;
  };
  for (const Case& c : std::vector<Case>{{0, 4, {1, 2, 3, 4}}, {1, 3, {5, 6, 7}}, {1, 0, {5, 6, 7, 8}}, {0, 9, {1, 2, 3, 4}}}) {
    const mx::array r = batch_row(logits, c.row, c.V);
    EXPECT_EQ(r.ndim(), 1u);
    EXPECT_EQ(floats(r), c.want);
  }
}

TEST(GenerateBatch, RefusesAFamilyWithoutBatchedForward) {
  ModelConfig cfg;
  cfg.architecture = "NoSuchFamilyForBatch";
  Tokenizer tok;
  EXPECT_NO_THROW(generate_batch({}, {}, cfg, tok));
  auto row = std::make_shared<BatchSeq>(std::make_shared<const GenerateRequest>(), tok,
                                        [](const std::string&) { return true; }, LogprobSink{}, nullptr);
  try {
    generate_batch({row.get()}, {}, cfg, tok);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "generate_batch: arch 'NoSuchFamilyForBatch' has no batch capability");
  }
}

}  // namespace
}  // namespace vnxp
