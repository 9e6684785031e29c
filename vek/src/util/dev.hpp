#pragma once

namespace vek::util {

// A development build: VEK_DEV is exactly "1", or the executable's file name
// contains "vek-dev".
bool is_dev();

}  // namespace vek::util
