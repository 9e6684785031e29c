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

// Stores a new default provider and/or model in config.toml: the project
// target <workdir>/.vek when `local` is true (or absent and <workdir>/.vek
// already holds a configuration file), else ~/.vek. The file receives what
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
