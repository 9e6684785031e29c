// Cache snapshots kept per client session, so that the next turn of a
// conversation can skip re-prefilling what the model has already seen.
//
// Each entry keeps the token ids the snapshot covers: a snapshot is only
// worth restoring when the new prompt starts with exactly those ids. The
// store is bounded: past its capacity the least recently used entry goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/arch/registry.h"

namespace vnxp {

struct SessionEntry {
  std::shared_ptr<ArchCacheSnapshot> snap;
  int32_t tokens = 0;           // number of tokens the snapshot covers
  std::vector<int32_t> ids;     // those tokens, in order
};

class SessionStore {
 public:
  static constexpr size_t kDefaultCapacity = 16;

  static SessionStore& instance();

  // The snapshot of `id`, or an empty pointer. When found, `tokens` and
  // `ids` (when given) receive the entry's count and ids; otherwise they are
  // left untouched. A hit makes the entry the most recently used.
  std::shared_ptr<ArchCacheSnapshot> get(const std::string& id, int32_t* tokens = nullptr,
                                         std::vector<int32_t>* ids = nullptr);
  // Inserts or replaces the entry of `id` (the previous snapshot is
  // released), evicting the least recently used entries beyond capacity.
  void put(const std::string& id, std::shared_ptr<ArchCacheSnapshot> snap, int32_t tokens,
           std::vector<int32_t> ids = {});
  void evict(const std::string& id);

  // At least 1; shrinking evicts the least recently used entries.
  void set_capacity(size_t capacity);
  size_t capacity() const;
  size_t size() const;
  void clear();

 private:
  SessionStore() = default;
  void trim_locked();

  mutable std::mutex mu_;
  size_t capacity_ = kDefaultCapacity;
  std::list<std::string> order_;  // most recently used first
  struct Slot {
    SessionEntry entry;
    std::list<std::string>::iterator pos;
  };
  std::unordered_map<std::string, Slot> entries_;
};

}  // namespace vnxp
