// A per-thread scratch buffer for kernels that need temporary room on every
// call: allocated once and kept, instead of a fresh allocation per call.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vnxp::mx::detail {

// A 64-byte aligned buffer, grown on demand and kept (the pool's workers
// live as long as the process). Growing does not keep the contents.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::free(p_); }
  void* get(size_t bytes) {
    if (bytes > cap_) {
      std::free(p_);
      cap_ = (bytes + 4095) / 4096 * 4096;
      p_ = std::aligned_alloc(64, cap_);
      if (!p_) {
        cap_ = 0;
        throw std::bad_alloc();
      }
    }
    return p_;
  }
  // Gives the memory back when it grew beyond `keep` bytes (a long prompt
  // should not pin its buffers for the life of the process).
  void trim(size_t keep) {
    if (cap_ <= keep) return;
    std::free(p_);
    p_ = nullptr;
    cap_ = 0;
  }

 private:
  void* p_ = nullptr;
  size_t cap_ = 0;
};

}  // namespace vnxp::mx::detail
