/*
 * Merges model entries from catalog files, crucible slots, LM Studio's folder and the live servers
 * into one sorted list with its provider map, and answers queries on it. The data flows from the
 * sources through build, where combine lets live entries replace local ones and finalize sorts and
 * adds the synthetic entries. One process-wide object holds two results, each made once on first
 * need: an offline catalog without the live servers, and the whole one. Limits are looked up
 * offline where possible, so that a simple query need not wait for the servers.
 */
#include "catalog/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalog/discovery.hpp"
#include "catalog/files.hpp"
#include "engine/image_subagent.hpp"
#include "util/utf8.hpp"

namespace vek::catalog {
namespace {

// Reduces an id to what survives different spellings: the part after the last slash, ASCII letters
// in lower case, and digits. "org/Qwen-2.5_7B" becomes "qwen257b".
std::string core(std::string_view id) {
  auto slash = id.rfind('/');
  std::string_view last = slash == std::string_view::npos ? id : id.substr(slash + 1);
  std::string out;
  for (char c : last) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

ModelEntry synthetic(std::string display_name, std::string model_id, std::string provider) {
  return ModelEntry{std::move(display_name), std::move(model_id), std::move(provider), 0, 0, true, false, false,
                    false, false};
}

// The sources other than the live servers (catalog files, crucible slots,
// LM Studio's models on disk), gathered once, and the catalog built from
// them alone, which answers the queries that no live entry can change.
struct Offline {
  std::once_flag once;
  Sources sources;
  CatalogParts parts;
};

// `parts` is written once, inside the call guarded by `once`, and only read after that. `ready` is
// stored last with release order, so a thread that loads it as true with acquire order also sees
// the finished `parts`.
struct Global {
  std::once_flag once;
  std::mutex preset_mutex;
  bool built = false;
  std::atomic<bool> ready{false};  // `parts` is final
  CatalogParts parts;
  Offline offline;
};

// A local static is built on first use and under the language's own lock, so this also works when
// another static initializer calls it.
Global& global() {
  static Global g;
  return g;
}

}  // namespace

// Turns a display label into a provider id by lowering it and dropping spaces and dots: "LM
// Studio" becomes "lmstudio".
std::string normalized_label(std::string_view label) {
  std::string out;
  for (char c : util::utf8::lower(label))
    if (c != ' ' && c != '.') out += c;
  return out;
}

// Two ids match when either core begins with the other, so a suffix on one side does no harm:
// "qwen-7b" matches "org/Qwen-7B-4bit", as "qwen7b" begins "qwen7b4bit".
bool same_core(std::string_view a, std::string_view b) {
  std::string ca = core(a), cb = core(b);
  // The empty string begins every string, so an `a` without ASCII letters or digits would
  // otherwise match each live entry.
  if (ca.empty()) return false;
  return ca.starts_with(cb) || cb.starts_with(ca);
}

std::vector<ModelEntry> combine(std::vector<ModelEntry> list, const std::vector<ModelEntry>& live) {
  std::vector<ModelEntry> kept;
  kept.reserve(list.size() + live.size());
  // A crucible entry gives way to a live model whose id begins with its slot name, the text after
  // the prefix. Other local entries give way to a live id with a matching core. Entries that are
  // neither are kept whatever the servers report.
  for (auto& e : list) {
    bool dropped = false;
    if (std::string_view(e.display_name).starts_with(kCruciblePrefix)) {
      std::string_view slot = std::string_view(e.display_name).substr(std::string_view(kCruciblePrefix).size());
      dropped = std::any_of(live.begin(), live.end(), [&](const ModelEntry& v) { return v.model_id.starts_with(slot); });
    } else if (e.local) {
      dropped = std::any_of(live.begin(), live.end(),
                            [&](const ModelEntry& v) { return same_core(e.model_id, v.model_id); });
    }
    if (!dropped) kept.push_back(std::move(e));
  }
  // The ids are collected after the drops, so a live entry can take over the id of the entry it
  // replaced. Where a kept entry has the same id, the kept one stays and the live one is left out.
  std::unordered_set<std::string> ids;
  for (const auto& e : kept) ids.insert(e.model_id);
  for (const auto& v : live)
    if (!ids.contains(v.model_id)) kept.push_back(v);
  return kept;
}

// The list is never empty afterwards. With no entries it gets the auto route, and in either case
// the detect entry goes in after sorting: at index 1 behind a leading auto route, else at index 0.
void finalize(std::vector<ModelEntry>& list, ProviderMap& providers) {
  if (list.empty()) {
    providers[kAutoRouteLabel] = kAutoRouteId;
    list.push_back(synthetic(kAutoRouteLabel, kAutoRouteId, kAutoRouteLabel));
  }
  // Auto-route entries come first, then provider, then display name. The sort is stable, so
  // entries equal in all three keep the order of their sources.
  std::stable_sort(list.begin(), list.end(), [](const ModelEntry& a, const ModelEntry& b) {
    bool ra = a.provider == kAutoRouteLabel, rb = b.provider == kAutoRouteLabel;
    if (ra != rb) return ra;
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.display_name < b.display_name;
  });
  bool has_route = std::any_of(list.begin(), list.end(), [](const ModelEntry& e) { return e.provider == kAutoRouteLabel; });
  list.insert(list.begin() + (has_route ? 1 : 0), synthetic(kDetectName, kDetectId, ""));
}

// Takes the sources by value and moves entries out of them; a caller that needs them again has to
// pass a copy. try_emplace leaves a provider id set by the catalog files as it is.
CatalogParts build(Sources sources) {
  CatalogParts out = std::move(sources.files);
  auto& list = out.entries;
  auto& providers = out.providers;
  if (!sources.crucible.empty()) {
    providers.try_emplace("mlx", "mlx");
    for (auto& e : sources.crucible) list.push_back(std::move(e));
  }
  for (auto& l : sources.lmstudio) {
    providers.try_emplace(l.provider, normalized_label(l.provider));
    auto same = std::find_if(list.begin(), list.end(), [&](const ModelEntry& e) { return e.model_id == l.model_id; });
    // A model already listed under the same id only changes its provider label; its other fields
    // stay. Only an unknown id adds an entry.
    if (same != list.end()) same->provider = l.provider;
    else list.push_back(std::move(l));
  }
  for (const auto& v : sources.live) providers.try_emplace(v.provider, normalized_label(v.provider));
  list = combine(std::move(list), sources.live);
  // Must follow combine, so that the synthetic entries are neither matched against live ones nor
  // keep the list from counting as empty.
  finalize(list, providers);
  return out;
}

// Mirrors the two cases in which combine can drop an entry. The two must change together, because
// the offline limits rely on this answer.
bool supersedable(const ModelEntry& e) {
  return e.local || std::string_view(e.display_name).starts_with(kCruciblePrefix);
}

namespace {

Sources gather_offline_sources() {
  Sources s;
  s.files = files::read_all();
  s.crucible = discovery::crucible_slots();
  s.lmstudio = discovery::lmstudio_models();
  return s;
}

// Has its own once flag because the whole load calls it from inside its own call_once; using that
// same flag again there would deadlock.
Offline& offline() {
  auto& o = global().offline;
  std::call_once(o.once, [&o] {
    o.sources = gather_offline_sources();
    // Passes a copy, since build empties what it is given and the sources are needed again for the
    // whole catalog.
    o.parts = build(o.sources);
  });
  return o;
}

}  // namespace

Sources gather_sources() {
  Sources s = offline().sources;
  s.live = discovery::live_entries();
  return s;
}

void ensure_loaded() {
  auto& g = global();
  // If gathering throws, the flag stays unset and the next caller tries again.
  std::call_once(g.once, [&g] {
    std::lock_guard lock(g.preset_mutex);
    if (!g.built) g.parts = build(gather_sources());
    g.built = true;
    g.ready.store(true, std::memory_order_release);
  });
}

// Puts a ready-made catalog in place of the gathered one. It works only before the first load or
// preset; after that it returns false and changes nothing.
bool preset(CatalogParts parts) {
  auto& g = global();
  bool taken = false;
  std::call_once(g.once, [&] {
    std::lock_guard lock(g.preset_mutex);
    g.parts = std::move(parts);
    g.built = true;
    g.ready.store(true, std::memory_order_release);
    taken = true;
  });
  return taken;
}

// The reference stays good for the life of the program's statics, as the list is not changed once
// it is loaded.
const std::vector<ModelEntry>& catalog() {
  ensure_loaded();
  return global().parts.entries;
}

const ProviderMap& provider_map() {
  ensure_loaded();
  return global().parts.providers;
}

const KeyVarsMap& key_vars_map() {
  ensure_loaded();
  return global().parts.key_vars;
}

std::optional<ModelEntry> find(std::string_view model_id) {
  for (const auto& e : catalog())
    if (e.model_id == model_id) return e;
  return std::nullopt;
}

// nullopt means the offline list cannot decide and the whole catalog must be asked; an empty
// Limits is a final answer. An unknown id is therefore settled here without the live servers.
std::optional<Limits> offline_limits(const std::vector<ModelEntry>& offline, std::string_view model_id) {
  // An entry no live one can supersede is the one the whole catalog finds
  // too (a live entry joins only under an id no kept entry has), and a live
  // entry of this id would carry no limits.
  const ModelEntry* first = nullptr;
  // Goes on after the first match, because a later entry with the same id that a live one could
  // replace makes the answer uncertain.
  for (const auto& e : offline) {
    if (e.model_id != model_id) continue;
    if (supersedable(e)) return std::nullopt;
    if (!first) first = &e;
  }
  return first ? Limits{first->ctx_window, first->max_output} : Limits{};
}

Limits limits(std::string_view model_id) {
  // Once the whole catalog is ready, it answers directly. Until then the offline one is tried, and
  // only an undecided id forces the full load below.
  if (!global().ready.load(std::memory_order_acquire))
    if (auto l = offline_limits(offline().parts.entries, model_id)) return *l;
  auto e = find(model_id);
  return e ? Limits{e->ctx_window, e->max_output} : Limits{};
}

// Keeps the entries whose name, provider or id contains the query, whatever the case. An empty
// query returns the whole list, synthetic entries included.
std::vector<ModelEntry> filter(std::string_view query) {
  std::string q = util::utf8::lower(query);
  if (q.empty()) return catalog();
  std::vector<ModelEntry> out;
  for (const auto& e : catalog()) {
    if (util::utf8::lower(e.display_name).find(q) != std::string::npos ||
        util::utf8::lower(e.provider).find(q) != std::string::npos ||
        util::utf8::lower(e.model_id).find(q) != std::string::npos)
      out.push_back(e);
  }
  return out;
}

Result<std::string> provider_id(std::string_view label) {
  const auto& map = provider_map();
  if (auto it = map.find(std::string(label)); it != map.end()) return it->second;
  return Unexpected(Error::provider(fmt::format("unknown model provider '{}': no catalog entry names it", label)));
}

std::optional<std::vector<std::string>> key_vars(std::string_view label) {
  const auto& map = key_vars_map();
  if (auto it = map.find(std::string(label)); it != map.end()) return it->second;
  return std::nullopt;
}

// Asks discovery instead of the stored catalog, whose live entries date from the first load.
// Served ids are cleaned before they are compared.
bool is_served(std::string_view model_id) {
  for (const auto& ep : discovery::endpoints())
    for (const auto& m : discovery::served_models(ep.base_url))
      if (discovery::clean_served_id(m.id) == model_id) return true;
  return false;
}

std::vector<ModelEntry> local_entries() {
  std::vector<ModelEntry> out;
  for (const auto& e : catalog())
    if (e.local) out.push_back(e);
  return out;
}

std::optional<ImageModel> image_model() {
  std::vector<engine::image::CatalogEntry> seen;
  for (const auto& e : catalog()) {
    if (!e.available || !e.supports_images) continue;
    // The chooser works with provider ids, not labels, so an entry whose label has no id in the
    // map is passed over and does not fail the search.
    auto id = provider_id(e.provider);
    if (!id) continue;
    seen.push_back({*id, e.model_id, e.available, e.supports_images, e.local});
  }
  auto chosen = engine::image::choose_image_model(seen);
  if (!chosen) return std::nullopt;
  return ImageModel{chosen->provider_id, chosen->model_id};
}

std::string entry_json(const ModelEntry& e) {
  nlohmann::json j = {{"available", e.available},
                      {"ctx_window", e.ctx_window},
                      {"display_name", e.display_name},
                      {"local", e.local},
                      {"model_id", e.model_id},
                      {"provider", e.provider},
                      {"supports_images", e.supports_images},
                      {"supports_reasoning", e.supports_reasoning},
                      {"supports_tools", e.supports_tools}};
  // Text that is not valid UTF-8 is replaced, so an odd name from a file or server cannot make the
  // dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vek::catalog
