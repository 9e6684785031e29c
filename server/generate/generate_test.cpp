// Serial generation end to end over a scripted model family whose next
// token the test chooses, and a tiny letters tokenizer.
#include "server/generate/generate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/array/ops.hpp"
#include "server/generate/session_store.h"
#include "server/generate/test_support.h"
#include "server/vision/image.hpp"
#include "server/vision/vision_encoder.hpp"
#include "server/vision/vision_spec.hpp"

namespace vnxp {
namespace {

using testing_support::kVocab;
using testing_support::letters_tokenizer;
using testing_support::peak;

// The scripted family: a process-wide "cache" of the tokens it has seen,
// reset through the registry's flag like a real family, and a next-token
// rule chosen per test.
namespace scripted {

// Every token fed since the last clear, in order. It plays the part of the model's cache, so a
// test that compares it sees exactly which positions a real family would hold.
std::vector<int32_t> seq;
// Grows across runs: the reset flag empties only `seq`, so a test that runs several requests must
// clear this itself or index from the end.
std::vector<size_t> call_sizes;  // tokens per forward call
std::vector<std::vector<int32_t>> spliced;  // per call: the vision slot's positions (empty: no slot)
// Compared with the size of `call_sizes`, so clearing that list also restarts the count.
int fail_at_call = -1;           // 1-based call that throws; -1 never
bool flat = false;               // equal logits everywhere (for sampling)
std::function<int(const std::vector<int32_t>&)> next;

// Holds a copy of the sequence, so forwards that run after it was taken do not change what a later
// restore brings back. One made directly by a test has an empty `seq`, whatever ids it is stored
// under.
struct Snapshot : ArchCacheSnapshot {
  std::vector<int32_t> seq;
};

// Puts the script back to its defaults but leaves the registry's reset flag and the session store
// alone; the fixture or the test handles those. The default rule reads the last token, so it needs
// a non-empty sequence: after "abc" (0, 1, 2) it gives 3, "d".
void reset_state() {
  seq.clear();
  call_sizes.clear();
  spliced.clear();
  fail_at_call = -1;
  flat = false;
  next = [](const std::vector<int32_t>& s) { return (s.back() + 1) % kVocab; };
}

// Appends the given tokens to `seq` and answers with logits for the last position only, chosen by
// `next` from the whole sequence. A wrongly kept or lost cache therefore changes the output
// wherever the rule looks past the last token.
mx::array forward(const mx::array& tokens, const WeightMap&, const ModelConfig&) {
  if (*arch_reset_flag()) {
    // The flag is honoured before the new tokens are added and then lowered, so one request's
    // prefill starts afresh while its decode steps extend the same sequence.
    seq.clear();
    *arch_reset_flag() = false;
  }
  // Recorded ahead of the scripted failure, so the call that throws is counted too.
  call_sizes.push_back(tokens.size());
  // A null slot and a slot without data are both recorded as an empty list, which keeps `spliced`
  // in step with `call_sizes`, one entry per call.
  spliced.push_back(g_vision_fwd != nullptr && g_vision_fwd->has_value() ? (*g_vision_fwd)->positions
                                                                         : std::vector<int32_t>{});
  // Throws before the tokens reach `seq`, so a failed call leaves the cache as the previous call
  // left it.
  if (fail_at_call >= 0 && static_cast<int>(call_sizes.size()) == fail_at_call)
    throw std::runtime_error("scripted forward failure");
  EXPECT_EQ(tokens.dtype(), mx::int32);
  EXPECT_EQ(tokens.ndim(), 1u);
  const int32_t* p = tokens.data<int32_t>();
  seq.insert(seq.end(), p, p + tokens.size());
  // With equal logits only the random state decides between tokens, which is what the seed test
  // needs.
  if (flat) return mx::zeros({1, kVocab});
  return peak(next(seq));
}

// Registers the taking function first and the restoring one second. Restoring replaces the whole
// sequence rather than adding to it, and its unchecked cast requires that each stored snapshot be
// a `Snapshot`.
void register_snapshots() {
  arch_register_snapshot_fns(
      [] {
        auto s = std::make_shared<Snapshot>();
        s->seq = seq;
        return std::shared_ptr<ArchCacheSnapshot>(s);
      },
      [](const std::shared_ptr<ArchCacheSnapshot>& s) { seq = static_cast<const Snapshot&>(*s).seq; });
}

const ArchRegistrar kLastOnly("ScriptedForCausalLM", forward);
// Same forward, which still returns a single row; only the declared trait differs. That is enough
// here because the test's speculative decoder never reads the logits.
const ArchRegistrar kAllLogits("ScriptedAllLogitsForCausalLM", forward, {.honours_all_logits = true});

}  // namespace scripted

// Resets the process-wide state these tests share: script, snapshot functions, session store,
// reset flag, decoder slot and environment variable. `weights`, `config` and `tok` need no reset,
// since the test framework builds a new fixture object for each test.
class Generate : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted::reset_state();
    scripted::register_snapshots();
    SessionStore::instance().clear();
    *arch_reset_flag() = false;
    // An empty slot makes `generate_ids` take the plain loop even for an eligible request.
    speculative_decoder_slot() = nullptr;
    config.architecture = "ScriptedForCausalLM";
  }
  void TearDown() override {
    arch_register_snapshot_fns(nullptr, nullptr);
    // An installed decoder may capture a test's locals by reference, so it must not stay callable
    // once the test is over.
    speculative_decoder_slot() = nullptr;
    // The variable is read anew by each request; left set, it would add forwards to later tests
    // and keep their sessions from being stored.
    unsetenv("VNXM_RAW");
  }

