#include "server/front/request_memory.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/front/chat_request.h"
#include "server/json/json.h"

namespace vnxp {

RequestMemory::Charge& RequestMemory::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    this->~Charge();
    pool_ = o.pool_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

RequestMemory::Charge::~Charge() {
  if (pool_ == nullptr || bytes_ == 0) return;
  std::lock_guard lock(pool_->mu_);
  pool_->used_ -= std::min(pool_->used_, bytes_);
  bytes_ = 0;
}

void RequestMemory::Charge::add(uint64_t bytes, std::string_view what) {
  if (pool_ == nullptr || bytes == 0) return;
  constexpr uint64_t kMiB = 1ull << 20;
  std::lock_guard lock(pool_->mu_);
  if (bytes > pool_->capacity_ || bytes_ + bytes > pool_->capacity_)
    throw BadRequest(fmt::format("the request is too large: its {} would take {} MiB of memory, and the server gives "
                                 "the requests it serves at most {} MiB together",
                                 what, (bytes_ + bytes + kMiB - 1) / kMiB, pool_->capacity_ / kMiB));
  if (pool_->used_ + bytes > pool_->capacity_)
    throw ServerBusy(fmt::format("server busy: the requests being served hold the memory that this request's {} "
                                 "needs; retry when earlier ones have finished",
                                 what));
  pool_->used_ += bytes;
  bytes_ += bytes;
}

uint64_t RequestMemory::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

RequestMemory& request_memory() {
  static RequestMemory pool(kRequestMemoryBytes);
  return pool;
}

uint64_t parsed_json_bytes(std::string_view text) {
  // Each value is one json::Value in its container (an array's storage may
  // be twice its size); an object member adds its map node, key and entry
  // in the key order. A string is no longer than its text, but while it
  // is read its buffer grows by doubling: the old and the new buffer are
  // held at once.
  constexpr uint64_t kPerItem = 2 * sizeof(json::Value) + 3 * sizeof(std::string) + 64;
  uint64_t items = 1;
  bool in_string = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (in_string) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{' || c == ':') {
      ++items;
    }
  }
  return 3 * text.size() + items * kPerItem;
}

}  // namespace vnxp
