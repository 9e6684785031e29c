#include "server/generate/generate.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/array/ops.hpp"
#include "server/array/random.hpp"
#include "server/generate/prefix_cache.h"
#include "server/generate/session_store.h"
#include "server/generate/tool_gate.h"
#include "server/generate/vision_splice.h"
#include "server/vision/image.hpp"
#include "server/wstream/stream.h"

namespace vnxp {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Number of raw forwards VNXM_RAW asks for (0 when unset): its leading
// decimal integer, 30 when that is below 1.
int raw_forward_count() {
  const char* v = std::getenv("VNXM_RAW");
  if (v == nullptr) return 0;
  const long n = std::strtol(v, nullptr, 10);
  if (n < 1) return 30;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

std::vector<int32_t> eos_ids_of(const ModelConfig& config) {
  std::vector<int32_t> ids = config.eos_token_ids;
  if (config.eos_token_id >= 0) ids.push_back(config.eos_token_id);
  return ids;
}

mx::array token_array(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

}  // namespace

// float32 products take the same path for any number of rows; bfloat16 and
// quantized weights take decode kernels for a few rows and prompt kernels
// above, which round differently, so the rest of a warm prompt must be long
// enough for the prompt kernels a cold start uses.
int32_t fresh_rows_for(const WeightMap& weights, const ModelConfig& config) {
  if (config.bits > 0) return mx::kPromptRows;
  for (const auto& [name, w] : weights)
    if (w.dtype() != mx::float32 && mx::is_floating_point(w.dtype())) return mx::kPromptRows;
  return 1;
}

SpeculativeDecodeFn& speculative_decoder_slot() {
  static SpeculativeDecodeFn fn;
  return fn;
}

bool speculative_eligible(const GenerateRequest& req, bool has_logprob_sink, bool honours_all_logits) {
  const bool stochastic = req.temperature > 0 && req.top_k > 1;
  // Penalties and a logit bias change each step's pick, which verification
  // against the model's plain greedy rows would not see.
  const bool shaped = req.repetition_penalty > 1.0f || req.presence_penalty != 0 || req.frequency_penalty != 0 ||
                      !req.logit_bias.empty();
  if (has_logprob_sink || req.json_output || stochastic || shaped ||
      tool_gate_active(req.tool_choice, req.forced_tool))
    return false;
  return honours_all_logits;
}

void generate(const GenerateRequest& req, const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
              const TextSink& on_token, GenerateStats* stats, const LogprobSink& on_logprob) {
  assert_stream_owner("generate");
  const std::vector<int32_t> prompt = tok.encode(req.prompt);
  generate_ids(req, prompt, weights, config, tok, on_token, stats, on_logprob);
}

std::vector<int32_t> generate_ids(const GenerateRequest& req, const std::vector<int32_t>& prompt,
                                  const WeightMap& weights, const ModelConfig& config, const Tokenizer& tok,
                                  const TextSink& on_token, GenerateStats* stats, const LogprobSink& on_logprob) {
  assert_stream_owner("generate");
  const ForwardFn& fwd = ArchRegistry::instance().get(config.architecture);

  if (stats) stats->prompt_tokens = static_cast<int32_t>(prompt.size());
  if (prompt.empty()) return {};

  // A prompt with images holds the same pad ids whatever the pictures are:
  // its cache is neither restored from nor offered to later prompts.
  const bool images = req.vision != nullptr && !req.vision->images.empty();
  // Families that expose their key/value cache reuse the longest prefix
  // the server holds, for every request; others resume client sessions.
  const ArchKvAccess* kv = images ? nullptr : arch_kv_access(config.architecture);
  PrefixCache& prefixes = PrefixCache::instance();
  if (images && arch_kv_access(config.architecture) != nullptr) prefixes.invalidate_live();
  const uint64_t request_key = prefixes.next_request_key();
  // Raw forwards append positions that belong to no prompt: such a request
  // writes nothing into the cache.
  const int raw = raw_forward_count();
  const ArchPrefixReuse* heads = kv == nullptr && !images ? arch_prefix_reuse(config.architecture) : nullptr;
  if (heads != nullptr && !heads->enabled()) heads = nullptr;
  const int32_t head_block = heads != nullptr ? kv_block_from_env() : 0;
  try {
    bool reused = false;
    int32_t cached = 0;
    if (kv != nullptr) {
      const PrefixRestore pr = prefixes.restore(*kv, config, prompt, fresh_rows_for(weights, config));
      cached = pr.reused;
      reused = cached > 0;
      if (stats) {
        stats->cached_tokens = cached;
        chunk_accounting(stats->cache, stats->prompt_tokens, cached, pr.chunk);
        stats->cache.tier = pr.tier;
        stats->cache.bytes = pr.bytes;
        stats->cache.codec = pr.codec;
      }
      if (reused)
        std::fprintf(stderr, "[varnix] kv reuse: %d of %zu prompt tokens from %s (%s)\n", cached, prompt.size(),
                     pr.source, pr.tier.c_str());
    } else {
      // Resume the session only when the snapshot holds exactly this
      // prompt's prefix; a snapshot of other tokens would silently corrupt
      // the answer.
      if (!req.session_id.empty() && !images) {
        std::vector<int32_t> stored;
        std::shared_ptr<ArchCacheSnapshot> snap = SessionStore::instance().get(req.session_id, &cached, &stored);
        const bool prefix_matches = cached >= 1 && static_cast<size_t>(cached) < prompt.size() &&
                                    stored.size() == static_cast<size_t>(cached) &&
                                    std::equal(stored.begin(), stored.end(), prompt.begin());
        if (snap && prefix_matches) {
          arch_restore(snap);
          reused = true;
          if (stats) stats->cached_tokens = cached;
        }
      }
      const bool from_session = reused;
      // Families with recurrent layers restore a stored prompt head.
      if (!reused && heads != nullptr && raw == 0) {
        cached = heads->restore(prompt, config, prefixes.identity(), head_block);
        reused = cached > 0;
        if (reused) {
          if (stats) stats->cached_tokens = cached;
          std::fprintf(stderr, "[varnix] kv reuse: %d of %zu prompt tokens from a stored prompt head\n", cached,
                       prompt.size());
        }
      }
      if (!reused) cached = 0;
      if (stats) {
        chunk_accounting(stats->cache, stats->prompt_tokens, cached, from_session || heads == nullptr ? 256 : head_block);
        stats->cache.tier = from_session ? "session" : reused ? "pages" : "none";
      }
      *arch_reset_flag() = !reused;
    }

    const std::vector<int32_t> fresh(prompt.begin() + cached, prompt.end());
    auto forward = [&](const mx::array& t) { return fwd(t, weights, config); };
    // The images' encoder rows replace the pad tokens' embeddings in the
    // prefill, and in no other forward.
    std::optional<VisionForwardData> vision;
    if (images) vision = vision_forward_data(*req.vision, fresh, config, weights);
    VisionSlot vision_slot(vision);
    // The prompt's prefill may stream the weights layer group by layer group
    // (the request's weight-stream context); decoding stays resident.
    const WeightStreamContext* stream = current_weight_stream();
    const ForwardDecision decision = select_forward_path(stream);
    if (decision.fell_back) std::fprintf(stderr, "[weight-stream] %s\n", decision.reason.c_str());
    auto prefill = [&](const mx::array& t) { return run_prefill(decision, t, weights, config, fwd, stream); };
    // Keys and values computed from compressed shards are not what the
    // resident weights give: they are never published for reuse.
    const bool lossy_prefill = decision.path == 1 && stream != nullptr && stream->lossy;

    const Clock::time_point t0 = Clock::now();
    // A block-aligned head of the prompt is computed first and published,
    // so a later prompt that shares it restores it.
    const int32_t head_end = heads != nullptr && raw == 0 && kv == nullptr
                                 ? heads->boundary(static_cast<int32_t>(prompt.size()), head_block)
                                 : 0;
    mx::array logits;
    if (head_end > cached) {
      mx::eval(prefill(token_array(std::vector<int32_t>(prompt.begin() + cached, prompt.begin() + head_end))));
      heads->publish(request_key, std::vector<int32_t>(prompt.begin(), prompt.begin() + head_end), config,
                     prefixes.identity(), head_block);
      logits = prefill(token_array(std::vector<int32_t>(prompt.begin() + head_end, prompt.end())));
    } else {
      logits = prefill(token_array(fresh));
    }
    mx::eval(logits);
    vision_slot.clear();
    const double dt = seconds_since(t0);
    std::fprintf(stderr, "[varnix] prefill: %zu tok in %.3fs = %.1f tok/s\n", fresh.size(), dt,
                 dt > 0 ? static_cast<double>(fresh.size()) / dt : 0.0);
    if (decision.path == 1)
      std::fprintf(stderr, "[weight-stream] prefill streamed: %zu tok (%s)\n", fresh.size(), decision.reason.c_str());

    // Positions a pass of fewer rows computed (the decode kernels) are not
    // what a cold start computes for them: never reused.
    const int32_t fresh_rows = fresh_rows_for(weights, config);
    const int32_t exact = fresh.size() >= static_cast<size_t>(fresh_rows) ? static_cast<int32_t>(prompt.size()) : 0;
    if (kv != nullptr) {
      if (raw == 0 && !lossy_prefill) {
        prefixes.publish(*kv, config, request_key, prompt, true, exact);
      } else {
        prefixes.invalidate_live();
      }
    }

    // Diagnostic: time raw forwards of one token. They extend the model's
    // cache, so this request's state is not kept for its session.
    if (raw > 0) {
      const mx::array t = mx::reshape(mx::astype(mx::argmax(logits), mx::int32), {1});
      const Clock::time_point r0 = Clock::now();
      for (int i = 0; i < raw; ++i) mx::eval(fwd(t, weights, config));
      const double rs = seconds_since(r0);
      std::fprintf(stderr, "[varnix] RAW: %d fwd in %.3fs = %.1f tok/s\n", raw, rs, rs > 0 ? raw / rs : 0.0);
    }

    if (req.has_seed) mx::random::seed(static_cast<uint64_t>(req.seed));

    int32_t decoded = 0;
    const TextSink counted = [&](const std::string& piece) {
      ++decoded;
      return on_token(piece);
    };
    // Generated ids whose forward ran: with the prompt, what the cache holds.
    std::vector<int32_t> generated;
    const bool speculative = speculative_eligible(req, static_cast<bool>(on_logprob),
                                                  arch_honours_all_logits(config.architecture)) &&
                             static_cast<bool>(speculative_decoder_slot());
    const Clock::time_point t1 = Clock::now();
    if (speculative) {
      generated = speculative_decoder_slot()(req, weights, config, tok, forward, logits, fresh, counted);
    } else {
      RowDecoder row(req, tok, counted, on_logprob, eos_ids_of(config));
      row.begin(logits);
      while (row.emit()) {
        mx::array y = forward(token_array({row.last}));
        row.advance(y);
        if (!row.active) break;
      }
      generated = row.tokens;
    }
    const double ds = seconds_since(t1);
    if (decoded >= 1 && ds > 0)
      std::fprintf(stderr, "[varnix] decode:  %d tok in %.3fs = %.1f tok/s\n", decoded, ds, decoded / ds);

    if (kv != nullptr && raw == 0 && !lossy_prefill) {
      std::vector<int32_t> held = prompt;
      held.insert(held.end(), generated.begin(), generated.end());
      // Decoded positions are exact only where any number of rows rounds alike.
      prefixes.publish(*kv, config, request_key, held, true, fresh_rows == 1 ? -1 : exact);
    }
    if (kv != nullptr) prefixes.finish(request_key);

    if (kv == nullptr && !req.session_id.empty() && raw == 0 && !images) {
      if (std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot()) {
        std::vector<int32_t> covered = prompt;
        covered.insert(covered.end(), generated.begin(), generated.end());
        const auto n = static_cast<int32_t>(covered.size());
        SessionStore::instance().put(req.session_id, std::move(snap), n, std::move(covered));
      }
    }
    return generated;
  } catch (...) {
    // The cache holds a partial sequence: the next forward must start afresh,
    // and the pages this request stored are no longer held for it.
    *arch_reset_flag() = true;
    if (kv != nullptr) {
      prefixes.invalidate_live();
      prefixes.finish(request_key);
    }
    g_vision_fwd = nullptr;
    throw;
  }
}

}  // namespace vnxp
