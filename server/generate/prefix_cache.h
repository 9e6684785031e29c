// Prompt-prefix reuse for serial generation. Every request, with or without
// a session id, starts from the longest prefix of its token ids that the
// server still holds: either what the model's cache holds from the previous
// request (matched token by token, so a repeated request or a conversation
// whose last answer was re-rendered reuses everything up to the first
// differing token), or chunk pages of earlier prompts kept in a page arena
// (and its optional host and disk tiers). Keys carry the model's identity;
// a reload drops everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/arch/registry.h"
#include "server/kv/page_arena.h"
#include "server/weights/model_config.h"

namespace vnxp {

// VNXM_KV_BLOCK read strictly: a whole number from 1 to 65536, else (with
// a line on standard error naming the problem) 256. Unset gives 256.
int32_t kv_block_from_env();

// VNXM_KV_PAGES: the most pages kept resident (0, unset or malformed: as
// many as a memory budget of 1 GiB holds); pages beyond go to the tiers.
int32_t kv_pages_from_env();

struct PrefixRestore {
  int32_t reused = 0;   // prompt tokens the model's cache now holds
  int32_t chunk = 256;  // chunk size of the accounting
  std::string tier = "none";
  uint64_t bytes = 0;   // bytes of keys and values served
  const char* source = "none";  // "live", "pages" or "none"
  std::string codec = "none";   // storage codec of the tier bytes served
};

struct PrefixCacheOptions {
  int32_t capacity_blocks = 0;  // 0: from a memory budget
  int32_t chunk = 0;            // 0: VNXM_KV_BLOCK
  // Makes the arena's tier store; unset: make_kv_tiers(weights_fingerprint).
  std::function<std::unique_ptr<KVTierStore>()> make_tiers;
  // The loaded weights' fingerprint (weights_fingerprint()): a persisted
  // disk tier of other weights is a miss.
  std::string weights_fingerprint;
};

class PrefixCache {
 public:
  static PrefixCache& instance();

  // Drops every page and forgets what the model's cache holds; `identity`
  // names the model now loaded (mixed into every key), `options` the
  // arena's shape.
  void reset(std::string identity, PrefixCacheOptions options = {});

  // Makes the family's cache hold the longest reusable prefix of `prompt`
  // that leaves at least `fresh_rows` tokens to compute (at least one, to
  // give logits) and returns it; with nothing to reuse, raises the reset
  // flag so the next forward starts afresh. Only positions a prompt pass
  // computed are reused (see publish): with `fresh_rows` of
  // mx::kPromptRows on weights whose kernels round by row count, the
  // answer is bit for bit the one a cold start gives.
  PrefixRestore restore(const ArchKvAccess& access, const ModelConfig& config, const std::vector<int32_t>& prompt,
                        int32_t fresh_rows = 1);
  // The model's cache now holds exactly `ids`, of which the first `exact`
  // (all when negative) were computed by prompt passes as a cold start
  // computes them; the rest (decoded one at a time) are never reused, and
  // only the exact part is paged under request `key` when `store` is set.
  void publish(const ArchKvAccess& access, const ModelConfig& config, uint64_t key, const std::vector<int32_t>& ids,
               bool store, int32_t exact = -1);
  // The same for a batched row's own cache: only pages are reused (the
  // serial cache's live tokens belong to another sequence), and neither the
  // serial cache's record nor the reset flag changes.
  PrefixRestore restore_row(const ArchKvAccess& access, const ModelConfig& config, const std::vector<int32_t>& prompt,
                            int32_t fresh_rows = 1);
  // Pages the first `exact` (all when negative) of `ids`, which a row's
  // cache holds, under request `key`; release them with finish(key).
  void store_row(const ArchKvAccess& access, const ModelConfig& config, uint64_t key, const std::vector<int32_t>& ids,
                 int32_t exact = -1);
  // Forgets what the model's cache holds (it was extended by forwards
  // that are not part of any prompt, or a request failed).
  void invalidate_live();
  // Drops the references request `key` holds on its pages.
  void finish(uint64_t key);
  uint64_t next_request_key() { return ++request_counter_; }

  KVPageArena* arena() { return arena_.get(); }
  const std::vector<int32_t>& live_ids() const { return live_ids_; }
  const std::string& identity() const { return identity_; }

 private:
  PrefixCache() = default;
  KVPageArena& arena_for(const ModelConfig& config);
  // Puts the longest run of paged chunks below `limit` into the cache when
  // it is longer than `better_than` tokens; fills `r` and answers whether it did.
  bool restore_pages(const ArchKvAccess& access, const ModelConfig& config, const std::vector<int32_t>& prompt,
                     int32_t limit, int32_t better_than, PrefixRestore& r);
  void store_pages(const ArchKvAccess& access, const ModelConfig& config, uint64_t key,
                   const std::vector<int32_t>& ids, int32_t reusable);

  std::string identity_;
  PrefixCacheOptions options_;
  std::string arena_ns_;
  std::unique_ptr<KVPageArena> arena_;
  std::vector<int32_t> live_ids_;
  bool live_valid_ = false;
  int32_t live_exact_ = 0;  // leading live positions that may be reused
  uint64_t request_counter_ = 0;
};

}  // namespace vnxp
