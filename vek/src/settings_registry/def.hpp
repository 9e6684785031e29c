#pragma once

// One settings toggle: a named switch with a short list of states, stored in
// the configuration's `toggles` maps and exported as an environment variable
// at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::settings_registry::def {

struct ToggleDef {
  std::string_view key;
  std::string_view group;
  std::string_view label;
  std::vector<std::string_view> states;  // display order
  std::string_view default_;             // one of `states`
  std::string_view description;
  std::string_view env;                  // the variable the bridge sets
  // Whether the toggle matters for the configured local-engine backend.
  bool (*applies_to)(std::string_view backend) = nullptr;
  // The variable's value for a state; nothing leaves the variable alone.
  std::optional<std::string> (*to_env)(std::string_view state) = nullptr;
};

}  // namespace vek::settings_registry::def
