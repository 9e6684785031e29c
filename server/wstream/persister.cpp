#include "server/wstream/persister.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"

namespace vnxp {

namespace fs = std::filesystem;

namespace {
// MADV_POPULATE_READ (Linux 5.14), spelled out for older headers.
constexpr int kMadvPopulateRead = 22;
}  // namespace

ModelPersister::~ModelPersister() = default;

GroupMap SafetensorsPersister::load_layer(const std::string& key) {
  return mx::load_safetensors(folder_ + "/" + key + ".safetensors").first;
}

bool SafetensorsPersister::split_exists(const std::string& key) {
  const std::string p = folder_ + "/" + key + ".safetensors";
  return fs::exists(p) && fs::exists(p + ".done");
}

GroupMap CompressedPersister::load_layer(const std::string& key) {
  const std::string path = compressed_shard_path(folder_, key, format_);
  const QzRecords records = read_compressed_shard(path);
  GroupMap out;
  // Slices of the records' values, decoded on all CPUs into the arrays'
  // own buffers (one thread took 12 s for a 2,048 x 128,256 embedding).
  struct Slice {
    const QuantBlock* block;
    float* out;
    size_t lo, hi;
  };
  constexpr size_t kSlice = size_t{1} << 20;
  std::vector<Slice> slices;
  for (const auto& [name, block] : records) {
    if (out.count(name) != 0) continue;
    mx::Shape shape;
    for (uint64_t d : block.shape) {
      if (d > static_cast<uint64_t>(INT32_MAX))
        throw std::runtime_error("read_compressed_shard: tensor '" + printable_name(name) + "' is too large in " + path);
      shape.push_back(static_cast<int32_t>(d));
    }
    // The reader checked the counts; this guards the array against reading
    // past the decoded values all the same.
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    if (dequantized_count(block) != n)
      throw std::runtime_error("read_compressed_shard: tensor '" + printable_name(name) +
                               "' decodes to the wrong element count in " + path);
    mx::array a = mx::zeros(shape, mx::float32);
    for (size_t lo = 0; lo < n; lo += kSlice) slices.push_back({&block, a.data<float>(), lo, std::min(n, lo + kSlice)});
    out.emplace(name, std::move(a));
  }
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min(slices.size(), cpus);
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    try {
      for (size_t i = next++; i < slices.size(); i = next++)
        dequantize_range(*slices[i].block, slices[i].out, slices[i].lo, slices[i].hi);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
      next = slices.size();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: this one decodes the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

bool CompressedPersister::split_exists(const std::string& key) {
  return fs::exists(compressed_shard_path(folder_, key, format_));
}

LRULayerCache::LRULayerCache(size_t capacity, uint64_t budget_bytes)
    : capacity_(capacity < 1 ? 1 : capacity), budget_(budget_bytes) {}

std::optional<GroupMap> LRULayerCache::get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, it->second.pos);
  return it->second.map;
}

void LRULayerCache::put(const std::string& key, GroupMap map) {
  uint64_t n = 0;
  for (const auto& [name, a] : map) n += a.nbytes();
  if (n > budget_) return;
  evict(key);
  while (!recency_.empty() && (index_.size() >= capacity_ || bytes_ + n > budget_)) evict(recency_.back());
  recency_.push_front(key);
  index_.emplace(key, Entry{std::move(map), n, recency_.begin()});
  bytes_ += n;
}

void LRULayerCache::evict(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  bytes_ -= it->second.bytes;
  recency_.erase(it->second.pos);
  index_.erase(it);
}

void LRULayerCache::clear() {
  index_.clear();
  recency_.clear();
  bytes_ = 0;
}

std::optional<GroupMap> SharedLayerCache::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.get(key);
}

void SharedLayerCache::put(const std::string& key, GroupMap map) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.put(key, std::move(map));
}

size_t SharedLayerCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.size();
}

uint64_t SharedLayerCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.bytes();
}

void SharedLayerCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.clear();
}

GroupMap TieredPersister::load_layer(const std::string& key) {
  if (auto hit = cache_->get(key)) return std::move(*hit);
  GroupMap g = inner_->load_layer(key);
  cache_->put(key, g);
  return g;
}

