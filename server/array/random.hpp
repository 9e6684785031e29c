// The process-wide random state of the array layer. It is seeded from the
// clock at start-up and advanced by every draw.
#pragma once

#include <cstdint>

#include "server/array/array.hpp"

namespace vnxp::mx::random {

void seed(uint64_t seed);

// While alive, draws made on this thread advance `own` (a generator state
// as seed() sets it) instead of the process-wide state: a seeded request
// keeps its own sequence of draws whatever else is drawn beside it.
class ScopedState {
 public:
  explicit ScopedState(uint64_t& own);
  ~ScopedState();
  ScopedState(const ScopedState&) = delete;
  ScopedState& operator=(const ScopedState&) = delete;

 private:
  uint64_t* prev_;
};

// One index per row of `logits` along `axis`, drawn with probability
// softmax(logits); entries of -inf are never drawn (a row with nothing
// else gives 0). Result: uint32 with the axis removed.
array categorical(const array& logits, int axis = -1);

// Uniform floats in [low, high).
array uniform(float low, float high, const Shape& shape, Dtype dtype = float32);
// Standard normal floats.
array normal(const Shape& shape, Dtype dtype = float32);

}  // namespace vnxp::mx::random
