/*
 * Prefills a prompt with the weights loaded from a split folder one layer group at a time, or
 * hands it to the caller's resident forward. The stage builder resolves settings, checks the
 * folder and returns a persister with a context pointing at it. A scoped guard publishes a context
 * to its thread, select_forward_path turns a context into a decision, and run_prefill acts on that
 * decision. The streaming pass loads embed, the layers in order, norm and, unless embeddings are
 * tied, head. It works on the shared llama cache and arch flags, so a failed pass must raise the
 * reset flag before another one starts.
 */
#include "server/wstream/stream.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "server/arch/llama.h"
#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"
#include "server/wstream/metrics.h"
#include "server/wstream/split.h"

namespace vnxp {

namespace fs = std::filesystem;

// The context borrows the persister as a raw pointer, so the caller must keep it alive for as long
// as the context is used. A null persister gives no context, whatever the policy says.
std::optional<WeightStreamContext> build_stream_context(const WeightStreamSettings& s, const LayerLayout& layout,
                                                        ModelPersister* persister, uint64_t model_bytes) {
  const StreamPolicy policy = resolve_stream_policy(s.mode, model_bytes, s.budget_bytes);
  if (!policy.stream || persister == nullptr) return std::nullopt;
  WeightStreamContext c;
  c.persister = persister;
  c.layout = layout;
  c.config = StreamConfig{s.budget_bytes, s.tier, s.prefetch, s.resident_embeddings};
  c.active = true;
  c.forced = policy.forced;
  return c;
}

// An empty stage means the prefill runs resident. Mode On throws where streaming is refused, while
// other modes log a refused folder and carry on; a missing folder is not an error in either case.
RequestStreamStage build_stream_stage_with(const WeightStreamSettings& settings, const StreamOverride& request,
                                           const std::string& model_dir, const ModelConfig& config) {
  WeightStreamSettings s = resolve_stream_precedence(settings, StreamOverride{}, StreamOverride{}, request);
  if (s.mode == WeightStreamMode::Off) return {};
  // Mode On for a model that cannot stream fails whether or not a split
  // folder exists: a resident answer would hide that it was not honoured.
  std::optional<LayerLayout> forced_layout;
  if (s.mode == WeightStreamMode::On) {
    forced_layout = detect_stream_capability(config, default_arch_packs_dir());
    if (std::string why = forced_stream_refusal(*forced_layout, s.resident_embeddings); !why.empty())
      throw WeightStreamRefused(why);
  }
  const std::string split = split_dir_for(model_dir);
  std::error_code ec;
  const fs::file_status st = fs::status(split, ec);
  // Only a missing path counts as "no split". Other status errors, such as a denied permission,
  // throw in every mode that gets this far instead of passing for an absent folder.
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("weight streaming", split, ec);
  if (!fs::exists(st)) {
    // Asked for outright, a silent resident answer would hide the missing split.
    if (s.mode == WeightStreamMode::On)
      std::fprintf(stderr, "[weight-stream] no split folder at %s (vnxm-tool split writes it); prefill runs resident\n",
                   split.c_str());
    return {};
  }
  std::string why = split_folder_problem(split);
  // The fingerprint is compared only once the folder has passed the ownership check, because the
  // comparison relies on a file inside that folder.
  if (why.empty()) why = stale_split_problem(split, model_dir);
  if (!why.empty()) {
    const std::string message = "weight streaming: split folder refused: " + why;
    if (s.mode == WeightStreamMode::On) throw std::runtime_error(message);
    std::fprintf(stderr, "[weight-stream] %s; prefill runs resident\n", message.c_str());
    return {};
  }
  // Reuses the layout detected for mode On. In other modes an unstreamable layout does not stop
  // the stage here; select_forward_path falls back later.
  const LayerLayout layout =
      forced_layout ? *std::move(forced_layout) : detect_stream_capability(config, default_arch_packs_dir());
  std::unique_ptr<ModelPersister> persister;
  if (s.compress != CompressFormat::None) {
    // Must happen before build_stream_context, which copies the prefetch setting into the context.
    if (!prefetch_allowed(s.compress)) s.prefetch = false;
    persister = std::make_unique<CompressedPersister>(split, s.compress);
  } else {
    persister = std::make_unique<SafetensorsPersister>(split);
  }
  if (s.tier == StreamTier::Ram) {
    // One slot per layer plus embed, norm and head: 32 layers give 35. A negative layer count is
    // clamped first, since the cast to size_t would turn it into a huge number.
    const size_t groups = static_cast<size_t>(std::max(config.num_hidden_layers, 0)) + 3;
    persister = std::make_unique<TieredPersister>(std::move(persister), groups);
  }
  RequestStreamStage stage;
  stage.context = build_stream_context(s, layout, persister.get(), safetensors_bytes_of(model_dir));
  if (!stage.context) return {};
  stage.context->lossy = s.compress != CompressFormat::None;
  // Moving the unique_ptr does not move the persister itself, so the raw pointer already stored in
  // the context stays valid while the stage owns it.
  stage.persister = std::move(persister);
  std::fprintf(stderr,
               "[weight-stream] STAGED mode=%s prefetch=%d budget=%llu tier=%s resident_embed=%d compress=%s "
               "streamable=%d split=%s\n",
               s.mode == WeightStreamMode::On ? "on" : "auto", s.prefetch ? 1 : 0,
               static_cast<unsigned long long>(s.budget_bytes), tier_name(s.tier), s.resident_embeddings ? 1 : 0,
               compress_name(s.compress), layout.streamable ? 1 : 0, split.c_str());
  return stage;
}

RequestStreamStage build_request_stream_stage(const StreamOverride& request, const std::string& model_dir,
                                              const ModelConfig& config) {
  return build_stream_stage_with(weight_stream_settings(), request, model_dir, config);
}

namespace {

// Not owned, and seen only by the thread that set it: work handed to another thread finds no
// context there.
thread_local const WeightStreamContext* g_weight_stream = nullptr;
// 1 after a streamed prefill on this thread, 0 after a resident one. It is set before the attempt,
// so a streamed pass that throws still reads 1.
thread_local uint32_t s_last_path = 0;

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

uint64_t group_bytes(const GroupMap& g) {
  uint64_t n = 0;
  for (const auto& [name, a] : g) n += a.nbytes();
  return n;
}

// The reference points into the map, so it must not be used after the group is cleared.
const mx::array& need(const GroupMap& g, const std::string& name, const std::string& key) {
  auto it = g.find(name);
  if (it == g.end()) throw std::runtime_error("weight-streaming: group '" + key + "' has no tensor " + name);
  return it->second;
}

// A pack may name the layers differently; the layer math finds its
// tensors under the Llama names, so the group is renamed to them.
void to_llama_names(GroupMap& g, const std::string& prefix, int layer) {
  // The trailing dot keeps layer 1 from matching names of layer 10. With prefix "blocks." and
  // layer 3, "blocks.3.x" becomes "model.layers.3.x"; names without the prefix stay as they are.
  const std::string from = prefix + std::to_string(layer) + ".";
  const std::string to = "model.layers." + std::to_string(layer) + ".";
  if (from == to) return;
  GroupMap renamed;
  for (auto& [name, a] : g) renamed.emplace(name.starts_with(from) ? to + name.substr(from.size()) : name, a);
  g = std::move(renamed);
}

}  // namespace

const WeightStreamContext* current_weight_stream() { return g_weight_stream; }

// Guards nest: each restores the pointer it found, so they must end in reverse order on the same
// thread. Passing null hides an outer context for the scope.
ScopedWeightStream::ScopedWeightStream(const WeightStreamContext* context) : previous_(g_weight_stream) {
  g_weight_stream = context;
}

ScopedWeightStream::~ScopedWeightStream() { g_weight_stream = previous_; }

std::string forced_stream_refusal(const LayerLayout& layout, bool resident_embeddings) {
  if (!resident_embeddings && layout.tied)
    return "weight-streaming: non-resident embeddings impossible for a tied-embedding model (embed table is reused "
           "as lm_head)";
  if (!layout.streamable) return "weight-streaming unsupported: " + layout.reason;
  return {};
}

// Only a forced context throws; otherwise an unstreamable layout is reported as a fallback with
// its reason.
ForwardDecision select_forward_path(const WeightStreamContext* c) {
  ForwardDecision d;
  if (c == nullptr || !c->active) return d;
  if (c->forced) {
    if (std::string why = forced_stream_refusal(c->layout, c->config.resident_embeddings); !why.empty())
      throw WeightStreamRefused(why);
  }
  if (!c->layout.streamable) {
    d.fell_back = true;
    d.reason = "fell back to resident: " + c->layout.reason;
    return d;
  }
  d.path = 1;
  d.reason = "streaming: " + c->layout.name;
  return d;
}

mx::array run_prefill(const ForwardDecision& decision, const mx::array& tokens, const WeightMap& weights,
                      const ModelConfig& config, const ResidentForward& forward, const WeightStreamContext* context) {
  if (decision.path == 1 && context != nullptr && context->persister != nullptr) {
    s_last_path = 1;
    // A pass that fails midway may have run some layers without advancing the cache length. The
    // reset flag makes the next stream_forward reset the cache first, and the error goes to the
    // caller with no resident retry.
    try {
      mx::array logits = stream_forward(tokens, *context->persister, context->layout, config, context->config);
      // With VNXM_STREAM_PROFILE set, the pass's table goes to the log.
      if (wsm::enabled()) wsm::report(stderr);
      return logits;
    } catch (...) {
      *arch_reset_flag() = true;
      throw;
    }
  }
  s_last_path = 0;
  return forward(tokens, weights, config);
}

uint32_t last_forward_path() { return s_last_path; }

mx::array stream_forward(const mx::array& tokens, ModelPersister& persister, const LayerLayout& layout,
                         const ModelConfig& config, const StreamConfig& stream) {
  if (*arch_reset_flag()) llama::reset_cache(config.num_hidden_layers);
  const bool profile = wsm::enabled();
  if (profile) wsm::reset();
  const Clock::time_point start = Clock::now();
  // Flattens to a single sequence: shape {1, 7} becomes seven ids.
  const mx::array ids = tokens.ndim() == 1 ? tokens : mx::reshape(tokens, {-1});
  const int L = ids.shape(0);
  if (L < 1) throw std::runtime_error("weight-streaming: no tokens to prefill");

  auto record_group = [&](const char* name, const GroupMap& g, Clock::time_point t0, Clock::time_point t1) {
    if (!profile) return;
    wsm::LayerMetric m;
    m.name = name;
    m.load_s = secs(t0, t1);
    m.bytes = group_bytes(g);
    m.rss_bytes = wsm::process_rss_bytes();
    wsm::record(m);
  };

  Clock::time_point t0 = Clock::now();
  GroupMap embed = persister.load_layer("embed");
  materialize(embed);
  record_group("embed", embed, t0, Clock::now());
  // The same rows the resident forward takes: a quantized table is
  // dequantized only for the rows asked for.
  const std::string E = layout.embed;
  mx::array h = [&] {
    const mx::array& table = need(embed, E + ".weight", "embed");
    auto scales = embed.find(E + ".scales");
    if (scales == embed.end()) return mx::take(table, ids, 0);
    std::optional<mx::array> rows_b;
    if (auto b = embed.find(E + ".biases"); b != embed.end()) rows_b = mx::take(b->second, ids, 0);
    return mx::dequantize(mx::take(table, ids, 0), mx::take(scales->second, ids, 0), rows_b, config.group_size,
                          config.bits, config.quant_mode);
  }();
  // A tied model keeps the table even when non-resident embeddings are asked for, because the
  // output projection at the end reads it again.
  if (!stream.resident_embeddings && !layout.tied) embed.clear();

  PrefetchWorker worker(persister);
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    const std::string key = "layer." + std::to_string(i);
    // Asked before take, which consumes the pending load. Layer 0 is never a hit, as nothing has
    // been queued yet.
    const bool hit = stream.prefetch && worker.has_pending(key);
    const Clock::time_point l0 = Clock::now();
    GroupMap g = stream.prefetch ? worker.take(key) : persister.load_layer(key);
    materialize(g);
    to_llama_names(g, layout.layer_prefix, i);
    const Clock::time_point l1 = Clock::now();
    // The next group loads while this one computes (its load is the only
    // persister call in flight until it is taken); this group and the next
    // are the two layer groups in memory at once.
    if (stream.prefetch && i + 1 < config.num_hidden_layers) worker.prefetch("layer." + std::to_string(i + 1));
    // Counted before g is cleared, when the sum would be zero.
    const uint64_t bytes = profile ? group_bytes(g) : 0;
    const std::string P = "model.layers." + std::to_string(i) + ".";
    mx::array n = llama::rms_norm(h, need(g, P + "input_layernorm.weight", key), config.rms_norm_eps);
    h = llama::attention(n, g, i, config, &h);
    n = llama::rms_norm(h, need(g, P + "post_attention_layernorm.weight", key), config.rms_norm_eps);
    h = llama::mlp(n, g, i, config, &h);
    // Forces the layer's computation now. Left lazy, the graph would hold on to this group's
    // arrays after the clear below, and the layers would pile up in memory.
    mx::eval(h);
    const Clock::time_point l2 = Clock::now();
    g.clear();
    const Clock::time_point l3 = Clock::now();
    if (profile) {
      wsm::LayerMetric m;
      m.name = key;
      m.load_s = secs(l0, l1);
      m.bytes = bytes;
      m.eval_s = secs(l1, l2);
      m.evict_s = secs(l2, l3);
      m.prefetch_hit = hit;
      m.rss_bytes = wsm::process_rss_bytes();
      wsm::record(m);
    }
  }
  // Advanced once, after the last layer, so that all layers of the pass run against the same
  // starting length.
  llama::cache_len += L;

