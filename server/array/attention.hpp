// Blocked prompt attention on float32 vector FMAs, for CPUs without AMX
// tiles, and the merge of decode attention computed in cache segments.
#pragma once

#include <cstdint>

#include "server/array/amx.hpp"

namespace vnxp::mx::detail {

// Whether attention_bf16_blocked runs here for heads of these sizes: the
// kernels use AVX-512 and head sizes that are multiples of 16 up to 256.
bool attention_blocked_fits(int64_t D, int64_t Dv);

// Attention of bfloat16 queries q [B, Hq, Tq, D] (contiguous) against kv
// (query head h reads key/value head h / (Hq / Hkv)): float32 scores and an
// online softmax over blocks of keys, result [B, Hq, Tq, Dv] laid out as
// `out` says. `causal` lets query i see keys j <= i + Tk - Tq; a row that
// sees no key gives zeros. A causal `window` above 0 also hides the keys
// more than window - 1 before a row's last key (a sliding window), without
// any mask in memory. Requires attention_blocked_fits().
void attention_bf16_blocked(const uint16_t* q, const AttnKv& kv, int64_t B, int64_t Hq, int64_t Hkv, int64_t Tq,
                            int64_t Tk, int64_t D, int64_t Dv, float scale, bool causal, const AttnOut& out,
                            int64_t window = 0);

// Number of segments a decode step splits each key/value head's cache of
// Tk positions into, so that `tasks` (batch x key/value head x query-head
// parts) times the segments keep every thread streaming; 1 for short caches.
int64_t decode_segments(int64_t Tk, int64_t tasks);

// Joins per-segment attention results of one query row: o[s] (Dv floats,
// segments `o_stride` apart) normalised over segment s, whose scores had the
// largest value m[s] and softmax sum l[s] (m and l `st_stride` apart).
// Writes the softmax over all segments' keys to out; zeros when no segment
// saw a key.
void merge_segments(const float* o, int64_t o_stride, const float* m, const float* l, int64_t st_stride,
                    int64_t segments, int64_t Dv, float* out);

}  // namespace vnxp::mx::detail
