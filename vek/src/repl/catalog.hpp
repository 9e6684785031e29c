#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The model list the model picker, model detection and the usage line read.
// The catalog proper is filled in by the catalog module through
// `set_catalog_source`; until then the REPL lists the model it runs.
namespace vek::repl::catalog {

struct ModelEntry {
  std::string display_name;
  std::string model_id;
  std::string provider;  // groups entries in the picker; one provider's entries are adjacent
  bool local = false;
  uint64_t context_window = 0;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// The pseudo model id that starts model detection from the picker.
inline constexpr std::string_view kDetectId = "__detect__";

using Source = std::function<std::vector<ModelEntry>()>;
void set_catalog_source(Source source);

// The provider a picked entry switches the engine to: the factory id the
// catalog records for its provider label (local groups by the engine that
// runs them), or an error naming a label it does not know. Until the
// catalog installs it, the label itself.
using ProviderOf = std::function<std::expected<std::string, std::string>(const ModelEntry& entry)>;
void set_provider_source(ProviderOf lookup);
std::expected<std::string, std::string> provider_of(const ModelEntry& entry);

// Every entry in catalog order.
std::vector<ModelEntry> entries();
// Entries whose display name or model id contains the query (compared in
// lower case); all entries for an empty query.
std::vector<ModelEntry> filter(std::string_view query);
// The first entry with exactly this model id.
const ModelEntry* find(const std::vector<ModelEntry>& list, std::string_view model_id);

// The list shown before the catalog exists: the running model under its
// provider, then the detection entry.
std::vector<ModelEntry> fallback_entries(std::string_view provider, std::string_view model);

}  // namespace vek::repl::catalog
