/*
 * Loads named layer groups from a folder and can fetch the next one on a background thread. Plain
 * shards come back mapped and are paged in by materialize, while compressed shards are fully
 * decoded during the load. TieredPersister puts a least-recently-used cache in front of another
 * persister. PrefetchWorker holds one pending load as a future; take() hands over its result or
 * loads on the calling thread.
 */
#include "server/wstream/persister.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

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
  // load_layer does not test the marker, so this is the check that tells a finished shard from a
  // partly written one.
  return fs::exists(p) && fs::exists(p + ".done");
}

GroupMap CompressedPersister::load_layer(const std::string& key) {
  const std::string path = compressed_shard_path(folder_, key, format_);
  const QzRecords records = read_compressed_shard(path);
  GroupMap out;
  // Slices of the records' values, decoded on all CPUs into the arrays'
  // own buffers (one thread took 12 s for a 2,048 x 128,256 embedding).
  struct Slice {
    // Points into the records and into buffers owned by the arrays in the result; both must
    // outlive the threads, which are joined before the function returns.
    const QuantBlock* block;
    float* out;
    size_t lo, hi;
  };
  // About a million elements per slice: the 2,048 x 128,256 embedding gives 251 slices, the last
  // one half full.
  constexpr size_t kSlice = size_t{1} << 20;
  std::vector<Slice> slices;
  for (const auto& [name, block] : records) {
    // The first record of a repeated name wins. Skipping the later one here also keeps slices from
    // being queued for an array that would not be stored.
    if (out.count(name) != 0) continue;
    mx::Shape shape;
    for (uint64_t d : block.shape) {
      // Array dimensions are int32, so a larger one would change its value in the cast below.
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
  // hardware_concurrency may return 0 when the count is unknown.
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min(slices.size(), cpus);
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    try {
      // The atomic counter gives each index to one thread, so no two threads write the same
      // elements.
      for (size_t i = next++; i < slices.size(); i = next++)
        dequantize_range(*slices[i].block, slices[i].out, slices[i].lo, slices[i].hi);
    } catch (...) {
      // An exception leaving a thread's function would end the process. The first one is kept for
      // the caller, and moving the counter to the end stops the other threads after their current
      // slice.
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
      next = slices.size();
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too. Without slices no thread is started and
  // work() returns at once.
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: this one decodes the rest
    }
  }
  work();
  // Every started thread must be joined before the rethrow, since destroying a joinable one ends
  // the process. After the joins, failure can be read without the mutex.
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

bool CompressedPersister::split_exists(const std::string& key) {
  // No marker is needed here: write_compressed_shard renames a finished file into place, so a file
  // under this name is complete.
  return fs::exists(compressed_shard_path(folder_, key, format_));
}

GroupMap MLXShardPersister::load_layer(const std::string&) {
  throw std::runtime_error("MLXShardPersister::load_layer: not yet implemented");
}

bool MLXShardPersister::split_exists(const std::string& key) {
  return fs::exists(folder_ + "/" + key + ".mlx.npz");
}

LRULayerCache::LRULayerCache(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

std::optional<GroupMap> LRULayerCache::get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // splice moves the node without invalidating iterators, so the one stored in index_ stays
  // usable.
  recency_.splice(recency_.begin(), recency_, it->second.second);
  return it->second.first;
}

void LRULayerCache::put(const std::string& key, GroupMap map) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second.first = std::move(map);
    recency_.splice(recency_.begin(), recency_, it->second.second);
    return;
  }
  // The back of the list is the least recent key. With capacity 2, after put a, put b, get a, a
  // put of c drops b.
  if (index_.size() >= capacity_ && !recency_.empty()) {
    index_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(key);
  index_.emplace(key, std::make_pair(std::move(map), recency_.begin()));
}

void LRULayerCache::evict(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  // The list node goes first, because erasing the index entry destroys the iterator that finds it.
  recency_.erase(it->second.second);
  index_.erase(it);
}

void LRULayerCache::clear() {
  index_.clear();
  recency_.clear();
}

GroupMap TieredPersister::load_layer(const std::string& key) {
  if (auto hit = cache_.get(key)) return std::move(*hit);
  // A throwing load leaves before put, so failures are not cached.
  GroupMap g = inner_->load_layer(key);
  cache_.put(key, g);
  return g;
}

void materialize(const GroupMap& group) {
  static const uintptr_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return static_cast<uintptr_t>(p > 0 ? p : 4096);
  }();
  // Being volatile, it keeps the compiler from dropping the reads below, whose results are not
  // used otherwise.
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
    // madvise needs a page-aligned start, so lo is rounded down: with 4,096-byte pages 0x12345
    // becomes 0x12000. The end may stay unaligned, as the kernel rounds the length up.
    const uintptr_t hi = reinterpret_cast<uintptr_t>(p) + n;
    if (::madvise(reinterpret_cast<void*>(lo), hi - lo, kMadvPopulateRead) == 0) continue;
    unsigned char acc = 0;
    for (size_t i = 0; i < n; i += page) acc ^= p[i];
    // The steps start at p, which may lie inside a page, and can miss the last one: 200 bytes
    // starting at offset 4,000 of a 4,096-byte page reach a second page that only this read
    // touches.
    acc ^= p[n - 1];
    sink = sink ^ acc;
  }
  (void)sink;
}

PrefetchWorker::~PrefetchWorker() {
  std::lock_guard<std::mutex> lock(mu_);
  // The detached thread uses this object and the persister, so destruction waits for it. wait()
  // rather than get() keeps a failed load from throwing out of the destructor.
  if (pending_.valid()) pending_.wait();
}

void PrefetchWorker::prefetch(const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_key_ == key) return;
  if (pending_.valid()) {
    // Moved out before get(), so pending_ is already empty if this throws; a later take() then
    // loads on its own thread.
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
  // Detaching loses no errors: the packaged_task stores an exception in the future, and get()
  // rethrows it.
  std::thread(std::move(task)).detach();
}

GroupMap PrefetchWorker::take(const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_key_ == key && pending_.valid()) {
    std::future<GroupMap> f = std::move(pending_);
    // Unlocked while waiting, so has_pending does not block for the length of a load. The key
    // stays set until the result is in, and a prefetch of the same key meanwhile starts nothing.
    lock.unlock();
    GroupMap g = f.get();
    std::lock_guard<std::mutex> relock(mu_);
    pending_key_.clear();
    return g;
  }
  lock.unlock();
  // A load made here is not materialized, so a plain shard is paged in as it is used.
  return persister_.load_layer(key);
}

bool PrefetchWorker::has_pending(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_key_.empty() && pending_key_ == key && pending_.valid();
}

}  // namespace vnxp
