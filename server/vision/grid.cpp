#include "server/vision/vision_spec.hpp"

#include <algorithm>
#include <cmath>

namespace vnxp {

int vision_factor(const VisionSpec& s) { return s.patch_size * s.spatial_merge_size; }

VisionGrid vision_grid(const VisionSpec& s, int width, int height) {
  const int64_t f = int64_t{s.patch_size} * s.spatial_merge_size;
  const int64_t w = std::max(width, 1), h = std::max(height, 1);
  // Each side rounded to the nearest multiple of the factor (halves up).
  auto round_side = [f](int64_t x) {
    const int64_t r = static_cast<int64_t>(std::round(static_cast<double>(x) / static_cast<double>(f))) * f;
    return std::max(r, f);
  };
  int64_t rw = round_side(w), rh = round_side(h);
  // Too many pixels: both rounded sides shrink by the same ratio, then down to
  // a multiple of the factor.
  if (s.max_pixels >= 1 && rw * rh > s.max_pixels) {
    const double beta = std::sqrt(static_cast<double>(rw * rh) / static_cast<double>(s.max_pixels));
    auto shrink = [&](int64_t r) {
      const double q = std::floor(static_cast<double>(r) / beta);
      return std::max(static_cast<int64_t>(std::floor(q / static_cast<double>(f))) * f, f);
    };
    rw = shrink(rw);
    rh = shrink(rh);
  }
  // Too few: grow by the same ratio, up to a multiple of the factor.
  if (s.min_pixels >= 1 && rw * rh < s.min_pixels) {
    const double beta = std::sqrt(static_cast<double>(s.min_pixels) / static_cast<double>(rw * rh));
    auto grow = [&](int64_t r) {
      const double q = std::ceil(static_cast<double>(r) * beta);
      return std::max(static_cast<int64_t>(std::ceil(q / static_cast<double>(f))) * f, f);
    };
    rw = grow(rw);
    rh = grow(rh);
  }
  // The encoder's position table bounds the patch grid: both sides shrink by
  // the ratio that brings the longer one within it.
  if (s.max_grid_side >= 1) {
    const int64_t cap = int64_t{s.max_grid_side} * s.patch_size;
    if (rw > cap || rh > cap) {
      const double ratio = std::min(static_cast<double>(cap) / static_cast<double>(rw),
                                    static_cast<double>(cap) / static_cast<double>(rh));
      auto fit = [&](int64_t r) {
        return std::max(static_cast<int64_t>(std::floor(static_cast<double>(r) * ratio / static_cast<double>(f))) * f, f);
      };
      rw = fit(rw);
      rh = fit(rh);
    }
  }
  VisionGrid g;
  g.resized_width = static_cast<int32_t>(rw);
  g.resized_height = static_cast<int32_t>(rh);
  g.patches_w = g.resized_width / s.patch_size;
  g.patches_h = g.resized_height / s.patch_size;
  g.tokens_w = g.patches_w / s.spatial_merge_size;
  g.tokens_h = g.patches_h / s.spatial_merge_size;
  g.num_tokens = g.tokens_w * g.tokens_h;
  return g;
}

int vision_token_count(const VisionSpec& s, int width, int height) {
  return vision_grid(s, width, height).num_tokens;
}

}  // namespace vnxp
