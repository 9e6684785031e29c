#include "server/array/array.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "server/array/compile.hpp"
#include "server/array/internal.hpp"
#include "server/array/kernels.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx {

namespace {
constexpr Dtype kAllDtypes[] = {bool_, uint8,   uint16,  uint32,  uint64,  int8,     int16,
                                int32, int64,   float16, float32, float64, bfloat16, complex64};
}

Dtype dtype_from_code(int code) {
  if (code < 0 || code > 13) throw std::invalid_argument(fmt::format("unknown dtype code {}", code));
  return kAllDtypes[code];
}

const char* dtype_name(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_: return "bool";
    case Dtype::Val::uint8: return "uint8";
    case Dtype::Val::uint16: return "uint16";
    case Dtype::Val::uint32: return "uint32";
    case Dtype::Val::uint64: return "uint64";
    case Dtype::Val::int8: return "int8";
    case Dtype::Val::int16: return "int16";
    case Dtype::Val::int32: return "int32";
    case Dtype::Val::int64: return "int64";
    case Dtype::Val::float16: return "float16";
    case Dtype::Val::float32: return "float32";
    case Dtype::Val::float64: return "float64";
    case Dtype::Val::bfloat16: return "bfloat16";
    case Dtype::Val::complex64: return "complex64";
  }
  return "unknown";
}

bool is_floating_point(Dtype t) { return t == float16 || t == float32 || t == float64 || t == bfloat16; }
bool is_unsigned(Dtype t) { return t == bool_ || t == uint8 || t == uint16 || t == uint32 || t == uint64; }
bool is_integral(Dtype t) { return !is_floating_point(t) && t != complex64; }

Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == complex64 || b == complex64) return complex64;
  const bool fa = is_floating_point(a), fb = is_floating_point(b);
  if (fa && fb) {
    if (a == float64 || b == float64) return float64;
    return float32;  // f16+bf16, or a half with f32
  }
  if (fa) return a;
  if (fb) return b;
  if (a == bool_) return b;
  if (b == bool_) return a;
  const bool ua = is_unsigned(a), ub = is_unsigned(b);
  if (ua == ub) return a.size >= b.size ? a : b;
  const Dtype u = ua ? a : b, s = ua ? b : a;
  if (s.size > u.size) return s;
  switch (u.size) {
    case 1: return int16;
    case 2: return int32;
    case 4: return int64;
    default: return float32;
  }
}

namespace detail {

namespace {

// Every operation returns a fresh array, so a forward pass frees and
// allocates the same few activation sizes over and over. By default glibc
// gives blocks above 128 KiB straight back to the system and takes them
// anew, and every new page is a page fault; keeping freed memory in the
// heap (blocks up to 32 MiB from the heap, no trimming below 1 GiB, 64 MiB
// of slack on each growth) lets the next step reuse it. Tuning given in
// GLIBC_TUNABLES is left as it is.
struct HeapReuse {
  HeapReuse() {
    if (std::getenv("GLIBC_TUNABLES")) return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
  }
} heap_reuse;

}  // namespace

void fail(const std::string& msg) { throw std::invalid_argument(msg); }

namespace {

// Arrays of 64 KiB and more live in blocks mapped from the system in whole
// pages, and freed blocks are kept for the next array of the same size. A
// forward pass allocates the same few sizes again and again: the first
// pass takes a few dozen page faults instead of tens of thousands, and later
// passes none. Past the budget the blocks freed longest ago go back to the
// system, so a long prompt's blocks do not crowd out the sizes the requests
// after it use. Two such caches: blocks of 2 MiB and more (a prompt's
// activations) in whole 2 MiB pages asked for as transparent huge pages,
// and the sizes between (a recurrent layer's state, a streamed expert's
// tensors: malloc gave these fresh pages at every allocation) in 64 KiB
// steps.
class BlockCache {
 public:
  // `page`: the size blocks come in; `huge`: blocks start on a page
  // boundary and are asked for as huge pages; `keep`: freed bytes kept at
  // most.
  BlockCache(size_t page, bool huge, size_t keep) : page_(page), huge_(huge), keep_(keep) {}

