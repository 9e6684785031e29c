// Llama-family forward speed on a model folder: prefill tokens/s, decode
// tokens/s, and decode as a fraction of the read bandwidth measured in the
// same run with all cores. Prints one JSON object on standard output;
// bench/llama_bench.py runs it beside the same forward in torch.
//
//   llama_bench --model DIR [--prompt 512] [--decode 64] [--runs 3]
//   llama_bench --model DIR --contexts 547,8119 [--decode 16] [--runs 5]
//   llama_bench --model DIR --ram-tier 1 [--prompt 2048] [--runs 3]
//
// Each run prefills the prompt from an empty cache and then decodes. The
// read bandwidth is measured right before each run, and the run's decode is
// set against that measurement: the host's memory bandwidth drifts by a
// quarter within minutes here, so only measurements close in time compare.
// The figures are the medians over the runs (prefill tok/s, decode tok/s,
// decode's fraction of its own probe); every run's figures and probe are
// printed too, with the CPU they ran on.
//
// With --contexts, decode speed at several cache lengths in one process:
// each context is prefilled once and its cache kept; then, each run, every
// context's cache is put back in turn and `decode` tokens are timed after
// one untimed token (the first append after a cache is put back copies it
// into a buffer of its own); families without paged-cache access prefill
// each context again per run, in chunks of 512 tokens. The contexts take turns within a run, so a
// host that slows down meanwhile slows all of them alike, and the ratio of
// each context's decode speed to the first one's is set per run.
//
// With --ram-tier 1, the prompt's prefill streamed from the model's split
// folder (`vnxm-tool split`; VNXM_SPLIT_DIR as the server reads it) with the
// ram tier, as one request sees it: each run prefills resident, then builds
// a fresh request stage whose ram tier starts empty and prefills twice
// through it, a cold pass that loads every layer group and a warm one that
// takes them all from the tier's cache. Each pass's rate is set against the
// resident prefill of the same run.
//
// With --step N (N > 1), each timed decode forward takes N tokens with every
// position's logits, as a speculative verification of N - 1 drafts does on a
// warm cache; decode_tok_s then counts forwards, and step_ms is one forward.
//
// With --rows N (a family with a batched forward), N rows decode together:
// each run prefills every row with a prompt of its own (prompt tokens, one
// row at a time), then times `decode` batched steps of all N rows;
// decode_tok_s then counts every row's tokens, and step_ms is one step.
//
// With VNXM_GDN_PROFILE set (a family that marks its stages: the hybrid
// one), the stage table of the last run's decode steps goes to standard
// error; every stage is then evaluated alone, so that run is slower.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/read_bandwidth.hpp"
#include "server/arch/profiler.h"
#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"
#include "server/wstream/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using vnxp::bench::median;

// The greedy token of one position's logits.
int32_t next_of(const vnxp::mx::array& logits) {
  return static_cast<int32_t>(vnxp::mx::argmax(logits).item<uint32_t>());
}

// Token ids as the forward takes them.
vnxp::mx::array token_array(const std::vector<int32_t>& ids) {
  return vnxp::mx::array(ids, {static_cast<int32_t>(ids.size())}, vnxp::mx::int32);
}

// n token ids drawn from rng below the vocabulary size.
std::vector<int32_t> random_ids(std::mt19937& rng, int n, int vocab) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (auto& id : ids) id = static_cast<int32_t>(rng() % static_cast<uint32_t>(vocab));
  return ids;
}

// The values of v times scale as a JSON list.
std::string list(const std::vector<double>& v, double scale = 1) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i] * scale);
  }
  return s + "]";
}