  struct Run {
    std::string text;
    // Counts the refused piece as well, since the sink sees a piece before it can refuse it.
    int sink_calls = 0;
    std::string log;
    GenerateStats stats;
  };

  // Runs one request; the sink accepts pieces until `stop` (a stop string,
  // matched as the front end's sinks do) appears in the text.
  Run run(const GenerateRequest& req, const std::string& stop = "", const LogprobSink& on_logprob = nullptr) {
    // Stderr is captured for the whole request because the log lines are part of what the tests
    // check.
    Run r;
    ::testing::internal::CaptureStderr();
    try {
      generate(
          req, weights, config, tok,
          [&](const std::string& piece) {
            ++r.sink_calls;
            r.text += piece;
            return stop.empty() || r.text.find(stop) == std::string::npos;
          },
          &r.stats, on_logprob);
    } catch (...) {
      // The capture has to end before the error moves on: the framework allows one stderr capture
      // at a time, so the next `run` would otherwise abort.
      r.log = ::testing::internal::GetCapturedStderr();
      throw;
    }
    r.log = ::testing::internal::GetCapturedStderr();
    return r;
  }

  WeightMap weights;
  ModelConfig config;
  Tokenizer tok = letters_tokenizer();
};

// Each `want_calls` starts with the prefill and has one single-token forward per accepted piece,
// the last one included, so the cache covers all that was emitted. Limit 4 on "abc" gives 3, 1, 1,
// 1, 1. A refused piece gets no forward: "def" stopped at "ef" makes three sink calls but only 3,
// 1, 1. An end-of-sequence id reaches neither the sink nor the model.
TEST_F(Generate, EndsOnTokenLimitEndOfSequenceAndSink) {
  // Skips from "b" (1) straight to 13, so that the second id in the config's list ends the text
  // without 12 ever being produced.
  auto jump_to_13_after_b = [](const std::vector<int32_t>& s) { return s.back() == 1 ? 13 : s.back() + 1; };
  struct Case {
    const char* name;
    std::string prompt;
    int32_t max_tokens;
    int tokenizer_eos;
    std::vector<int32_t> config_eos;
    std::function<int(const std::vector<int32_t>&)> next;  // empty: last + 1
    std::string stop;
    std::string want_text;
    int want_sink_calls;
    std::vector<size_t> want_calls;  // tokens per forward
  } cases[] = {
      {"token limit", "abc", 4, -1, {}, nullptr, "", "defg", 4, {3, 1, 1, 1, 1}},
      {"limit one", "abc", 1, -1, {}, nullptr, "", "d", 1, {3, 1}},
      {"limit zero emits nothing", "abc", 0, -1, {}, nullptr, "", "", 0, {3}},
      {"negative limit emits nothing", "abc", -5, -1, {}, nullptr, "", "", 0, {3}},
      {"tokenizer eos", "ij", 10, 12, {}, nullptr, "", "kl", 2, {2, 1, 1}},
      {"first of several config eos ids", "ij", 10, -1, {12, 13}, nullptr, "", "kl", 2, {2, 1, 1}},
      {"second of several config eos ids", "a", 10, -1, {12, 13}, jump_to_13_after_b, "", "b", 1, {1, 1}},
      {"eos right after the prefill", "l", 10, 12, {}, nullptr, "", "", 0, {1}},
      {"stop string refused by the sink", "abc", 10, -1, {}, nullptr, "ef", "def", 3, {3, 1, 1}},
      {"sink refuses the first piece", "abc", 10, -1, {}, nullptr, "d", "d", 1, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::reset_state();
    if (c.next) scripted::next = c.next;
    // Set for every case, -1 included, because `tok` and `config` live across the loop and would
    // carry the previous case's ids over.
    tok.eos_id = c.tokenizer_eos;
    config.eos_token_ids = c.config_eos;
    GenerateRequest req;
    req.prompt = c.prompt;
    req.max_tokens = c.max_tokens;
    Run r = run(req, c.stop);
    EXPECT_EQ(r.text, c.want_text);
    EXPECT_EQ(r.sink_calls, c.want_sink_calls);
    EXPECT_EQ(scripted::call_sizes, c.want_calls);
    EXPECT_EQ(r.stats.prompt_tokens, static_cast<int32_t>(c.prompt.size()));
    EXPECT_EQ(r.stats.cached_tokens, 0);
    EXPECT_NE(r.log.find(fmt::format("[varnix] prefill: {} tok in ", c.prompt.size())), std::string::npos) << r.log;
    // Compares two truths: the decode line must be present exactly when at least one piece went to
    // the sink.
    EXPECT_EQ(r.log.find("[varnix] decode:  ") != std::string::npos, c.want_sink_calls > 0) << r.log;
  }
}

TEST_F(Generate, LogLinesAndTelemetry) {
  GenerateRequest req{.prompt = "abcde", .max_tokens = 3};
  Run r = run(req);
  EXPECT_EQ(r.text, "fgh");
  EXPECT_TRUE(r.log.starts_with("[varnix] prefill: 5 tok in ")) << r.log;
  // The pattern spans the line break, so it also proves that the decode line directly follows the
  // prefill line.
  EXPECT_NE(r.log.find(" tok/s\n[varnix] decode:  3 tok in "), std::string::npos) << r.log;
  EXPECT_TRUE(r.stats.cache.valid);
  EXPECT_EQ(r.stats.cache.tier, "none");
  EXPECT_EQ(r.stats.cache.hit_chunks, 0);
  // Chunks are counted in 256 tokens here, and the prompt's five tokens still count as one missed
  // chunk.
  EXPECT_EQ(r.stats.cache.miss_chunks, 1);
  EXPECT_EQ(r.stats.cache.prefill_tokens_skipped, 0);
}

// An empty prompt returns right after the token count is noted, before the chunk accounting, the
// session lookup and any forward. The telemetry therefore stays invalid and the stored session is
// left as it was.
TEST_F(Generate, EmptyPromptDoesNothing) {
  SessionStore::instance().put("s", std::make_shared<scripted::Snapshot>(), 4, {0, 1, 2, 3});
  GenerateRequest req{.session_id = "s", .max_tokens = 5};
  Run r = run(req);
  EXPECT_EQ(r.sink_calls, 0);
  EXPECT_TRUE(scripted::call_sizes.empty());
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(r.stats.prompt_tokens, 0);
  EXPECT_FALSE(r.stats.cache.valid);
  int32_t n = 0;
  EXPECT_NE(SessionStore::instance().get("s", &n), nullptr);
  EXPECT_EQ(n, 4);
}

TEST_F(Generate, SessionResumesOnlyOnTheExactStoredPrefix) {
  // The next token depends on the whole sequence, so a wrong cache shows.
  auto by_sum = [](const std::vector<int32_t>& s) { return std::accumulate(s.begin(), s.end(), 0) % 12; };
  struct Case {
    const char* name;
    std::string session;
    std::string second_prompt;  // "$" stands for the first turn's output
    bool resumed;
  } cases[] = {
      {"prompt extends the stored tokens", "s1", "abc$ab", true},
      {"prompt extends by one token", "s1", "abc$a", true},
      {"same length, other tokens", "s1", "abd$ab", false},
      {"stored tokens differ at the end", "s1", "abcXab", false},
      {"prompt equal to the stored tokens", "s1", "abc$", false},
      {"prompt shorter than the stored tokens", "s1", "ab", false},
      {"another session", "s2", "abc$ab", false},
  };
  // The first turn is worked out by the rule: "abc" sums to 3, giving "d"; then 6 gives "g"; then
  // 12 wraps to 0, "a". The session thus holds "abcdga", and "abc$ab" becomes "abcdgaab", of which
  // only the last two tokens are computed on a resume. A prompt equal to the stored ids is not
  // resumed, because at least one token must be left to yield logits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::reset_state();
    scripted::next = by_sum;
    SessionStore::instance().clear();
    Run first = run({.prompt = "abc", .session_id = "s1", .max_tokens = 3});
    ASSERT_EQ(first.text.size(), 3u);
    int32_t stored = 0;
    std::vector<int32_t> stored_ids;
    ASSERT_NE(SessionStore::instance().get("s1", &stored, &stored_ids), nullptr);
    EXPECT_EQ(stored, 6);  // prompt and the three generated tokens
    EXPECT_EQ(stored_ids, tok.encode("abc" + first.text));

    std::string prompt = c.second_prompt;
    if (auto at = prompt.find('$'); at != std::string::npos) prompt.replace(at, 1, first.text);
    // Keeps the first two generated letters and changes the third: "abcXab" becomes "abcdglab",
    // which departs from the stored "abcdga" only at its last id. A check of length alone, or of
    // the first few ids, would miss it.
    if (auto at = prompt.find('X'); at != std::string::npos) prompt.replace(at, 1, first.text.substr(0, 2) + "l");
    Run second = run({.prompt = prompt, .session_id = c.session, .max_tokens = 4});
    const size_t prompt_len = tok.encode(prompt).size();
    const size_t prefilled = c.resumed ? prompt_len - 6 : prompt_len;
    // Finds the second run's prefill from the end of the list, since the first run's calls come
    // before it. Each emitted piece accounts for one forward after the prefill, so with four
    // pieces it is the fifth entry from the end.
    EXPECT_EQ(scripted::call_sizes.at(scripted::call_sizes.size() - 1 - second.text.size()), prefilled);
    EXPECT_NE(second.log.find(fmt::format("[varnix] prefill: {} tok in ", prefilled)), std::string::npos);
    EXPECT_EQ(second.stats.cached_tokens, c.resumed ? 6 : 0);
    EXPECT_EQ(second.stats.cache.tier, c.resumed ? "session" : "none");
    EXPECT_EQ(second.stats.cache.prefill_tokens_skipped, c.resumed ? 6 : 0);

    // The answer is the one a cold run of the same prompt gives.
    scripted::seq.clear();
    // Runs without a session id, so it neither resumes the entry checked below nor overwrites it.
    Run cold = run({.prompt = prompt, .max_tokens = 4});
    EXPECT_EQ(second.text, cold.text);

    // The session's entry now covers the second prompt and its output.
    std::vector<int32_t> ids;
    ASSERT_NE(SessionStore::instance().get(c.session, &stored, &ids), nullptr);
    // This holds for refused snapshots too: the request then starts cold and its own state
    // replaces the old entry.
    EXPECT_EQ(ids, tok.encode(prompt + second.text));
    EXPECT_EQ(stored, static_cast<int32_t>(ids.size()));
  }
}