  // The block size that holds nbytes.
  size_t whole_pages(size_t nbytes) const { return (nbytes + page_ - 1) / page_ * page_; }

  // A block of at least `bytes` (whole pages); `bytes` becomes its size: a
  // kept one of that size, else the smallest kept one up to a quarter
  // larger (prompts of similar lengths reuse each other's blocks), else a
  // new one.
  void* get(size_t& bytes) {
    {
      std::lock_guard lock(mu_);
      for (auto it = by_size_.lower_bound(bytes); it != by_size_.end() && it->first <= bytes + bytes / 4; ++it) {
        if (it->second.empty()) continue;
        // The newest block of this size (its pages are the likeliest to
        // still be in the caches).
        const auto node = it->second.back();
        it->second.pop_back();
        void* p = node->p;
        bytes = it->first;
        lru_.erase(node);
        kept_ -= bytes;
        return p;
      }
    }
    if (!huge_) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    // Over-map by one page and cut the ends off, so the block starts on a
    // page boundary (huge pages need it).
    void* raw = mmap(nullptr, bytes + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + page_ - 1) / page_ * page_;
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + bytes + page_;
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    auto* p = reinterpret_cast<void*>(aligned);
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
  }

  void put(void* p, size_t bytes) {
    std::vector<Block> gone;
    {
      std::lock_guard lock(mu_);
      lru_.push_front(Block{p, bytes});
      by_size_[bytes].push_back(lru_.begin());
      kept_ += bytes;
      evict(keep_, gone);
    }
    for (const Block& b : gone) munmap(b.p, b.bytes);
  }

  // Gives every kept block back to the system.
  void drop_all() {
    std::vector<Block> gone;
    {
      std::lock_guard lock(mu_);
      evict(0, gone);
    }
    for (const Block& b : gone) munmap(b.p, b.bytes);
  }

  size_t kept(size_t bytes) {
    std::lock_guard lock(mu_);
    auto it = by_size_.find(bytes);
    return it == by_size_.end() ? 0 : it->second.size();
  }

 private:
  struct Block {
    void* p;
    size_t bytes;
  };
  // Takes the blocks freed longest ago out (under mu_) until at most
  // `limit` bytes stay kept; the caller unmaps `gone` outside the lock.
  void evict(size_t limit, std::vector<Block>& gone) {
    while (kept_ > limit) {
      const Block old = lru_.back();
      // The oldest block of its size is the first of its list.
      auto& list = by_size_[old.bytes];
      list.erase(list.begin());
      lru_.pop_back();
      kept_ -= old.bytes;
      gone.push_back(old);
    }
  }
  const size_t page_;
  const bool huge_;
  const size_t keep_;
  std::mutex mu_;
  std::list<Block> lru_;  // newest first
  std::map<size_t, std::vector<std::list<Block>::iterator>> by_size_;  // oldest first
  size_t kept_ = 0;
};

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMediumMin = size_t{64} << 10;

// Array data under 64 KiB comes from per-thread lists of freed blocks in
// power-of-two sizes: a decode step makes and drops a few hundred small
// arrays, and malloc took about a microsecond for each of the 4 KiB ones
// (requests of 1 KiB and more consolidate its fast bins every time). A
// block freed on another thread joins that thread's lists.
class SmallBlocks {
 public:
  static constexpr int kMinShift = 6, kMaxShift = 16;  // 64 B .. 64 KiB
  static constexpr size_t kKeepPerSize = 16;
  static constexpr size_t kKeepBytes = size_t{1} << 20;

