// Speculative greedy decoding: verification, prompt look-up, draft
// composition, the draft governor, and the whole loop, which must emit
// exactly what plain greedy decoding emits on scripted families (cache cut
// back through key/value access, or restored from a snapshot) and on the
// tiny Llama fixtures.
#include "server/generate/speculative.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/generate/draft_governor.h"
#include "server/generate/generate.h"
#include "server/generate/prefix_cache.h"
#include "server/generate/test_support.h"
#include "server/json/json.h"
#include "server/testing/model_fixtures.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {
namespace {

using namespace testing_support;

using testing_support::kVocab;
using testing_support::letters_tokenizer;

// `preds` holds the model's token after the current token and then after each draft, so it is one
// longer than `drafts`. In the first row 5 and 6 match and 7 meets 9: two accepted, next is 9, and
// the trailing 4 is ignored because it was computed behind the rejected 7. With no drafts the
// check degenerates to a plain step: next is 3 and all_accepted holds trivially.
TEST(VerifyGreedy, Table) {
  struct Case {
    std::vector<int32_t> drafts, preds;
    int32_t accepted, next;
    bool all;
  } cases[] = {
      {{5, 6, 7}, {5, 6, 9, 4}, 2, 9, false},
      {{5, 6}, {5, 6, 8}, 2, 8, true},
      {{5, 6}, {4, 6, 8}, 0, 4, false},
      {{}, {3}, 0, 3, true},
  };
  for (const auto& c : cases) {
    const VerifyResult r = spec::verify_greedy(c.drafts, c.preds);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.next, c.next);
    EXPECT_EQ(r.all_accepted, c.all);
  }
  // Two drafts need three predictions. With two, a full acceptance would leave no model token to
  // emit after the last draft, so the call has to throw.
  EXPECT_THROW(spec::verify_greedy({1, 2}, {1, 2}), std::invalid_argument);
}

// In the first row the suffix 1 2 3 4 also stands at index 0, and what follows it is five tokens,
// running on into the suffix itself; asking for at least six therefore yields nothing. With six
// 7s, the occurrences at 0 and 1 are followed by two tokens and one, both under the minimum of
// three. In the row with two occurrences of 1 2, each can fill four drafts, and the one at index 0
// wins.
TEST(NgramDraft, Table) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    int32_t n, max_draft, min_draft;
    std::vector<int32_t> want;
  } cases[] = {
      {"suffix found earlier", {1, 2, 3, 4, 9, 1, 2, 3, 4}, 4, 8, 3, {9, 1, 2, 3, 4}},
      {"too short for min_draft", {1, 2, 3, 4, 9, 1, 2, 3, 4}, 4, 8, 6, {}},
      {"fewer than n + 2 tokens", {1, 2, 3, 4, 1}, 4, 8, 1, {}},
      {"repeated token runs into the suffix", {7, 7, 7, 7, 7, 7}, 4, 8, 3, {}},
      {"cut at max_draft", {1, 2, 5, 6, 7, 8, 9, 1, 2}, 2, 3, 1, {5, 6, 7}},
      {"longer later continuation wins", {1, 2, 9, 1, 2, 5, 6, 7, 1, 2}, 2, 4, 1, {9, 1, 2, 5}},
      {"no earlier occurrence", {1, 2, 3, 4, 5, 6}, 2, 8, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ngram_draft(c.tokens, c.n, c.max_draft, c.min_draft), c.want) << c.name;
}