int decode_at_contexts(const vnxp::ForwardFn& forward, const vnxp::WeightMap& weights, const vnxp::ModelConfig& cfg,
                       const std::vector<int>& contexts, int decode, int runs) {
  using namespace vnxp;
  // Families whose cache the engine cannot page (latent attention) build
  // each context afresh every run, in prompt chunks of 512 tokens, so no
  // call holds a full context-by-context score matrix.
  const ArchKvAccess* kv = arch_kv_access(cfg.architecture);
  std::mt19937 rng(7);
  std::vector<KvLayers> caches;
  std::vector<int32_t> lengths, first;
  std::vector<std::vector<int32_t>> prompts;
  auto prefill_chunked = [&](const std::vector<int32_t>& ids) {
    *arch_reset_flag() = true;
    int32_t tok = 0;
    for (size_t at = 0; at < ids.size(); at += 512) {
      const std::vector<int32_t> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + 512)));
      tok = next_of(forward(token_array(part), weights, cfg));
    }
    return tok;
  };
  for (const int n : contexts) {
    std::vector<int32_t> ids = random_ids(rng, n, cfg.vocab_size);
    if (!kv) {
      prompts.push_back(std::move(ids));
      first.push_back(0);
      continue;
    }
    *arch_reset_flag() = true;
    first.push_back(next_of(forward(token_array(ids), weights, cfg)));
    caches.push_back(kv->layers());
    lengths.push_back(kv->length());
  }
  std::vector<std::vector<double>> tps(contexts.size()), ratio(contexts.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t c = 0; c < contexts.size(); ++c) {
      if (kv) {
        kv->assign(caches[c], lengths[c]);
      } else {
        first[c] = prefill_chunked(prompts[c]);
      }
      int32_t tok = next_of(forward(mx::array({first[c]}, {1}, mx::int32), weights, cfg));
      const auto t0 = Clock::now();
      for (int i = 0; i < decode; ++i) tok = next_of(forward(mx::array({tok}, {1}, mx::int32), weights, cfg));
      tps[c].push_back(decode / seconds_since(t0));
    }
    for (size_t c = 0; c < contexts.size(); ++c) ratio[c].push_back(tps[c].back() / tps[0].back());
  }
  std::string ctx = "[", med = "[", rat = "[", all = "[";
  for (size_t c = 0; c < contexts.size(); ++c) {
    const char* sep = c ? "," : "";
    ctx += sep + std::to_string(contexts[c]);
    med += sep + std::to_string(median(tps[c]));
    rat += sep + std::to_string(median(ratio[c]));
    all += sep + list(tps[c]);
  }
  std::printf("{\"cpu\":\"%s\",\"cpu_features\":\"%s\",\"contexts\":%s],\"decode_tokens\":%d,\"decode_tok_s\":%s],"
              "\"ratio_to_first\":%s],\"runs\":{\"decode_tok_s\":%s]}}\n",
              vnxp::bench::cpu_name().c_str(), vnxp::bench::cpu_features().c_str(), ctx.c_str(), decode, med.c_str(),
              rat.c_str(), all.c_str());
  return 0;
}

int ram_tier_prefill(const std::string& model, const vnxp::ForwardFn& forward, const vnxp::WeightMap& weights,
                     const vnxp::ModelConfig& cfg, const std::vector<int32_t>& ids, int runs) {
  using namespace vnxp;
  const mx::array tokens = token_array(ids);
  StreamOverride ram;
  ram.mode = WeightStreamMode::On;
  ram.tier = StreamTier::Ram;
  // Warm-up: pages the resident weights and the split's files in.
  *arch_reset_flag() = true;
  const int32_t want = next_of(forward(tokens, weights, cfg));
  std::vector<double> resident, cold, warm, cold_ratio, warm_ratio;
  for (int run = 0; run < runs; ++run) {
    *arch_reset_flag() = true;
    auto t0 = Clock::now();
    int32_t got = next_of(forward(tokens, weights, cfg));
    resident.push_back(static_cast<double>(ids.size()) / seconds_since(t0));
    if (got != want) throw std::runtime_error("resident prefill changed its answer");
    const RequestStreamStage stage = build_request_stream_stage(ram, model, cfg);
    if (!stage.get()) throw std::runtime_error("no split folder to stream from (vnxm-tool split writes it)");
    const ForwardDecision decision = select_forward_path(stage.get());
    if (decision.path != 1) throw std::runtime_error("the prefill would not stream: " + decision.reason);
    for (auto* rates : {&cold, &warm}) {
      *arch_reset_flag() = true;
      t0 = Clock::now();
      got = next_of(run_prefill(decision, tokens, weights, cfg, forward, stage.get()));
      rates->push_back(static_cast<double>(ids.size()) / seconds_since(t0));
      if (got != want) throw std::runtime_error("the streamed prefill answered otherwise than the resident one");
    }
    cold_ratio.push_back(cold.back() / resident.back());
    warm_ratio.push_back(warm.back() / resident.back());
  }
  std::printf("{\"cpu\":\"%s\",\"cpu_features\":\"%s\",\"prefill_tokens\":%zu,\"resident_tok_s\":%.2f,"
              "\"ram_cold_tok_s\":%.2f,\"ram_warm_tok_s\":%.2f,\"cold_ratio\":%.4f,\"warm_ratio\":%.4f,"
              "\"runs\":{\"resident_tok_s\":%s,\"ram_cold_tok_s\":%s,\"ram_warm_tok_s\":%s,\"warm_ratio\":%s}}\n",
              vnxp::bench::cpu_name().c_str(), vnxp::bench::cpu_features().c_str(), ids.size(), median(resident),
              median(cold), median(warm), median(cold_ratio), median(warm_ratio), list(resident).c_str(),
              list(cold).c_str(), list(warm).c_str(), list(warm_ratio).c_str());
  return 0;
}

