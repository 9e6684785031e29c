#include "server/arch/cache_buffer.h"

#include <cstring>

#include "server/array/internal.hpp"
#include "server/array/ops.hpp"

namespace vnxp {

mx::array append_cache(CacheBuffer& cb, const mx::array& current, const mx::array& add) {
  const int B = add.shape(0), H = add.shape(1), L = add.shape(2), D = add.shape(3);
  const bool has = current.ndim() == 4;
  if (has && (current.shape(0) != B || current.shape(1) != H || current.shape(3) != D))
    return mx::concatenate({current, add}, 2);  // throws the shape error
  const int T = has ? current.shape(2) : 0;
  const bool in_place = has && cb.cap > 0 && current.id() == cb.view.id() && T == cb.len && T + L <= cb.cap &&
                        add.dtype() == cb.buf.dtype() && cb.buf.shape(0) == B && cb.buf.shape(1) == H &&
                        cb.buf.shape(3) == D;
  const size_t es = add.itemsize();
  if (!in_place) {
    // Room for a quarter more, so decoding after a prefill appends in place.
    // The room is left as it comes: only the filled positions are ever read
    // (every view handed out ends at `len`), and writing zeros into it took
    // a pass over the whole new buffer at every growth.
    const int need = T + L;
    const int cap = (need + need / 4 + 64 + 63) / 64 * 64;
    CacheBuffer fresh;
    fresh.buf = mx::detail::make_array({B, H, cap, D}, add.dtype());
    fresh.cap = cap;
    if (T > 0) {
      const mx::array old = mx::astype(current, add.dtype());
      const char* src = old.data<char>();
      char* dst = fresh.buf.data<char>();
      for (int bh = 0; bh < B * H; ++bh)
        std::memcpy(dst + static_cast<size_t>(bh) * cap * D * es, src + static_cast<size_t>(bh) * T * D * es,
                    static_cast<size_t>(T) * D * es);
    }
    fresh.len = T;
    cb = std::move(fresh);
  }
  const char* src = add.data<char>();
  char* dst = cb.buf.data<char>();
  for (int bh = 0; bh < B * H; ++bh)
    std::memcpy(dst + (static_cast<size_t>(bh) * cb.cap + cb.len) * D * es, src + static_cast<size_t>(bh) * L * D * es,
                static_cast<size_t>(L) * D * es);
  cb.len += L;
  cb.view = mx::slice(cb.buf, {0, 0, 0, 0}, {B, H, cb.len, D});
  return cb.view;
}

}  // namespace vnxp
