#pragma once

// Copies configuration into environment variables for the local engine
// client, the search tools and every child process. A variable that already
// holds a non-empty value is left alone: the user's environment wins.

#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"

namespace vek::config {

// The variables and texts of the two bridges below (switches as "1"/"0"),
// also what a saved setting mirrors into ~/.vek/vek.env.
std::vector<std::pair<std::string, std::string>> mlx_env_entries(const MlxConfig& mlx);
std::vector<std::pair<std::string, std::string>> search_env_entries(const SearchConfig& search);

// VEK_MLX_BACKEND, _HOST, _PORT, _MODEL, _AUTOSTART, _AUTO_UNLOAD,
// _AUTO_STOP and _TTL from the local-engine section (switches as "1"/"0").
void bridge_mlx_env(const MlxConfig& mlx);
// VEK_SEARCH_BACKEND from the search section.
void bridge_search_env(const SearchConfig& search);
// --varnix: VEK_MLX_BACKEND "var_nix", VEK_MLX_PORT "8765" and VEK_MLX_MODEL
// the default local model, whatever they held.
void force_var_nix();

}  // namespace vek::config
