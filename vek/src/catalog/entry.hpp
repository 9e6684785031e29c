#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The record every model of the catalog has, whatever its source (catalog
// files, LM Studio's models on disk, crucible slots, live local servers), and
// the two side tables built with the catalog.
namespace vek::catalog {

struct ModelEntry {
  std::string display_name;
  // What is sent to the provider; readers look entries up by it (exact,
  // first match in catalog order).
  std::string model_id;
  // Provider label: key of the provider and key-variable maps.
  std::string provider;
  std::uint64_t ctx_window = 0;  // tokens; 0: unknown
  std::uint64_t max_output = 0;  // tokens; 0: unknown
  // The provider's key is present, or none is needed.
  bool available = false;
  bool supports_images = false;
  bool supports_tools = false;
  bool supports_reasoning = false;
  // Needs no key: a keyless catalog file, a local server or a crucible slot.
  bool local = false;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// Provider label -> provider factory id.
using ProviderMap = std::map<std::string, std::string>;
// Provider label -> names of the variables that may hold its key, in order.
using KeyVarsMap = std::map<std::string, std::vector<std::string>>;

// The three results of reading the catalog files or building the catalog.
struct CatalogParts {
  std::vector<ModelEntry> entries;
  ProviderMap providers;
  KeyVarsMap key_vars;
};

// Labels and ids the catalog gives a meaning of its own.
inline constexpr const char* kAutoRouteLabel = "Auto-Route";
inline constexpr const char* kAutoRouteId = "auto-route";
inline constexpr const char* kDetectId = "__detect__";
inline constexpr const char* kDetectName = "Detect all models";
inline constexpr const char* kCruciblePrefix = "crucible:";

}  // namespace vek::catalog
