/*
 * Accumulates host and evaluation time per stage name in one process-wide timeline and prints it
 * as a table. Each mark closes the interval opened by the previous mark or reset, so marks belong
 * at stage ends in execution order, and a reset just before the measured work keeps earlier time
 * out of the first stage. The state is shared without locks, so calls must not overlap between
 * threads.
 */
#include "server/arch/profiler.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vnxp::prof {

namespace {

using Clock = std::chrono::steady_clock;

int g_on = -1;  // -1 undecided, 0 off, 1 on

struct Timeline {
  std::vector<StageRow> rows;
  Clock::time_point last_mark = Clock::now();

  // Finds or appends by linear search, which preserves first-seen order. The reference holds only
  // until the next append or clear.
  StageRow& row(const std::string& name) {
    for (StageRow& r : rows)
      if (r.name == name) return r;
    rows.push_back(StageRow{name, 0, 0, 0});
    return rows.back();
  }
};

Timeline& timeline() {
  static Timeline t;
  return t;
}

}  // namespace

bool enabled() {
  if (g_on < 0) {
    const char* v = std::getenv("VNXM_GDN_PROFILE");
    g_on = v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0 ? 1 : 0;
  }
  return g_on == 1;
}

// Called before the first enabled(), this also keeps the environment from being consulted.
void set_enabled(bool on) { g_on = on ? 1 : 0; }

void mark(const char* name, const std::vector<mx::array>& arrays) {
  if (!enabled()) return;
  Timeline& tl = timeline();
  const Clock::time_point t0 = Clock::now();
  mx::eval(std::vector<mx::array>(arrays));
  const Clock::time_point t1 = Clock::now();
  StageRow& r = tl.row(name);
  r.calls += 1;
  r.host_seconds += std::chrono::duration<double>(t0 - tl.last_mark).count();
  r.gpu_seconds += std::chrono::duration<double>(t1 - t0).count();
  // Continues from t1 so that no time is lost between stages. With the last mark at 0 ms, t0 at 2
  // and t1 at 7, the stage books 2 ms host and 5 ms evaluation.
  tl.last_mark = t1;
}

void reset() {
  Timeline& tl = timeline();
  tl.rows.clear();
  tl.last_mark = Clock::now();
}

std::vector<StageRow> rows() { return timeline().rows; }

void report(std::FILE* out, int64_t tokens) {
  const std::vector<StageRow> rs = rows();
  double H = 0, G = 0;
  for (const StageRow& r : rs) {
    H += r.host_seconds;
    G += r.gpu_seconds;
  }
  const double T = H + G;
  // Also protects the percentage divisions by T below.
  if (T <= 0) {
    std::fprintf(out, "[stage-profile] no samples (profile OFF?)\n");
    return;
  }
  // Half a second over 100 tokens prints as 5.000 ms/tok.
  const double n = tokens < 1 ? 1.0 : static_cast<double>(tokens);
  std::fprintf(out, "\n  stage                 calls    host ms/tok   gpu ms/tok   tot ms/tok   %%tot\n");
  std::fprintf(out, "  --------------------- -------- ------------- ------------ ------------ ------\n");
  for (const StageRow& r : rs)
    std::fprintf(out, "  %-21s %8lld %13.3f %12.3f %12.3f %5.1f%%\n", r.name.c_str(), static_cast<long long>(r.calls),
                 r.host_seconds * 1000 / n, r.gpu_seconds * 1000 / n, (r.host_seconds + r.gpu_seconds) * 1000 / n,
                 (r.host_seconds + r.gpu_seconds) * 100 / T);
  std::fprintf(out, "  --------------------- -------- ------------- ------------ ------------ ------\n");
  std::fprintf(out, "  %-21s %8s %13.3f %12.3f %12.3f %5.1f%%\n", "TOTAL (instrumented)", "", H * 1000 / n,
               G * 1000 / n, T * 1000 / n, 100.0);
  std::fprintf(out, "\n  host share: %.1f%%   gpu share: %.1f%%   (host-dominated => dispatch/host-bound)\n",
               H * 100 / T, G * 100 / T);
}

}  // namespace vnxp::prof
