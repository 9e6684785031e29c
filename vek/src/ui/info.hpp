#pragma once

#include <string>

#include "config/loaded_config.hpp"
#include "error/error.hpp"

namespace vek::ui {

// Prints the merged configuration as TOML, then the files it came from
// ("config sources:" and one indented line per file, or "config sources:
// defaults only").
Result<void> print_config(const config::LoadedConfig& loaded);

// The text print_config writes, given the rendered TOML.
std::string config_text(const config::LoadedConfig& loaded, const std::string& toml);

}  // namespace vek::ui