namespace {

// What identifies the shards a tier was filled from: every entry of the
// split folder by name, type, size, inode and modification time. A re-split
// or a new compression changes it. The folder is read through one
// descriptor (no links followed) and at most kMaxStampEntries entries count;
// an unreadable folder gives an empty stamp, which matches no tier.
constexpr size_t kMaxStampEntries = 1 << 16;

std::string folder_stamp(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  std::vector<std::string> rows;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (rows.size() >= kMaxStampEntries) break;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    rows.push_back(name + '\0' + std::to_string(st.st_mode) + ':' + std::to_string(st.st_size) + ':' +
                   std::to_string(st.st_ino) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                   std::to_string(st.st_mtim.tv_nsec) + '/' + std::to_string(st.st_ctim.tv_sec) + '.' +
                   std::to_string(st.st_ctim.tv_nsec));
  }
  ::closedir(dir);
  std::sort(rows.begin(), rows.end());
  std::string out = "dir";
  for (const std::string& r : rows) (out += r) += '\n';
  return out;
}

struct RamTier {
  std::string split;
  CompressFormat format = CompressFormat::None;
  std::string stamp;
  size_t capacity = 0;
  uint64_t budget = 0;
  std::shared_ptr<SharedLayerCache> cache;
};

std::mutex& tier_mutex() {
  static std::mutex mu;
  return mu;
}

RamTier& tier() {
  static RamTier t;
  return t;
}

}  // namespace

std::shared_ptr<SharedLayerCache> ram_tier_for(const std::string& split, CompressFormat format, size_t capacity,
                                               uint64_t budget_bytes) {
  std::string stamp = folder_stamp(split);
  std::shared_ptr<SharedLayerCache> old;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(tier_mutex());
  RamTier& t = tier();
  if (t.cache && !stamp.empty() && t.split == split && t.format == format && t.stamp == stamp &&
      t.capacity == capacity && t.budget == budget_bytes)
    return t.cache;
  old = std::move(t.cache);
  t = RamTier{split, format, std::move(stamp), capacity, budget_bytes,
              std::make_shared<SharedLayerCache>(capacity, budget_bytes)};
  return t.cache;
}

void drop_ram_tier() {
  std::shared_ptr<SharedLayerCache> old;
  std::lock_guard<std::mutex> lock(tier_mutex());
  old = std::move(tier().cache);
  tier() = RamTier{};
}

size_t ram_tier_groups() {
  std::lock_guard<std::mutex> lock(tier_mutex());
  return tier().cache ? tier().cache->size() : 0;
}

uint64_t ram_tier_bytes() {
  std::lock_guard<std::mutex> lock(tier_mutex());
  return tier().cache ? tier().cache->bytes() : 0;
}

uint64_t default_ram_tier_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 4ull << 30;
  return static_cast<uint64_t>(pages) / 2 * static_cast<uint64_t>(page);
}

void materialize(const GroupMap& group) {
  static const uintptr_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return static_cast<uintptr_t>(p > 0 ? p : 4096);
  }();
  volatile unsigned char sink = 0;
  for (const auto& [name, a] : group) {
    const auto* p = static_cast<const unsigned char*>(a.raw_data());
    const size_t n = a.nbytes();
    if (p == nullptr || n == 0) continue;
    // One call maps the whole range in (the kernel reads what the page
    // cache lacks); a page fault per page costs far more. Touching every
    // page remains where the call is refused (older kernels, a file cut
    // short, whose pages the mapping's SIGBUS handler then accounts for).
    const uintptr_t lo = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(p) + n;
    if (::madvise(reinterpret_cast<void*>(lo), hi - lo, kMadvPopulateRead) == 0) continue;
    unsigned char acc = 0;
    for (size_t i = 0; i < n; i += page) acc ^= p[i];
    acc ^= p[n - 1];
    sink = sink ^ acc;
  }
  (void)sink;
}

PrefetchWorker::~PrefetchWorker() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_.valid()) pending_.wait();
}

void PrefetchWorker::prefetch(const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_key_ == key) return;
  if (pending_.valid()) {
    std::future<GroupMap> earlier = std::move(pending_);
    earlier.get();  // rethrows the earlier load's failure; the pending key stays
  }
  pending_key_ = key;
  std::packaged_task<GroupMap()> task([this, key] {
    GroupMap g = persister_.load_layer(key);
    materialize(g);
    return g;
  });
  pending_ = task.get_future();
  std::thread(std::move(task)).detach();
}

GroupMap PrefetchWorker::take(const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_key_ == key && pending_.valid()) {
    std::future<GroupMap> f = std::move(pending_);
    lock.unlock();
    GroupMap g = f.get();
    std::lock_guard<std::mutex> relock(mu_);
    pending_key_.clear();
    return g;
  }
  lock.unlock();
  return persister_.load_layer(key);
}

bool PrefetchWorker::has_pending(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_key_.empty() && pending_key_ == key && pending_.valid();
}

}  // namespace vnxp
