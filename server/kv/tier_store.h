// The KV tier store: pages the page arena evicted, kept as bytes so they
// can be read back instead of recomputed. A host-memory level bounded in
// bytes (victims chosen by an eviction policy) spills into a disk tier of
// fixed slot files in a private folder. Disk faults never fail a request:
// the tier reports them once, drops the slot or stops using the disk, and
// the caller recomputes what is missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/kv/eviction.h"
#include "server/kv/kv_page.h"

namespace vnxp {

struct KVHealth {
  std::string component;
  std::string reason;  // the first failure's reason
  uint64_t faults = 0;
  bool ok = true;
  bool fault_logged = false;
  bool failure_logged = false;

  // A fault the tier survives: counted, reported the first time only.
  void note_fault(const std::string& why);
  // The tier stops: counted, reported the first time only.
  void mark_failed(const std::string& why);
  void log_once(const std::string& tag, const std::string& why) const;
};

struct DiskSlot {
  uint64_t key = 0;
  uint64_t len = 0;
  uint64_t last_use = 0;
  bool used = false;
};

struct KVStoreManifest {
  uint64_t model_hash = 0;
  uint32_t quant = 0;
  uint32_t chunk = 0;
  uint32_t layers = 0;
  bool operator==(const KVStoreManifest&) const = default;
};

// Slot files "slot-%05d.vkv" (magic, key, length, payload) in one folder,
// reused least recently used first. Files are made afresh for every write
// (O_CREAT | O_EXCL | O_NOFOLLOW) through a descriptor of the folder, and
// read without following links.
class DiskSlotTier {
 public:
  // The folder must be a private folder of this user (created when
  // missing); otherwise the tier is failed from the start, with
  // `unusable` as the reason when the folder could not even be named. A
  // capacity of 0 is no disk tier at all: nothing is stored or reported.
  DiskSlotTier(std::string dir, uint64_t capacity, size_t slots, const std::string& unusable = {});
  ~DiskSlotTier();
  DiskSlotTier(const DiskSlotTier&) = delete;
  DiskSlotTier& operator=(const DiskSlotTier&) = delete;

  bool put(uint64_t key, const uint8_t* data, size_t n);
  std::optional<Bytes> get(uint64_t key);
  bool contains(uint64_t key) const { return index_.count(key) != 0; }
  // Indexes the valid slot files already in the folder; returns their count.
  size_t recover();
  // Removes every slot file and forgets every slot.
  void reset();
  int claim_slot() const;
  int lru_used_slot() const;
  void retire(int slot);
  void quarantine(int slot, const std::string& why);
  std::string path_for(int slot) const;
  static std::string slot_name(int slot);

  // Keeps `fd` (the lock that makes the folder this process's own) open
  // for the tier's life.
  void hold_lock(int fd) { lock_fd_ = fd; }
  // Slot files are kept at exit (the manifest names what they hold) rather
  // than removed with the process.
  void set_persistent(bool persistent) { keep_->store(persistent); }
  bool persistent() const { return keep_->load(); }

  const std::string& dir() const { return dir_; }
  int dir_fd() const { return dir_fd_; }
  uint64_t used_bytes() const { return used_bytes_; }
  const KVHealth& health() const { return health_; }
  const std::vector<DiskSlot>& slots() const { return slots_; }

 private:
  std::string dir_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  // Shared with the exit cleanup, which may run on another thread.
  std::shared_ptr<std::atomic<bool>> keep_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t cleanup_id_ = 0;
  uint64_t capacity_;
  std::vector<DiskSlot> slots_;
  std::unordered_map<uint64_t, int> index_;
  uint64_t used_bytes_ = 0;
  uint64_t tick_ = 0;
  KVHealth health_{"kv disk tier"};
};

class KVTierStore {
 public:
  KVTierStore(uint64_t host_bytes, uint64_t disk_bytes, const std::string& dir, size_t slots,
              const std::string& policy, const std::string& unusable = {});

  // Keys name content: a key already held is not stored again.
  bool put(uint64_t key, const Bytes& bytes);
  std::optional<Bytes> get(uint64_t key);
  bool contains(uint64_t key) const;
  bool demote_one_host_block();
  void enable_persistence(const KVStoreManifest& manifest);

  uint64_t host_cap() const { return host_cap_; }
  uint64_t host_used() const { return host_used_; }
  bool in_host(uint64_t key) const { return host_.count(key) != 0; }
  DiskSlotTier& disk() { return disk_; }
  const KVEvictionPolicy& policy() const { return *policy_; }

  uint64_t host_hits = 0, disk_hits = 0;
  uint64_t host_bytes = 0, disk_bytes = 0;

 private:
  uint64_t host_cap_;
  std::unique_ptr<KVEvictionPolicy> policy_;
  std::unordered_map<uint64_t, Bytes> host_;
  uint64_t host_used_ = 0;
  DiskSlotTier disk_;
};

inline constexpr size_t kDiskSlots = 4096;

// The tier store VNXM_KV_TIER asks for (any value, even empty), or none.
// Its disk folder is VNXM_KV_TIER_DIR (which must be a private folder of
// this user) or "kv-tier" under the user's private cache root; in it each
// process takes a subfolder "slots-N" of its own, held by a lock on
// "slots-N.lock", so that two servers never share slot files. Without
// persistence the slots a killed server left there are removed when the
// folder is taken, and this process's own when it exits. VNXM_KV_TIER_DISK_MB
// of 0 is no disk tier. `weights` (a fingerprint of the model's weights)
// goes into the persisted manifest: pages kept for other weights are never
// recovered.
std::unique_ptr<KVTierStore> make_kv_tiers(const std::string& weights = {});

// Whether make_kv_tiers keeps its disk slots for the next start: a tier is
// asked for (VNXM_KV_TIER), VNXM_KV_PERSIST is set, non-empty and not "0",
// and VNXM_KV_MODEL_ID is non-empty.
bool kv_persistence_requested();

// Takes the first subfolder "slots-N" (N below 64) of `base` whose lock
// this process can hold; the folder path and the lock's descriptor, or
// nothing with the reason.
struct TierFolder {
  std::string dir;
  int lock_fd = -1;
};
std::optional<TierFolder> claim_tier_folder(const std::string& base, std::string* why);
// Removes the slot files of every "slots-N" folder under `base` that no
// process holds and that no manifest keeps: what killed servers left.
void sweep_abandoned_tier_folders(const std::string& base);

bool write_manifest(int dir_fd, const KVStoreManifest& m);
std::optional<KVStoreManifest> read_manifest(int dir_fd);
bool manifest_matches(int dir_fd, const KVStoreManifest& m);

}  // namespace vnxp