  static int shift_for(size_t bytes) {
    int s = kMinShift;
    while ((size_t{1} << s) < bytes) ++s;
    return s;
  }
  SmallBlocks() {
    for (auto& list : free_) list.reserve(kKeepPerSize);
  }
  ~SmallBlocks() {
    gone_ = true;
    for (auto& list : free_)
      for (void* p : list) std::free(p);
  }
  void* get(int shift) {
    auto& list = free_[shift - kMinShift];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      kept_ -= size_t{1} << shift;
      return p;
    }
    void* p = std::aligned_alloc(64, size_t{1} << shift);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void put(void* p, int shift) {
    // A thread's lists are gone once its thread-local objects are destroyed.
    if (gone_) {
      std::free(p);
      return;
    }
    SmallBlocks& self = mine();
    auto& list = self.free_[shift - kMinShift];
    const size_t bytes = size_t{1} << shift;
    if (list.size() < kKeepPerSize && self.kept_ + bytes <= kKeepBytes) {
      list.push_back(p);
      self.kept_ += bytes;
      return;
    }
    std::free(p);
  }
  static SmallBlocks& mine() {
    thread_local SmallBlocks blocks;
    return blocks;
  }

 private:
  static thread_local bool gone_;
  std::vector<void*> free_[kMaxShift - kMinShift + 1];
  size_t kept_ = 0;
};

thread_local bool SmallBlocks::gone_ = false;

// Never destroyed: arrays may be freed during static destruction.
BlockCache& large_blocks() {
  static auto* blocks = new BlockCache(kHugePage, true, size_t{512} << 20);
  return *blocks;
}
BlockCache& medium_blocks() {
  static auto* blocks = new BlockCache(kMediumMin, false, size_t{256} << 20);
  return *blocks;
}

}  // namespace

size_t kept_large_blocks(size_t nbytes) {
  BlockCache& cache = nbytes >= kHugePage ? large_blocks() : medium_blocks();
  return cache.kept(cache.whole_pages(nbytes));
}

void drop_kept_blocks() {
  large_blocks().drop_all();
  medium_blocks().drop_all();
}

std::shared_ptr<char> allocate(size_t nbytes) {
  if (nbytes <= (size_t{1} << SmallBlocks::kMaxShift)) {
    const int shift = SmallBlocks::shift_for(nbytes);
    void* p = SmallBlocks::mine().get(shift);
    return std::shared_ptr<char>(static_cast<char*>(p), [shift](char* q) { SmallBlocks::put(q, shift); });
  }
  BlockCache& cache = nbytes >= kHugePage ? large_blocks() : medium_blocks();
  size_t bytes = cache.whole_pages(nbytes);
  void* p = cache.get(bytes);
  return std::shared_ptr<char>(static_cast<char*>(p), [&cache, bytes](char* q) { cache.put(q, bytes); });
}

Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) s[i] = s[i + 1] * shape[i + 1];
  return s;
}

size_t shape_size(const Shape& shape) {
  size_t n = 1;
  for (auto d : shape) n *= static_cast<size_t>(d);
  return n;
}

std::string shape_str(const Shape& shape) { return fmt::format("({})", fmt::join(shape, ",")); }

array make_array(const Shape& shape, Dtype dtype) {
  for (auto d : shape)
    if (d < 0) fail(fmt::format("negative dimension in shape {}", shape_str(shape)));
  auto d = std::make_shared<ArrayDesc>();
  d->shape = shape;
  d->strides = row_major_strides(shape);
  d->dtype = dtype;
  d->size = shape_size(shape);
  d->contiguous = true;
  d->data = allocate(d->size * dtype.size);
  return array(std::move(d));
}

static bool is_row_major(const Shape& shape, const Strides& strides) {
  int64_t expect = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) return false;
    expect *= shape[i];
  }
  return true;
}

array make_view(std::shared_ptr<char> data, Shape shape, Strides strides, Dtype dtype) {
  auto d = std::make_shared<ArrayDesc>();
  d->size = shape_size(shape);
  d->contiguous = is_row_major(shape, strides);
  d->shape = std::move(shape);
  d->strides = std::move(strides);
  d->dtype = dtype;
  d->data = std::move(data);
  return array(std::move(d));
}

View view_of(const array& a) {
  auto& d = *a.desc();
  std::lock_guard lock(d.mu);
  return View{d.data.get(), d.shape, d.strides, d.dtype, d.size, d.contiguous, d.data};
}

int normalize_axis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) fail(fmt::format("[{}] axis {} is out of bounds for an array with {} dimensions", op, axis, ndim));
  return a;
}

