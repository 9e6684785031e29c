#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/loaded_config.hpp"
#include "config/partials.hpp"

namespace vek::config {

// The whole configuration as TOML; Error::Config "failed to render config
// TOML: {}" when a value cannot be written.
Result<std::string> render_toml(const AppConfig& config);
// An overlay record as TOML: only the values it holds.
Result<std::string> render_partial_toml(const PartialAppConfig& partial);
// The whole configuration as block YAML (the body of the defaults file).
std::expected<std::string, std::string> render_yaml(const AppConfig& config);

// The configuration file of one scope: a save reads what this file holds,
// changes it and writes it back, so no value of another layer (the project's
// file, the command line) is ever copied into it.
struct OverlayFile {
  std::filesystem::path target;                  // <folder>/.vek/config.toml, what a save writes
  std::optional<std::filesystem::path> existing;  // the folder's file now (toml, yaml, yml or json)
  std::optional<std::filesystem::path> within;    // the project folder for the local scope
  bool local = false;
};
// Whether the project (the root found above the working folder) has its own
// configuration file: where a save goes when no scope is named.
bool has_project_config(const LoadedConfig& loaded);
// The project's file (<project root>/.vek) when `local`, else ~/.vek's; Error
// Config "cannot determine home directory for global config" without a home
// folder, and a refusal when the project's file is a link leading out of it.
Result<OverlayFile> overlay_file(const LoadedConfig& loaded, bool local);
// What the scope's file holds; an empty record when it has none.
Result<PartialAppConfig> read_overlay(const OverlayFile& file);
// Creates the folder and replaces the target atomically with the record as
// TOML. An existing config.toml keeps its comments, blank lines and order:
// only the changed values are edited in it (a new key adds a line).
Result<void> write_overlay(const OverlayFile& file, const PartialAppConfig& stored);

// Stores a new default provider and/or model in config.toml: the project
// target <project root>/.vek when `local` is true (or absent and the project
// already has a configuration file), else ~/.vek. The file receives what
// the folder's configuration file held plus the changed values, never the
// values of other layers or of the command line. Returns the path written.
Result<std::filesystem::path> save_defaults(const LoadedConfig& loaded,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model,
                                            std::optional<bool> local);

// The prompt-cache lifetime from ~/.vek/cache.toml [defaults]
// cache_ttl_secs; 300 on any failure, 0 for a negative value.
std::uint64_t cache_ttl_secs();

}  // namespace vek::config
