// A request's weight-streaming stage and the streamed prefill.
//
// For every chat request the front end builds a stage from the merged
// settings: the model's split folder, a persister reading it, and, when the
// request is to stream, the context that the inference worker installs on
// its thread (ScopedWeightStream) while it generates. The serial generator
// asks select_forward_path once per request and prefills through
// run_prefill: the resident forward, or the streamed Llama-family forward
// that loads one layer group at a time, computes it and drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/array/array.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"
#include "server/wstream/arch_pack.h"
#include "server/wstream/persister.h"
#include "server/wstream/settings.h"

namespace vnxp {

// Weight-streaming settings the loaded model cannot serve: mode On for an
// architecture that cannot stream, or without resident embeddings for a
// tied model. The request asked for it, so it is the client's fault.
struct WeightStreamRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The refusal mode On meets with this layout, or empty when it can stream.
std::string forced_stream_refusal(const LayerLayout& layout, bool resident_embeddings);

struct WeightStreamContext {
  ModelPersister* persister = nullptr;  // owned by the stage
  LayerLayout layout;
  StreamConfig config;
  bool active = false;
  bool forced = false;  // mode On
  // Reads compressed shards: its results differ from the resident weights'.
  bool lossy = false;
};

// Movable, not copyable; destroying it destroys the persister (and the ram
// tier's cache).
struct RequestStreamStage {
  std::unique_ptr<ModelPersister> persister;
  std::optional<WeightStreamContext> context;  // present exactly when the request streams
  const WeightStreamContext* get() const { return context ? &*context : nullptr; }
};

// Absent when the policy says no or there is no persister.
std::optional<WeightStreamContext> build_stream_context(const WeightStreamSettings& s, const LayerLayout& layout,
                                                        ModelPersister* persister, uint64_t model_bytes);

// The request's override over the process settings; an empty stage for
// mode Off, a missing split folder or a model at or under the Auto budget.
// Writes the "[weight-stream] STAGED ..." line when the request streams.
// Mode On throws WeightStreamRefused (before the split folder is looked
// for) when the model cannot stream. A split folder that split_folder_problem
// refuses is not read: mode On throws std::runtime_error naming it, Auto
// prefills resident and says why on standard error. Throws
// std::runtime_error when the default root is refused.
RequestStreamStage build_request_stream_stage(const StreamOverride& request, const std::string& model_dir,
                                              const ModelConfig& config);
// The same with the settings given (tests).
RequestStreamStage build_stream_stage_with(const WeightStreamSettings& settings, const StreamOverride& request,
                                           const std::string& model_dir, const ModelConfig& config);

struct ForwardDecision {
  uint32_t path = 0;  // 0 resident, 1 streamed
  bool fell_back = false;
  std::string reason;
};

// The context installed on this thread (null when none).
const WeightStreamContext* current_weight_stream();

class ScopedWeightStream {
 public:
  explicit ScopedWeightStream(const WeightStreamContext* context);
  ~ScopedWeightStream();
  ScopedWeightStream(const ScopedWeightStream&) = delete;
  ScopedWeightStream& operator=(const ScopedWeightStream&) = delete;

 private:
  const WeightStreamContext* previous_;
};

// Throws WeightStreamRefused for mode On with an architecture that cannot
// stream, or with non-resident embeddings on a tied model.
ForwardDecision select_forward_path(const WeightStreamContext* context);

using ResidentForward = std::function<mx::array(const mx::array&, const WeightMap&, const ModelConfig&)>;
// The streamed forward for path 1, else `forward` over the resident weights.
// A failure raises the family's reset flag (its cache holds a partial pass).
mx::array run_prefill(const ForwardDecision& decision, const mx::array& tokens, const WeightMap& weights,
                      const ModelConfig& config, const ResidentForward& forward, const WeightStreamContext* context);
uint32_t last_forward_path();

// The Llama-family forward over groups loaded one at a time; the same
// operations as the resident forward, continuing the same cache. Returns
// the last position's logits (every position's under the all-logits flag).
mx::array stream_forward(const mx::array& tokens, ModelPersister& persister, const LayerLayout& layout,
                         const ModelConfig& config, const StreamConfig& stream);

}  // namespace vnxp
