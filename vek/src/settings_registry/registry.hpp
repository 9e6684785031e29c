#pragma once

// The toggle registry: every toggle registers itself before main through a
// static Registrar; nothing is added or removed at run time.
//
//   const def::ToggleDef kMyToggle{.key = "my_toggle", ...};
//   const Registrar kMyToggleReg(kMyToggle);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "settings_registry/def.hpp"

namespace vek::settings_registry {

using def::ToggleDef;

struct Registrar {
  explicit Registrar(const ToggleDef& def);
};

// Every registered toggle, sorted by group and then key (bytewise).
std::vector<const ToggleDef*> all();
// The toggle with this key, or nullptr.
const ToggleDef* find(std::string_view key);

// The state in force under the global `toggles` map: the stored text when it
// names one of the states ignoring ASCII case (returned as stored), else the
// toggle's default.
std::string resolve_state(const config::AppConfig& config, const ToggleDef& def);

struct ModelScope {
  std::string provider_id;
  std::string model_id;
};
// The per-model entry under "{provider}/{model}" when valid, else resolve_state.
std::string resolve_state_for_model(const config::AppConfig& config, const ToggleDef& def,
                                    const ModelScope& scope);

// The canonical spelling of a typed state, or the text
// "{key} expects one of [\"Off\", \"On\"], got: {input}".
std::expected<std::string, std::string> canonical_state(const ToggleDef& def, std::string_view input);

// Exports every toggle that applies to `mlx.backend` (the global state only),
// leaving variables that already hold a non-empty value. Never fails.
void bridge(const config::AppConfig& config);

// "16 GB" -> "17179869184" (GB = 2^30 bytes, letters ignoring ASCII case);
// nothing for "Auto" and any other text.
std::optional<std::string> env_bytes_for(std::string_view preset);

namespace controls {
struct BudgetPreset {
  std::string_view label;
  std::uint64_t bytes;
};
const std::vector<BudgetPreset>& weight_stream_budget_presets();
}  // namespace controls

}  // namespace vek::settings_registry
