// CPU implementations of the gated delta-rule recurrence kernels.
//
// Inputs (by name): q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; g, beta
// [B, T, Hv]; state_in [B, Hv, Dv, Dk]; T (0-d int32). Template arguments:
// Dk, Dv, Hk, Hv and InT (the type of y). Outputs: y [B, T, Hv, Dv] of InT
// and state_out [B, Hv, Dv, Dk] float32. Per value head hv (reading key
// head hv / (Hv / Hk)) and step t, with S the Dv x Dk state:
//   S *= g_t;  delta = (v_t - S k_t) * beta_t;  S += delta k_t^T;  y_t = S q_t
// all in float32. Each state row is worked on as 32 lanes of Dk / 32
// consecutive key positions; a lane accumulates its products in key order
// and the 32 lane sums are added in lane order, so the plain kernel and the
// time-tiled one ("..._blocked_tb" + 8, 16 or 32; rows in blocks of 16,
// inputs of a tile staged once per block) give identical bits.
#pragma once

#include <vector>

#include "server/array/custom_kernel.hpp"

namespace vnxp::mx::detail {

std::vector<array> gated_delta_plain(const fast::KernelLaunch& launch);
std::vector<array> gated_delta_blocked(const fast::KernelLaunch& launch);

}  // namespace vnxp::mx::detail
