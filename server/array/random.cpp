#include "server/array/random.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "server/array/internal.hpp"
#include "server/array/ops.hpp"

namespace vnxp::mx::random {

using namespace detail;

namespace {

// splitmix64 stream: one process-wide state advanced by every draw.
struct State {
  std::mutex mu;
  uint64_t s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in the open interval (0, 1).
  double open01() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
};

State& state() {
  static State st;
  return st;
}

// A seeded request's own generator on this thread, when one is in scope.
thread_local uint64_t* t_own_state = nullptr;

// The generator a draw advances: this thread's own one when set (no lock:
// it belongs to this thread while in scope), else the process-wide one,
// locked for the whole draw.
class Draw {
 public:
  Draw() {
    if (t_own_state == nullptr) lock_ = std::unique_lock(state().mu);
  }
  double open01() {
    if (t_own_state == nullptr) return state().open01();
    // The same splitmix64 step as the process-wide state takes.
    uint64_t z = (*t_own_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

ScopedState::ScopedState(uint64_t& own) : prev_(t_own_state) { t_own_state = &own; }
ScopedState::~ScopedState() { t_own_state = prev_; }

void seed(uint64_t seed) {
  std::lock_guard lk(state().mu);
  state().s = seed;
}

array categorical(const array& logits, int axis) {
  const int nd = static_cast<int>(logits.ndim());
  if (nd == 0) fail("[categorical] logits must have at least one dimension.");
  const int ax = normalize_axis(axis, nd, "categorical");
  if (logits.shape(ax) == 0) fail("[categorical] cannot sample from an empty axis.");
  std::vector<int> perm;
  Shape kept;
  for (int i = 0; i < nd; ++i)
    if (i != ax) {
      perm.push_back(i);
      kept.push_back(logits.shape(i));
    }
  perm.push_back(ax);
  array rows = to_f32(contiguous(transpose(logits, perm)));
  const size_t len = static_cast<size_t>(logits.shape(ax));
  const size_t n = shape_size(kept);
  const float* x = reinterpret_cast<const float*>(cdata(rows));
  array out = make_array(kept, uint32);
  uint32_t* o = reinterpret_cast<uint32_t*>(mdata(out));
  Draw draw;
  for (size_t r = 0; r < n; ++r) {
    // Gumbel-max: argmax(logit + Gumbel noise) is a draw from softmax(logits);
    // -inf entries stay -inf and are never chosen.
    const float* row = x + r * len;
    double best = -std::numeric_limits<double>::infinity();
    uint32_t bi = 0;
    bool found = false;
    // Entries of -inf (filtered out by the sampler) take no noise, so a
    // draw over a few candidates costs little even for a large vocabulary.
    for (size_t j = 0; j < len; ++j) {
      if (row[j] == -std::numeric_limits<float>::infinity() || std::isnan(row[j])) continue;
      const double g = -std::log(-std::log(draw.open01()));
      const double v = static_cast<double>(row[j]) + g;
      if (!found || v > best) {
        best = v;
        bi = static_cast<uint32_t>(j);
        found = true;
      }
    }
    o[r] = bi;
  }
  return out;
}

array uniform(float low, float high, const Shape& shape, Dtype dtype) {
  array out = make_array(shape, float32);
  float* o = reinterpret_cast<float*>(mdata(out));
  Draw draw;
  for (size_t i = 0; i < out.size(); ++i) {
    float v = low + static_cast<float>(draw.open01()) * (high - low);
    o[i] = v >= high ? low : v;
  }
  return astype(out, dtype);
}

array normal(const Shape& shape, Dtype dtype) {
  array out = make_array(shape, float32);
  float* o = reinterpret_cast<float*>(mdata(out));
  Draw draw;
  for (size_t i = 0; i < out.size(); ++i) {
    const double u1 = draw.open01(), u2 = draw.open01();
    o[i] = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
  }
  return astype(out, dtype);
}

}  // namespace vnxp::mx::random
