// The memory that requests being served hold at once: parsed bodies,
// rendered prompts and decoded images. Each request charges what its next
// step will hold before taking it, so many large requests at once are
// refused rather than taking the machine's memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace vnxp {

// What all requests together may hold.
inline constexpr uint64_t kRequestMemoryBytes = 256ull << 20;

class RequestMemory {
 public:
  explicit RequestMemory(uint64_t capacity) : capacity_(capacity) {}

  // What one request holds; given back when it ends.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(RequestMemory& pool) : pool_(&pool) {}
    Charge(Charge&& o) noexcept : pool_(o.pool_), bytes_(o.bytes_) { o.bytes_ = 0; }
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();
    // Adds `bytes` for `what` (a short noun phrase for the message). More
    // than the whole capacity throws BadRequest (the request can never be
    // served); more than is free now throws ServerBusy (503, retry soon).
    void add(uint64_t bytes, std::string_view what);
    uint64_t bytes() const { return bytes_; }

   private:
    RequestMemory* pool_ = nullptr;
    uint64_t bytes_ = 0;
  };

  uint64_t in_use() const;
  uint64_t capacity() const { return capacity_; }

 private:
  friend class Charge;
  const uint64_t capacity_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
};

// The process-wide pool that the chat and embeddings routes charge.
RequestMemory& request_memory();

// An upper bound on the memory that reading `text` as JSON builds: its
// bytes and, for every value and member it holds, the value type with its
// container's slack. Found by one scan, without building anything.
uint64_t parsed_json_bytes(std::string_view text);

}  // namespace vnxp
