// How the generation engine reaches a model family without naming it.
//
// Each family registers its forward function under its architecture name
// (the first entry of "architectures" in config.json) before `main`; the
// engine looks it up by `ModelConfig::architecture`. Beside it live the
// optional batch capabilities, a few process-wide hook slots through which
// engine and family exchange flags, cache snapshots, the last hidden state
// and a draft-head function, and the stream-ownership guard.
//
// Everything here is filled before `main` and afterwards touched only by
// the one inference worker thread, so nothing takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/array/array.hpp"
#include "server/kv/cache_telemetry.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

// (new tokens: 1-D int32, weights, config) -> logits of the last position
// (shape (vocab) or (1, vocab)), or of every position when the all-logits
// flag was raised and the family honours it.
using ForwardFn = std::function<mx::array(const mx::array&, const WeightMap&, const ModelConfig&)>;

// What the engine may rely on beyond the forward function itself.
struct ArchTraits {
  // The forward returns one row per input position when the all-logits
  // flag is raised. Families without it return the last position only, so
  // speculative verification (which needs every position) must never run
  // on them.
  bool honours_all_logits = false;
  // Refuses a configuration the family cannot run (throws
  // std::runtime_error naming the problem); unset accepts every one.
  std::function<void(const ModelConfig&)> check_config;
  // Refuses loaded weights that disagree with the configuration (throws
  // std::runtime_error naming both); unset accepts every one.
  std::function<void(const ModelConfig&, const WeightMap&)> check_weights;
};

// Base of a family's per-row state in batched decoding. A family that
// already accounted the row's prompt through its own prefix reuse sets
// `telemetry.valid`; the batched prefill reads it.
struct ArchRowState {
  virtual ~ArchRowState();
  RequestCacheTelemetry telemetry;
};

// Base of a saved copy of a family's serial cache.
struct ArchCacheSnapshot {
  virtual ~ArchCacheSnapshot();
};

using BatchForwardFn = std::function<mx::array(const std::vector<mx::array>&, const std::vector<ArchRowState*>&,
                                               const WeightMap&, const ModelConfig&)>;
using RowStateFactory = std::function<std::shared_ptr<ArchRowState>()>;

struct BatchCap {
  BatchForwardFn fn;
  RowStateFactory make_state;
};

class ArchRegistry {
 public:
  // The process-wide registry; other instances serve tests only.
  static ArchRegistry& instance();
  ArchRegistry();

  // Inserts or replaces the entry for `name`.
  void reg(const std::string& name, ForwardFn fn, ArchTraits traits = {});
  // The forward of `name`; throws std::runtime_error naming the registered
  // architectures when `name` is unknown.
  const ForwardFn& get(const std::string& name) const;
  // The traits of `name` (defaults when unknown).
  ArchTraits traits(const std::string& name) const;
  // Registered names, ascending.
  std::vector<std::string> names() const;
  bool has(const std::string& name) const;

