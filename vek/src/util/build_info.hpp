#pragma once

#include <string>

// Values captured when the program is built.
namespace vek::build {
inline constexpr const char* kVersion = "0.1.0";
// Full 40-hex-digit commit id of the source tree.
const char* commit();
// UTC build time, "YYYY-MM-DDTHH:MM:SSZ".
const char* built_at();
// The source tree the program was built from, as the build saw it; empty
// when unknown. It may no longer exist where the program now runs.
const char* source_dir();
// The text of `vek --version`: version, commit and build time, one a line.
std::string version_text();
}  // namespace vek::build
