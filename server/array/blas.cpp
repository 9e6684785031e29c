#include "server/array/blas.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
char* openblas_get_corename(void);
void gotoblas_dynamic_init(void);
void gotoblas_dynamic_quit(void);
}

namespace vnxp::mx::detail {

namespace {

bool name_in(const char* name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

void setup() {
  if (std::getenv("OPENBLAS_CORETYPE")) return;
  __builtin_cpu_init();
  const char* core = openblas_get_corename();
  if (!core) return;
  const char* want = nullptr;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq")) {
    if (!name_in(core, {"SkylakeX", "Cooperlake", "SapphireRapids", "Zen"}))
      want = __builtin_cpu_supports("avx512bf16") ? "Cooperlake" : "SkylakeX";
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    if (!name_in(core, {"Haswell", "Zen", "SkylakeX", "Cooperlake", "SapphireRapids"})) want = "Haswell";
  }
  if (!want) return;
  // The dynamic-architecture build picks its kernel table from this
  // variable when it initialises; re-initialising only swaps the table.
  ::setenv("OPENBLAS_CORETYPE", want, 0);
  gotoblas_dynamic_quit();
  gotoblas_dynamic_init();
}

// Runs during static initialisation (single-threaded), after OpenBLAS's own
// constructor; ensure_blas() covers callers that run even earlier.
struct Init {
  Init() { ensure_blas(); }
} init;

}  // namespace

void ensure_blas() {
  static std::once_flag once;
  std::call_once(once, setup);
}

}  // namespace vnxp::mx::detail
