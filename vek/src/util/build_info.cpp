/*
 * Formats the version constant with the commit and build time linked in.
 */
#include "util/build_info.hpp"

#include <fmt/format.h>

namespace vek::build {

std::string version_text() {
  return fmt::format("vek {}\n  commit : {}\n  built  : {}\n", kVersion, commit(), built_at());
}

}  // namespace vek::build
