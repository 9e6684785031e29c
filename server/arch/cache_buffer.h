// Key and value caches that grow in place: a decode step writes its new
// positions into spare room instead of copying the whole cache.
#pragma once

#include <cstdint>

#include "server/array/array.hpp"

namespace vnxp {

// A layer's keys or values live in a buffer [B, KVH, capacity, D] with room
// to grow, so a decode step writes its one new position instead of copying
// the whole cache. The cache array is a view of the filled positions; views
// handed out earlier never see a change, because appends only write past
// their end. An append that does not continue the buffer's newest view
// (the cache was replaced meanwhile) starts a new buffer.
struct CacheBuffer {
  mx::array buf;
  mx::array view;  // the newest view handed out
  int32_t len = 0;
  int32_t cap = 0;
};

// The cache `current` (a view handed out by `cb`, or any other array) with
// `add` appended along axis 2, both [B, H, T, D]: written into the buffer's
// room when `current` is its newest view, else into a new buffer with room
// to grow.
mx::array append_cache(CacheBuffer& cb, const mx::array& current, const mx::array& add);

}  // namespace vnxp