// Tests the two conditions apart: first a session id with no snapshot to store, then a working
// snapshot function with no session id.
TEST_F(Generate, NothingStoredWithoutSnapshotFunctionsOrSession) {
  arch_register_snapshot_fns(nullptr, nullptr);  // like a family that keeps no snapshots
  run({.prompt = "abc", .session_id = "s", .max_tokens = 2});
  EXPECT_EQ(SessionStore::instance().size(), 0u);
  scripted::register_snapshots();
  run({.prompt = "abc", .max_tokens = 2});
  EXPECT_EQ(SessionStore::instance().size(), 0u);
}

TEST_F(Generate, FailuresAreThrownAndResetTheCache) {
  // The third forward (second decode step) fails after two pieces.
  scripted::fail_at_call = 3;
  // Call 1 is the prefill, call 2 feeds "d" and call 3 feeds "e", so the error arrives in the
  // middle of decoding.
  GenerateRequest req{.prompt = "abc", .session_id = "s", .max_tokens = 8};
  std::string text;
  try {
    run(req);
    FAIL() << "expected the forward's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "scripted forward failure");
  }
  EXPECT_TRUE(*arch_reset_flag());
  // The session is stored only after decoding finishes, so a request that throws part-way leaves
  // no entry.
  EXPECT_EQ(SessionStore::instance().size(), 0u);
  // The next request starts from an empty cache.
  scripted::fail_at_call = -1;
  scripted::call_sizes.clear();
  Run r = run({.prompt = "ab", .max_tokens = 1});
  EXPECT_EQ(r.text, "c");
  // The failed run left 0, 1, 2, 3 in the sequence. They would stand in front of these ids had the
  // cache not been cleared.
  EXPECT_EQ(scripted::seq, (std::vector<int32_t>{0, 1, 2}));

  // A sink that throws ends the request with its error as well.
  EXPECT_THROW(generate(
                   req, weights, config, tok,
                   [](const std::string&) -> bool { throw std::runtime_error("client gone"); }, nullptr, nullptr),
               std::runtime_error);

  // A restore that fails leaves the cache marked for a reset as well.
  arch_register_snapshot_fns(nullptr, [](const std::shared_ptr<ArchCacheSnapshot>&) {
    throw std::runtime_error("restore failed");
  });
  // The two stored ids are a strict prefix of "abc", so the request does reach the failing restore
  // instead of skipping the entry.
  SessionStore::instance().put("s", std::make_shared<scripted::Snapshot>(), 2, {0, 1});
  *arch_reset_flag() = false;
  EXPECT_THROW(run(req), std::runtime_error);
  // The flag was lowered by hand just above, and the restore throws before the normal path sets
  // it, so only the error handler can have raised it.
  EXPECT_TRUE(*arch_reset_flag());

  // The family is looked up before the prompt is examined and outside the error handler, so this
  // error goes straight to the caller.
  config.architecture = "NoSuchForCausalLM";
  try {
    run(req);
    FAIL() << "expected the registry's error";
  } catch (const std::runtime_error& e) {
    // Only the start is compared, since the list that follows depends on which families are linked
    // into the test program.
    EXPECT_TRUE(std::string(e.what()).starts_with("ArchRegistry: unknown arch 'NoSuchForCausalLM'; registered archs: "))
        << e.what();
  }
}

