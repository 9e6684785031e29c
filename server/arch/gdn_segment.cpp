/*
 * Splits a recurrence over a long time axis into bounded steps and works out how long a segment
 * may be. The segment length comes from the environment or a small file, both read through the
 * same integer parser, and is fixed for the life of the process. The segmented runner takes its
 * length as an argument, so it does not depend on that cached value.
 */
#include "server/arch/gdn_segment.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "server/array/ops.hpp"

namespace vnxp {

namespace {

constexpr int kDefaultSegment = 4096;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only axis 1 is narrowed, to [t0, t1); other axes keep their full extent, so `a` needs at least
// two dimensions.
mx::array slice_time(const mx::array& a, int t0, int t1) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = t0;
  stop[1] = t1;
  return mx::slice(a, start, stop);
}

}  // namespace

int parse_leading_int(const char* text, int fallback) {
  if (text == nullptr) return fallback;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return fallback;
  long long v = 0;
  // Capping at 2^40 after each digit keeps the next v * 10 + 9 inside 64 bits however many digits
  // follow, while staying beyond int range so the clamp below still saturates: "99999999999" gives
  // INT_MAX.
  for (; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) v = std::min<long long>(v * 10 + (*p - '0'), 1LL << 40);
  v = neg ? -v : v;
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

int gdn_segment_len_from_toml(const std::string& path, int fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::string line;
  // A segment-length file is a line or two; a long one is not read past this.
  for (int n = 0; n < 10000 && std::getline(in, line); ++n) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '[') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The whole trimmed key must match, so `segments = 8` is passed over.
    if (trim(t.substr(0, eq)) != "segment") continue;
    std::string value = t.substr(eq + 1);
    const size_t hash = value.find('#');
    // Cutting the trailing comment turns " 2048 # steps" into "2048" after trimming.
    if (hash != std::string::npos) value.resize(hash);
    value = trim(value);
    return parse_leading_int(value.c_str(), fallback);
  }
  return fallback;
}

int gdn_segment_len() {
  static const int s = [] {
    // A variable that is set but holds no digits still wins: the result is 4096 and the file is
    // not consulted.
    if (const char* v = std::getenv("VNXM_GDN_SEGMENT")) return parse_leading_int(v, kDefaultSegment);
    if (const char* f = std::getenv("VNXM_GDN_SEGMENT_FILE")) return gdn_segment_len_from_toml(f, kDefaultSegment);
    return kDefaultSegment;
  }();
  return s;
}

std::pair<mx::array, mx::array> gated_delta_segmented(const GatedDeltaStep& step, const mx::array& q,
                                                      const mx::array& k, const mx::array& v, const mx::array& g,
                                                      const mx::array& beta, const mx::array& state, int segment) {
  const int T = q.shape(1);
  if (segment < 1 || T <= segment) return step(q, k, v, g, beta, state, T);
  std::vector<mx::array> outs;
  mx::array s = state;
  // With T = 10 and segment = 4 the ranges are [0,4), [4,8) and [8,10), so the last call gets 2
  // steps.
  for (int t0 = 0; t0 < T; t0 += segment) {
    const int t1 = std::min(t0 + segment, T);
    auto [y, next] = step(slice_time(q, t0, t1), slice_time(k, t0, t1), slice_time(v, t0, t1),
                          slice_time(g, t0, t1), slice_time(beta, t0, t1), s, t1 - t0);
    outs.push_back(y);
    // Each segment starts from the state its predecessor ended with, so the calls cannot be
    // reordered or run in parallel.
    s = next;
  }
  return {mx::concatenate(outs, 1), s};
}

}  // namespace vnxp
