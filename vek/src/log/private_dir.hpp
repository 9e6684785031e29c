#pragma once

#include <filesystem>

#include "error/error.hpp"

namespace vek::log {

// Creates the folder (and missing parents) and leaves it readable by its
// owner only (0700): the folders under it hold session transcripts.
Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace vek::log