TEST_F(Generate, RunsOnlyOnTheStreamOwner) {
  // The helper thread claims the stream and ends, which leaves this thread a non-owner.
  std::thread([] { claim_stream_owner(); }).join();
  const uint32_t before = stream_affinity_violations().load();
  try {
    run({.prompt = "abc", .max_tokens = 2});
    FAIL() << "expected the stream-affinity error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("varnix stream-affinity violation at 'generate'")) << e.what();
  }
  // Just one violation is added: `generate` throws at its own check, before `generate_ids` would
  // make the same check again.
  EXPECT_EQ(stream_affinity_violations().load(), before + 1);
  EXPECT_TRUE(scripted::call_sizes.empty());
  claim_stream_owner();
  EXPECT_EQ(run({.prompt = "abc", .max_tokens = 2}).text, "de");
  // Releases the claim made above, so that later tests do not depend on which thread this one made
  // the owner.
  stream_owner_slot().store(0);
}

// The first half fixes the sampled text to the seed. The second shows that a piece's log
// probability is reported only after the sink has accepted that piece.
TEST_F(Generate, SeededSamplingRepeatsAndLogprobsFollowPieces) {
  scripted::flat = true;
  auto sample = [&](int64_t seed) {
    GenerateRequest req{.prompt = "ab", .max_tokens = 12, .top_k = 12, .temperature = 1.0f, .seed = seed,
                        .has_seed = true};
    Run r = run(req);
    EXPECT_EQ(r.sink_calls, 12);
    return r.text;
  };
  const std::string a = sample(99);
  EXPECT_EQ(sample(99), a);
  EXPECT_NE(sample(100), a);

  scripted::flat = false;
  std::vector<std::string> pieces;
  std::vector<LogprobResult> lps;
  GenerateRequest req{.prompt = "ab", .max_tokens = 3, .top_logprobs = 2};
  Run r = run(req, "d", [&](const std::string& piece, const LogprobResult& lp) {
    pieces.push_back(piece);
    lps.push_back(lp);
  });
  EXPECT_EQ(r.text, "cd");
  EXPECT_EQ(pieces, (std::vector<std::string>{"c"}));  // "d" was refused by the sink
  ASSERT_EQ(lps.size(), 1u);
  // The scripted logits put nearly all probability on one token, and the logarithm of a
  // probability near 1 is near 0.
  EXPECT_NEAR(lps[0].logprob, 0.0f, 1e-3);
  EXPECT_EQ(lps[0].top.size(), 2u);
  EXPECT_EQ(lps[0].top[0].first, 2);
}

