// An opt-in stage profiler for forward passes. Model code marks the end of
// each stage with the arrays the stage produced; with profiling on
// (VNXM_GDN_PROFILE set, not empty and not "0") each mark evaluates them
// and books, under the stage's name, the host time since the previous mark
// and the time the evaluation took. Off, a mark is one flag test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp::prof {

struct StageRow {
  std::string name;
  int64_t calls = 0;
  double host_seconds = 0;
  double gpu_seconds = 0;  // evaluation time
};

// Decided from the environment on first use, then remembered.
bool enabled();
void set_enabled(bool on);

void mark(const char* name, const std::vector<mx::array>& arrays);

// Forgets every row; the next mark's host time counts from now.
void reset();
// The rows in the order their names first appeared.
std::vector<StageRow> rows();
// The table of the rows, per token over `tokens` (1 when below 1).
void report(std::FILE* out, int64_t tokens);

}  // namespace vnxp::prof
