// Time segmentation of the gated delta-rule recurrence: a long prompt is
// run as consecutive segments of at most S steps, the state carried from
// one to the next, so no single kernel launch covers more than S steps.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "server/array/array.hpp"

namespace vnxp {

// S, decided on first call: VNXM_GDN_SEGMENT (its leading decimal integer;
// 4096 when it has none; 0 or below turns segmenting off), else the
// `segment` key of the file VNXM_GDN_SEGMENT_FILE names, else 4096.
int gdn_segment_len();

// The first `segment = N` line of a small TOML file (under any table), or
// `fallback` when the file cannot be read, has no such key, or the first
// one holds no number.
int gdn_segment_len_from_toml(const std::string& path, int fallback);

// The leading decimal integer of `text` (spaces and a sign allowed before
// it), narrowed to 32 bits, or `fallback` when no digit is read.
int parse_leading_int(const char* text, int fallback);

// (q, k, v, g, beta, state, steps) -> (output, state after the steps); axis
// 1 of the five inputs is time.
using GatedDeltaStep = std::function<std::pair<mx::array, mx::array>(
    const mx::array&, const mx::array&, const mx::array&, const mx::array&, const mx::array&, const mx::array&, int)>;

// One call of `step` when `segment` < 1 or the time axis is at most
// `segment` long; otherwise one call per segment in order, outputs joined
// along time, with the last state.
std::pair<mx::array, mx::array> gated_delta_segmented(const GatedDeltaStep& step, const mx::array& q,
                                                      const mx::array& k, const mx::array& v, const mx::array& g,
                                                      const mx::array& beta, const mx::array& state, int segment);

}  // namespace vnxp
