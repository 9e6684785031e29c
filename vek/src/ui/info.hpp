#pragma once

#include "config/loaded_config.hpp"
#include "error/error.hpp"

namespace vek::ui {

// Prints the merged configuration as TOML, then the files it came from.
Result<void> print_config(const config::LoadedConfig& loaded);

}  // namespace vek::ui