  t0 = Clock::now();
  // Calling the persister directly is fine here: the last layer queued no prefetch, so no load is
  // in flight.
  GroupMap norm = persister.load_layer("norm");
  materialize(norm);
  record_group("norm", norm, t0, Clock::now());
  const bool all_rows = *arch_all_logits_flag() && L > 1;
  // Dropping to the last row before the norm and projection spares the work for the others: with L
  // = 7 only row 6 is kept, still as a one-row array.
  if (!all_rows) h = mx::take(h, mx::array({L - 1}, {1}, mx::int32), 0);
  h = llama::rms_norm(h, need(norm, layout.final_norm + ".weight", "norm"), config.rms_norm_eps);
  // The stored hidden state is the normalized last row in both cases.
  arch_set_last_hidden(all_rows ? mx::take(h, mx::array({L - 1}, {1}, mx::int32), 0) : h);
  mx::array logits;
  if (layout.tied) {
    logits = llama::output_projection(h, embed, layout.embed, config);
  } else {
    t0 = Clock::now();
    GroupMap head = persister.load_layer("head");
    materialize(head);
    record_group("head", head, t0, Clock::now());
    logits = llama::output_projection(h, head, layout.lm_head, config);
  }
  if (profile) {
    // Evaluated only when profiling, so that the recorded time includes the projection.
    mx::eval(logits);
    wsm::set_prefill_s(secs(start, Clock::now()));
  }
  return logits;
}

}  // namespace vnxp
