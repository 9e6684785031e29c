#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/entry.hpp"
#include "error/error.hpp"

// The process-wide model catalog: built once, on first use, from the catalog
// files, the crucible's slots, LM Studio's models on disk and the models the
// live local servers report; merged so a model reachable through a running
// local server is listed once; sorted; never changed afterwards.
namespace vek::catalog {

// Everything one build starts from.
struct Sources {
  CatalogParts files;
  std::vector<ModelEntry> crucible;
  std::vector<ModelEntry> lmstudio;
  std::vector<ModelEntry> live;
};

// The real sources of this machine (reads files, runs `lms`, probes servers).
Sources gather_sources();

// One build from the given sources: merge, sort, synthetic entries, and the
// finished provider map (rows for local groups and "Auto-Route" added).
CatalogParts build(Sources sources);

// `list` without the entries a live entry supersedes, with the live entries
// that are new appended.
std::vector<ModelEntry> combine(std::vector<ModelEntry> list, const std::vector<ModelEntry>& live);
// Whether two model ids name the same model by their cores (the ASCII
// letters and digits of the last path part, lower-cased; one core a prefix
// of the other; never for an empty first core).
bool same_core(std::string_view a, std::string_view b);
// Sorts ("Auto-Route" first, then provider, then display name, bytewise,
// stable) and inserts the synthetic entries; may add the "Auto-Route" row.
void finalize(std::vector<ModelEntry>& list, ProviderMap& providers);
// A label lower-cased with spaces and full stops removed ("LM Studio" ->
// "lmstudio").
std::string normalized_label(std::string_view label);

// ---- The process-wide catalog ----

// Builds the catalog once (other threads wait for it).
void ensure_loaded();
// Every entry in catalog order; valid for the life of the process.
const std::vector<ModelEntry>& catalog();
const ProviderMap& provider_map();
const KeyVarsMap& key_vars_map();

// Replaces the process catalog before its first build (tests and seams
// that must not touch the machine). Fails once the catalog is built.
bool preset(CatalogParts parts);

// ---- Queries ----

// The first entry with exactly this model id.
std::optional<ModelEntry> find(std::string_view model_id);
// Entries whose display name, provider or model id contains the query
// (lower-cased); all entries for an empty query.
std::vector<ModelEntry> filter(std::string_view query);
// The factory id recorded for a provider label. A label the catalog does not
// know is an error naming it: nothing falls back to a hosted provider.
Result<std::string> provider_id(std::string_view label);
// The key variables of a provider label; nothing for a keyless provider.
std::optional<std::vector<std::string>> key_vars(std::string_view label);
// The token limits of the first entry with exactly this model id (0:
// unknown), as `find` would give them. A live entry never carries limits,
// so the live servers are asked only when a local entry with this id could
// be superseded by one of theirs; otherwise the answer comes from the other
// sources alone.
struct Limits {
  std::uint64_t ctx_window = 0;
  std::uint64_t max_output = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};
Limits limits(std::string_view model_id);
// The limits `limits` gives, decided from the entries of a catalog built
// without the live lists; nothing when a live list could change them.
std::optional<Limits> offline_limits(const std::vector<ModelEntry>& offline, std::string_view model_id);
// Whether `combine` drops this entry when a live one matches it: local
// models and crucible slots.
bool supersedable(const ModelEntry& entry);
// Whether a live local server serves a model whose cleaned id is exactly
// `model_id` now (probes every time; does not read the catalog).
bool is_served(std::string_view model_id);
// The local entries of the catalog (crucible slots, LM Studio models, live
// servers, keyless files), in catalog order.
std::vector<ModelEntry> local_entries();

// The image-capable model the image subagent should use: the first
// available local image-capable entry, else the first available one.
struct ImageModel {
  std::string provider_id;
  std::string model_id;
};
std::optional<ImageModel> image_model();

// One entry as a JSON object of nine members (no max_output), keys in
// ascending order, for programs that read the catalog.
std::string entry_json(const ModelEntry& entry);

}  // namespace vek::catalog
