// Per-group timings of the last streamed forward, recorded when
// VNXM_STREAM_PROFILE is set (not empty, not "0"), and their text report,
// which the server writes to standard error after each streamed prefill.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vnxp::wsm {

struct LayerMetric {
  std::string name;  // "embed", "layer.N", "norm", "head"
  double load_s = 0;
  uint64_t bytes = 0;
  double eval_s = 0;
  double evict_s = 0;
  bool prefetch_hit = false;
  uint64_t rss_bytes = 0;
};

// Recorded only by the inference worker; read it when no prefill runs.
bool enabled();
void set_enabled(bool on);
void reset();
void record(const LayerMetric& metric);
void set_prefill_s(double seconds);
double prefill_s();
uint64_t peak_rss();
std::vector<LayerMetric> rows();
// Resident size from /proc/self/statm; 0 when it cannot be read.
uint64_t process_rss_bytes();
void report(std::FILE* out);

}  // namespace vnxp::wsm
