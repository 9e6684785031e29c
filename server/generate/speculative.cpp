/*
 * Greedy decoding that guesses several tokens ahead and checks them in one forward pass.
 * compose_drafts gathers guesses from text the grammar forces and from repeats found by
 * ngram_draft; greedy_ngram runs them behind the current token, verify_greedy measures how many
 * match the model's own choices, and Rollback takes rejected ones out of the cache. The cache has
 * to be marked before a verifying forward and brought back after a miss. reject_sample settles a
 * single draft drawn from a distribution instead of an argmax, and install_decoders plugs the
 * decoding functions into their slots.
 */
#include "server/generate/speculative.h"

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
#include "server/generate/json_grammar.h"
#include "server/generate/mtp.h"
#include "server/generate/oracle.h"

namespace vnxp {

// Looks for an earlier occurrence of the last n tokens and proposes what followed it. For tokens 1
// 2 3 4 1 2 with n 2 and max_draft 3, the suffix 1 2 matches at the start and the draft is 3 4 1.
std::vector<int32_t> ngram_draft(const std::vector<int32_t>& tokens, int32_t n, int32_t max_draft,
                                 int32_t min_draft) {
  const auto L = static_cast<int64_t>(tokens.size());
  // Computed in 64 bits so that n + 2 cannot overflow.
  if (L < int64_t{n} + 2 || max_draft < 1) return {};
  const int64_t sn = std::max<int32_t>(n, 0);
  const auto suffix = tokens.begin() + (L - sn);
  int64_t best_at = -1, best_len = 0;
  // The bound stops short of the suffix matching itself and leaves at least one token to copy.
  for (int64_t i = 0; i + sn < L; ++i) {
    if (!std::equal(suffix, tokens.end(), tokens.begin() + i)) continue;
    const int64_t len = std::min<int64_t>(max_draft, L - (i + sn));
    // The room up to the end shrinks as i grows, so the earliest match already has the longest
    // continuation and a later one cannot replace it.
    if (len > best_len) {
      best_len = len;
      best_at = i + sn;
      if (best_len >= max_draft) break;
    }
  }
  if (best_at < 0 || best_len < min_draft) return {};
  return {tokens.begin() + best_at, tokens.begin() + best_at + best_len};
}

// Fills up to k drafts, grammar first and n-gram matches after. pending is text the walker has not
// been fed yet, whereas history must already end with the token it came from.
ComposedDrafts compose_drafts(const GrammarWalker* walker, const Tokenizer& tok, const std::string& pending,
                              const std::vector<int32_t>& history, int32_t k, bool use_ngram) {
  ComposedDrafts out;
  if (k < 1) return out;
  if (walker != nullptr && walker->enabled()) {
    const std::string forced = walker->forced_after(pending, static_cast<size_t>(k) * 32);
    if (!forced.empty()) {
      for (const int id : tok.encode(forced)) {
        if (static_cast<int32_t>(out.tokens.size()) >= k) break;
        out.tokens.push_back(id);
      }
      // Forced tokens form the front of the draft, so this count is enough to tell the two sources
      // apart after verification.
      out.grammar_count = static_cast<int32_t>(out.tokens.size());
    }
  }
  const auto held = static_cast<int32_t>(out.tokens.size());
  if (use_ngram && held < k) {
    // The forced tokens are added to the context so that the n-gram search continues from them
    // rather than from the last real token.
    std::vector<int32_t> context = history;
    context.insert(context.end(), out.tokens.begin(), out.tokens.end());
    // Matches six tokens and wants at least three to copy, so with fewer than three places left
    // nothing is added.
    const std::vector<int32_t> extra = ngram_draft(context, 6, k - held, 3);
    out.tokens.insert(out.tokens.end(), extra.begin(), extra.end());
  }
  return out;
}

namespace spec {

mx::array argmax1(const mx::array& logits) {
  return mx::reshape(mx::astype(mx::argmax(logits), mx::int32), {1});
}

// predictions[i] is the model's choice after the first i drafts. Drafts 5 6 7 against predictions
// 5 6 9 2 accept two and give 9 as the next token; had all three matched, the extra prediction 2
// would be next, gained without another forward.
VerifyResult verify_greedy(const std::vector<int32_t>& drafts, const std::vector<int32_t>& predictions) {
  const size_t m = drafts.size();
  // The return reads predictions[a], and a reaches m when every draft matches.
  if (predictions.size() < m + 1)
    throw std::invalid_argument("verify_greedy: predictions must cover every draft and one more position");
  size_t a = 0;
  while (a < m && predictions[a] == drafts[a]) ++a;
  return {static_cast<int32_t>(a), predictions[a], a == m};
}

// Speculative sampling for one token drawn from q when p is the target. It is kept with
// probability min(1, p/q), otherwise a replacement is drawn from the positive part of p - q; with
// u and v independent and uniform on [0, 1) the outcome follows p. For p 0.2 0.8, q 0.6 0.4 and
// token 0, the acceptance is 1/3, so u 0.5 rejects it and the residual 0 0.4 yields token 1.
int32_t reject_sample(const std::vector<float>& p, const std::vector<float>& q, int32_t token, double u, double v) {
  const auto n = static_cast<int64_t>(p.size());
  double a = 1.0;
  if (token >= 0 && token < n && static_cast<size_t>(token) < q.size() && q[static_cast<size_t>(token)] > 0)
    a = std::min(static_cast<double>(p[static_cast<size_t>(token)]) / q[static_cast<size_t>(token)], 1.0);
  if (u < a || n < 1) return token;
  std::vector<double> r(static_cast<size_t>(n));
  double total = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double qi = static_cast<size_t>(i) < q.size() ? q[static_cast<size_t>(i)] : 0.0;
    r[static_cast<size_t>(i)] = std::max(static_cast<double>(p[static_cast<size_t>(i)]) - qi, 0.0);
    total += r[static_cast<size_t>(i)];
  }
  // Where p nowhere exceeds q there is no residual to draw from, so the token is kept.
  if (total <= 0) return token;
  double c = 0;
  for (int64_t i = 0; i < n; ++i) {
    c += r[static_cast<size_t>(i)];
    // Scaling v by the total avoids normalising the residual. The strict comparison skips entries
    // of zero weight even when v is 0.
    if (c > v * total) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(n - 1);
}

namespace {

using Clock = std::chrono::steady_clock;

mx::array token_array(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

// Evaluation happens here, so this is where the decode loop waits for the model.
int32_t read_token(const mx::array& cur) {
  if (cur.size() != 1) throw std::runtime_error("item can only be called on arrays of size 1.");
  const mx::array c = mx::astype(cur, mx::int32);
  mx::eval(c);
  return c.data<int32_t>()[0];
}

bool grammar_drafts_wanted() {
  const char* v = std::getenv("VNXM_GRAMMAR_DRAFT");
  // Off unless asked for: unset, empty and "0" all mean no.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Raised for one forward only: the family returns every position's logits.
struct AllLogits {
  AllLogits() { *arch_all_logits_flag() = true; }
  // Runs on exceptions too, so a failing forward cannot leave the flag raised. It sets false
  // rather than an earlier value, so these objects must not be nested.
  ~AllLogits() { *arch_all_logits_flag() = false; }
  AllLogits(const AllLogits&) = delete;
  AllLogits& operator=(const AllLogits&) = delete;
};

// The way back after a miss: cut the family's key/value cache back to a
// length, or restore a snapshot and compute the kept tokens again.
class Rollback {
 public:
  explicit Rollback(const ArchKvAccess* kv) : kv_(kv) {}

  // Taken before a verification; false when this family cannot go back.
  bool mark() {
    // The length is all that has to be saved here, because going back means cutting off whatever
    // was appended after it.
    if (kv_ != nullptr) {
      length_ = kv_->length();
      return true;
    }
    snap_ = arch_snapshot();
    return snap_ != nullptr;
  }

  // Brings the cache to the marked state followed by `kept`.
  void to(const std::vector<int32_t>& kept, const std::function<mx::array(const mx::array&)>& forward) {
    if (kv_ != nullptr) {
      // kept starts with the current token, whose entries the same forward added. With 100 marked,
      // five drafts and two accepted, the cache holds 106 positions and is cut to 103.
      const int32_t n = length_ + static_cast<int32_t>(kept.size());
      KvLayers layers = kv_->layers();
      for (auto& [k, v] : layers) {
        // Axis 2 counts positions. Arrays that are not four-dimensional are passed back as they
        // are.
        if (k.ndim() == 4) k = mx::slice(k, {0, 0, 0, 0}, {k.shape(0), k.shape(1), n, k.shape(3)});
        if (v.ndim() == 4) v = mx::slice(v, {0, 0, 0, 0}, {v.shape(0), v.shape(1), n, v.shape(3)});
      }
      kv_->assign(layers, n);
      return;
    }
    // A snapshot predates the whole forward, so restoring it loses the accepted tokens as well and
    // they have to be computed again.
    arch_restore(snap_);
    snap_.reset();
    // The logits are not needed, but without eval the lazy forward would not run at this point.
    if (!kept.empty()) mx::eval(forward(token_array(kept)));
  }

 private:
  const ArchKvAccess* kv_;
  int32_t length_ = 0;
  std::shared_ptr<ArchCacheSnapshot> snap_;
};

}  // namespace

// Decodes greedily from a cache that already holds the prompt, and returns the generated ids that
// the cache holds afterwards. Between rounds cur is a token that has been chosen but neither
// emitted nor computed. The returned ids can run past the emitted text, since accepted drafts
// enter the cache before the sink sees them.
std::vector<int32_t> greedy_ngram(const GenerateRequest& req, const WeightMap& weights,
                                  const ModelConfig& config, const Tokenizer& tok,
                                  const std::function<mx::array(const mx::array&)>& forward,
                                  const mx::array& prefill_logits, const std::vector<int32_t>& prompt_tokens,
                                  const TextSink& sink) {
  if (!forward) throw std::invalid_argument("greedy_ngram: no forward function");
  if (!sink) throw std::invalid_argument("greedy_ngram: no sink");
  const Clock::time_point t0 = Clock::now();
  const bool dense = config.num_experts < 1;
  // Verification rows must equal one-token steps bit for bit. Products of
  // bfloat16 and quantized weights over fewer than mx::kPromptRows rows run
  // on the decode kernels, row by row; a float32 model decodes plainly.
  const bool all_rows =
      arch_honours_all_logits(config.architecture) && fresh_rows_for(weights, config) == mx::kPromptRows;
  // Only the presence of the variable counts, so an empty value also turns n-gram drafts off.
  const bool use_ngram = std::getenv("VNXM_NO_NGRAM") == nullptr;
  const bool grammar = dense && grammar_drafts_wanted();
  GrammarWalker walker(req.forced_tool);
  Rollback rollback(arch_kv_access(config.architecture));
  DraftGovernor& governor = DraftGovernor::instance();
  // Either source can end the text; a negative tokenizer id means it has none.
  auto is_eos = [&](int32_t id) { return (tok.eos_id >= 0 && id == tok.eos_id) || config.is_eos(id); };

  std::vector<int32_t> history = prompt_tokens;
  std::vector<int32_t> held;  // generated ids the cache holds
  int64_t ngram_proposed = 0, ngram_accepted = 0, grammar_proposed = 0, grammar_accepted = 0;
  int32_t n = 0;
  require_usable_logits(prefill_logits);
  int32_t cur = read_token(argmax1(prefill_logits));

  // Emits one token: false when decoding must end (end of sequence, the
  // sink refused it).
  auto emit = [&](int32_t id) {
    if (is_eos(id)) return false;
    const std::string piece = tok.decode({id});
    // The walker follows emitted text only, so drafts, which are composed before t is emitted,
    // receive the text of t as pending.
    if (grammar) walker.feed(piece);
    history.push_back(id);
    ++n;
    return sink(piece);
  };

  while (n < req.max_tokens) {
    const int32_t t = cur;
    if (is_eos(t)) break;
    const int32_t remaining = req.max_tokens - n - 1;
    const int32_t k = std::min(remaining, kMaxDrafts);
    ComposedDrafts drafts;
    // remaining already leaves out t. More than two are needed because an n-gram draft has at
    // least three tokens.
    if (dense && all_rows && remaining > 2) {
      const bool ngram_now = use_ngram && governor.should_draft("ngram");
      if (ngram_now || (grammar && walker.armed())) {
        std::vector<int32_t> context = history;
        context.push_back(t);
        drafts = compose_drafts(grammar ? &walker : nullptr, tok, tok.decode({t}), context, k, ngram_now);
      }
    }
    // t goes out before its forward, so when decoding ends here no computation is spent on it and
    // it is not added to held.
    if (!emit(t)) break;
    // The mark is taken only when there are drafts. Without drafts, or without a way back, the
    // round is a plain one-token step.
    if (drafts.tokens.empty() || !rollback.mark()) {
      const mx::array y = forward(token_array({t}));
      held.push_back(t);
      require_usable_logits(y);
      cur = read_token(argmax1(y));
      continue;
    }
    const std::vector<int32_t>& d = drafts.tokens;
    const auto m = static_cast<int32_t>(d.size());
    std::vector<int32_t> input{t};
    input.insert(input.end(), d.begin(), d.end());
    mx::array y;
    {
      const AllLogits all;
      y = forward(token_array(input));
    }
    require_usable_logits(y);
    // One row per input token: row 0 predicts what follows t, and row i what follows draft i.
    const mx::array rows = mx::reshape(y, {m + 1, -1});
    const VerifyResult v = verify_greedy(d, argmax_rows(rows));
    governor.record("ngram", m, v.accepted);
    ngram_proposed += m;
    ngram_accepted += v.accepted;
    if (drafts.grammar_count > 0) {
      // The grammar drafts come first, so the accepted run covers them before any n-gram draft:
      // five accepted with three forced credits the grammar with three.
      const int32_t g = std::min(v.accepted, drafts.grammar_count);
      walker.record(drafts.grammar_count, g);
      grammar_proposed += drafts.grammar_count;
      grammar_accepted += g;
    }
    std::vector<int32_t> kept{t};
    kept.insert(kept.end(), d.begin(), d.begin() + v.accepted);
    // After a miss the cache goes back to t and the accepted drafts; the
    // model's own next token becomes the current one, not yet computed.
    if (!v.all_accepted) rollback.to(kept, forward);
    // Recorded before emission, because the cache holds these tokens whether or not the sink goes
    // on to take them.
    held.insert(held.end(), kept.begin(), kept.end());
    bool go_on = true;
    // An accepted draft can still be an end of sequence, which emit refuses, and the rest of the
    // accepted tokens are then not sent.
    for (int32_t i = 0; i < v.accepted && go_on; ++i) go_on = n < req.max_tokens && emit(d[static_cast<size_t>(i)]);
    if (!go_on) break;
    cur = v.next;
  }

  if (n >= 1) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The guard on s avoids dividing by a zero elapsed time.
    std::string line = fmt::format("[varnix] decode: {} tok in {:.3f}s = {:.1f} tok/s", n, s, s > 0 ? n / s : 0.0);
    if (ngram_proposed >= 1)
      line += fmt::format("  [ngram: {}/{} = {:.0f}% acc]", ngram_accepted, ngram_proposed,
                          100.0 * static_cast<double>(ngram_accepted) / static_cast<double>(ngram_proposed));
    if (grammar_proposed >= 1)
      line += fmt::format("  [grammar: {}/{} = {:.0f}% acc]", grammar_accepted, grammar_proposed,
                          100.0 * static_cast<double>(grammar_accepted) / static_cast<double>(grammar_proposed));
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return held;
}

}  // namespace spec

// Assigns each slot outright, so a later call replaces the functions set by an earlier one,
// including names.
void install_decoders(ToolCallNamesFn names) {
  tool_call_names_slot() = std::move(names);
  grammar_sampler_slot() = sample_grammar_token;
  tool_sampler_slot() = sample_tool_token;
  speculative_decoder_slot() = spec::greedy_speculative;
}

}  // namespace vnxp