// A draft is kept when u is below p/q for its token. Token 1 has 0.3/0.6 = 0.5, so u = 0.4 keeps
// it and u = 0.9 rejects it. After a rejection the token comes from the positive part of p - q,
// here 0.5, 0, 0, which leaves token 0. A draft whose q is zero must not be divided by; it is
// kept.
TEST(RejectSample, Table) {
  const std::vector<float> p{0.5f, 0.3f, 0.2f}, q{0.0f, 0.6f, 0.4f}, same = p;
  struct Case {
    const char* name;
    std::vector<float> p, q;
    int32_t token;
    double u, v;
    int32_t want;
  } cases[] = {
      {"draft with zero draft probability is kept", p, q, 0, 0.99, 0.0, 0},
      {"equal distributions keep the draft", same, same, 1, 0.999, 0.5, 1},
      {"rejected: first positive residual", p, q, 1, 0.9, 0.0, 0},
      {"accepted under the ratio", p, q, 1, 0.4, 0.0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(spec::reject_sample(c.p, c.q, c.token, c.u, c.v), c.want) << c.name;
}

// Ids 0..25 are the letters a..z.
Tokenizer alphabet_tokenizer() {
  json::Value doc;
  json::Value& model = doc.set("model", json::Value());
  model.set("type", "BPE");
  json::Value& vocab = model.set("vocab", json::Value::make_object());
  for (int i = 0; i < 26; ++i) vocab.set(std::string(1, static_cast<char>('a' + i)), i);
  // Without merges each letter stays a token of its own, so the forced text "alse" encodes to 0,
  // 11, 18, 4, the ids the table below expects.
  model.set("merges", json::Value::make_array());
  return Tokenizer::from_json(doc);
}

TEST(ComposeDrafts, Table) {
  const Tokenizer tok = alphabet_tokenizer();
  // Both walkers start in the same state; the pending text makes the difference. After "f" the
  // literal can go on in one way, while "x" leaves nothing to force.
  GrammarWalker none_forced;
  GrammarWalker literal;  // with "f" pending, "alse" is forced: a l s e
  // The last six tokens, 0 to 5, equal the first six, so look-up continues from index 6 with 6, 0,
  // 1, 2 and so on. The n-gram rows expect this continuation cut to k.
  const std::vector<int32_t> history{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    const GrammarWalker* walker;
    std::string pending;
    int32_t k;
    bool ngram;
    std::vector<int32_t> want;
    int32_t grammar;
  } cases[] = {
      {"k of zero", &literal, "f", 0, true, {}, 0},
      {"forced text cut to k", &literal, "f", 3, true, {0, 11, 18}, 3},
      {"forced text, n-gram finds nothing after it", &literal, "f", 6, true, {0, 11, 18, 4}, 4},
      {"no walker, no n-gram", nullptr, "", 5, false, {}, 0},
      {"n-gram only", nullptr, "", 4, true, {6, 0, 1, 2}, 0},
      {"n-gram below its three-token minimum", nullptr, "", 2, true, {}, 0},
      {"walker forcing nothing, then n-gram", &none_forced, "x", 3, true, {6, 0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Grammar drafts come first and take their share of k: with k = 3 the forced text is cut to 0,
    // 11, 18 and no place is left for look-up. grammar_count lets the caller tell the two sources
    // apart within one list.
    const ComposedDrafts d = compose_drafts(c.walker, tok, c.pending, history, c.k, c.ngram);
    EXPECT_EQ(d.tokens, c.want);
    EXPECT_EQ(d.grammar_count, c.grammar);
  }
}

// A source is switched off once it has enough proposals and its acceptance is strictly below its
// floor. 16 of 32 is exactly 50% and stays on, 15 of 32 is 46.9% and goes off; 3 of 30 sits on the
// 10% floor of "mtp" and stays on. The totals over all steps count, not one step: "foo" reaches 32
// proposals and 15 accepted only with its second record.
TEST(DraftGovernor, FloorsPerSource) {
  struct Step {
    std::string source;
    int32_t proposed, accepted;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::vector<Step> steps;
    std::string source;
    bool disabled;
    int logs;
  } cases[] = {
      {"mtp before 24 proposals", true, {{"mtp", 23, 0}}, "mtp", false, 0},
      {"mtp reaching 24 under 10%", true, {{"mtp", 23, 0}, {"mtp", 1, 0}, {"mtp", 9, 0}}, "mtp", true, 1},
      {"mtp at its floor", true, {{"mtp", 30, 3}}, "mtp", false, 0},
      {"ngram exactly at 50%", true, {{"ngram", 32, 16}}, "ngram", false, 0},
      {"ngram under 50%", true, {{"ngram", 32, 15}}, "ngram", true, 1},
      {"an unregistered source takes 50% after 32", true, {{"foo", 31, 0}, {"foo", 1, 15}}, "foo", true, 1},
      {"an unregistered source before 32", true, {{"foo", 31, 0}}, "foo", false, 0},
      {"a governor switched off never disables", false, {{"ngram", 100, 0}}, "ngram", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftGovernor g(c.enabled);
    ::testing::internal::CaptureStderr();
    int64_t proposed = 0, accepted = 0;
    for (const Step& s : c.steps) {
      g.record(s.source, s.proposed, s.accepted);
      proposed += s.proposed;
      accepted += s.accepted;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    int logs = 0;
    // Counts the messages rather than looking for one: the "mtp" row records nine more proposals
    // after the switch-off, and those must not log again.
    for (size_t p = log.find("self-disabled"); p != std::string::npos; p = log.find("self-disabled", p + 1)) ++logs;
    EXPECT_EQ(logs, c.logs) << log;
    EXPECT_EQ(g.stats(c.source).disabled, c.disabled);
    // For the governor created switched off, 0 of 100 accepted still leaves should_draft true:
    // being off means it does not interfere, not that drafting stops.
    EXPECT_EQ(g.should_draft(c.source), !c.disabled);
    // Counts grow whatever the governor decides.
    EXPECT_EQ(g.stats(c.source).proposed, proposed);
    EXPECT_EQ(g.stats(c.source).accepted, accepted);
  }
}

TEST(DraftGovernor, JsonRearmAndEnvironment) {
  DraftGovernor g;
  EXPECT_EQ(g.json(), R"({"enabled":true,"sources":{}})");
  // A source without proposals reports a rate of 1.0, which avoids dividing by zero and does not
  // make an untried source look bad.
  EXPECT_EQ(g.rate("ngram"), 1.0);
  ::testing::internal::CaptureStderr();
  g.rearm("model reload");  // nothing to re-arm: silent
  // 4 of 40 is 10%, under the 50% floor and past the 32 proposals needed, so this one call
  // disables the source. The two grammar proposals that follow are far too few to be judged.
  g.record("ngram", 40, 4);
  g.record("grammar", 2, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[varnix] draft-governor: source 'ngram' self-disabled \u2014 4/40 = 10% acceptance < 50% floor "
                     "after 40 proposals (re-arms on model/mode change)\n"),
            std::string::npos)
      << log;
  // Sources are listed by name and not in the order recorded: "grammar" comes before "ngram"
  // although it was recorded second.
  EXPECT_EQ(g.json(),
            R"({"enabled":true,"sources":{"grammar":{"proposed":2,"accepted":2,"disabled":false},)"
            R"("ngram":{"proposed":40,"accepted":4,"disabled":true}}})");
  EXPECT_DOUBLE_EQ(g.rate("ngram"), 0.1);
  ::testing::internal::CaptureStderr();
  g.rearm("model reload");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[varnix] draft-governor: re-armed (model reload) \u2014 all draft sources re-enabled\n");
  // Re-arming drops the counts as well as the disabled flag. Had the 4 of 40 stayed, the next
  // record would be judged on the old total and could disable the source again at once.
  EXPECT_EQ(g.json(), R"({"enabled":true,"sources":{}})");
  EXPECT_TRUE(g.should_draft("ngram"));
  g.set_enabled(false);
  EXPECT_EQ(g.json(), R"({"enabled":false,"sources":{}})");

  struct Env {
    const char* value;
    bool enabled;
  } envs[] = {{nullptr, true}, {"0", false}, {"off", false}, {"", true}, {"OFF", true}, {"1", true}, {"00", true}};
  // The switch compares exact text: "0" and "off" turn the governor off, while "OFF" and "00"
  // leave it on, as does an unset variable.
  for (const auto& e : envs) EXPECT_EQ(draft_governor_enabled_by(e.value), e.enabled) << (e.value ? e.value : "unset");

  const DraftPolicyRegistry& reg = DraftPolicyRegistry::instance();
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"grammar", "mtp", "ngram"}));
  struct Policy {
    std::string name;
    double floor;
    int32_t min;
  } policies[] = {{"mtp", 0.1, 24}, {"ngram", 0.5, 32}, {"grammar", 0.5, 32}, {"foo", 0.5, 32}};
  // An unknown name gets a default policy carrying that name, with a 50% floor after 32 proposals.
  // The lookup does not register it, which the has("foo") check below confirms.
  for (const auto& p : policies) {
    const DraftPolicy got = reg.get(p.name);
    EXPECT_EQ(got.name, p.name);
    EXPECT_DOUBLE_EQ(got.floor, p.floor);
    EXPECT_EQ(got.min_proposals, p.min);
  }
  EXPECT_FALSE(reg.has("foo"));
}

// Families whose next token the test chooses, returning every position's
// logits under the all-logits flag. "SpecKv" exposes its cache through the
// key/value access (a miss cuts it back); "SpecSnap" only through snapshots
// (a miss restores and computes the kept tokens again).
namespace scripted {

std::vector<int32_t> seq;  // the cache: every token the family has seen
// Picks the next token from the whole cache, not just the last token, so a cache cut back to the
// wrong length or contents can change the answer and be noticed.
std::function<int32_t(const std::vector<int32_t>&)> rule;
int widest = 0;  // most tokens in one forward after the prefill
int vocab = kVocab;

// Holds its own copy of the sequence, so forwards that run after the snapshot was taken do not
// change it.
struct Snapshot : ArchCacheSnapshot {
  std::vector<int32_t> seq;
};

// Gives the chosen id a logit of 10 and the others 0, so the greedy token of row i is ids[i]. Each
// id must lie in [0, vocab); a larger one would write into the next row or past the end.
mx::array one_hot_rows(const std::vector<int32_t>& ids) {
  const auto n = static_cast<size_t>(vocab);
  std::vector<float> v(ids.size() * n, 0.0f);
  for (size_t i = 0; i < ids.size(); ++i) v[i * n + static_cast<size_t>(ids[i])] = 10.0f;
  return mx::array(v, {static_cast<int32_t>(ids.size()), vocab});
}

// Appends the tokens one by one and asks the rule after each append, so row i depends on the
// tokens up to i and not on later drafts, just as a one-token step would. Without the all-logits
// flag it returns one row, for the last token.
mx::array forward(const mx::array& tokens, const WeightMap&, const ModelConfig&) {
  // A reset is a request that the next forward carries out: the flag is read and lowered here, so
  // setting it does not clear `seq` by itself.
  if (*arch_reset_flag()) {
    seq.clear();
    *arch_reset_flag() = false;
  }
  const int32_t* p = tokens.data<int32_t>();
  const auto n = static_cast<int>(tokens.size());
  const bool all = *arch_all_logits_flag();
  std::vector<int32_t> picks;
  for (int i = 0; i < n; ++i) {
    seq.push_back(p[i]);
    if (all || i == n - 1) picks.push_back(rule(seq));
  }
  return one_hot_rows(picks);
}

// Presents the token list as a single layer whose third axis is the sequence length, with the same
// array as key and value. Cutting that axis back shortens the list, which lets the real rollback
// path run on a fake cache. Small token ids survive the trip through float exactly.
ArchKvAccess kv_access() {
  ArchKvAccess a;
  a.length = [] { return static_cast<int32_t>(seq.size()); };
  a.layers = [] {
    std::vector<float> v(seq.begin(), seq.end());
    const mx::array k(v, {1, 1, static_cast<int32_t>(v.size()), 1});
    return KvLayers{{k, k}};
  };
  // Rebuilds the list from the first n positions and lowers the reset flag; a flag left standing
  // would make the next forward throw away the cache just assigned.
  a.assign = [](const KvLayers& layers, int32_t n) {
    const mx::array k = mx::add(layers.at(0).first, mx::array(0.0f));
    seq.assign(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i) seq[static_cast<size_t>(i)] = static_cast<int32_t>(k.data<float>()[i]);
    *arch_reset_flag() = false;
  };
  return a;
}

// Both names share one forward and therefore one `seq`. They differ in the key/value access
// registered below for the first, which decides how a miss is undone.
const ArchRegistrar kKv("SpecKvForCausalLM", forward, {.honours_all_logits = true});
const ArchRegistrar kSnap("SpecSnapForCausalLM", forward, {.honours_all_logits = true});
struct KvRegistrar {
  KvRegistrar() { arch_register_kv_access("SpecKvForCausalLM", kv_access()); }
} const kKvAccess;

}  // namespace scripted

class SpeculativeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // These functions are registered without a family name, so they are in place for both scripted
    // families and have to be removed again in TearDown.
    arch_register_snapshot_fns(
        [] {
          auto s = std::make_shared<scripted::Snapshot>();
          s->seq = scripted::seq;
          return std::shared_ptr<ArchCacheSnapshot>(s);
        },
        [](const std::shared_ptr<ArchCacheSnapshot>& s) {
          scripted::seq = static_cast<const scripted::Snapshot&>(*s).seq;
        });
    // Low acceptance must not switch drafting off halfway through a case.
    DraftGovernor::instance().set_enabled(false);
    // The successor rule yields 0 to 11, so 12 ends an answer only in the case whose rule returns
    // it on purpose.
    tok.eos_id = 12;
  }
  // The governor, the snapshot functions, the environment and the scripted vocabulary are shared
  // by the whole process. Undoing them here also covers a test that left early or, like the
  // grammar test, does not unset its variables itself.
  void TearDown() override {
    arch_register_snapshot_fns(nullptr, nullptr);
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
    unsetenv("VNXM_NO_NGRAM");
    unsetenv("VNXM_GRAMMAR_DRAFT");
    scripted::vocab = kVocab;
  }

  struct Run {
    std::string text;
    std::vector<int32_t> cache;  // what the family holds after the prompt
    int widest = 0;
  };

  std::function<mx::array(const mx::array&)> fwd() {
    return [this](const mx::array& t) {
      // Records the widest forward made through this wrapper. Since prefill() calls the family
      // directly, a long prompt does not hide whether any later step took more than one token.
      scripted::widest = std::max(scripted::widest, static_cast<int>(t.size()));
      return scripted::forward(t, weights, config);
    };
  }

  mx::array prefill(const std::vector<int32_t>& prompt) {
    *arch_reset_flag() = true;
    const mx::array logits =
        scripted::forward(mx::array(prompt, {static_cast<int32_t>(prompt.size())}, mx::int32), weights, config);
    scripted::widest = 0;
    return logits;
  }

  // The ids the family holds beyond the prompt. The cache must be at least as long as the prompt,
  // so a rollback must not cut into it.
  std::vector<int32_t> after(const std::vector<int32_t>& prompt) const {
    return {scripted::seq.begin() + static_cast<std::ptrdiff_t>(prompt.size()), scripted::seq.end()};
  }

  // Plain greedy decoding, as the serial generator runs it.
  Run plain(const GenerateRequest& req, const std::vector<int32_t>& prompt, char stop) {
    Run r;
    const mx::array logits = prefill(prompt);
    RowDecoder row(req, tok, [&](const std::string& piece) { return sink(r, piece, stop); }, nullptr);
    row.begin(logits);
    const auto f = fwd();
    // A token is emitted before it is fed to the model. When emit() returns false the loop ends
    // with that token not computed, so the cache can hold fewer ids than the answer has tokens.
    while (row.emit()) {
      row.advance(f(mx::array(std::vector<int32_t>{row.last}, {1}, mx::int32)));
      if (!row.active) break;
    }
    r.cache = after(prompt);
    r.widest = scripted::widest;
    return r;
  }

  Run speculative(const GenerateRequest& req, const std::vector<int32_t>& prompt, char stop) {
    Run r;
    const mx::array logits = prefill(prompt);
    ::testing::internal::CaptureStderr();
    const std::vector<int32_t> held = spec::greedy_ngram(
        req, weights, config, tok, fwd(), logits, prompt,
        [&](const std::string& piece) { return sink(r, piece, stop); });
    ::testing::internal::GetCapturedStderr();
    r.cache = after(prompt);
    // Comparing text alone would miss a rejected draft left in the cache after the last step. This
    // check finds it, and it matters to a caller that goes on using the cache under the returned
    // ids.
    EXPECT_EQ(held, r.cache) << "the returned ids are what the cache holds";
    r.widest = scripted::widest;
    return r;
  }

  static bool sink(Run& r, const std::string& piece, char stop) {
    // The piece is added before it is judged, so a refused piece still appears in the text. Plain
    // and speculative runs must therefore stop at the same piece to compare equal.
    r.text += piece;
    return stop == 0 || piece.find(stop) == std::string::npos;
  }

  Tokenizer tok = letters_tokenizer();
  // bfloat16 weights: every row of a verification is computed as a
  // one-token step would compute it.
  WeightMap weights{{"w", mx::zeros({1}, mx::bfloat16)}};
  ModelConfig config;
};

