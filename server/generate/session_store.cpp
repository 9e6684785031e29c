/*
 * Keeps cache snapshots by session id in a map paired with a recency list. Each map slot holds an
 * iterator to its id's list node, so a hit moves that node to the front without a search. Map and
 * list have to change together under the one mutex, and trim_locked relies on its caller holding
 * it.
 */
#include "server/generate/session_store.h"

#include <algorithm>

namespace vnxp {

SessionStore& SessionStore::instance() {
  static SessionStore store;
  return store;
}

std::shared_ptr<ArchCacheSnapshot> SessionStore::get(const std::string& id, int32_t* tokens,
                                                     std::vector<int32_t>* ids) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  // splice relinks the node without invalidating iterators, so the stored pos stays good.
  order_.splice(order_.begin(), order_, it->second.pos);
  if (tokens) *tokens = it->second.entry.tokens;
  if (ids) *ids = it->second.entry.ids;
  return it->second.entry.snap;
}

void SessionStore::put(const std::string& id, std::shared_ptr<ArchCacheSnapshot> snap, int32_t tokens,
                       std::vector<int32_t> ids) {
  std::shared_ptr<ArchCacheSnapshot> released;  // freed outside the lock
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      // Moved out first, so the assignment below cannot drop the last reference while the lock is
      // held.
      released = std::move(it->second.entry.snap);
      it->second.entry = SessionEntry{std::move(snap), tokens, std::move(ids)};
      order_.splice(order_.begin(), order_, it->second.pos);
      return;
    }
    order_.push_front(id);
    entries_.emplace(id, Slot{SessionEntry{std::move(snap), tokens, std::move(ids)}, order_.begin()});
    // The new entry is at the front and capacity is at least 1, so trimming cannot remove it.
    trim_locked();
  }
}

void SessionStore::evict(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The list node goes first, while the slot holding its iterator still exists.
  order_.erase(it->second.pos);
  entries_.erase(it);
}

void SessionStore::set_capacity(size_t capacity) {
  std::lock_guard lk(mu_);
  capacity_ = std::max<size_t>(capacity, 1);
  trim_locked();
}

size_t SessionStore::capacity() const {
  std::lock_guard lk(mu_);
  return capacity_;
}

size_t SessionStore::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void SessionStore::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  order_.clear();
}

void SessionStore::trim_locked() {
  while (entries_.size() > capacity_) {
    // The key is read from the list node, so the node is popped only afterwards.
    entries_.erase(order_.back());
    order_.pop_back();
  }
}

}  // namespace vnxp
