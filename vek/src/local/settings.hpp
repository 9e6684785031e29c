#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The settings of the local inference server, read from the VEK_MLX_*
// environment variables every time they are needed. Nothing is cached: a
// caller switches model or backend for every later operation by setting a
// variable.
namespace vek::local {

// The kinds of local server, in index order.
enum class BackendKind { LmStudio, MlxLm, VarNix };

// "lmstudio", "mlx_lm", "var_nix": shown in messages and kept in the
// registry file.
std::string_view label(BackendKind kind);
// "lms", "lmstudio", "lm_studio" (any letter case) select LM Studio;
// "mlxlm", "mlx_lm", "mlx-lm" the Python server; everything else var_nix.
BackendKind parse_backend(std::string_view text);

// The default model the local server is asked to serve.
std::string default_local_model();

struct MlxSettings {
  BackendKind backend = BackendKind::VarNix;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string model;
  bool autostart = true;
  bool auto_unload = false;
  bool auto_stop = false;
  std::uint32_t ttl = 0;  // seconds; 0: none

  // Reads every variable afresh; never fails (unreadable values fall back
  // to their defaults).
  static MlxSettings resolve();
};

// Environment readers; a value that is not valid UTF-8 counts as absent.
// The value when present and not empty, else `fallback`.
std::string env_str(const std::string& name, std::string_view fallback);
// Present: true exactly for "1", "on", "yes", "true" (ASCII letter case
// ignored), false for anything else, the empty value included. Absent:
// `fallback`.
bool env_bool(const std::string& name, bool fallback);
// An optional "+" then decimal digits only, within the type's range; else
// `fallback`.
std::uint16_t env_u16(const std::string& name, std::uint16_t fallback);
std::uint32_t env_u32(const std::string& name, std::uint32_t fallback);

// "http://{host}:{port}" from VEK_MLX_HOST and VEK_MLX_PORT as they stand
// (the port text is not parsed), defaults 127.0.0.1 and 8765.
std::string default_base_url();

// Before switching to a model the var_nix server is to serve: backend
// var_nix on port 8765, and VEK_MLX_MODEL removed so the client takes the
// requested model.
void pin_var_nix_endpoint();

}  // namespace vek::local
