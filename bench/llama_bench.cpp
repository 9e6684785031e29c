// Llama-family forward speed on a model folder: prefill tokens/s, decode
// tokens/s, and decode as a fraction of the read bandwidth measured in the
// same run with all cores. Prints one JSON object on standard output;
// bench/llama_bench.py runs it beside the same forward in torch.
//
//   llama_bench --model DIR [--prompt 512] [--decode 64] [--runs 3]
//
// Each run prefills the prompt from an empty cache and then decodes; the
// figures are the best run's prefill and the best run's decode, as the
// bandwidth probe takes its best pass: all three estimate what the machine
// can do, not how much other work on the host took from one run.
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
#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  int prompt = 512, decode = 64, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--model") model = argv[i + 1];
    else if (a == "--prompt") prompt = std::atoi(argv[i + 1]);
    else if (a == "--decode") decode = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (model.empty() || prompt < 1 || decode < 1 || runs < 1) {
    std::fprintf(stderr, "usage: llama_bench --model DIR [--prompt 512] [--decode 64] [--runs 3]\n");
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
  std::vector<int32_t> ids(static_cast<size_t>(prompt));
  for (auto& id : ids) id = static_cast<int32_t>(rng() % static_cast<uint32_t>(cfg.vocab_size));
  auto tokens = [](const std::vector<int32_t>& v) {
    return mx::array(v, {static_cast<int32_t>(v.size())}, mx::int32);
  };
  auto next_of = [](const mx::array& logits) { return static_cast<int32_t>(mx::argmax(logits).item<uint32_t>()); };

  // Warm-up: pages every weight in and runs both paths once.
  *arch_reset_flag() = true;
  int32_t tok = next_of(forward(tokens({ids.begin(), ids.begin() + std::min(prompt, 16)}), weights, cfg));
  for (int i = 0; i < 2; ++i) tok = next_of(forward(tokens({tok}), weights, cfg));

  // The first prefill also pays for growing buffers; later ones show the
  // steady speed.
  double prefill_s = 0, decode_s = 0;
  for (int run = 0; run < runs; ++run) {
    *arch_reset_flag() = true;
    auto t0 = Clock::now();
    tok = next_of(forward(tokens(ids), weights, cfg));
    const double p = seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < decode; ++i) tok = next_of(forward(tokens({tok}), weights, cfg));
    const double d = seconds_since(t0);
    if (run == 0 || p < prefill_s) prefill_s = p;
    if (run == 0 || d < decode_s) decode_s = d;
  }

  const double bw = vnxp::bench::read_bandwidth(size_t{2} << 30);
  const double decode_tps = decode / decode_s;
  std::printf(
      "{\"prefill_tokens\":%d,\"prefill_tok_s\":%.2f,\"decode_tokens\":%d,\"decode_tok_s\":%.2f,"
      "\"step_bytes\":%zu,\"bandwidth_gb_s\":%.2f,\"bandwidth_fraction\":%.4f,\"threads\":%u}\n",
      prompt, prompt / prefill_s, decode, decode_tps, step_bytes, bw / 1e9,
      decode_tps * static_cast<double>(step_bytes) / bw, std::thread::hardware_concurrency());
  return 0;
}
