#pragma once

#include <map>
#include <string>
#include <vector>

// Request presets: named bundles of request controls in ~/.vek/presets.toml,
// applied in one step.
namespace vek::provider::preset {

// Control name -> value text, ordered by control name.
using Preset = std::map<std::string, std::string>;
// Preset name -> preset, ordered by name.
using Presets = std::map<std::string, Preset>;

// Every preset of $HOME/.vek/presets.toml; empty when HOME is unset or the
// file is missing, unreadable or not a table of tables of strings.
Presets load();

struct Applied {
  std::vector<std::string> applied;   // control names that took effect, in order
  std::vector<std::string> rejected;  // "{}={} (rejected)" / "{} (unknown control)"
};

// Hands each control to the setter that owns it: display and effort to the
// reasoning values, output_format and tool_choice to the request controls,
// the four sampling keys to the sampling settings (which saves them).
Applied apply(const Preset& preset);

}  // namespace vek::provider::preset