// Checks the eligibility rule alone in a table, then the choice `generate` makes with a decoder
// installed. The slot stays filled for all three roads, so only the family and the request decide
// between them.
TEST_F(Generate, SpeculativeDecodingOnlyForPlainGreedyOnAllLogitsFamilies) {
  struct Eligibility {
    const char* name;
    GenerateRequest req;
    bool logprob_sink;
    bool all_logits;
    bool want;
  } table[] = {
      {"plain greedy, all-logits family", {}, false, true, true},
      {"family returns the last position only", {}, false, false, false},
      {"logprob sink", {}, true, true, false},
      {"json mode", {.json_output = true}, false, true, false},
      {"stochastic", {.top_k = 40, .temperature = 0.7f}, false, true, false},
      {"temperature with top_k 1 is greedy", {.top_k = 1, .temperature = 0.7f}, false, true, true},
      {"tool gate", {.tool_choice = "required"}, false, true, false},
      {"logit bias", {.logit_bias = {{1, -5.0f}}}, false, true, false},
      {"repetition penalty", {.repetition_penalty = 1.2f}, false, true, false},
      {"presence penalty", {.presence_penalty = 0.5f}, false, true, false},
      {"frequency penalty", {.frequency_penalty = -0.5f}, false, true, false},
      {"repetition penalty of 1 changes nothing", {.repetition_penalty = 1.0f}, false, true, true},
  };
  for (const auto& e : table) EXPECT_EQ(speculative_eligible(e.req, e.logprob_sink, e.all_logits), e.want) << e.name;

  int spec_calls = 0;
  speculative_decoder_slot() = [&](const GenerateRequest&, const WeightMap&, const ModelConfig&, const Tokenizer& t,
                                   const std::function<mx::array(const mx::array&)>&, const mx::array&,
                                   const std::vector<int32_t>& prompt, const TextSink& sink) {
    ++spec_calls;
    // The decoder is given the tokens this request prefilled, which are the whole prompt here
    // because nothing was restored.
    EXPECT_EQ(prompt, t.encode("abc"));
    // The plain loop would emit "d" first, so an "x" in the text can only come from this decoder.
    sink("x");
    return std::vector<int32_t>{};
  };
  struct Road {
    const char* arch;
    GenerateRequest req;
    bool speculative;
  } roads[] = {
      {"ScriptedForCausalLM", {.prompt = "abc", .max_tokens = 2}, false},
      {"ScriptedAllLogitsForCausalLM", {.prompt = "abc", .max_tokens = 2}, true},
      {"ScriptedAllLogitsForCausalLM", {.prompt = "abc", .max_tokens = 2, .top_k = 5, .temperature = 1}, false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.arch);
    spec_calls = 0;
    config.architecture = road.arch;
    Run r = run(road.req);
    EXPECT_EQ(spec_calls, road.speculative ? 1 : 0);
    if (road.speculative) {
      EXPECT_EQ(r.text, "x");
    }
  }
}