 private:
  struct Entry {
    ForwardFn fn;
    ArchTraits traits;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Registers one architecture name before `main` (one static object per name).
struct ArchRegistrar {
  ArchRegistrar(const std::string& name, ForwardFn fn, ArchTraits traits = {});
};

// Runs the family's configuration check when it has one; throws what the
// check throws. Model loading calls it, so a model the family cannot run
// is refused before any request.
void arch_check_config(const ModelConfig& config);

// Runs the family's weight check when it has one; model loading calls it
// once the weights are loaded.
void arch_check_weights(const ModelConfig& config, const WeightMap& weights);

// Whether the family registered under `name` returns every position's
// logits when asked (false for unknown names).
bool arch_honours_all_logits(const std::string& name);

// Batch capabilities.
void arch_register_batch(const std::string& name, BatchForwardFn fn, RowStateFactory make_state);
// Null when `name` has no batched forward (the model decodes serially).
const BatchForwardFn* arch_batch_fn(const std::string& name);
std::shared_ptr<ArchRowState> arch_new_row_state(const std::string& name);
bool arch_supports_batch(const std::string& name);

// Hook slots: addresses of process-wide values; callers read and write
// through them.
bool* arch_reset_flag();         // next serial forward starts from an empty cache
bool* arch_all_logits_flag();    // next forward returns every position (when honoured)
bool* arch_use_draft_cache();    // reserved
int64_t* arch_active_seq();      // sequence id of multi-sequence families
int32_t* arch_draft_exit_layer();  // one-shot early exit; -1 = all layers

using SnapshotFn = std::function<std::shared_ptr<ArchCacheSnapshot>()>;
using RestoreFn = std::function<void(const std::shared_ptr<ArchCacheSnapshot>&)>;
void arch_register_snapshot_fns(SnapshotFn snapshot, RestoreFn restore);
// Empty pointer when no snapshot function is registered.
std::shared_ptr<ArchCacheSnapshot> arch_snapshot();
// Does nothing for an empty snapshot or without a restore function.
void arch_restore(const std::shared_ptr<ArchCacheSnapshot>& snap);

void arch_register_copy_cache_fn(std::function<void()> fn);
void arch_copy_to_draft();

// Direct access to a family's serial per-layer key/value cache, for
// families that keep one; the engine pages it to reuse prompt prefixes.
using KvLayers = std::vector<std::pair<mx::array, mx::array>>;
struct ArchKvAccess {
  // Tokens the cache holds.
  std::function<int32_t()> length;
  // Each layer's keys and values, (1, KV heads, length, head dim); empty
  // arrays while the cache is empty.
  std::function<KvLayers()> layers;
  // Replaces the cache by these layers holding `n` tokens (an empty list
  // and 0 empty it) and clears the reset flag.
  std::function<void(const KvLayers&, int32_t n)> assign;
};
void arch_register_kv_access(const std::string& name, ArchKvAccess access);
// Null when the family registered none.
const ArchKvAccess* arch_kv_access(const std::string& name);

// Prompt-head reuse of families whose cache is not keys and values alone
// (recurrent layers), for serial generation.
struct ArchPrefixReuse {
  // Whether reuse is switched on at all.
  std::function<bool()> enabled;
  // The prompt head worth publishing for a prompt of n tokens (0: none).
  std::function<int32_t(int32_t n, int32_t block)> boundary;
  // Makes the active sequence hold the longest stored head of `prompt`
  // shorter than it and returns its length; 0 leaves the sequence alone.
  // `identity` names the loaded model, `block` is tokens per block.
  std::function<int32_t(const std::vector<int32_t>& prompt, const ModelConfig&, const std::string& identity,
                        int32_t block)>
      restore;
  // Stores the active sequence's state, which holds exactly `head`.
  std::function<void(uint64_t request_key, const std::vector<int32_t>& head, const ModelConfig&,
                     const std::string& identity, int32_t block)>
      publish;
  // The same two for a batched row's own state (a fresh row, for restore),
  // never touching the serial sequence or the reset flag; unset when the
  // family has no batched rows.
  std::function<int32_t(ArchRowState& row, const std::vector<int32_t>& prompt, const ModelConfig&,
                        const std::string& identity, int32_t block)>
      restore_row;
  std::function<void(ArchRowState& row, uint64_t request_key, const std::vector<int32_t>& head, const ModelConfig&,
                     const std::string& identity, int32_t block)>
      publish_row;
};
void arch_register_prefix_reuse(const std::string& name, ArchPrefixReuse reuse);
// Null when the family registered none.
const ArchPrefixReuse* arch_prefix_reuse(const std::string& name);

// The same access to a batched row's own cache (families whose row state
// keeps keys and values per layer): the batched prefill restores a shared
// prompt head into a new row and pages its prompt for later rows. The
// access never touches the serial cache or the reset flag.
using RowKvAccessFn = std::function<ArchKvAccess(ArchRowState&)>;
void arch_register_row_kv_access(const std::string& name, RowKvAccessFn fn);
// Null when the family registered none.
const RowKvAccessFn* arch_row_kv_access(const std::string& name);

// Families whose process-wide state belongs to the loaded model's weights
// (an expert cache, usage counts to save) register a release function; the
// worker calls arch_release_model when a model is unloaded or before a
// reload replaces it. Every registered function runs, in registration order.
void arch_register_release_fn(std::function<void()> fn);
void arch_release_model();

// The hidden state of the last position of the latest serial forward.
void arch_set_last_hidden(const mx::array& h);
std::optional<mx::array>& arch_last_hidden();

using MtpDraftFn =
    std::function<std::vector<mx::array>(const mx::array&, const mx::array&, const WeightMap&, const ModelConfig&)>;
void arch_register_mtp_draft_fn(MtpDraftFn fn);
void arch_register_mtp_reset_fn(std::function<void()> fn);
bool arch_has_mtp_draft();
// Throws std::runtime_error("MTP draft function is not registered") when none is stored.
std::vector<mx::array> arch_mtp_draft(const mx::array& a, const mx::array& b, const WeightMap& weights,
                                      const ModelConfig& config);
void arch_reset_mtp_draft();

// Stream ownership: the id of the thread that runs every array operation,
// 0 while unclaimed, and the count of calls made from other threads.
std::atomic<uint64_t>& stream_owner_slot();
std::atomic<uint32_t>& stream_affinity_violations();
// This thread's id as stored in the owner slot.
uint64_t current_thread_id();
// Makes the calling thread the owner (the worker does this before loading a model).
void claim_stream_owner();
// Throws std::runtime_error when a thread other than the owner calls it
// after ownership was claimed; passes on any thread before that.
void assert_stream_owner(const std::string& where);

// Image embeddings that the next prefill splices in at the image pad tokens.
struct VisionForwardData {
  mx::array embeddings;           // one row per image pad token
  std::vector<int32_t> positions;  // prompt indices of those tokens, ascending
};
// Set by the engine only for the prefill of a request with images.
extern thread_local std::optional<VisionForwardData>* g_vision_fwd;

}  // namespace vnxp
