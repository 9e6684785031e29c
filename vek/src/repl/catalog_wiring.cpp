#include "repl/catalog_wiring.hpp"

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "catalog/detect.hpp"
#include "catalog/discovery.hpp"
#include "catalog/formats.hpp"
#include "catalog/provider_env.hpp"
#include "local/settings.hpp"
#include "repl/catalog.hpp"
#include "repl/detection.hpp"
#include "util/env.hpp"

namespace vek::repl {
namespace {

// The model catalog itself; `catalog::` here is the REPL's list of its entries.
namespace models = ::vek::catalog;

// A label that names a group of locally stored or served models, which the
// running-engine rule routes, rather than a provider of the catalog files.
bool local_group(std::string_view label) {
  if (label == "mlx") return true;
  for (const auto& ep : models::discovery::endpoints())
    if (ep.group == label) return true;
  for (const auto& [id, spec] : models::formats::table().format)
    if (spec.group == label) return true;
  return false;
}

std::expected<std::string, std::string> switch_target(const catalog::ModelEntry& entry) {
  if (entry.local && local_group(entry.provider)) {
    std::string factory_id = models::discovery::factory(entry.provider);
    if (models::discovery::chose_var_nix(entry.provider)) {
      // The local engine at its configured address serves the requested model.
      util::env::set("VEK_MLX_BACKEND", std::string(local::label(local::BackendKind::VarNix)));
      util::env::unset("VEK_MLX_MODEL");
    }
    return factory_id;
  }
  auto factory_id = models::provider_id(entry.provider);
  if (!factory_id) return std::unexpected(factory_id.error().message());
  if (auto vars = models::key_vars(entry.provider)) {
    (void)models::provider_env::load_provider_env(entry.provider);
    if (!models::provider_env::provider_has_key(entry.provider)) {
      std::string names;
      for (const auto& v : *vars) names += (names.empty() ? "" : ", ") + v;
      return std::unexpected(fmt::format("no API key for '{}': set {} or write ~/.vek/providers/{}.env",
                                         entry.provider, names, models::provider_env::file_name(entry.provider)));
    }
  }
  return *factory_id;
}

// The REPL's detection: the catalog's test of the entry the picker showed,
// recorded as soon as it ends.
bool test_candidate(const catalog::ModelEntry& candidate, std::string_view running) {
  const models::ModelEntry* match = nullptr;
  for (const auto& e : models::catalog()) {
    if (e.model_id != candidate.model_id) continue;
    if (!match) match = &e;
    if (e.provider == candidate.provider) {
      match = &e;
      break;
    }
  }
  if (!match) return false;
  bool passed = models::detect::test_model(*match, running).second;
  models::detect::cache::set_detected(match->model_id, passed);
  return passed;
}

std::vector<catalog::ModelEntry> repl_entries() {
  std::vector<catalog::ModelEntry> out;
  for (const auto& e : models::catalog()) out.push_back({e.display_name, e.model_id, e.provider, e.local, e.ctx_window});
  return out;
}

}  // namespace

void wire_catalog() {
  catalog::set_catalog_source(&repl_entries);
  catalog::set_provider_source(&switch_target);
  detection::set_key_vars([](std::string_view provider) { return models::key_vars(provider); });
  detection::set_tester(&test_candidate);
}

}  // namespace vek::repl
