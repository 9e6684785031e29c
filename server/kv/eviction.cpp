/*
 * Tracks keys in insertion, access or heat order to propose which one should leave next, and makes
 * policies by name. A caller reports inserts, reads and erases; victim only proposes, so a key
 * stays tracked until note_erase. The named factories are entered by static objects at the end,
 * before main runs.
 */
#include "server/kv/eviction.h"

#include <algorithm>

namespace vnxp {

void FifoPolicy::note_insert(uint64_t key) {
  order_.push_back(key);
  // Keeps the list node of each key, so erasing or moving a key needs no search.
  pos_[key] = std::prev(order_.end());
}

void FifoPolicy::note_access(uint64_t) {}

void FifoPolicy::note_erase(uint64_t key) {
  auto it = pos_.find(key);
  if (it == pos_.end()) return;
  order_.erase(it->second);
  pos_.erase(it);
}

std::optional<uint64_t> FifoPolicy::victim() {
  if (order_.empty()) return std::nullopt;
  return order_.front();
}

void LruPolicy::note_access(uint64_t key) {
  auto it = pos_.find(key);
  if (it == pos_.end()) return;
  // splice relinks the existing node, so the iterator kept in pos_ stays valid.
  order_.splice(order_.end(), order_, it->second);
}

void LfuPolicy::note_insert(uint64_t key) {
  heat_[key] = 1.0;
  order_[key] = next_seq_++;
}

void LfuPolicy::note_access(uint64_t key) {
  if (auto it = heat_.find(key); it != heat_.end()) it->second += 1.0;
}

void LfuPolicy::note_erase(uint64_t key) {
  heat_.erase(key);
  order_.erase(key);
  if (sticky_ && *sticky_ == key) sticky_.reset();
  // The erased key is already gone, so only the remaining ones cool down: a heat of 10 becomes 9,
  // then 8.1.
  for (auto& [k, h] : heat_) h *= 0.9;
}

std::optional<uint64_t> LfuPolicy::victim() {
  if (heat_.empty()) {
    sticky_.reset();
    return std::nullopt;
  }
  std::optional<uint64_t> best;
  for (const auto& [k, h] : heat_) {
    if (!best) {
      best = k;
      continue;
    }
    const double bh = heat_.at(*best);
    if (h < bh || (h == bh && order_.at(k) < order_.at(*best))) best = k;
  }
  // The last victim is kept while its heat is below the limit: with the coldest key at 2 the limit
  // is 2 * 1.25 + 4 = 6.5, so a heat of 6 keeps it and 6.5 switches to the coldest.
  if (sticky_ && heat_.count(*sticky_) != 0 && heat_.at(*sticky_) < heat_.at(*best) * 1.25 + 4.0) return sticky_;
  sticky_ = best;
  return best;
}

double LfuPolicy::heat(uint64_t key) const {
  auto it = heat_.find(key);
  return it == heat_.end() ? 0.0 : it->second;
}

KVEvictionRegistry& KVEvictionRegistry::instance() {
  static KVEvictionRegistry r;
  return r;
}

void KVEvictionRegistry::reg(const std::string& name, KVEvictionFactory factory) {
  factories_[name] = std::move(factory);
}

bool KVEvictionRegistry::has(const std::string& name) const { return factories_.count(name) != 0; }

std::unique_ptr<KVEvictionPolicy> KVEvictionRegistry::make(const std::string& name) const {
  auto it = factories_.find(name);
  // An empty factory counts as unknown, since calling it would throw.
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second();
}

std::vector<std::string> KVEvictionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [n, f] : factories_) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

KVEvictionRegistrar::KVEvictionRegistrar(const std::string& name, KVEvictionFactory factory) {
  KVEvictionRegistry::instance().reg(name, std::move(factory));
}

std::unique_ptr<KVEvictionPolicy> make_eviction_policy(const std::string& name) {
  // An unknown name falls through to LRU, so the result is never null.
  if (std::unique_ptr<KVEvictionPolicy> p = KVEvictionRegistry::instance().make(name)) return p;
  return std::make_unique<LruPolicy>();
}

namespace {

const KVEvictionRegistrar reg_fifo("fifo", [] { return std::make_unique<FifoPolicy>(); });
const KVEvictionRegistrar reg_lfu("lfu", [] { return std::make_unique<LfuPolicy>(); });
const KVEvictionRegistrar reg_lru("lru", [] { return std::make_unique<LruPolicy>(); });
const KVEvictionRegistrar reg_noop("noop", [] { return std::make_unique<NoopPolicy>(); });

}  // namespace

}  // namespace vnxp