namespace {
template <typename S>
void convert_from(const S* s, Dtype ddt, void* dst, size_t n) {
  VNX_DISPATCH_ALL(ddt, {
    T* d = static_cast<T*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = convert_value<T>(s[i]);
  });
}
}  // namespace

namespace {
void convert_serial(const void* src, Dtype sdt, void* dst, Dtype ddt, size_t n);
}

void convert(const void* src, Dtype sdt, void* dst, Dtype ddt, size_t n) {
  constexpr size_t kParallel = size_t{1} << 20;
  if (n < kParallel) {
    convert_serial(src, sdt, dst, ddt, n);
    return;
  }
  // Large conversions (weights for a product) are spread over the pool.
  const char* s = static_cast<const char*>(src);
  char* d = static_cast<char*>(dst);
  parallel_for(n, kParallel / 8, [&](size_t b, size_t e) {
    convert_serial(s + b * sdt.size, sdt, d + b * ddt.size, ddt, e - b);
  });
}

namespace {
void convert_serial(const void* src, Dtype sdt, void* dst, Dtype ddt, size_t n) {
  if (n == 0) return;  // an empty array's data may be no pointer at all
  if (sdt == ddt) {
    std::memcpy(dst, src, n * sdt.size);
    return;
  }
  if (sdt == bfloat16 && ddt == float32) {
    const uint16_t* s = static_cast<const uint16_t*>(src);
    float* d = static_cast<float*>(dst);
    if (widen_bf16(s, d, n)) return;
    for (size_t i = 0; i < n; ++i) d[i] = bf16_bits_to_float(s[i]);
    return;
  }
  // Every product's float32 result on its way to a bfloat16 model.
  if (sdt == float32 && ddt == bfloat16 && narrow_to_bf16(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n))
    return;
  VNX_DISPATCH_ALL(sdt, { convert_from(static_cast<const T*>(src), ddt, dst, n); });
}
}  // namespace

namespace {
void copy_strided(const View& v, void* dst, Dtype ddt);
}

void copy_to_contiguous(const View& v, void* dst, Dtype ddt) {
  if (v.contiguous) {
    convert(v.ptr, v.dtype, dst, ddt, v.size);
    return;
  }
  // Large views (transposed activations) are copied on the pool, split
  // along their first axis longer than one.
  constexpr size_t kParallel = size_t{1} << 18;
  size_t axis = 0;
  while (axis < v.shape.size() && v.shape[axis] == 1) ++axis;
  if (v.size < kParallel || axis + 1 >= v.shape.size()) {
    copy_strided(v, dst, ddt);
    return;
  }
  const size_t outer = static_cast<size_t>(v.shape[axis]), inner = v.size / outer;
  parallel_for(outer, 1, [&](size_t b, size_t e) {
    View part = v;
    part.ptr = v.ptr + static_cast<int64_t>(b) * v.strides[axis] * static_cast<int64_t>(v.dtype.size);
    part.shape[axis] = static_cast<int32_t>(e - b);
    part.size = (e - b) * inner;
    copy_strided(part, static_cast<char*>(dst) + b * inner * ddt.size, ddt);
  });
}

namespace {
void copy_strided(const View& v, void* dst, Dtype ddt) {
  Strides out = row_major_strides(v.shape);
  std::array<const Strides*, 2> st{&v.strides, &out};
  const size_t ss = v.dtype.size, ds = ddt.size;
  char* d = static_cast<char*>(dst);
  if (v.dtype == ddt) {
    for_each_row<2>(v.shape, st, [&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& in) {
      const char* s = v.ptr + off[0] * static_cast<int64_t>(ss);
      char* o = d + off[1] * static_cast<int64_t>(ds);
      if (in[0] == 1) {
        std::memcpy(o, s, n * ss);
      } else {
        for (int64_t i = 0; i < n; ++i) std::memcpy(o + i * ss, s + i * in[0] * static_cast<int64_t>(ss), ss);
      }
    });
    return;
  }
  VNX_DISPATCH_ALL(v.dtype, {
    using S = T;
    const S* s = reinterpret_cast<const S*>(v.ptr);
    VNX_DISPATCH_ALL(ddt, {
      T* o = reinterpret_cast<T*>(d);
      for_each_row<2>(v.shape, st, [&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& in) {
        for (int64_t i = 0; i < n; ++i) o[off[1] + i * in[1]] = convert_value<T>(s[off[0] + i * in[0]]);
      });
    });
  });
}
}  // namespace

