/*
 * Gathers one row per layer group of a streamed forward, plus the prefill time and the highest
 * resident size, and prints them as a table. Rows add up until reset() is called, so a new run
 * needs it first. All state sits in one process-wide store without a lock, which is why recording
 * and reading must not overlap.
 */
#include "server/wstream/metrics.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vnxp::wsm {

namespace {

struct Store {
  std::vector<LayerMetric> rows;
  double prefill_s = 0;
  uint64_t peak_rss = 0;
};

Store& store() {
  static Store s;
  return s;
}

// -1 until decided, then 0 for off or 1 for on.
int g_on = -1;

}  // namespace

bool enabled() {
  // The environment is read at the first call only; later changes to it have no effect, while
  // set_enabled overrides the answer at any time.
  if (g_on < 0) {
    const char* v = std::getenv("VNXM_STREAM_PROFILE");
    g_on = v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0 ? 1 : 0;
  }
  return g_on == 1;
}

void set_enabled(bool on) { g_on = on ? 1 : 0; }

void reset() {
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<LayerMetric>().swap(store().rows);
  store().prefill_s = 0;
  store().peak_rss = 0;
}

void record(const LayerMetric& m) {
  store().rows.push_back(m);
  // The peak covers only the sizes passed in with rows; a spike between two rows does not show.
  if (m.rss_bytes > store().peak_rss) store().peak_rss = m.rss_bytes;
}

void set_prefill_s(double s) { store().prefill_s = s; }
double prefill_s() { return store().prefill_s; }
uint64_t peak_rss() { return store().peak_rss; }
std::vector<LayerMetric> rows() { return store().rows; }

uint64_t process_rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  // The first two fields count pages, not bytes: 1,000 resident pages of 4,096 bytes give
  // 4,096,000.
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

void report(std::FILE* out) {
  const Store& s = store();
  if (s.rows.empty()) {
    std::fputs("[stream-metrics] no rows (profile OFF?)\n", out);
    return;
  }
  const double mib = 1.0 / (1024.0 * 1024.0);
  // Takes MiB and seconds and gives GiB/s: 512 MiB in 0.25 s is 2.0. A zero time gives 0 instead
  // of a division by zero.
  auto rate = [](double m, double secs) { return secs > 0 ? m / 1024.0 / secs : 0.0; };
  const char* rule = "  ------------ --- --------- ------- -------- ----------- --------- ---------\n";
  std::fputs("\n  group        pf   load ms   MiB     GiB/s    compute ms  evict ms   RSS MiB\n", out);
  std::fputs(rule, out);
  double load = 0, eval = 0, evict = 0;
  uint64_t bytes = 0;
  for (const LayerMetric& r : s.rows) {
    std::fprintf(out, "  %-12s %-3s %9.3f %7.1f %8.2f %11.3f %9.3f %9.1f\n", r.name.c_str(), r.prefetch_hit ? "y" : "-",
                 r.load_s * 1000, static_cast<double>(r.bytes) * mib, rate(static_cast<double>(r.bytes) * mib, r.load_s),
                 r.eval_s * 1000, r.evict_s * 1000, static_cast<double>(r.rss_bytes) * mib);
    load += r.load_s;
    eval += r.eval_s;
    evict += r.evict_s;
    bytes += r.bytes;
  }
  std::fputs(rule, out);
  const double total_mib = static_cast<double>(bytes) * mib;
  // The total rate is all bytes over all load time, not a mean of the row rates, and the last
  // column shows the peak rather than a sum.
  std::fprintf(out, "  %-12s %-3s %9.3f %7.1f %8.2f %11.3f %9.3f %9.1f\n", "TOTAL", "", load * 1000, total_mib,
               rate(total_mib, load), eval * 1000, evict * 1000, static_cast<double>(s.peak_rss) * mib);
  std::fprintf(out, "\n  TTFT / prefill: %.3f ms   peak RSS: %.1f MiB   read: %.1f MiB @ %.2f GiB/s\n",
               s.prefill_s * 1000, static_cast<double>(s.peak_rss) * mib, total_mib, rate(total_mib, load));
}

}  // namespace vnxp::wsm
