#pragma once

#include <string>
#include <vector>

namespace vek::provider {

// A provider as shown to the user (the provider list and picker).
struct ProviderSpec {
  std::string id;
  std::string display_name;
  std::string transport;
  friend bool operator==(const ProviderSpec&, const ProviderSpec&) = default;
};

namespace config_loader {

// The record read from one spec file.
struct ProviderConfig {
  std::string id;
  std::string display_name;
  std::string transport;
};

// The specs of every "*.yaml" / "*.yml" file in src/provider/configs under
// the current working folder, in directory order. Only regular files of a
// settings file's size are read (a FIFO never blocks the list). Files that
// cannot be read are left out and named in `skipped` with the reason;
// those that do not hold exactly one mapping with id, display_name and
// transport are left out silently; a missing folder gives an empty list.
std::vector<ProviderSpec> load_provider_specs(std::vector<std::string>* skipped = nullptr);

// What the provider list and picker show: the spec files of the working
// folder when it has any, otherwise every built-in provider of the registry
// (its name as id and display name), so that the list is never empty
// outside the source tree.
std::vector<ProviderSpec> provider_list(std::vector<std::string>* skipped = nullptr);

}  // namespace config_loader
}  // namespace vek::provider