TEST_F(Generate, RawForwardDiagnostic) {
  struct Case {
    const char* value;
    size_t forwards;
  } cases[] = {{"2", 2}, {"0", 30}, {"abc", 30}, {"-4", 30}};
  // Text that is not a number parses as 0, and any count below 1 becomes 30, so three of the
  // values give the same result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    scripted::reset_state();
    setenv("VNXM_RAW", c.value, 1);
    Run r = run({.prompt = "abc", .session_id = "raw", .max_tokens = 1});
    EXPECT_NE(r.log.find(fmt::format("[varnix] RAW: {} fwd in ", c.forwards)), std::string::npos) << r.log;
    // One prefill, the raw forwards, then one forward for the single emitted token: a value of 2
    // makes 4 calls.
    EXPECT_EQ(scripted::call_sizes.size(), 1 + c.forwards + 1);
    // The raw forwards fed the prefill's argmax (3, "d") into the cache.
    EXPECT_EQ(scripted::seq.at(3), 3);
    // Generation continues from the prefill logits.
    EXPECT_EQ(r.text, "d");
    // The cache no longer matches the tokens: nothing is kept for the session.
    EXPECT_EQ(SessionStore::instance().get("raw"), nullptr);
  }
}

}  // namespace
}  // namespace vnxp

