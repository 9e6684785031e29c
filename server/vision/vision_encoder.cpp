/*
 * Looks up a vision encoder by model type and implements one that turns image pixels into merged
 * token embeddings. A static object registers `forward` under two type names during static
 * initialisation, and callers then fetch it through the registry. `forward` derives its sizes from
 * weight shapes, cuts the image into patches, adds learned positions, runs the attention blocks
 * and merges neighbouring patches into tokens. Its weight lookups go through `W`, so a missing
 * tensor throws with its name.
 */
#include "server/vision/vision_encoder.hpp"

#include <cmath>
#include <stdexcept>

#include "server/array/fast.hpp"
#include "server/array/ops.hpp"

namespace vnxp {

// A function-local static is built on first use, so registrations from static initialisers work
// whatever order they run in.
VisionEncoderRegistry& VisionEncoderRegistry::instance() {
  static VisionEncoderRegistry registry;
  return registry;
}

// Registering a type again replaces its function.
void VisionEncoderRegistry::reg(const std::string& type, VisionEncoderFn fn) { fns_[type] = std::move(fn); }

bool VisionEncoderRegistry::has(const std::string& type) const { return fns_.contains(type); }

std::vector<std::string> VisionEncoderRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : fns_) out.push_back(name);
  return out;
}

// The reference points into the map; adding other types leaves it valid.
const VisionEncoderFn& VisionEncoderRegistry::get(const std::string& type) const {
  auto it = fns_.find(type);
  if (it != fns_.end()) return it->second;
  std::string list;
  for (const auto& name : names()) list += (list.empty() ? "" : ", ") + name;
  if (list.empty()) list = "(none — no vision encoder registered; check -force_load)";
  throw std::runtime_error("VisionEncoderRegistry: unknown vision model_type '" + type + "'; registered: " + list);
}

