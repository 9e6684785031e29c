/*
 * Turns the local-engine and search sections into pairs of variable name and text, and puts them
 * into the process environment. The bridges only fill variables that are empty, while
 * force_var_nix() overwrites, so its three values hold whether it runs before or after
 * bridge_mlx_env().
 */
#include "config/env_bridge.hpp"

#include <fmt/format.h>

#include "util/env.hpp"

namespace vek::config {

std::vector<std::pair<std::string, std::string>> mlx_env_entries(const MlxConfig& mlx) {
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  return {{"VEK_MLX_BACKEND", mlx.backend},
          {"VEK_MLX_HOST", mlx.host},
          {"VEK_MLX_PORT", fmt::format("{}", mlx.port)},
          {"VEK_MLX_MODEL", mlx.model},
          {"VEK_MLX_AUTOSTART", flag(mlx.autostart)},
          {"VEK_MLX_AUTO_UNLOAD", flag(mlx.auto_unload)},
          {"VEK_MLX_AUTO_STOP", flag(mlx.auto_stop_server)},
          {"VEK_MLX_TTL", fmt::format("{}", mlx.ttl_seconds)}};
}

std::vector<std::pair<std::string, std::string>> search_env_entries(const SearchConfig& search) {
  return {{"VEK_SEARCH_BACKEND", search.backend}};
}

void bridge_mlx_env(const MlxConfig& mlx) {
  for (const auto& [name, value] : mlx_env_entries(mlx)) util::env::set_if_empty(name, value);
}

void bridge_search_env(const SearchConfig& search) {
  for (const auto& [name, value] : search_env_entries(search)) util::env::set_if_empty(name, value);
}

// Changes the environment alone: an MlxConfig already loaded keeps its own values, and
// VEK_MLX_HOST stays as it is.
void force_var_nix() {
  util::env::set("VEK_MLX_BACKEND", "var_nix");
  util::env::set("VEK_MLX_PORT", "8765");
  util::env::set("VEK_MLX_MODEL", kDefaultLocalModel);
}

}  // namespace vek::config