std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> out;
  for (int32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<int32_t> join(std::vector<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int32_t successor(const std::vector<int32_t>& s) { return (s.back() + 1) % 12; }

// Every six-token window of the successor cycle, each followed by a wrong
// token, then the start of the cycle: the first occurrence of any window the
// answer writes continues wrongly, so every look-up draft is rejected.
std::vector<int32_t> misleading() {
  std::vector<int32_t> out;
  for (int32_t s = 0; s < 12; ++s) {
    // For s = 0 this writes 0 1 2 3 4 5 and then 8, where the model would say 6. The first draft
    // taken from there is already wrong, so nothing behind it can be accepted. The prompt ends in
    // 0 to 4, and the model's first token, 5, completes the first such window.
    for (int32_t i = 0; i < 6; ++i) out.push_back((s + i) % 12);
    out.push_back((s + 8) % 12);
  }
  return join({out, range(0, 5)});
}

TEST_F(SpeculativeLoop, EmitsWhatPlainGreedyEmits) {
  struct Case {
    const char* name;
    std::function<int32_t(const std::vector<int32_t>&)> rule;
    std::vector<int32_t> prompt;
    int32_t max_tokens;
    char stop;  // the sink refuses the piece holding this letter (0: never)
    // With -1 the drafts may match in part. In the end-of-sequence case the prompt goes on with 0
    // after 12, while the rule gives (12 + 1) % 12 = 1, so a draft reaching past the end is
    // rejected there.
    int accepted;  // 1: every draft accepted, 0: none, -1: either
  } cases[] = {
      {"the answer copies the prompt: every draft accepted", successor, join({range(0, 12), range(0, 6)}), 40, 0, 1},
      {"the prompt holds a wrong continuation: every draft rejected", successor, misleading(), 40, 0, 0},
      {"the token limit inside an accepted block", successor, join({range(0, 12), range(0, 6)}), 5, 0, 1},
      {"the token limit right after a miss", successor, misleading(), 9, 0, 0},
      {"an end of sequence among the accepted drafts",
       [](const std::vector<int32_t>& s) { return s.back() == 9 ? 12 : (s.back() + 1) % 12; },
       join({range(0, 10), {12}, range(0, 6)}), 40, 0, -1},
      {"the sink refuses a drafted piece", successor, join({range(0, 12), range(0, 6)}), 40, 'j', 1},
      {"a position-dependent model", [](const std::vector<int32_t>& s) { return static_cast<int32_t>(s.size() * 5 % 11); },
       join({range(0, 11), range(0, 11), range(0, 4)}), 30, 0, -1},
  };
  for (const char* family : {"SpecKvForCausalLM", "SpecSnapForCausalLM"}) {
    config.architecture = family;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(family) + ": " + c.name);
      // The rules probe different mistakes. The one built on s.size() gives wrong tokens as soon
      // as the cache is one entry too long or too short, which the successor rule, looking at the
      // last token alone, would not show.
      scripted::rule = c.rule;
      GenerateRequest req;
      req.max_tokens = c.max_tokens;
      // The governor's counts run on across cases, so each case is measured by the difference
      // between two readings. The second reading is taken before the run without look-up.
      const DraftSourceStats before = DraftGovernor::instance().stats("ngram");
      const Run want = plain(req, c.prompt, c.stop);
      const Run got = speculative(req, c.prompt, c.stop);
      const DraftSourceStats after = DraftGovernor::instance().stats("ngram");
      EXPECT_EQ(got.text, want.text);
      EXPECT_FALSE(got.text.empty());
      const int64_t proposed = after.proposed - before.proposed, accepted = after.accepted - before.accepted;
      // Equal text would also come from a loop that drafted nothing. This check and the width
      // check below prove that a verification of several tokens took place.
      EXPECT_GT(proposed, 0) << "no draft was verified";
      EXPECT_GT(got.widest, 1);
      EXPECT_LT(got.widest, mx::kPromptRows) << "verification must stay on the one-token kernels";
      if (c.accepted == 1) { EXPECT_EQ(accepted, proposed); }
      if (c.accepted == 0) { EXPECT_EQ(accepted, 0); }
      // Without look-up every step is a plain one.
      setenv("VNXM_NO_NGRAM", "", 1);
      const Run off = speculative(req, c.prompt, c.stop);
      unsetenv("VNXM_NO_NGRAM");
      EXPECT_EQ(off.text, want.text);
      EXPECT_EQ(off.widest, 1);
    }
  }
}

