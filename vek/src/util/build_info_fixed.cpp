#include "util/build_info.hpp"

// Stable values for test executables, so they need not relink on every build.
namespace vek::build {
const char* commit() { return "0000000000000000000000000000000000000000"; }
const char* built_at() { return "1970-01-01T00:00:00Z"; }
const char* source_dir() { return ""; }
}  // namespace vek::build
