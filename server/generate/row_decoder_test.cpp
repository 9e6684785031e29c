/*
 * Drives the row decoder with hand-made logits whose highest entry is the token each step should
 * pick, so sampling, stopping and bookkeeping can be checked without a model. Most decoder tests
 * follow its calling order of begin, emit, advance; those on the answer views and sampler choice
 * set the row's text directly instead. The sampler slots are process-wide, so the test that fills
 * them empties them again. The last two tests cover the reasoning counter and the tool gate
 * functions that the decoder consults when picking.
 */
#include "server/generate/row_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/array/ops.hpp"
#include "server/generate/test_support.h"
#include "server/generate/tool_gate.h"

namespace vnxp {
namespace {

using testing_support::from_values;
using testing_support::letters_tokenizer;
using testing_support::peak;
constexpr size_t kVocabForTest = testing_support::kVocab;

// Runs the decoder's calling order over scripted logits (one peak per step).
std::string run_script(RowDecoder& row, const std::vector<int>& picks) {
  // The script needs at least one pick, since the first is read without a check.
  size_t i = 0;
  row.begin(peak(picks[i++]));
  while (row.emit()) {
    // Leaving here means the script ran out while the row was still active. A test that expects an
    // inactive row afterwards must therefore supply enough picks for the decoder to stop by
    // itself.
    if (i >= picks.size()) break;
    row.advance(peak(picks[i++]));
    if (!row.active) break;
  }
  return row.text;
}

// Covers both entry points, because begin() without a bias checks the logits itself while
// advance() checks them before and again after the penalties. In the last row presence 2 and
// frequency -2 cancel on token 0, emitted once, so token 1 keeps the lead with 3.
TEST(RowDecoder, InvalidLogitsEndTheRowWithAnError) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  struct Case {
    const char* name;
    bool at_begin;  // else at the first advance
    std::vector<float> logits;
    bool throws;
    float presence;  // penalties applied at the decode step
    float frequency;
  } cases[] = {
      {"all NaN at the prefill", true, std::vector<float>(kVocabForTest, nan), true, 0, 0},
      {"one NaN at the prefill", true, {nan, 1, 2, 3}, true, 0, 0},
      {"NaN at a decode step", false, {1, nan, 0, 0}, true, 0, 0},
      {"positive infinity", false, {0, inf, 0, 0}, true, 0, 0},
      {"masked entries are fine", false, {-inf, 3, -inf, 0}, false, 0, 0},
      // Finite logits made NaN by the penalties themselves (infinite
      // presence and frequency cancel on the emitted token 0).
      {"NaN after the penalties", false, {1, 2, 0, 0}, true, inf, -inf},
      {"finite penalties are fine", false, {1, 3, 0, 0}, false, 2, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tokenizer tok = letters_tokenizer();
    GenerateRequest req;
    req.max_tokens = 5;
    req.presence_penalty = c.presence;
    req.frequency_penalty = c.frequency;
    RowDecoder row(req, tok, [](const std::string&) { return true; }, nullptr);
    if (c.at_begin) {
      EXPECT_THROW(row.begin(from_values(c.logits)), std::runtime_error);
      continue;
    }
    // Token 0 has to be emitted first: the penalties count emitted tokens, and with none the
    // infinite pair would have nothing to act on.
    row.begin(peak(0));
    ASSERT_TRUE(row.emit());
    if (c.throws) {
      EXPECT_THROW(row.advance(from_values(c.logits)), std::runtime_error);
    } else {
      row.advance(from_values(c.logits));
      EXPECT_EQ(row.pending, 1);
    }
  }
}

// An end-of-sequence pick clears active before the next emit(), so its text never reaches the
// sink. The limit is compared with the emitted count after each pick: with limit one, "a" goes
// out, then the following advance() finds 1 >= 1 and stops. Limits of zero and below already stop
// in begin(), where the count is 0.
TEST(RowDecoder, StopsOnEndOfSequenceIdsAndTokenLimit) {
  struct Case {
    const char* name;
    int tokenizer_eos;
    std::vector<int32_t> eos_ids;
    int32_t max_tokens;
    std::vector<int> picks;
    std::string want;
  } cases[] = {
      {"tokenizer eos", 12, {}, 10, {0, 1, 2, 12, 3}, "abc"},
      {"any config eos id", -1, {13, 12}, 10, {0, 13, 1}, "a"},
      {"second config eos id", -1, {13, 12}, 10, {0, 1, 12, 2}, "ab"},
      {"eos from either source", 12, {13}, 10, {0, 13, 2}, "a"},
      {"no eos id at all", -1, {}, 3, {0, 12, 1, 2}, "a<eos>b"},
      {"eos as first pick", 12, {}, 10, {12, 0}, ""},
      {"limit one", -1, {}, 1, {0, 1, 2}, "a"},
      {"limit three", -1, {}, 3, {0, 1, 2, 3, 4}, "abc"},
      {"limit zero", -1, {}, 0, {0, 1}, ""},
      {"negative limit", 12, {}, -1, {0, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tokenizer tok = letters_tokenizer();
    // A negative id switches the tokenizer's own stop id off, leaving only the eos_ids list.
    tok.eos_id = c.tokenizer_eos;
    GenerateRequest req;
    req.max_tokens = c.max_tokens;
    int calls = 0;
    RowDecoder row(req, tok, [&](const std::string&) { return ++calls, true; }, nullptr, c.eos_ids);
    EXPECT_EQ(run_script(row, c.picks), c.want);
    EXPECT_EQ(row.count, static_cast<int32_t>(c.want.empty() ? 0 : row.tokens.size()));
    EXPECT_EQ(calls, row.count);
    EXPECT_FALSE(row.active);
    // Once stopped, a further emit() must return false without calling the sink again.
    EXPECT_FALSE(row.emit());
    EXPECT_EQ(calls, row.count);
  }
}

// The logit bias applies from the first token on, as the clients of this
// API apply it; the penalties count generated tokens, so they first change
// the second pick.
TEST(RowDecoder, BiasAppliesFromTheFirstTokenPenaltiesFromTheSecond) {
  // Worked from logits of 10 for token 3, 5 for token 4 and 0 elsewhere. A bias of -100 drops
  // token 3 to -90, so 4 leads at once; a bias of 1 lifts token 4 only to 6. With bias 4 and
  // presence 20, token 4 has 9 against 10 on the first pick; once 3 is emitted it falls to -10 and
  // 4 wins. The exact expectations rely on a default request picking the highest logit.
  struct Case {
    const char* name;
    GenerateRequest req;
    int want_first;
    int want_second;
  } cases[] = {
      {"no settings", {}, 3, 3},
      {"logit bias against the leader", {.logit_bias = {{3, -100.0f}}}, 4, 4},
      {"logit bias for another token", {.logit_bias = {{7, 100.0f}}}, 7, 7},
      {"a small bias keeps the leader", {.logit_bias = {{4, 1.0f}}}, 3, 3},
      {"bias and presence", {.presence_penalty = 20.0f, .logit_bias = {{4, 4.0f}}}, 3, 4},
      {"presence", {.presence_penalty = 20.0f}, 3, 4},
      {"frequency", {.frequency_penalty = 20.0f}, 3, 4},
      {"repetition", {.repetition_penalty = 100.0f}, 3, 4},
      {"repetition of one does nothing", {.repetition_penalty = 1.0f}, 3, 3},
  };
  // Token 3 leads, token 4 is second. In float32 and in bfloat16 (which the
  // decoder converts into its own copy and changes in place): the caller's
  // logits stay as they were either way.
  std::vector<float> v(testing_support::kVocab, 0.0f);
  v[3] = 10.0f;
  v[4] = 5.0f;
  const Tokenizer tok = letters_tokenizer();
  // The type selects the branch in advance(): penalised bfloat16 logits are changed in place in
  // the converted copy, float32 ones go through the copying helper, and a repetition penalty above
  // 1 takes its own path for both.
  for (const mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
    // Copied by value because max_tokens is set on it below, and the row keeps a reference to this
    // request, so it has to outlive the row.
    for (auto c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (dtype == mx::float32 ? " float32" : " bfloat16"));
      c.req.max_tokens = 5;
      RowDecoder row(c.req, tok, [](const std::string&) { return true; }, nullptr);
      const mx::array first = mx::astype(from_values(v), dtype);
      row.begin(first);
      EXPECT_EQ(row.pending, c.want_first);
      // Exact comparison is valid even after bfloat16, since 0, 5 and 10 are all representable
      // there without rounding.
      const mx::array first_after = mx::astype(first, mx::float32);
      for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(first_after.data<float>()[i], v[i]) << "logit " << i;
      ASSERT_TRUE(row.emit());
      const mx::array logits = mx::astype(from_values(v), dtype);
      row.advance(logits);
      EXPECT_EQ(row.pending, c.want_second);
      const mx::array after = mx::astype(logits, mx::float32);
      for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(after.data<float>()[i], v[i]) << "logit " << i;
    }
  }
}

TEST(RowDecoder, RefusedPieceIsNotRecordedAndLogprobsFollowAcceptedPieces) {
  const Tokenizer tok = letters_tokenizer();
  GenerateRequest req;
  req.max_tokens = 5;
  req.top_logprobs = 2;
  std::vector<std::string> seen_logprob_pieces;
  std::vector<LogprobResult> lps;
  int answers = 0;
  // The sink accepts two pieces and refuses the third. emit() records text, token, count and
  // log-probability only after the sink accepts, so the refused "g" must leave no trace in any of
  // them.
  RowDecoder row(
      req, tok, [&](const std::string&) { return ++answers < 3; },
      [&](const std::string& piece, const LogprobResult& lp) {
        seen_logprob_pieces.push_back(piece);
        lps.push_back(lp);
      });
  // Probabilities 0.5 / 0.25 / 0.25 on tokens 0, 1, 2 (others -inf-like).
  std::vector<float> v(testing_support::kVocab, -1000.0f);
  // These probabilities sum to 1, so the logits already are log-probabilities and normalising
  // leaves them unchanged; the entries at -1000 add nothing measurable. That is why log(0.5) can
  // be expected directly below.
  v[0] = std::log(0.5f);
  v[1] = std::log(0.25f);
  v[2] = std::log(0.25f);
  row.begin(from_values(v));
  EXPECT_TRUE(row.emit());
  row.advance(peak(5));
  EXPECT_TRUE(row.emit());
  row.advance(peak(6));
  EXPECT_FALSE(row.emit());  // the sink refuses "g"
  EXPECT_EQ(row.text, "af");
  EXPECT_EQ(row.tokens, (std::vector<int32_t>{0, 5}));
  EXPECT_EQ(row.last, 5);
  EXPECT_EQ(row.count, 2);
  EXPECT_FALSE(row.active);
  EXPECT_EQ(seen_logprob_pieces, (std::vector<std::string>{"a", "f"}));
  ASSERT_EQ(lps.size(), 2u);
  EXPECT_NEAR(lps[0].logprob, std::log(0.5f), 1e-5);
  ASSERT_EQ(lps[0].top.size(), 2u);
  // Only the first entry's id is checked: tokens 1 and 2 tie at 0.25, so either could come second.
  EXPECT_EQ(lps[0].top[0].first, 0);

  // A sink refusing the very first piece leaves nothing behind.
  RowDecoder first(req, tok, [](const std::string&) { return false; }, nullptr);
  first.begin(peak(1));
  EXPECT_FALSE(first.emit());
  EXPECT_EQ(first.count, 0);
  EXPECT_TRUE(first.text.empty());
  EXPECT_TRUE(first.tokens.empty());
}

TEST(RowDecoder, AnswerViews) {
  struct Case {
    std::string text;
    bool starts_in_think;
    bool in_answer;
    std::string answer, tool;
  } cases[] = {
      // Without a think block the answer is the whole text from its first byte.
      {"", false, true, "", ""},
      {"abc", false, true, "abc", "abc"},
      {"abcdefghijklm", false, true, "abcdefghijklm", "abcdefghijklm"},
      {"abcdefghijklm", true, false, "abcdefghijklm", "abcdefghijklm"},
      {"<think>abcdefghijklm", false, false, "<think>abcdefghijklm", "<think>abcdefghijklm"},
      {"<think>x</think>{\"a\"", false, true, "{\"a\"", "{\"a\""},
      {"x</think>y</think>z", true, true, "y</think>z", "y</think>z"},
  };
  const Tokenizer tok = letters_tokenizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GenerateRequest req;
    req.starts_in_think = c.starts_in_think;
    RowDecoder row(req, tok, [](const std::string&) { return true; }, nullptr);
    // The views depend only on this text and starts_in_think, so no decoding step is needed. They
    // cut after the first closing tag, which leaves a later one in the answer, and return the
    // whole text when there is none.
    row.text = c.text;
    EXPECT_EQ(row.in_answer(), c.in_answer);
    EXPECT_EQ(row.answer_content(), c.answer);
    EXPECT_EQ(row.tool_content(), c.tool);
  }
}

// pick() tries the JSON sampler first, but only in the answer part, then the tool sampler, then
// plain sampling. A required or forced call is gated even while reasoning, with the region flag at
// 0, whereas "none" is gated only inside the region.
TEST(RowDecoder, ConstrainedSamplersAreUsedWhereTheRequestAsksForThem) {
  struct Case {
    const char* name;
    GenerateRequest req;
    std::string text;
    std::string want;  // which sampler picked, and with what answer text
  } cases[] = {
      {"json mode in the answer", {.json_output = true}, "<think>x</think>{", "grammar:{"},
      {"json mode from the first byte", {.json_output = true}, "", "grammar:"},
      {"json mode sees the whole answer", {.json_output = true}, "{\"a\"", "grammar:{\"a\""},
      {"json mode after an open block closed", {.starts_in_think = true, .json_output = true}, "r</think>[",
       "grammar:["},
      {"json mode still reasoning", {.json_output = true}, "<think>x", "plain"},
      {"tool required in region", {.tool_choice = "required"}, "ab", "tool:ab:1"},
      {"tool forced while reasoning", {.starts_in_think = true, .forced_tool = "f"}, "ab", "tool:ab:0"},
      {"tool none outside region", {.starts_in_think = true, .tool_choice = "none"}, "ab", "plain"},
      {"tool none in region", {.tool_choice = "none"}, "x</think>y", "tool:y:1"},
      {"auto choice is not gated", {.tool_choice = "auto"}, "ab", "plain"},
      {"json answer wins over the gate", {.tool_choice = "required", .json_output = true}, "x</think>{", "grammar:{"},
  };
  std::string used;
  // The fakes return 7 and 8 while the logits peak at 2, so the returned id shows which sampler
  // was used, independently of the recorded string.
  grammar_sampler_slot() = [&](const mx::array&, const std::string& answer, const Tokenizer&, int, float, float,
                               float) {
    used = "grammar:" + answer;
    return 7;
  };
  tool_sampler_slot() = [&](const mx::array&, const std::string& answer, const Tokenizer&, const std::string&,
                            const std::string&, int, float, float, float, bool in_region) {
    used = "tool:" + answer + ":" + (in_region ? "1" : "0");
    return 8;
  };
  const Tokenizer tok = letters_tokenizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain sampling records nothing, so the marker is reset for each row; otherwise the previous
    // row's value would remain.
    used = "plain";
    RowDecoder row(c.req, tok, [](const std::string&) { return true; }, nullptr);
    row.text = c.text;
    const int32_t got = row.pick(peak(2));
    EXPECT_EQ(used, c.want);
    EXPECT_EQ(got, used == "plain" ? 2 : used.starts_with("grammar") ? 7 : 8);
  }
  // The slots are static and the lambdas refer to the local string above, so they must be emptied
  // before this test returns.
  grammar_sampler_slot() = nullptr;
  tool_sampler_slot() = nullptr;
  // Without installed samplers the pick is unconstrained.
  const GenerateRequest gated{.tool_choice = "required", .json_output = true};
  // The request asks for both constraints, yet with empty slots each check falls through to plain
  // sampling and the peak at 2 wins.
  RowDecoder row(gated, tok, [](const std::string&) { return true; }, nullptr);
  EXPECT_EQ(row.pick(peak(2)), 2);
}

// A piece is classed by where it starts, which is the text length at the previous feed. In the
// first row "<think>" starts at 0, before the block's content at 7, and counts as answer; "a"
// starts at 7 and "</think>" at 8, both below the end at 16, so they are reasoning; "b" starts at
// 16 and is answer again.
TEST(ReasoningCount, CountsPiecesByPosition) {
  struct Case {
    const char* name;
    bool starts_in_think;
    std::vector<std::string> texts;  // the whole text after each piece
    int reasoning, answer;
  } cases[] = {
      {"tags in the output", false, {"<think>", "<think>a", "<think>a</think>", "<think>a</think>b"}, 2, 2},
      {"prompt opened the block", true, {"a", "ab", "ab</think>", "ab</think>c"}, 3, 1},
      {"no tags", false, {"a", "ab"}, 0, 2},
      {"unclosed block", true, {"a", "ab", "abc"}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReasoningCount rc(c.starts_in_think);
    for (const auto& t : c.texts) rc.feed(t);
    EXPECT_EQ(rc.reasoning, c.reasoning);
    EXPECT_EQ(rc.answer, c.answer);
    EXPECT_EQ(rc.seen, c.texts.back().size());
  }
}

// Active and forcing are separate: "none" gates without forcing a call, while a forced name turns
// on both whatever the choice says. "named" without a name does neither, and the match is
// case-sensitive, so "Required" is ignored.
TEST(ToolGate, RequestLevelChecks) {
  struct Case {
    std::string choice, forced;
    bool active, forces;
  } cases[] = {
      {"auto", "", false, false}, {"none", "", true, false},    {"required", "", true, true},
      {"named", "f", true, true}, {"auto", "f", true, true},    {"named", "", false, false},
      {"Required", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice + "/" + c.forced);
    EXPECT_EQ(tool_gate_active(c.choice, c.forced), c.active);
    EXPECT_EQ(tool_gate_forces_call(c.choice, c.forced), c.forces);
  }
  // Text with no think tag is in the region from the start, even when empty; an open block,
  // whether from the prompt or the output, keeps it outside until the closing tag.
  struct Region {
    bool starts_in_think;
    std::string text;
    bool want;
  } regions[] = {
      {false, "", true},          {false, "<think>x", false}, {false, "<think>x</think>", true},
      {true, "x", false},         {true, "x</think>", true},  {false, "plain", true},
  };
  for (const auto& r : regions) EXPECT_EQ(tool_gate_in_region(r.starts_in_think, r.text), r.want) << r.text;
}

}  // namespace
}  // namespace vnxp
