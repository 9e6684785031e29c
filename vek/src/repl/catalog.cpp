/*
 * Keeps two replaceable callbacks behind one mutex and answers the REPL's model queries through
 * them. Readers copy the callback under the lock and call the copy after releasing it, so a
 * callback may call back into this code or install a new source without deadlocking. Listings are
 * not cached: listing and filtering run the source again.
 */
#include "repl/catalog.hpp"

#include <mutex>

#include "util/utf8.hpp"

namespace vek::repl::catalog {
namespace {

std::mutex g_mutex;
Source g_source;
ProviderOf g_provider_of;

}  // namespace

void set_catalog_source(Source source) {
  std::lock_guard l(g_mutex);
  g_source = std::move(source);
}

void set_provider_source(ProviderOf lookup) {
  std::lock_guard l(g_mutex);
  g_provider_of = std::move(lookup);
}

std::expected<std::string, std::string> provider_of(const ModelEntry& entry) {
  ProviderOf f;
  {
    std::lock_guard l(g_mutex);
    f = g_provider_of;
  }
  if (!f) return entry.provider;
  return f(entry);
}

std::vector<ModelEntry> entries() {
  Source s;
  {
    std::lock_guard l(g_mutex);
    s = g_source;
  }
  return s ? s() : std::vector<ModelEntry>{};
}

std::vector<ModelEntry> filter(std::string_view query) {
  auto all = entries();
  if (query.empty()) return all;
  std::string q = util::utf8::lower(query);
  std::vector<ModelEntry> out;
  for (auto& e : all) {
    if (util::utf8::lower(e.display_name).find(q) != std::string::npos ||
        util::utf8::lower(e.model_id).find(q) != std::string::npos)
      out.push_back(e);
  }
  return out;
}

// The pointer aims into `list`, so it is good only while that vector lives and is not changed; no
// match gives null.
const ModelEntry* find(const std::vector<ModelEntry>& list, std::string_view model_id) {
  for (auto& e : list)
    if (e.model_id == model_id) return &e;
  return nullptr;
}

std::vector<ModelEntry> fallback_entries(std::string_view provider, std::string_view model) {
  std::vector<ModelEntry> out;
  if (!model.empty()) out.push_back({std::string(model), std::string(model), std::string(provider), false, 0});
  out.push_back({"Detect working models", std::string(kDetectId), "Detect", false, 0});
  return out;
}

}  // namespace vek::repl::catalog
