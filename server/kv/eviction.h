// Eviction policies of the KV tier store's host level: which key to move
// to disk when a new page does not fit. Chosen by name (VNXM_KV_EVICT).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vnxp {

class KVEvictionPolicy {
 public:
  virtual ~KVEvictionPolicy() = default;
  virtual void note_insert(uint64_t key) = 0;
  virtual void note_access(uint64_t key) = 0;
  virtual void note_erase(uint64_t key) = 0;
  // The key to move out next; the policy keeps it until note_erase.
  virtual std::optional<uint64_t> victim() = 0;
  virtual std::string name() const = 0;
};

// Insertion order; LRU moves a read key to the back.
class FifoPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t key) override;
  void note_access(uint64_t key) override;
  void note_erase(uint64_t key) override;
  std::optional<uint64_t> victim() override;
  std::string name() const override { return "fifo"; }

 protected:
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> pos_;
};

class LruPolicy : public FifoPolicy {
 public:
  void note_access(uint64_t key) override;
  std::string name() const override { return "lru"; }
};

// Least heat (1 at insert, +1 per read, decayed by 0.9 at every erase),
// oldest first among equals; keeps proposing its last victim until that
// key is clearly hotter than the coldest.
class LfuPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t key) override;
  void note_access(uint64_t key) override;
  void note_erase(uint64_t key) override;
  std::optional<uint64_t> victim() override;
  std::string name() const override { return "lfu"; }
  double heat(uint64_t key) const;
  // For tests of the hysteresis.
  void set_heat(uint64_t key, double h) { heat_[key] = h; }

 private:
  std::unordered_map<uint64_t, double> heat_;
  std::unordered_map<uint64_t, uint64_t> order_;
  uint64_t next_seq_ = 0;
  std::optional<uint64_t> sticky_;
};

// Never proposes a victim: pages that do not fit go straight to disk.
class NoopPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t) override {}
  void note_access(uint64_t) override {}
  void note_erase(uint64_t) override {}
  std::optional<uint64_t> victim() override { return std::nullopt; }
  std::string name() const override { return "noop"; }
};

using KVEvictionFactory = std::function<std::unique_ptr<KVEvictionPolicy>()>;

class KVEvictionRegistry {
 public:
  static KVEvictionRegistry& instance();
  void reg(const std::string& name, KVEvictionFactory factory);
  bool has(const std::string& name) const;
  std::unique_ptr<KVEvictionPolicy> make(const std::string& name) const;
  // Ascending byte order.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, KVEvictionFactory> factories_;
};

struct KVEvictionRegistrar {
  KVEvictionRegistrar(const std::string& name, KVEvictionFactory factory);
};

// The registered policy of that name (case-sensitive), else LRU.
std::unique_ptr<KVEvictionPolicy> make_eviction_policy(const std::string& name);

}  // namespace vnxp
