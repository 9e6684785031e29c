#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "error/error.hpp"

namespace vek::config {

// The agent's whole configuration. Sections are added by the configuration
// model; until then the record is empty.
struct AppConfig {};

// An AppConfig with the files that were merged into it and the resolved
// working folder.
struct LoadedConfig {
  AppConfig config;
  std::vector<std::filesystem::path> merged_files;
  std::filesystem::path workdir;
};

// Loads the layered configuration for this command line.
Result<LoadedConfig> load(const cli::Cli& cli);

}  // namespace vek::config
