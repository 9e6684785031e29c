/*
 * Turns environment variables into typed settings, reading them again on each call. Text passes
 * through a UTF-8 check, then through a parser for its type, and falls back to a default when a
 * step rejects it. The base URL takes a separate path that skips both the check and the number
 * parsing. Pinning writes to the process environment, so it affects later reads and not settings
 * already resolved.
 */
#include "local/settings.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace vek::local {
namespace {

std::optional<std::string> read_var(const std::string& name) {
  auto v = util::env::get(name);
  if (!v || !util::utf8::valid(*v)) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // One plus sign is dropped, so "+8080" gives 8080, while "+" leaves nothing and "++1" fails the
  // digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are known to be good here, so this catches values too large for the type: 70000 is
  // refused for 16 bits and accepted for 32.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
T env_number(const std::string& name, T fallback) {
  auto v = read_var(name);
  if (!v) return fallback;
  return parse_decimal<T>(*v).value_or(fallback);
}

// Unlike env_str, this keeps bytes that are not valid UTF-8; only an absent or empty value gives
// the fallback.
std::string env_or(const std::string& name, std::string_view fallback) {
  auto v = util::env::get(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

std::string_view label(BackendKind kind) {
  switch (kind) {
    case BackendKind::LmStudio: return "lmstudio";
    case BackendKind::MlxLm: return "mlx_lm";
    case BackendKind::VarNix: return "var_nix";
  }
  return "var_nix";
}

BackendKind parse_backend(std::string_view text) {
  std::string lower = util::ascii_lower(text);
  if (lower == "lms" || lower == "lmstudio" || lower == "lm_studio") return BackendKind::LmStudio;
  if (lower == "mlxlm" || lower == "mlx_lm" || lower == "mlx-lm") return BackendKind::MlxLm;
  return BackendKind::VarNix;
}

std::string default_local_model() { return config::kDefaultLocalModel; }

std::string env_str(const std::string& name, std::string_view fallback) {
  auto v = read_var(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

bool env_bool(const std::string& name, bool fallback) {
  auto v = read_var(name);
  // Only an absent or invalid UTF-8 value reaches the fallback. An empty one goes on to the
  // comparison and yields false, even where the default is true.
  if (!v) return fallback;
  std::string lower = util::ascii_lower(*v);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::uint16_t env_u16(const std::string& name, std::uint16_t fallback) { return env_number(name, fallback); }
std::uint32_t env_u32(const std::string& name, std::uint32_t fallback) { return env_number(name, fallback); }

MlxSettings MlxSettings::resolve() {
  MlxSettings s;
  s.backend = parse_backend(env_str("VEK_MLX_BACKEND", label(BackendKind::VarNix)));
  s.host = env_str("VEK_MLX_HOST", "127.0.0.1");
  s.port = env_u16("VEK_MLX_PORT", 8765);
  s.model = env_str("VEK_MLX_MODEL", default_local_model());
  s.autostart = env_bool("VEK_MLX_AUTOSTART", true);
  s.auto_unload = env_bool("VEK_MLX_AUTO_UNLOAD", false);
  s.auto_stop = env_bool("VEK_MLX_AUTO_STOP", false);
  s.ttl = env_u32("VEK_MLX_TTL", 0);
  return s;
}

std::string default_base_url() {
  return fmt::format("http://{}:{}", env_or("VEK_MLX_HOST", "127.0.0.1"), env_or("VEK_MLX_PORT", "8765"));
}

// The host is left as it is. The port is written out rather than unset, and it has to agree with
// the default used by the readers above.
void pin_var_nix_endpoint() {
  util::env::set("VEK_MLX_BACKEND", std::string(label(BackendKind::VarNix)));
  util::env::set("VEK_MLX_PORT", "8765");
  util::env::unset("VEK_MLX_MODEL");
}

}  // namespace vek::local
