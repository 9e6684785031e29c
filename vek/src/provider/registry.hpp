#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "provider/provider.hpp"

namespace vek::provider::factory {

// The outcome of building a provider: an error, or a provider object, where
// a null pointer means "unavailable" (typically no API key) and is never an
// error.
using BuildResult = Result<ProviderPtr>;
using BuildFn = BuildResult (*)(std::string_view model);

// One named provider of the process-wide registry.
struct ProviderDef {
  // Present for providers that auto-detection may choose; lower first.
  std::optional<uint32_t> auto_detect_priority;
  std::string_view name;
  BuildFn build = nullptr;
  // Shown when the provider was named by the user and is unavailable.
  std::optional<std::string_view> unavailable_message;
};

// Registers a definition at load time (a static object per definition).
// The definition must live for the whole program.
class ProviderRegistrar {
 public:
  explicit ProviderRegistrar(const ProviderDef& def);
  ProviderRegistrar(const ProviderRegistrar&) = delete;
  ProviderRegistrar& operator=(const ProviderRegistrar&) = delete;

  struct Node {
    const ProviderDef* def;
    const Node* next;
  };

 private:
  Node node_;
};

// Every registered definition, in registry order (the reverse of
// registration order). Lock-free; safe from any thread.
std::vector<const ProviderDef*> definitions();
// The first definition with exactly this name.
const ProviderDef* find_definition(std::string_view name);

// A requested model is open when it is empty, "auto" or begins with
// "claude": most factories replace it by their default model.
bool is_open_model(std::string_view model);

// Builds the named provider. Unavailable (a null pointer) without calling
// any factory when the name is empty, "auto" or names no definition.
BuildResult build_provider(std::string_view name, std::string_view model);

// The names of the definitions that have a priority, ascending, stable.
std::vector<std::string> auto_detect_order();

// What to tell a user whose named provider is unavailable.
std::string explicit_provider_error(std::string_view name);

}  // namespace vek::provider::factory