namespace qwen35_vit {
namespace {

// The weight shapes do not reveal the head count, so it is fixed here; D must be a multiple of it
// or the reshape into heads fails.
constexpr int kHeads = 16;
constexpr float kEps = 1e-6f;

// Weights are stored as [out, in], so they are transposed to multiply rows of x. The bias is
// required too.
mx::array linear(const mx::array& x, const WeightMap& w, const std::string& prefix) {
  return mx::add(mx::matmul(x, mx::transpose(W(w, prefix + ".weight"), {1, 0})), W(w, prefix + ".bias"));
}

struct Registrations {
  Registrations() {
    for (const char* type : {"qwen2_5_vl", "qwen3_5"}) VisionEncoderRegistry::instance().reg(type, &forward);
  }
} const kRegistrations;

}  // namespace

const mx::array& W(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("qwen3.5-vit: weight missing: " + name);
  return it->second;
}

// Computes 0.5x · (1 + tanh(√(2/π) · (x + 0.044715x³))), the tanh approximation of GELU; x = 1
// gives about 0.841.
mx::array gelu_tanh(const mx::array& x) {
  static const double kSqrt2OverPi = std::sqrt(2.0 / M_PI);
  const mx::array half = mx::multiply(mx::array(0.5f), x);
  mx::array inner = mx::multiply(mx::power(x, mx::array(3.0f)), mx::array(0.044715f));
  inner = mx::add(inner, x);
  inner = mx::multiply(inner, mx::array(static_cast<float>(kSqrt2OverPi)));
  inner = mx::add(mx::tanh(inner), mx::array(1.0f));
  return mx::multiply(half, inner);
}

// Takes the square root of the row count, as `forward` does for S, so both agree on the largest
// grid: 2304 rows give 48.
int position_table_side(const WeightMap& weights) {
  auto it = weights.find("vision_tower.pos_embed.weight");
  if (it == weights.end() || it->second.ndim() < 1) return 0;
  return static_cast<int>(std::sqrt(static_cast<double>(it->second.shape(0))));
}

VisionEncoderResult forward(const mx::array& pixels, const VisionSpec& /*spec*/, const WeightMap& weights) {
  const mx::array& kernel = W(weights, "vision_tower.patch_embed.proj.weight");
  const mx::array& pos = W(weights, "vision_tower.pos_embed.weight");
  const int D = kernel.shape(0), Tp = kernel.shape(1), Ph = kernel.shape(2), Pw = kernel.shape(3),
            Cin = kernel.shape(4);
  // The table must hold a square number of rows, because it is reshaped to S x S x D below.
  const int S = static_cast<int>(std::sqrt(static_cast<double>(pos.shape(0))));
  // Blocks are counted by probing names from 0 upward, so the count stops at the first gap in the
  // numbering.
  int depth = 0;
  while (weights.contains("vision_tower.blocks." + std::to_string(depth) + ".norm1.weight")) ++depth;
  const int merge_in = W(weights, "vision_tower.merger.linear_fc1.weight").shape(1);
  (void)W(weights, "vision_tower.merger.linear_fc2.weight");

  const int H = pixels.shape(2), Wd = pixels.shape(3), C = pixels.shape(4);
  if (C != Cin) throw std::runtime_error("qwen3.5-vit: pixels have " + std::to_string(C) + " channels, the patch kernel " + std::to_string(Cin));
  // Integer division drops a partial patch at the bottom or right edge: with 16-pixel patches, a
  // height of 100 gives 6 rows, and the slice below keeps 96 pixels.
  const int gh = H / Ph, gw = Wd / Pw, N = gh * gw;
  if (gh < 1 || gw < 1) throw std::runtime_error("qwen3.5-vit: image smaller than one patch");
  if (gh > S || gw > S)
    throw std::runtime_error("qwen3.5-vit: patch grid " + std::to_string(gw) + " x " + std::to_string(gh) +
                             " exceeds the position table's " + std::to_string(S) + " x " + std::to_string(S));
  // The merger's input width is D * m * m, so m comes back out of it: 4096 / 1024 = 4 gives m = 2.
  const int m = static_cast<int>(std::sqrt(static_cast<double>(merge_in / D)));
  // The m < 1 test must come first, as it keeps the remainders from dividing by zero.
  if (m < 1 || gh % m != 0 || gw % m != 0)
    throw std::runtime_error("qwen3.5-vit: patch grid " + std::to_string(gw) + " x " + std::to_string(gh) +
                             " is not a multiple of the merge size " + std::to_string(m));

  // Patch embedding: a convolution whose stride equals its kernel over the
  // one frame repeated Tp times is a product of each patch (the frame's
  // values repeated per temporal slot) with the flattened kernel.
  mx::array img = mx::slice(mx::reshape(pixels, {H, Wd, C}), {0, 0, 0}, {gh * Ph, gw * Pw, C});
  // Brings the two grid axes together so that each patch's pixels are contiguous, in the same row,
  // column, channel order as the flattened kernel.
  img = mx::transpose(mx::reshape(img, {gh, Ph, gw, Pw, C}), {0, 2, 1, 3, 4});
  mx::array patches = mx::reshape(img, {N, 1, Ph * Pw * C});
  // The temporal axis goes before the pixels because the kernel is laid out [D, Tp, Ph, Pw, Cin];
  // any other order would pair values with the wrong weights.
  patches = mx::reshape(mx::broadcast_to(patches, {N, Tp, Ph * Pw * C}), {N, Tp * Ph * Pw * C});
  const mx::array k2 = mx::reshape(kernel, {D, Tp * Ph * Pw * Cin});
  mx::array x = mx::matmul(patches, mx::transpose(k2, {1, 0}));

  // Learned positions: the top-left gh x gw window of the S x S table.
  const mx::array window = mx::slice(mx::reshape(pos, {S, S, D}), {0, 0, 0}, {gh, gw, D});
  // Both sides are in row-major patch order. For a 2 x 3 grid and S = 48, the window takes table
  // rows 0, 1, 2, 48, 49 and 50.
  x = mx::add(x, mx::reshape(window, {N, D}));

  const int head_dim = D / kHeads;
  // Scaled dot-product attention divides by the root of the head width: D = 1024 gives 64 per head
  // and a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  for (int i = 0; i < depth; ++i) {
    const std::string P = "vision_tower.blocks." + std::to_string(i);
    const mx::array h = mx::fast::layer_norm(x, W(weights, P + ".norm1.weight"), W(weights, P + ".norm1.bias"), kEps);
    const mx::array qkv = linear(h, weights, P + ".attn.qkv");
    // One projection yields 3D columns; parts 0, 1 and 2 are queries, keys and values, each
    // reshaped to [1, heads, N, head_dim].
    auto heads = [&](int part) {
      const mx::array s = mx::slice(qkv, {0, part * D}, {N, (part + 1) * D});
      return mx::transpose(mx::reshape(s, {1, N, kHeads, head_dim}), {0, 2, 1, 3});
    };
    // No mask is passed, so every patch attends to the whole image.
    mx::array o = mx::fast::scaled_dot_product_attention(heads(0), heads(1), heads(2), scale);
    // The head axis must move back behind the patch axis before flattening, or rows would mix
    // values of different patches.
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {N, D});
    x = mx::add(x, linear(o, weights, P + ".attn.proj"));
    const mx::array h2 = mx::fast::layer_norm(x, W(weights, P + ".norm2.weight"), W(weights, P + ".norm2.bias"), kEps);
    const mx::array m1 = gelu_tanh(linear(h2, weights, P + ".mlp.linear_fc1"));
    x = mx::add(x, linear(m1, weights, P + ".mlp.linear_fc2"));
  }

  // Merger: normalise each patch, then each token concatenates its m x m
  // patches row by row.
  x = mx::fast::layer_norm(mx::reshape(x, {gh, gw, D}), W(weights, "vision_tower.merger.norm.weight"),
                           W(weights, "vision_tower.merger.norm.bias"), kEps);
  // Exact, since both grid sides were checked to be multiples of m: 4 x 6 patches with m = 2 give
  // 6 tokens.
  const int T = (gh / m) * (gw / m);
  // Swapping the middle axes makes each m x m square contiguous. With m = 2, token 0 gets patches
  // 0, 1, gw and gw + 1; without the swap it would get four patches from one row when gw is at
  // least 4.
  x = mx::transpose(mx::reshape(x, {gh / m, m, gw / m, m, D}), {0, 2, 1, 3, 4});
  x = mx::reshape(x, {T, D * m * m});
  mx::array y = gelu_tanh(linear(x, weights, "vision_tower.merger.linear_fc1"));
  y = linear(y, weights, "vision_tower.merger.linear_fc2");
  VisionEncoderResult r;
  r.embeddings = y;
  r.num_tokens = T;
  return r;
}

}  // namespace qwen35_vit
}  // namespace vnxp