// --rows: N rows prefilled one by one, then decoded in batched steps.
int decode_rows(const vnxp::BatchForwardFn& batch, const vnxp::WeightMap& weights, const vnxp::ModelConfig& cfg,
                int rows, int prompt, int decode, int runs, size_t step_bytes) {
  namespace mx = vnxp::mx;
  // Each row's next greedy token from its row of a step's logits [rows, vocab].
  auto next_tokens = [&](const mx::array& logits) {
    std::vector<int32_t> out;
    for (int r = 0; r < logits.shape(0); ++r)
      out.push_back(next_of(mx::slice(logits, {r, 0}, {r + 1, logits.shape(1)})));
    return out;
  };
  vnxp::bench::ReadProbe probe(size_t{2} << 30);
  std::vector<double> prefill_tps, decode_tps, bandwidth, fraction;
  for (int run = 0; run < runs + 1; ++run) {  // run 0 warms up, untimed
    std::vector<std::shared_ptr<vnxp::ArchRowState>> states;
    std::vector<vnxp::ArchRowState*> ptrs;
    std::vector<int32_t> last;
    const double bw = probe.measure();
    auto t0 = Clock::now();
    for (int r = 0; r < rows; ++r) {
      states.push_back(vnxp::arch_new_row_state(cfg.architecture));
      std::mt19937 rng(static_cast<uint32_t>(11 + r));
      last.push_back(
          next_tokens(batch({token_array(random_ids(rng, prompt, cfg.vocab_size))}, {states.back().get()}, weights, cfg))[0]);
      ptrs.push_back(states.back().get());
    }
    const double prefill_s = seconds_since(t0);
    vnxp::prof::reset();
    t0 = Clock::now();
    for (int i = 0; i < decode; ++i) {
      std::vector<mx::array> in;
      for (int32_t t : last) in.push_back(token_array({t}));
      last = next_tokens(batch(in, ptrs, weights, cfg));
    }
    const double decode_s = seconds_since(t0);
    if (run == 0) continue;
    bandwidth.push_back(bw);
    prefill_tps.push_back(rows * prompt / prefill_s);
    decode_tps.push_back(rows * decode / decode_s);
    fraction.push_back(decode / decode_s * static_cast<double>(step_bytes) / bw);
  }
  if (vnxp::prof::enabled()) vnxp::prof::report(stderr, static_cast<int64_t>(decode));
  std::printf(
      "{\"cpu\":\"%s\",\"rows\":%d,\"prompt_tokens\":%d,\"prefill_tok_s\":%.2f,\"decode_steps\":%d,"
      "\"decode_tok_s\":%.2f,\"step_ms\":%.3f,\"step_bytes\":%zu,\"bandwidth_gb_s\":%.2f,"
      "\"step_bandwidth_fraction\":%.4f,\"runs\":{\"decode_tok_s\":%s,\"bandwidth_gb_s\":%s}}\n",
      vnxp::bench::cpu_name().c_str(), rows, prompt, median(prefill_tps), decode, median(decode_tps),
      1e3 * rows / median(decode_tps), step_bytes, median(bandwidth) / 1e9, median(fraction),
      list(decode_tps, 1).c_str(), list(bandwidth, 1e-9).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  int prompt = 512, decode = 64, runs = 3, step = 1, rows = 0;
  bool ram_tier = false;
  std::vector<int> contexts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--model") model = argv[i + 1];
    else if (a == "--prompt") prompt = std::atoi(argv[i + 1]);
    else if (a == "--decode") decode = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--step") step = std::atoi(argv[i + 1]);
    else if (a == "--rows") rows = std::atoi(argv[i + 1]);
    else if (a == "--ram-tier") ram_tier = std::string(argv[i + 1]) == "1";
    else if (a == "--contexts") {
      for (const char* p = argv[i + 1]; *p;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 1 << 20) {
          contexts = {0};
          break;
        }
        contexts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    }
  }
  if (!contexts.empty() && std::ranges::find(contexts, 0) != contexts.end()) prompt = 0;
  if (model.empty() || prompt < 1 || decode < 1 || runs < 1 || step < 1 || step > 64 || rows < 0 || rows > 64) {
    std::fprintf(stderr,
                 "usage: llama_bench --model DIR [--prompt 512 | --contexts N,N...] [--decode 64] [--runs 3] "
                 "[--step 1 | --rows N] [--ram-tier 1]\n");
    return 2;
  }
  using namespace vnxp;
  const ModelConfig cfg = load_config(model);
  const WeightMap weights = load_weights(model);
  const ForwardFn& forward = ArchRegistry::instance().get(cfg.architecture);

  // Weight bytes one decode step reads: every tensor, except that an
  // untied embedding table is read one row at a time.
  const bool tied = !weights.contains("lm_head.weight");
  size_t step_bytes = 0;
  for (const auto& [name, arr] : weights)
    if (tied || !name.starts_with("model.embed_tokens.")) step_bytes += arr.nbytes();

  std::mt19937 rng(7);
  const std::vector<int32_t> ids = random_ids(rng, prompt, cfg.vocab_size);

  if (!contexts.empty()) return decode_at_contexts(forward, weights, cfg, contexts, decode, runs);
  if (ram_tier) return ram_tier_prefill(model, forward, weights, cfg, ids, runs);
  if (rows > 0) {
    const BatchForwardFn* batch = arch_batch_fn(cfg.architecture);
    if (batch == nullptr) {
      std::fprintf(stderr, "llama_bench: --rows needs a family with a batched forward\n");
      return 2;
    }
    return decode_rows(*batch, weights, cfg, rows, prompt, decode, runs, step_bytes);
  }

  // Warm-up: pages every weight in and runs both paths once at full length
  // (a first prefill also pays for growing buffers), so every timed run
  // shows the steady speed.
  *arch_reset_flag() = true;
  int32_t tok = next_of(forward(token_array(ids), weights, cfg));
  for (int i = 0; i < 2; ++i) tok = next_of(forward(token_array({tok}), weights, cfg));
  if (step > 1 && !arch_honours_all_logits(cfg.architecture)) {
    std::fprintf(stderr, "llama_bench: --step needs a family whose forward returns every position's logits\n");
    return 2;
  }
  // One decode forward: the last token alone, or with --step followed by
  // step - 1 more (the tokens after it in the prompt, as drafts), all
  // positions' logits asked for; the next token is the last position's.
  auto decode_forward = [&](int32_t last) {
    if (step == 1) return next_of(forward(token_array({last}), weights, cfg));
    std::vector<int32_t> block{last};
    for (int j = 1; j < step; ++j) block.push_back(ids[static_cast<size_t>(j) % ids.size()]);
    *arch_all_logits_flag() = true;
    const mx::array logits = forward(token_array(block), weights, cfg);
    return static_cast<int32_t>(next_of(logits) % cfg.vocab_size);
  };
  if (step > 1) tok = decode_forward(tok);

  vnxp::bench::ReadProbe probe(size_t{2} << 30);
  std::vector<double> prefill_tps, decode_tps, bandwidth, fraction;
  for (int run = 0; run < runs; ++run) {
    bandwidth.push_back(probe.measure());
    *arch_reset_flag() = true;
    auto t0 = Clock::now();
    tok = next_of(forward(token_array(ids), weights, cfg));
    prefill_tps.push_back(prompt / seconds_since(t0));
    vnxp::prof::reset();
    t0 = Clock::now();
    for (int i = 0; i < decode; ++i) tok = decode_forward(tok);
    decode_tps.push_back(decode / seconds_since(t0));
    fraction.push_back(decode_tps.back() * static_cast<double>(step_bytes) / bandwidth.back());
  }
  // With VNXM_GDN_PROFILE set, the stages of the last run's decode steps.
  if (vnxp::prof::enabled()) vnxp::prof::report(stderr, decode);

  std::printf(
      "{\"cpu\":\"%s\",\"cpu_features\":\"%s\",\"prefill_tokens\":%d,\"prefill_tok_s\":%.2f,\"decode_tokens\":%d,"
      "\"decode_tok_s\":%.2f,\"step_tokens\":%d,\"step_ms\":%.3f,\"step_bytes\":%zu,\"bandwidth_gb_s\":%.2f,"
      "\"bandwidth_fraction\":%.4f,\"threads\":%u,"
      "\"runs\":{\"prefill_tok_s\":%s,\"decode_tok_s\":%s,\"bandwidth_gb_s\":%s,\"bandwidth_fraction\":%s}}\n",
      vnxp::bench::cpu_name().c_str(), vnxp::bench::cpu_features().c_str(), prompt, median(prefill_tps), decode,
      median(decode_tps), step, 1e3 / median(decode_tps), step_bytes, median(bandwidth) / 1e9, median(fraction),
      std::thread::hardware_concurrency(),
      list(prefill_tps, 1).c_str(), list(decode_tps, 1).c_str(), list(bandwidth, 1e-9).c_str(),
      list(fraction, 1).c_str());
  return 0;
}
