// Tests that run a kernel path only some CPUs have say so on their output
// when this CPU lacks it, so that a green run on an older machine does not
// pass for a run that checked that path. The note is not gtest's
// "[  SKIPPED ]" marker: CTest reads that as a skipped test, while the test's
// other paths did run and pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/array/amx.hpp"
#include "server/array/kernels.hpp"

namespace vnxp::mx::testing {

inline void note_skipped_path(const std::string& path, const char* why) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::printf("[ NOT RUN  ] %s.%s: the %s path was not run (%s)\n", info ? info->test_suite_name() : "?",
              info ? info->name() : "?", path.c_str(), why);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("skipped_path_" + path, why);
}

// Selects a kernel family for the current test; false (and a note on the
// output) when this CPU cannot run it.
inline bool select_isa(const char* isa) {
  if (detail::set_kernel_isa(isa)) return true;
  note_skipped_path(isa, "this CPU lacks it");
  return false;
}

// Turns the AMX tile path on or off; false (and a note) when it is asked
// for on a CPU without AMX tiles, where the fallback would run instead.
inline bool select_amx(bool amx) {
  detail::set_amx_enabled(amx);
  if (amx && !detail::amx_available()) {
    note_skipped_path("amx", "this CPU has no AMX tiles");
    return false;
  }
  return true;
}

}  // namespace vnxp::mx::testing
