/*
 * Keeps the list of known toggles, works out which state applies under a configuration, and
 * exports the results as environment variables. Registrar objects fill one shared list of
 * pointers, which find and all read. A state is looked up per model first, then in the general
 * map, then taken from the default; bridge uses only the last two steps.
 */
#include "settings_registry/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/env.hpp"

namespace vek::settings_registry {
namespace {

// Built on first use, so registrars in other source files can run during static initialisation in
// any order.
std::vector<const ToggleDef*>& raw() {
  static std::vector<const ToggleDef*> defs;
  return defs;
}

// Folds only A to Z, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_state(const ToggleDef& def, std::string_view value) {
  return std::any_of(def.states.begin(), def.states.end(),
                     [&](std::string_view s) { return iequals(s, value); });
}

}  // namespace

// Stores the address, so the definition must outlive the list.
Registrar::Registrar(const ToggleDef& def) { raw().push_back(&def); }

// Sorts a copy by group, then key, since registration order can vary between source files.
std::vector<const ToggleDef*> all() {
  std::vector<const ToggleDef*> out = raw();
  std::sort(out.begin(), out.end(), [](const ToggleDef* a, const ToggleDef* b) {
    if (a->group != b->group) return a->group < b->group;
    return a->key < b->key;
  });
  return out;
}

const ToggleDef* find(std::string_view key) {
  for (const ToggleDef* d : raw()) {
    if (d->key == key) return d;
  }
  return nullptr;
}

// A stored value that is no known state is ignored. A match keeps the configuration's spelling:
// "ON" stays "ON" even if the state is "on".
std::string resolve_state(const config::AppConfig& config, const ToggleDef& def) {
  auto it = config.toggles.find(std::string(def.key));
  if (it != config.toggles.end() && is_state(def, it->second)) return it->second;
  return std::string(def.default_);
}

std::string resolve_state_for_model(const config::AppConfig& config, const ToggleDef& def,
                                    const ModelScope& scope) {
  auto by_model = config.toggles_by_model.find(scope.provider_id + "/" + scope.model_id);
  if (by_model != config.toggles_by_model.end()) {
    auto it = by_model->second.find(std::string(def.key));
    if (it != by_model->second.end() && is_state(def, it->second)) return it->second;
  }
  return resolve_state(config, def);
}

// Returns the definition's own spelling, so "ON" becomes "on". A failure lists the choices, as in:
// key expects one of ["on", "off"], got: x.
std::expected<std::string, std::string> canonical_state(const ToggleDef& def, std::string_view input) {
  for (std::string_view s : def.states) {
    if (iequals(s, input)) return std::string(s);
  }
  std::string list = "[";
  for (size_t i = 0; i < def.states.size(); ++i) {
    list += (i ? ", \"" : "\"") + std::string(def.states[i]) + "\"";
  }
  list += "]";
  return std::unexpected(fmt::format("{} expects one of {}, got: {}", def.key, list, input));
}

void bridge(const config::AppConfig& config) {
  const std::string& backend = config.mlx.backend;
  for (const ToggleDef* def : all()) {
    // A toggle without applies_to is never exported.
    if (!def->applies_to || !def->applies_to(backend)) continue;
    std::string state = resolve_state(config, *def);
    auto value = def->to_env ? def->to_env(state) : std::nullopt;
    if (!value) continue;
    util::env::set_if_empty(std::string(def->env), *value);
  }
}

namespace controls {
const std::vector<BudgetPreset>& weight_stream_budget_presets() {
  static const std::vector<BudgetPreset> presets = {
      {"4 GB", 4ull << 30},   {"8 GB", 8ull << 30},   {"16 GB", 16ull << 30},
      {"24 GB", 24ull << 30}, {"32 GB", 32ull << 30}, {"48 GB", 48ull << 30},
      {"64 GB", 64ull << 30}, {"96 GB", 96ull << 30},
  };
  return presets;
}
}  // namespace controls

// "4 gb" gives "4294967296", which is 4 * 2^30; an unknown label gives nothing.
std::optional<std::string> env_bytes_for(std::string_view preset) {
  for (const auto& p : controls::weight_stream_budget_presets()) {
    if (iequals(p.label, preset)) return fmt::format("{}", p.bytes);
  }
  return std::nullopt;
}

}  // namespace vek::settings_registry
