#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "config/app_config.hpp"
#include "error/error.hpp"

namespace vek::config {

// The result of the layered load.
struct LoadedConfig {
  AppConfig config;                           // merged, command-line overrides included
  std::vector<std::filesystem::path> files;   // global and project files merged, in order
  std::filesystem::path workdir;              // the working folder (not the project root)
};

// Builds the configuration from the built-in values, the defaults file, the
// per-user file, the global and the project configuration file and the
// command line. Only a failing global or project file is an error.
Result<LoadedConfig> load(const cli::Cli& cli);

// Layers 2 and 3: the defaults file (written from the built-in values on
// first use) with the per-user file over it. Nothing when the home folder
// is unknown. Never fails.
std::optional<AppConfig> load_file_defaults();

// ~/.vek/config.{toml,yaml,yml,json}, the first that exists.
std::optional<std::filesystem::path> existing_global_config_path();
// <folder>/.vek/config.{toml,yaml,yml,json}, the first that exists.
std::optional<std::filesystem::path> existing_local_config_path(const std::filesystem::path& folder);

// The user name for the per-user file: USER, else LOGNAME (set counts even
// when empty), else "user".
std::string per_user_name();
// The text of a new per-user file.
std::string per_user_template(const std::string& user, const std::filesystem::path& home,
                              const std::string& model,
                              const std::vector<std::filesystem::path>& volumes);
// Whether `text` is the per-user file as a first run writes it for this
// user, home folder and model, with any printable volume paths listed.
bool per_user_as_written(std::string_view text, const std::string& user, const std::filesystem::path& home,
                         const std::string& model);
// The user_context rules of a new per-user file.
std::vector<std::string> per_user_rules(const std::string& user, const std::filesystem::path& home);
// The header written above the YAML body of a new defaults file.
extern const char* const kDefaultsHeader;
// The built-in values when `text` is the defaults file exactly as the first
// run writes it (the header, then the built-in values rendered); nothing
// for any other text, which is read as YAML.
std::optional<AppConfig> builtin_as_written(std::string_view text);

}  // namespace vek::config
