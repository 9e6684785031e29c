#include "config/env_bridge.hpp"

#include <fmt/format.h>

#include "util/env.hpp"

namespace vek::config {

void bridge_mlx_env(const MlxConfig& mlx) {
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  util::env::set_if_empty("VEK_MLX_BACKEND", mlx.backend);
  util::env::set_if_empty("VEK_MLX_HOST", mlx.host);
  util::env::set_if_empty("VEK_MLX_PORT", fmt::format("{}", mlx.port));
  util::env::set_if_empty("VEK_MLX_MODEL", mlx.model);
  util::env::set_if_empty("VEK_MLX_AUTOSTART", flag(mlx.autostart));
  util::env::set_if_empty("VEK_MLX_AUTO_UNLOAD", flag(mlx.auto_unload));
  util::env::set_if_empty("VEK_MLX_AUTO_STOP", flag(mlx.auto_stop_server));
  util::env::set_if_empty("VEK_MLX_TTL", fmt::format("{}", mlx.ttl_seconds));
}

void bridge_search_env(const SearchConfig& search) {
  util::env::set_if_empty("VEK_SEARCH_BACKEND", search.backend);
}

void force_var_nix() {
  util::env::set("VEK_MLX_BACKEND", "var_nix");
  util::env::set("VEK_MLX_PORT", "8765");
  util::env::set("VEK_MLX_MODEL", kDefaultLocalModel);
}

}  // namespace vek::config
