/*
 * Decodes greedily with drafted tokens that the target model checks a block at a time.
 * greedy_speculative picks this path or the n-gram one; greedy_mtp then repeats a cycle of
 * snapshot, draft and verify, and either keeps the block or restores and replays. The token in cur
 * is chosen but not yet fed to the model, while held lists the generated ids in the cache. The
 * cycle leans on state kept by the arch layer (cache, last hidden state, all-logits flag), so the
 * order of forwards matters.
 */
#include "server/generate/mtp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/generate/draft_governor.h"
#include "server/generate/generate.h"
#include "server/generate/grammar_walker.h"
#include "server/generate/oracle.h"
#include "server/generate/speculative.h"

namespace vnxp {

namespace {

using Clock = std::chrono::steady_clock;

// Presence alone counts: a variable set to 0 or to an empty value is still set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

mx::array token_array(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

// Forces evaluation, so the caller waits here for the value; the cast makes the int32 read below
// match the stored type.
int32_t read_token(const mx::array& cur) {
  if (cur.size() != 1) throw std::runtime_error("item can only be called on arrays of size 1.");
  const mx::array c = mx::astype(cur, mx::int32);
  mx::eval(c);
  return c.data<int32_t>()[0];
}

bool grammar_drafts_wanted() {
  const char* v = std::getenv("VNXM_GRAMMAR_DRAFT");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

namespace spec {

// VNXM_NO_MTP wins over VNXM_MTP. Whether a last hidden state was recorded is not tested here,
// only in mtp_skip_reason.
bool mtp_available(const WeightMap& weights) {
  if (env_set("VNXM_NO_MTP") || !env_set("VNXM_MTP") || !arch_has_mtp_draft()) return false;
  return weights.find("mtp.fc.weight") != weights.end();
}

// Reports the first condition that fails, in the order mtp_available tests them and with the
// hidden state last; nullopt means none failed.
std::optional<std::string> mtp_skip_reason(const WeightMap& weights) {
  if (env_set("VNXM_NO_MTP")) return "VNXM_NO_MTP kill switch set";
  if (!env_set("VNXM_MTP")) return "not opted in (VNXM_MTP unset)";
  if (!arch_has_mtp_draft()) return "no arch MTP draft fn registered (arch pack not linked?)";
  if (weights.find("mtp.fc.weight") == weights.end()) return "sidecar weights absent (mtp.fc.weight missing)";
  if (!arch_last_hidden().has_value()) return "arch did not record last hidden state";
  return std::nullopt;
}

namespace mtp {

// One place is kept for the token that leads the block: with 4 tokens remaining at most 3 drafts
// are made, with 1 none. A setting that is not a number reads as 0 and is clamped to 1.
int32_t draft_len(int32_t remaining) {
  int32_t k = 1;
  if (const char* v = std::getenv("VNXM_MTP_K")) k = std::clamp<int32_t>(std::atoi(v), 1, kMaxDrafts);
  return std::max(0, std::min(remaining - 1, k));
}

DraftBlock draft_block(int32_t token, const mx::array& hidden, int32_t k, const WeightMap& weights,
                       const ModelConfig& config) {
  assert_stream_owner("mtp_draft_block");
  arch_reset_mtp_draft();
  DraftBlock block{{}, hidden};
  int32_t cur = token;
  for (int32_t i = 0; i < k; ++i) {
    // Each step takes the token and hidden state of the step before, so the drafts must be read
    // one at a time.
    const std::vector<mx::array> out = arch_mtp_draft(token_array({cur}), block.hidden, weights, config);
    if (out.size() < 2) throw std::runtime_error("MTP draft function returned fewer than two arrays");
    cur = read_token(argmax1(out[0]));
    block.tokens.push_back(cur);
    block.hidden = out[1];
  }
  return block;
}

// Row i predicts the token after input position i. With token t and drafts a, b the input is t, a,
// b and three predictions come back: one to check a, one to check b and one that follows b.
std::vector<int32_t> verify_block(int32_t token, const std::vector<int32_t>& drafts, const TokenForward& forward,
                                  const WeightMap&, const ModelConfig&) {
  assert_stream_owner("mtp_verify_block");
  std::vector<int32_t> input{token};
  input.insert(input.end(), drafts.begin(), drafts.end());
  *arch_all_logits_flag() = true;
  mx::array y;
  // The flag outlives this call, so it must be cleared even when forward throws, or later forwards
  // would run with it still set.
  try {
    y = forward(token_array(input));
  } catch (...) {
    *arch_all_logits_flag() = false;
    throw;
  }
  *arch_all_logits_flag() = false;
  require_usable_logits(y);
  return argmax_rows(mx::reshape(y, {static_cast<int32_t>(input.size()), -1}));
}

}  // namespace mtp

std::vector<int32_t> greedy_mtp(const GenerateRequest& req, const WeightMap& weights, const ModelConfig& config,
                                const Tokenizer& tok, const TokenForward& forward, const mx::array& prefill_logits,
                                const std::vector<int32_t>&, const TextSink& sink) {
  assert_stream_owner("mtp_greedy_decode");
  if (!forward || !sink) throw std::bad_function_call();
  const bool grammar = grammar_drafts_wanted();
  GrammarWalker walker(req.forced_tool);
  DraftGovernor& governor = DraftGovernor::instance();
  auto is_eos = [&](int32_t id) { return (tok.eos_id >= 0 && id == tok.eos_id) || config.is_eos(id); };

  int32_t n = 0;
  // Emits one token: false when decoding must end (end of sequence, the
  // sink refused it).
  auto emit = [&](int32_t id) {
    // End of sequence is neither shown nor counted, but a token the sink refuses has already been
    // counted in n.
    if (is_eos(id)) return false;
    const std::string piece = tok.decode({id});
    if (grammar) walker.feed(piece);
    ++n;
    return sink(piece);
  };

  require_usable_logits(prefill_logits);
  mx::array cur = argmax1(prefill_logits);
  mx::async_eval({cur});
  mx::array h = arch_last_hidden().value();
  std::vector<int32_t> held;  // generated ids the cache holds
  int64_t forwards = 0, proposed = 0, accepted = 0, grammar_proposed = 0, grammar_accepted = 0;
  const Clock::time_point t0 = Clock::now();

  bool done = false;
  while (!done && n < req.max_tokens) {
    // Plain steps while the governor has switched the head off.
    while (!governor.should_draft("mtp")) {
      const int32_t t = read_token(cur);
      if (is_eos(t)) {
        done = true;
        break;
      }
      const mx::array y = forward(token_array({t}));
      // Entered right after the forward and before emit can stop decoding, so held matches the
      // cache either way.
      held.push_back(t);
      ++forwards;
      require_usable_logits(y);
      const mx::array next = argmax1(y);
      mx::async_eval({next});
      if (!emit(t)) {
        done = true;
        break;
      }
      cur = next;
      if (n >= req.max_tokens) {
        done = true;
        break;
      }
    }
    if (done) break;

    const int32_t t = read_token(cur);
    if (is_eos(t)) break;
    const int32_t k = mtp::draft_len(req.max_tokens - n);
    // Taken before t is fed, so a restore removes t as well and the replay has to include it.
    const std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
    ComposedDrafts drafts;
    if (snap != nullptr) {
      // t has not been emitted yet, so the walker has not seen it and its text is passed along.
      // The MTP head runs only when this yields no drafts.
      drafts = compose_drafts(grammar ? &walker : nullptr, tok, tok.decode({t}), {}, k, false);
      if (drafts.tokens.empty()) drafts = {mtp::draft_block(t, h, k, weights, config).tokens, 0};
    }
    // Without a snapshot a miss could not be undone: a plain step.
    const std::vector<int32_t>& d = drafts.tokens;
    const auto m = static_cast<int32_t>(d.size());
    const std::vector<int32_t> preds = mtp::verify_block(t, d, forward, weights, config);
    ++forwards;
    const VerifyResult v = verify_greedy(d, preds);
    if (m > 0) governor.record("mtp", m, v.accepted);
    proposed += m;
    accepted += v.accepted;
    if (drafts.grammar_count > 0) {
      // Treats the grammar drafts as the front of the block: with 3 of them, 2 accepted in all
      // gives 2, and 5 accepted gives 3.
      const int32_t g = std::min(v.accepted, drafts.grammar_count);
      walker.record(drafts.grammar_count, g);
      grammar_proposed += drafts.grammar_count;
      grammar_accepted += g;
    }

    if (v.all_accepted) {
      // The cache holds t and every draft; the next block starts from the
      // model's own next token and the last verified position's state.
      held.push_back(t);
      held.insert(held.end(), d.begin(), d.end());
      if (!emit(t)) break;
      for (int32_t i = 0; i < m && !done; ++i) done = n >= req.max_tokens || !emit(d[static_cast<size_t>(i)]);
      if (done) break;
      cur = token_array({v.next});
      h = arch_last_hidden().value();
      continue;
    }

    // A miss: back to the snapshot, then t, the accepted drafts and the
    // model's next token in one forward.
    arch_restore(snap);
    // If drafts a, b, c were made and only a matched, replay becomes t, a and the model's own
    // token in place of b.
    std::vector<int32_t> replay{t};
    bool go_on = emit(t);
    for (int32_t i = 0; i < v.accepted && go_on && n < req.max_tokens; ++i) {
      replay.push_back(d[static_cast<size_t>(i)]);
      go_on = emit(d[static_cast<size_t>(i)]);
    }
    if (go_on && n < req.max_tokens) {
      replay.push_back(v.next);
      go_on = emit(v.next);
    }
    // Decoding ends here: the cache stays at the snapshot.
    if (!go_on) break;
    // This second forward refills the cache after the restore and yields the logits and hidden
    // state for the next round.
    const mx::array y = forward(token_array(replay));
    held.insert(held.end(), replay.begin(), replay.end());
    ++forwards;
    require_usable_logits(y);
    cur = argmax1(y);
    mx::async_eval({cur});
    h = arch_last_hidden().value();
  }

  if (n >= 1) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The speedup is tokens per target forward, leaving out draft-head calls: 3 drafts all
    // accepted give 4 tokens for one forward, while a miss after 1 accepted gives 3 tokens for
    // two.
    std::string line = fmt::format(
        "[varnix] decode: {} tok in {:.3f}s = {:.1f} tok/s  [mtp: {}/{} = {:.0f}% acc, {:.2f}x = {} tok / {} "
        "target-fwd]",
        n, s, s > 0 ? n / s : 0.0, accepted, proposed,
        proposed > 0 ? 100.0 * static_cast<double>(accepted) / static_cast<double>(proposed) : 0.0,
        forwards > 0 ? static_cast<double>(n) / static_cast<double>(forwards) : 1.0, n, forwards);
    if (grammar_proposed >= 1)
      line += fmt::format("  [grammar: {}/{} = {:.0f}% acc]", grammar_accepted, grammar_proposed,
                          100.0 * static_cast<double>(grammar_accepted) / static_cast<double>(grammar_proposed));
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return held;
}

std::vector<int32_t> greedy_speculative(const GenerateRequest& req, const WeightMap& weights,
                                        const ModelConfig& config, const Tokenizer& tok, const TokenForward& forward,
                                        const mx::array& prefill_logits, const std::vector<int32_t>& prompt_tokens,
                                        const TextSink& sink) {
  std::optional<std::string> reason = mtp_skip_reason(weights);
  // Verification rows must be computed as one-token steps are (see
  // fresh_rows_for), or the answer could differ from the plain one.
  if (!reason && fresh_rows_for(weights, config) != mx::kPromptRows)
    reason = "float32 weights: verification rows would round differently";
  if (!reason) return greedy_mtp(req, weights, config, tok, forward, prefill_logits, prompt_tokens, sink);
  std::fprintf(stderr, "[varnix] MTP skipped: %s\n", reason->c_str());
  // A failed condition changes only how drafts are found: the n-gram decoder gets the same
  // arguments.
  return greedy_ngram(req, weights, config, tok, forward, prefill_logits, prompt_tokens, sink);
}

}  // namespace spec

// Leaves out the hidden-state and rounding conditions, so it can be true for a model that
// greedy_speculative then sends to greedy_ngram.
bool mtp_prefers_serial(const WeightMap& weights) { return spec::mtp_available(weights); }

}  // namespace vnxp