TEST_F(SpeculativeLoop, PlainOnExpertsAndFloat32Weights) {
  struct Case {
    const char* name;
    int32_t experts;
    mx::Dtype dtype;
    int32_t bits;
    bool drafts;
  } cases[] = {
      {"bfloat16 weights draft", 0, mx::bfloat16, 0, true},
      {"quantized float32 weights draft", 0, mx::float32, 4, true},
      {"a model with experts", 4, mx::bfloat16, 0, false},
      {"float32 weights", 0, mx::float32, 0, false},
  };
  config.architecture = "SpecKvForCausalLM";
  scripted::rule = successor;
  GenerateRequest req;
  req.max_tokens = 30;
  const std::vector<int32_t> prompt = join({range(0, 12), range(0, 6)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.num_experts = c.experts;
    config.bits = c.bits;
    // The scripted family ignores its weights, so changing their type alters nothing but the
    // decision whether to draft. In the second row the 4 bits in the config are what makes float32
    // weights eligible.
    weights = {{"w", mx::zeros({1}, c.dtype)}};
    const DraftSourceStats before = DraftGovernor::instance().stats("ngram");
    const Run want = plain(req, prompt, 0);
    const Run got = speculative(req, prompt, 0);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.widest > 1, c.drafts);
    EXPECT_EQ(DraftGovernor::instance().stats("ngram").proposed > before.proposed, c.drafts);
  }
}

