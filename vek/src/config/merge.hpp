#pragma once

// Overlay files: read one configuration file into the all-optional record
// and apply it onto an AppConfig, all or nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/partials.hpp"
#include "error/error.hpp"

namespace vek::config {

// Where an overlay comes from. A project's file arrives with a cloned
// repository, so it may tighten the security settings but not loosen them,
// and it may not point the agent's data or programs elsewhere: the local
// engine's host, port and back end, the memory folder, memory back ends
// switched on, or a hosted provider in place of a local one.
enum class OverlayTrust { User, Project };

// Reads the file (TOML when its extension is exactly "toml", YAML otherwise,
// which also reads JSON). Fails with Error::Io naming the file when it cannot
// be read or is larger than the settings cap, and with Error::Config "failed
// to parse config '{}': {}" when it does not parse; the reader's message
// never quotes the file's texts. With `within`, a file whose real path lies
// outside that folder is refused (Error::Config) and not read.
Result<PartialAppConfig> read_overlay_file(const std::filesystem::path& path,
                                           const std::optional<std::filesystem::path>& within = std::nullopt);

// Reads and applies one overlay file; the configuration changes only on
// success. With OverlayTrust::Project the path is <root>/.vek/<name>: a file
// that leads out of <root> is refused, and values the project may not set
// are dropped, each reported by one yellow line on standard error.
Result<void> merge_from_file(AppConfig& config, const std::filesystem::path& path,
                             OverlayTrust trust = OverlayTrust::User);

// Applies every present field; cannot fail.
void apply_partial(AppConfig& config, PartialAppConfig partial);

namespace merge {
void apply_identity(AppConfig& config, PartialIdentityConfig partial);
void apply_mlx(AppConfig& config, PartialMlxConfig partial);
void apply_memory(AppConfig& config, PartialMemoryConfig partial);
void apply_backends(std::map<std::string, BackendToggle>& backends,
                    std::map<std::string, PartialBackendToggle> partial);
}  // namespace merge

// Whether a provider name runs on this machine (mlx, ollama, lmstudio and
// the offline names).
bool is_local_provider(std::string_view name);

// How strict a permission mode is: ask 3, accept-edits 2, auto 1, bypass 0;
// -1 for a text that names no mode.
int permission_strictness(std::string_view mode);

// Removes from a project overlay what it may not change given the current
// configuration; returns one line per removed value.
std::vector<std::string> restrict_project_overlay(PartialAppConfig& partial, const AppConfig& current,
                                                  const std::filesystem::path& path);

}  // namespace vek::config