array contiguous(const array& a) {
  a.raw_data();
  return a;
}

array cast(const array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  View v = view_of(a);
  array out = make_array(v.shape, dtype);
  copy_to_contiguous(v, mdata(out), dtype);
  return out;
}

array to_f32(const array& a) { return cast(a, float32); }

}  // namespace detail

using namespace detail;

array::array() : array(make_array(Shape{0}, float32)) {}

array::array(const void* src, Dtype src_dtype, Shape shape, Dtype dtype) : array(make_array(shape, dtype)) {
  convert(src, src_dtype, desc_->data.get(), dtype, desc_->size);
}

array::array(std::initializer_list<float> values)
    : array(std::vector<float>(values), Shape{static_cast<int32_t>(values.size())}, float32) {}

array::array(std::initializer_list<int> values, Dtype dtype)
    : array(std::vector<int>(values), Shape{static_cast<int32_t>(values.size())}, dtype) {}

array array::from_bytes(const void* bytes, Shape shape, Dtype dtype) {
  array out = make_array(shape, dtype);
  const size_t n = out.nbytes();
  char* dst = out.desc()->data.get();
  const auto* src = static_cast<const char*>(bytes);
  // A large copy (a streamed expert's weights, read from the file's pages)
  // runs on the worker pool: one thread copies at a fraction of the
  // memory's speed.
  constexpr size_t kPiece = size_t{64} << 10;
  if (n >= 8 * kPiece) {
    parallel_for((n + kPiece - 1) / kPiece, 2, [&](size_t b, size_t e) {
      std::memcpy(dst + b * kPiece, src + b * kPiece, std::min(n, e * kPiece) - b * kPiece);
    });
  } else if (n) {
    std::memcpy(dst, src, n);
  }
  return out;
}

Shape array::checked(size_t count, Shape shape) {
  for (auto d : shape)
    if (d < 0) fail(fmt::format("negative dimension in shape {}", shape_str(shape)));
  if (shape_size(shape) != count)
    fail(fmt::format("cannot make an array of shape {} from {} values", shape_str(shape), count));
  return shape;
}

Dtype array::dtype() const { return desc_->dtype; }
const Shape& array::shape() const { return desc_->shape; }
int32_t array::shape(int dim) const {
  const int n = static_cast<int>(desc_->shape.size());
  const int d = dim < 0 ? dim + n : dim;
  if (d < 0 || d >= n) throw std::out_of_range("SmallVector out of range.");
  return desc_->shape[d];
}
size_t array::ndim() const { return desc_->shape.size(); }
size_t array::size() const { return desc_->size; }
size_t array::nbytes() const { return desc_->size * desc_->dtype.size; }
std::uintptr_t array::id() const { return reinterpret_cast<std::uintptr_t>(desc_.get()); }

void* array::raw_data() const {
  auto& d = *desc_;
  std::lock_guard lock(d.mu);
  if (!d.contiguous) {
    View v{d.data.get(), d.shape, d.strides, d.dtype, d.size, false, d.data};
    auto buf = allocate(d.size * d.dtype.size);
    copy_to_contiguous(v, buf.get(), d.dtype);
    d.data = std::move(buf);
    d.strides = row_major_strides(d.shape);
    d.contiguous = true;
  }
  return d.data.get();
}

void array::item_into(void* out, Dtype as) const {
  if (size() != 1) throw std::invalid_argument("item can only be called on arrays of size 1.");
  convert(raw_data(), dtype(), out, as, 1);
}

void eval(const std::vector<array>&) {}
void async_eval(const std::vector<array>&) {}

CompiledFn compile(CompiledFn fn, bool) { return fn; }

}  // namespace vnxp::mx