// Pieces of a JSON-writing model: the rest of a literal is drafted by the
// grammar walker (VNXM_GRAMMAR_DRAFT) and verified like any draft.
TEST_F(SpeculativeLoop, GrammarForcedDraftsKeepTheAnswer) {
  const std::vector<std::string> pieces{"[", "t", "r", "u", "e", ",", "n", "l", "]", "<eos>"};
  json::Value doc;
  json::Value& model = doc.set("model", json::Value());
  model.set("type", "BPE");
  // The vocabulary proper holds one unrelated entry, and its id 50 stays clear of the ids 0 to 9
  // that the added tokens below receive by their index.
  model.set("vocab", json::Value::make_object()).set("z", 50);
  model.set("merges", json::Value::make_array());
  json::Value added = json::Value::make_array();
  for (size_t i = 0; i < pieces.size(); ++i) {
    json::Value t;
    t.set("id", static_cast<double>(i));
    t.set("content", pieces[i]);
    t.set("special", true);
    added.array.push_back(t);
  }
  doc.set("added_tokens", added);
  tok = Tokenizer::from_json(doc);
  tok.eos_id = 9;
  // Rows get ten columns, one for each piece, so the greedy token is always one the tokenizer
  // knows.
  scripted::vocab = 10;
  // "true,true,..." then "]" and the end once the family holds 40 tokens.
  scripted::rule = [](const std::vector<int32_t>& s) -> int32_t {
    // The cache starts with "[" and then repeats the five ids 1 to 5, so its 40th token, at index
    // 39, is 38 % 5 + 1 = 4, the "e". The closing bracket thus follows a complete literal and the
    // JSON stays well formed. At 41 tokens the rule returns 9, the end.
    if (s.size() >= 40) return s.size() == 40 ? 8 : 9;
    return s.back() == 5 ? 1 : s.back() + 1;
  };
  config.architecture = "SpecKvForCausalLM";
  GenerateRequest req;
  req.max_tokens = 60;
  const std::vector<int32_t> prompt{0};
  const Run want = plain(req, prompt, 0);
  ASSERT_EQ(want.text.substr(0, 12), "true,true,tr");
  // With look-up off, the grammar walker is the one source left, so the wide forward checked below
  // must come from forced text. The repeated "true," would otherwise give look-up plenty to copy.
  setenv("VNXM_NO_NGRAM", "1", 1);
  setenv("VNXM_GRAMMAR_DRAFT", "1", 1);
  ::testing::internal::CaptureStderr();
  Run got;
  const mx::array logits = prefill(prompt);
  spec::greedy_ngram(req, weights, config, tok, fwd(), logits, prompt,
                     [&](const std::string& p) { return sink(got, p, 0); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.text, want.text);
  EXPECT_GT(scripted::widest, 1);
  EXPECT_NE(log.find("[grammar: "), std::string::npos) << log;
}

// The tiny Llama and Mistral folders (float32, bfloat16, 4-bit): greedy
// answers with look-up drafting equal plain greedy answers token for token.
class SpeculativeOnFixtures : public GeneratedModels<SpeculativeOnFixtures> {
 public:
  static constexpr const char* kGenerator = "make_llama.py";
  static constexpr const char* kTag = "spec";

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to ask before it goes on.
    if (set_up_ended()) return;
    DraftGovernor::instance().set_enabled(false);
  }
  void TearDown() override {
    // The decoder slot is global. Left filled, it would make later tests in this process decode
    // speculatively without asking for it.
    speculative_decoder_slot() = nullptr;
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
  }

  // The pieces a greedy answer of `n` tokens sends to its sink.
  static std::vector<std::string> answer(const std::vector<int32_t>& prompt, int32_t n, const WeightMap& w,
                                         const ModelConfig& cfg, const Tokenizer& tok, bool speculative) {
    speculative_decoder_slot() = speculative ? SpeculativeDecodeFn(spec::greedy_ngram) : nullptr;
    // Both runs must start from an empty prefix cache; otherwise the second could reuse what the
    // first computed for the same prompt, and the two answers would not come from the same work.
    PrefixCache::instance().reset("");
    *arch_reset_flag() = true;
    GenerateRequest req;
    req.max_tokens = n;
    std::vector<std::string> pieces;
    ::testing::internal::CaptureStderr();
    generate_ids(req, prompt, w, cfg, tok, [&](const std::string& p) {
      pieces.push_back(p);
      return true;
    }, nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    return pieces;
  }

};

TEST_F(SpeculativeOnFixtures, GreedyAnswersEqualPlainOnes) {
  const json::Value index = json::parse_file((dir_ / "index.json").string());
  int64_t proposed = 0, accepted = 0;
  for (const auto& f : index["folders"].array) {
    const std::string folder = (dir_ / f.string).string();
    SCOPED_TRACE(folder);
    const ModelConfig cfg = load_config(folder);
    const WeightMap w = load_weights(folder);
    const Tokenizer tok = Tokenizer::from_file(folder + "/tokenizer.json");
    const json::Value ref = json::parse_file(folder + "/reference.json");
    std::vector<int32_t> prompt;
    for (const auto& v : ref["prompt"].array) prompt.push_back(static_cast<int32_t>(v.number));
    // A second turn: the first answer and the question again, so look-up
    // proposes the first answer's tokens.
    std::vector<int32_t> first;
    // The sink delivers text, not ids, so the first answer is encoded again piece by piece. These
    // ids serve as prompt material, and the comparison below does not depend on their matching the
    // generated ones exactly.
    for (const std::string& piece : answer(prompt, 16, w, cfg, tok, false))
      for (const int id : tok.encode(piece)) first.push_back(id);
    std::vector<int32_t> second = join({prompt, first, prompt});
    for (const auto& p : {prompt, second}) {
      const DraftSourceStats before = DraftGovernor::instance().stats("ngram");
      const std::vector<std::string> want = answer(p, 24, w, cfg, tok, false);
      const std::vector<std::string> got = answer(p, 24, w, cfg, tok, true);
      // Compares the lists of pieces, not the joined text, so a difference in how the answer is
      // split among sink calls fails too.
      EXPECT_EQ(got, want);
      const DraftSourceStats after = DraftGovernor::instance().stats("ngram");
      proposed += after.proposed - before.proposed;
      accepted += after.accepted - before.accepted;
    }
  }
  // Both outcomes of verification were exercised.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, proposed);
  std::printf("[ drafts   ] %lld proposed, %lld accepted\n", static_cast<long long>(proposed),
              static_cast<long long>(accepted));
}

// Where look-up drafting runs, each row of a verification forward equals
// the one-token step it stands for, bit for bit, also past a thousand
// cached tokens (where a one-token step splits its attention into
// segments); float32 weights, whose several-row products round otherwise,
// never draft.
TEST_F(SpeculativeOnFixtures, VerificationRowsEqualOneTokenSteps) {
  const json::Value index = json::parse_file((dir_ / "index.json").string());
  int checked = 0;
  for (const auto& f : index["folders"].array) {
    const std::string folder = (dir_ / f.string).string();
    SCOPED_TRACE(folder);
    const ModelConfig cfg = load_config(folder);
    const WeightMap w = load_weights(folder);
    // Folders whose weights do not qualify for row-by-row products are passed over, since equality
    // is not promised there. The count at the end keeps the test from passing with everything
    // skipped.
    if (fresh_rows_for(w, cfg) != mx::kPromptRows) continue;
    const ForwardFn& fwd = ArchRegistry::instance().get(cfg.architecture);
    auto ids = [](const std::vector<int32_t>& v) {
      return mx::array(v, {static_cast<int32_t>(v.size())}, mx::int32);
    };
    std::vector<int32_t> context;
    // Fills the cache with 1100 varied ids between 3 and 202. The i / 7 term shifts the pattern,
    // so it does not simply repeat every 200 tokens.
    for (int i = 0; i < 1100; ++i) context.push_back((i * 37 + i / 7) % 200 + 3);
    // Eight tokens are the largest verification input: the current token and kMaxDrafts = 7
    // drafts.
    const std::vector<int32_t> block{5, 9, 11, 40, 7, 7, 3, 90};
    ASSERT_LT(block.size(), static_cast<size_t>(mx::kPromptRows));
    *arch_reset_flag() = true;
    fwd(ids(context), w, cfg);
    std::vector<std::vector<float>> steps;
    for (const int32_t t : block) {
      const mx::array y = mx::astype(mx::reshape(fwd(ids({t}), w, cfg), {-1}), mx::float32);
      // Copies the row out of the array, so the later forwards have no bearing on the values kept
      // for comparison.
      steps.emplace_back(y.data<float>(), y.data<float>() + y.size());
    }
    *arch_reset_flag() = true;
    // The one-token steps have added the block to the cache, so the context is computed afresh;
    // otherwise the block would be verified eight positions too late.
    fwd(ids(context), w, cfg);
    *arch_all_logits_flag() = true;
    // The flag is raised for this forward alone. The context needs no more than its cache entries,
    // and a flag left up would change the shape of the logits in later forwards.
    const mx::array y = fwd(ids(block), w, cfg);
    *arch_all_logits_flag() = false;
    const mx::array rows = mx::add(mx::astype(y, mx::float32), mx::array(0.0f));
    ASSERT_EQ(rows.shape(), (mx::Shape{static_cast<int32_t>(block.size()), cfg.vocab_size}));
    for (size_t r = 0; r < block.size(); ++r) {
      const std::vector<float> row(rows.data<float>() + r * steps[r].size(),
                                   rows.data<float>() + (r + 1) * steps[r].size());
      // Exact equality is intended. A tolerance would let through rounding differences that can
      // flip the greedy choice between two nearly equal logits and so change the answer.
      EXPECT_EQ(row, steps[r]) << "row " << r;
    }
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

}  // namespace
}  // namespace vnxp