namespace vnxp {
namespace {

// A vision type whose image pad is the letter "l" and whose encoder gives
// one row per pixel row of the image ("rows" pixels tall), or a flat array
// for images one pixel wide and two tall.
const VisionRegistrar kLettersVision("letters_vl", [] {
  VisionSpec s;
  s.model_type = "letters_vl";
  s.image_token_id = 11;
  return s;
}());
// Registers the encoder while static variables are initialised, before any test runs; the returned
// value only gives the initialiser something to store.
const bool kLettersEncoder = [] {
  VisionEncoderRegistry::instance().reg("letters_vl", [](const mx::array& pixels, const VisionSpec&, const WeightMap&) {
    VisionEncoderResult r;
    // The pixel arrays made below are laid out as 1, 1, height, width, 3, so axis 2 is the height
    // and axis 3 the width.
    const int rows = pixels.shape(2);
    r.embeddings = pixels.shape(3) == 1 && rows == 2 ? mx::zeros({4}) : mx::zeros({rows, 4});
    r.num_tokens = rows;
    return r;
  });
  return true;
}();

// Builds one image per entry of `rows`, each that many pixels tall. The default width of 2 keeps
// clear of the encoder's flat output, which needs a width of 1.
std::shared_ptr<const VisionPreprocessed> images_of_rows(std::vector<int> rows, int width = 2) {
  auto v = std::make_shared<VisionPreprocessed>();
  for (int h : rows) {
    ProcessedImage m;
    m.pixels = mx::zeros({1, 1, h, width, 3});
    v->images.push_back(m);
    v->token_counts.push_back(h);
  }
  return v;
}

TEST_F(Generate, ImageRowsReplaceThePadPositionsOfThePrefillOnly) {
  config.vision_model_type = "letters_vl";
  // "l" marks image positions: 2, 3, 4 for the first image, 6 and 7 for the second.
  GenerateRequest req{.prompt = "abllldlle", .session_id = "s", .max_tokens = 3};
  req.vision = images_of_rows({3, 2});
  Run r = run(req);
  ASSERT_GE(scripted::spliced.size(), 2u);
  // Positions count from the start of the prefilled tokens. Nothing is restored for a prompt with
  // images, so they match the positions in the prompt.
  EXPECT_EQ(scripted::spliced[0], (std::vector<int32_t>{2, 3, 4, 6, 7}));
  // The slot is cleared once the prefill has been evaluated; left in place, it would splice image
  // rows into the one-token decode steps.
  for (size_t i = 1; i < scripted::spliced.size(); ++i) EXPECT_TRUE(scripted::spliced[i].empty()) << "call " << i;
  EXPECT_EQ(g_vision_fwd, nullptr);
  // The pad count in each log line is the total for the prompt, 3 + 2 = 5, not that image's share.
  EXPECT_NE(r.log.find("[varnix] vision: image 0 pixels ndim=5 [1,1,3,2,3] pads=5\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("[varnix] vision: image 1 pixels ndim=5 [1,1,2,2,3] pads=5\n"), std::string::npos) << r.log;
  // The same pad ids may stand for other pictures next time: nothing kept.
  EXPECT_EQ(SessionStore::instance().get("s", nullptr), nullptr);

  // A stored session whose ids match the prompt's head is not resumed either.
  SessionStore::instance().put("s", std::make_shared<scripted::Snapshot>(), 4, {0, 1, 11, 11});
  scripted::reset_state();
  run(req);
  ASSERT_FALSE(scripted::call_sizes.empty());
  // All nine tokens are prefilled; resuming the four stored ones would have left five.
  EXPECT_EQ(scripted::call_sizes[0], 9u);
}

// The prompt has five pads, and the encoder gives one row per pixel row: heights 3 and 3 make 6
// rows, 2 and 2 make 4. The flat case fails on the shape of the output, ahead of any count. Error
// messages number the images from 1, whereas the log lines number them from 0.
TEST_F(Generate, ImagesThatDoNotFillThePadsEndTheRequest) {
  struct Case {
    const char* name;
    std::vector<int> rows;
    int width;
    const char* message;
  } cases[] = {
      {"more rows than pads", {3, 3}, 2, "the prompt has 5 image positions for 6 encoder rows"},
      {"fewer rows than pads", {2, 2}, 2, "the prompt has 5 image positions for 4 encoder rows"},
      {"flat encoder output", {2}, 1, "the vision encoder gave no rows for image 1"},
  };
  config.vision_model_type = "letters_vl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::reset_state();
    GenerateRequest req{.prompt = "abllldlle", .max_tokens = 3};
    req.vision = images_of_rows(c.rows, c.width);
    try {
      run(req);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The encoder rows are matched to the pads before the prefill, so a mismatch costs no forward
    // and leaves the cache untouched.
    EXPECT_TRUE(scripted::call_sizes.empty());
    EXPECT_EQ(g_vision_fwd, nullptr);
  }
  // A model without a vision type cannot take images at all.
  config.vision_model_type.clear();
  GenerateRequest req{.prompt = "abllldlle", .max_tokens = 3};
  req.vision = images_of_rows({3, 2});
  EXPECT_THROW(run(req), std::runtime_error);
}

}  // namespace
}  // namespace vnxp
