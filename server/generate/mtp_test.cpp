// Draft-head speculation: the switches and their reasons, the draft length,
// and the whole loop, which must emit exactly what plain greedy decoding
// emits whether the head's drafts are all accepted, all rejected or mixed,
// on a scripted family and on the tiny hybrid fixtures with a real head.
#include "server/generate/mtp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/arch/qwen35.h"
#include "server/arch/qwen35_mtp.h"
#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/generate/draft_governor.h"
#include "server/generate/speculative.h"
#include "server/generate/test_support.h"
#include "server/json/json.h"
#include "server/testing/model_fixtures.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {
namespace {

using testing_support::kVocab;
using testing_support::letters_tokenizer;

// Sets or clears environment variables for one scope.
class Env {
 public:
  // Remembers each variable's present state, then applies the new one; a null value clears the
  // variable. The names are kept as pointers, so they must outlive the object, as the string
  // literals used here do. List each name once: the destructor restores in list order, so a
  // repeated name would end up with the value set here.
  explicit Env(std::vector<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copies the old value before setenv, which may overwrite the storage getenv points to. The
      // had flag tells an unset variable from an empty one, a difference that counts because
      // VNXM_MTP and VNXM_NO_MTP act by being present.
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~Env() {
    for (const auto& s : saved_) {
      if (s.had) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The registry is global to the process, so tests that install another head, or none, call this to
// put the real one back.
void register_real_head() {
  arch_register_mtp_draft_fn(qwen35_mtp::draft);
  arch_register_mtp_reset_fn(qwen35_mtp::reset);
}

// Most rows break one condition; the fourth breaks all of them at once (not opted in, switched
// off, no head, no weights, no hidden state) and must still report the kill switch, which shows
// that it is checked first. Empty strings appear as values because a switch counts as set even
// when it is empty.
TEST(MtpSwitches, ReasonsInOrder) {
  const WeightMap with{{"mtp.fc.weight", mx::zeros({1})}};
  const WeightMap without{{"other", mx::zeros({1})}};
  struct Case {
    const char* mtp;
    const char* no_mtp;
    bool head;
    const WeightMap* weights;
    bool hidden;
    const char* reason;  // null: the head can run
  } cases[] = {
      {nullptr, nullptr, true, &with, true, "not opted in (VNXM_MTP unset)"},
      {"1", "1", true, &with, true, "VNXM_NO_MTP kill switch set"},
      {"", "", true, &with, true, "VNXM_NO_MTP kill switch set"},
      {nullptr, "1", false, &without, false, "VNXM_NO_MTP kill switch set"},
      {"", nullptr, false, &with, true, "no arch MTP draft fn registered (arch pack not linked?)"},
      {"1", nullptr, true, &without, true, "sidecar weights absent (mtp.fc.weight missing)"},
      {"1", nullptr, true, &with, false, "arch did not record last hidden state"},
      {"", nullptr, true, &with, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason != nullptr ? c.reason : "available");
    const Env env({{"VNXM_MTP", c.mtp}, {"VNXM_NO_MTP", c.no_mtp}});
    if (c.head) {
      register_real_head();
    } else {
      // An empty function stands for a build in which no family has registered a head.
      arch_register_mtp_draft_fn({});
    }
    if (c.hidden) {
      arch_set_last_hidden(mx::zeros({1, 4}));
    } else {
      arch_last_hidden().reset();
    }
    // The environment, the registry and the hidden state must all be in place before this call,
    // since it looks at their current values.
    const std::optional<std::string> reason = spec::mtp_skip_reason(*c.weights);
    EXPECT_EQ(reason.has_value(), c.reason != nullptr);
    if (reason && c.reason != nullptr) {
      EXPECT_EQ(*reason, c.reason);
    }
    // Availability ignores the hidden state, which only exists after a forward.
    const bool available = c.reason == nullptr || std::string(c.reason) == "arch did not record last hidden state";
    EXPECT_EQ(spec::mtp_available(*c.weights), available);
    EXPECT_EQ(mtp_prefers_serial(*c.weights), available);
  }
  // Leaves the global state as later tests expect it: the real head registered and no hidden state
  // left over from this table.
  register_real_head();
  arch_last_hidden().reset();
}

// The wanted values follow from two bounds. With "4" and 3 tokens remaining the result is min(4, 3
// - 1) = 2, and with 1 remaining it is 0, because the current token already fills the answer. "x"
// reads as 0 and is raised to 1, while "3abc" reads as 3.
TEST(MtpSwitches, DraftLength) {
  struct Case {
    const char* k;
    int32_t remaining;
    int32_t want;
  } cases[] = {
      {nullptr, 40, 1}, {"0", 40, 1},   {"-3", 40, 1}, {"4", 40, 4}, {"7", 40, 7},
      {"20", 40, spec::kMaxDrafts},  // the verification stays on the one-token kernels
      {"4", 3, 2},      {"4", 1, 0},    {"4", 0, 0},   {"x", 40, 1}, {"3abc", 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.k != nullptr ? c.k : "unset") + " with " + std::to_string(c.remaining) + " left");
    const Env env({{"VNXM_MTP_K", c.k}, {"VNXM_GRAMMAR_DRAFT", nullptr}});
    EXPECT_EQ(spec::mtp::draft_len(c.remaining), c.want);
  }
}

// A family whose next token follows a rule on the last token, returning
// every position's logits under the all-logits flag, restoring snapshots,
// and recording as its hidden state the last token it saw. Its draft head
// proposes by another rule and checks that each hidden state it gets
// belongs to the token before the one it is given.
namespace scripted {

// The scripted family's whole cache: one entry per token it has processed, prompt included.
std::vector<int32_t> seq;
// The rule that gives the family's true next token from the last one; a draft is accepted when it
// equals this.
std::function<int32_t(int32_t)> target;
// The rule the draft head proposes by. Where it differs from target, verification must reject the
// draft.
std::function<int32_t(int32_t)> head;
// Counted by the wrapper that fwd() returns and not by forward itself, so the prefill is left out.
int forwards = 0;
// The largest number of tokens passed to one target forward, to check the width of the
// verification blocks.
int widest = 0;
int stale_hidden = 0;  // blocks whose first hidden state did not precede their token
// Set by the registered reset function and cleared by the first draft after it, so only the first
// draft of a block has its hidden state checked. Later ones follow the head's own guesses, which a
// wrong head makes differ from target on purpose.
bool block_start = false;

// A full copy of the token list, so a restore also drops the tokens a rejected verification
// appended.
struct Snapshot : ArchCacheSnapshot {
  std::vector<int32_t> seq;
};

// Stores the token id as the hidden state itself, which lets draft() read back which position the
// state came from.
mx::array hidden_of(int32_t token) { return mx::array(std::vector<float>{static_cast<float>(token)}, {1, 1}); }

// Builds logits whose argmax is known: row i is 10 at ids[i] and 0 elsewhere, so ids {3, 4} give
// two rows that pick 3 and 4. Each id must lie in 0 .. kVocab - 1, as it is used as an index
// without a check.
mx::array one_hot_rows(const std::vector<int32_t>& ids) {
  std::vector<float> v(ids.size() * kVocab, 0.0f);
  for (size_t i = 0; i < ids.size(); ++i) v[i * kVocab + static_cast<size_t>(ids[i])] = 10.0f;
  return mx::array(v, {static_cast<int32_t>(ids.size()), kVocab});
}

// Appends the tokens to the cache and answers each one from target alone. The ids are read as
// int32 without a cast, so callers must build the array with that type.
mx::array forward(const mx::array& tokens, const WeightMap&, const ModelConfig&) {
  // A reset empties the cache and is then marked done; were the flag left set, the next step would
  // lose the prompt.
  if (*arch_reset_flag()) {
    seq.clear();
    *arch_reset_flag() = false;
  }
  // The flag holds for one call. Clearing it here makes the step after a verification return a
  // single row again.
  const bool all = *arch_all_logits_flag();
  *arch_all_logits_flag() = false;
  const int32_t* p = tokens.data<int32_t>();
  const auto n = static_cast<int>(tokens.size());
  std::vector<int32_t> picks;
  for (int i = 0; i < n; ++i) {
    seq.push_back(p[i]);
    // Without the flag only the last position gets a row; with it, tokens {3, 4, 5} under the
    // successor rule give rows that pick 4, 5 and 6.
    if (all || i == n - 1) picks.push_back(target(p[i]));
  }
  arch_set_last_hidden(hidden_of(seq.back()));
  return one_hot_rows(picks);
}

// Returns the logits of one draft and the hidden state for the next link of the chain.
std::vector<mx::array> draft(const mx::array& ids, const mx::array& hidden, const WeightMap&, const ModelConfig&) {
  const mx::array i = mx::astype(ids, mx::int32);
  const mx::array h = mx::astype(hidden, mx::float32);
  // Both arrays must be evaluated before their data can be read on the host.
  mx::eval(i, h);
  const int32_t token = i.data<int32_t>()[0];
  // The state must belong to the token just before this one. Under the successor rule, state 4
  // with token 5 fits, since target(4) is 5; state 5 with token 5 gives 6 and is counted as stale,
  // which is what a state taken one position too late would look like.
  if (block_start && target(static_cast<int32_t>(h.data<float>()[0])) != token) ++stale_hidden;
  block_start = false;
  return {mx::reshape(one_hot_rows({head(token)}), {kVocab}), hidden_of(token)};
}

// The name must match the architecture SetUp puts in the configuration. The option declares that
// forward returns every row when the all-logits flag is set.
const ArchRegistrar kFamily("MtpScriptForCausalLM", forward, {.honours_all_logits = true});

}  // namespace scripted

// Decodes the same prompt once with plain steps and once with the draft head over the scripted
// family, so that text, cache contents and forward counts can be compared.
class MtpLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    arch_register_snapshot_fns(
        [] {
          auto s = std::make_shared<scripted::Snapshot>();
          s->seq = scripted::seq;
          return std::shared_ptr<ArchCacheSnapshot>(s);
        },
        [](const std::shared_ptr<ArchCacheSnapshot>& s) {
          scripted::seq = static_cast<const scripted::Snapshot&>(*s).seq;
        });
    arch_register_mtp_draft_fn(scripted::draft);
    // The head has no cache of its own to clear, so its reset only marks that the next draft opens
    // a block.
    arch_register_mtp_reset_fn([] { scripted::block_start = true; });
    // Low acceptance must not switch drafting off halfway through a case.
    DraftGovernor::instance().set_enabled(false);
    // The rules work modulo 12 and so stay within 0 .. 11; id 12 comes up only where a case asks
    // for an end of sequence.
    tok.eos_id = 12;
    config.architecture = "MtpScriptForCausalLM";
  }
  void TearDown() override {
    // The snapshot functions, the head and the governor are shared by the whole process, so each
    // is put back for the tests that follow. The governor is armed again because a test here ends
    // with the head switched off.
    arch_register_snapshot_fns(nullptr, nullptr);
    register_real_head();
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
  }

  struct Run {
    std::string text;
    std::vector<int32_t> cache;  // what the family holds after the prompt
    std::vector<int32_t> held;   // what the decoder says it holds
    int forwards = 0;            // target forwards after the prefill
    int widest = 0;
  };

  // Starts a run from an empty cache and returns the logits of the last prompt position. The
  // counters are cleared after the forward so that they cover decoding only.
  mx::array prefill(const std::vector<int32_t>& prompt) {
    *arch_reset_flag() = true;
    const mx::array logits = scripted::forward(mx::array(prompt, {static_cast<int32_t>(prompt.size())}, mx::int32),
                                               weights, config);
    scripted::forwards = 0;
    scripted::widest = 0;
    scripted::stale_hidden = 0;
    return logits;
  }

  TokenForward fwd() {
    return [this](const mx::array& t) {
      ++scripted::forwards;
      scripted::widest = std::max(scripted::widest, static_cast<int>(t.size()));
      return scripted::forward(t, weights, config);
    };
  }

  // Takes whatever the family holds beyond the prompt as the cache contents. The list must still
  // start with the whole prompt, so a restore may never cut into it.
  Run finish(Run r, const std::vector<int32_t>& prompt) {
    r.cache.assign(scripted::seq.begin() + static_cast<std::ptrdiff_t>(prompt.size()), scripted::seq.end());
    r.forwards = scripted::forwards;
    r.widest = scripted::widest;
    return r;
  }

  // The reference run: one forward per token with no drafts, going through RowDecoder so that
  // token limit, end of sequence and sink refusal are handled there too.
  Run plain(const GenerateRequest& req, const std::vector<int32_t>& prompt, char stop) {
    Run r;
    const mx::array logits = prefill(prompt);
    RowDecoder row(req, tok, [&](const std::string& piece) { return sink(r, piece, stop); }, nullptr);
    row.begin(logits);
    const TokenForward f = fwd();
    while (row.emit()) {
      row.advance(f(mx::array(std::vector<int32_t>{row.last}, {1}, mx::int32)));
      if (!row.active) break;
    }
    return finish(std::move(r), prompt);
  }

  // Standard error is captured only to keep the decoder's log line out of the test output.
  Run drafted(const GenerateRequest& req, const std::vector<int32_t>& prompt, char stop) {
    Run r;
    const mx::array logits = prefill(prompt);
    ::testing::internal::CaptureStderr();
    r.held = spec::greedy_mtp(req, weights, config, tok, fwd(), logits, prompt,
                              [&](const std::string& piece) { return sink(r, piece, stop); });
    ::testing::internal::GetCapturedStderr();
    return finish(std::move(r), prompt);
  }

  // Adds the piece before judging it, so a refused piece is still part of the text in both runs. A
  // stop of 0 accepts everything.
  static bool sink(Run& r, const std::string& piece, char stop) {
    r.text += piece;
    return stop == 0 || piece.find(stop) == std::string::npos;
  }

  Tokenizer tok = letters_tokenizer();
  WeightMap weights{{"w", mx::zeros({1}, mx::bfloat16)}};
  ModelConfig config;
};

int32_t successor(int32_t t) { return (t + 1) % 12; }
// Differs from successor for every token: from 4 it proposes 7 where the target picks 5, so no
// draft is ever accepted.
int32_t wrong(int32_t t) { return (t + 3) % 12; }
// Right from even tokens and wrong from odd ones, so a longer block starts well and then misses:
// from 2 it proposes 3, which is accepted, then 6 where the target wants 4.
int32_t right_on_even(int32_t t) { return t % 2 == 0 ? successor(t) : wrong(t); }
// Token 7 is followed by the end of sequence; the other tokens in 0 .. 11 go on as in successor.
int32_t ends_after_h(int32_t t) { return t == 7 ? 12 : successor(t); }

// Each case runs both decoders and compares them. The forward counts come from tokens per block:
// with k 4 and every draft accepted a forward yields 5 tokens, so 40 tokens take 8. With every
// draft rejected, a verification and a replay yield 2 tokens, so 40 take 40. A limit of 7 takes a
// block of 5, then one of 2, since 2 remaining allow a single draft.
TEST_F(MtpLoop, EmitsWhatPlainGreedyEmits) {
  struct Case {
    const char* name;
    std::function<int32_t(int32_t)> target, head;
    const char* k;
    int32_t max_tokens;
    char stop;        // the sink refuses the piece holding this letter (0: never)
    int forwards;     // target forwards after the prefill (-1: not checked)
    double accepted;  // share of drafts accepted (-1: not checked)
  } cases[] = {
      // 40 tokens in blocks of t and 4 accepted drafts: one verification each.
      {"every draft accepted, k 4", successor, successor, "4", 40, 0, 8, 1.0},
      {"every draft accepted, k 1", successor, successor, nullptr, 40, 0, 20, 1.0},
      // A miss emits t and the model's next token for a verification and a replay.
      {"every draft rejected, k 1", successor, wrong, nullptr, 40, 0, 40, 0.0},
      {"every draft rejected, k 4", successor, wrong, "4", 40, 0, 40, 0.0},
      {"half the drafts accepted, k 3", successor, right_on_even, "3", 40, 0, -1, -1},
      {"the token limit inside an accepted block", successor, successor, "4", 7, 0, 2, -1},
      {"the token limit right after a miss", successor, wrong, "4", 5, 0, -1, 0.0},
      {"an end of sequence among the accepted drafts", ends_after_h, ends_after_h, "4", 40, 0, -1, 1.0},
      {"an end of sequence the head misses", ends_after_h, successor, "2", 40, 0, -1, -1},
      {"the sink refuses an accepted draft", successor, successor, "4", 40, 'f', -1, 1.0},
      {"the sink refuses the token after a miss", successor, wrong, "4", 40, 'g', -1, 0.0},
      {"the longest block", successor, successor, "20", 40, 0, 5, 1.0},
  };
  const std::vector<int32_t> prompt{0, 1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env({{"VNXM_MTP_K", c.k}, {"VNXM_GRAMMAR_DRAFT", nullptr}});
    scripted::target = c.target;
    scripted::head = c.head;
    GenerateRequest req;
    req.max_tokens = c.max_tokens;
    // The governor's counts add up over the whole process, so each case uses the difference
    // between two readings.
    const DraftSourceStats before = DraftGovernor::instance().stats("mtp");
    const Run want = plain(req, prompt, c.stop);
    const Run got = drafted(req, prompt, c.stop);
    const DraftSourceStats after = DraftGovernor::instance().stats("mtp");
    EXPECT_EQ(got.text, want.text);
    // Two empty answers would also be equal, so the comparison above needs a text that is not
    // empty.
    EXPECT_FALSE(got.text.empty());
    EXPECT_EQ(got.held, got.cache) << "the returned ids are what the cache holds";
    EXPECT_EQ(scripted::stale_hidden, 0) << "the head got a hidden state of another position";
    EXPECT_LT(got.widest, mx::kPromptRows) << "verification must stay on the one-token kernels";
    if (c.forwards >= 0) {
      EXPECT_EQ(got.forwards, c.forwards);
    }
    const int64_t proposed = after.proposed - before.proposed, accepted = after.accepted - before.accepted;
    EXPECT_GT(proposed, 0) << "no draft was verified";
    if (c.accepted >= 0) {
      // The shares checked are only 0 and 1, so the product is exact and the cast cuts nothing
      // off.
      EXPECT_EQ(accepted, static_cast<int64_t>(c.accepted * static_cast<double>(proposed)));
    }
  }
}

// Once the governor switches the head off, the rest is plain one-token steps.
TEST_F(MtpLoop, GovernorOffMeansPlainSteps) {
  scripted::target = successor;
  scripted::head = wrong;
  GenerateRequest req;
  req.max_tokens = 80;
  const Run want = plain(req, {0}, 0);
  // SetUp turned the governor off; it goes on only after the reference run, which does not draft.
  DraftGovernor::instance().set_enabled(true);
  DraftGovernor::instance().rearm("test");
  const Run got = drafted(req, {0}, 0);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.held, got.cache);
  EXPECT_FALSE(DraftGovernor::instance().should_draft("mtp")) << "never accepted drafts switch the head off";
  EXPECT_LT(got.forwards, 2 * req.max_tokens) << "plain steps after the switch-off";
}

// The real head of the hybrid family, drafting for its own model: the
// answer equals plain greedy decoding for every draft length.
class MtpOnFixtures : public testing_support::GeneratedModels<MtpOnFixtures> {
 public:
  static constexpr const char* kGenerator = "make_hybrid.py";
  static constexpr const char* kTag = "mtp_loop";
  // The generated weights must include the head's, or the check for a skip reason in the test
  // below fails.
  static std::vector<std::string> generator_args() { return {"--mtp"}; }
};

// Runs each fixture at several draft lengths, each time from a fresh prefill, against the greedy
// ids stored with it.
TEST_F(MtpOnFixtures, GreedyAnswersEqualPlainOnes) {
  register_real_head();
  DraftGovernor::instance().set_enabled(false);
  const Tokenizer tok = letters_tokenizer();  // decoding only; the pieces are compared
  for (const testing_support::ModelFixture& fx : fixtures()) {
    const ModelConfig& cfg = fx.cfg;
    const WeightMap& w = fx.w;
    const std::vector<int32_t>& prompt = fx.prompt;
    const std::vector<int32_t>& greedy = fx.greedy;
    const TokenForward forward = [&](const mx::array& t) { return qwen35::forward(t, w, cfg); };
    for (const char* k : {"1", "2", "4", "7"}) {
      SCOPED_TRACE(fx.name + " with k " + k);
      const Env env({{"VNXM_MTP_K", k}, {"VNXM_MTP", "1"}, {"VNXM_NO_MTP", nullptr}});
      *arch_active_seq() = 0;
      *arch_reset_flag() = true;
      const mx::array logits = qwen35::forward(mx::array(prompt, {static_cast<int32_t>(prompt.size())}, mx::int32), w, cfg);
      // Can only hold after the prefill, because the forward is what records the last hidden
      // state.
      ASSERT_EQ(spec::mtp_skip_reason(w), std::nullopt);
      GenerateRequest req;
      req.max_tokens = static_cast<int32_t>(greedy.size());
      std::vector<int32_t> ids;
      Tokenizer counting = tok;
      // No token has a negative id, so the run cannot end early and only the token limit stops it.
      counting.eos_id = -1;
      ::testing::internal::CaptureStderr();
      const std::vector<int32_t> held =
          spec::greedy_mtp(req, w, cfg, counting, forward, logits, prompt, [&](const std::string&) { return true; });
      const std::string log = ::testing::internal::GetCapturedStderr();
      // Shows that the draft head's own loop ran and logged its summary.
      EXPECT_NE(log.find("[mtp: "), std::string::npos) << log;
      // The cache holds the answer but its last token: compare the ids.
      ASSERT_GE(held.size(), greedy.size() - 1);
      EXPECT_EQ(std::vector<int32_t>(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(greedy.size() - 1)),
                std::vector<int32_t>(greedy.begin(), greedy.end() - 1));
      // The family's own position must agree with the returned ids; a replay that ran short or
      // long after a miss would show here.
      EXPECT_EQ(qwen35::active_state().position, static_cast<int32_t>(prompt.size() + held.size()));
    }
  }
  // This fixture has no TearDown that does it, so the governor is turned back on here.
  DraftGovernor::instance().set_enabled(true);
}

}  // namespace
}  // namespace vnxp
