#include "catalog/wiring.hpp"

#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "catalog/detect.hpp"
#include "catalog/discovery.hpp"
#include "catalog/formats.hpp"
#include "catalog/provider_env.hpp"
#include "local/settings.hpp"
#include "util/env.hpp"
#include "clients/model_facts.hpp"
#include "commands/registry.hpp"
#include "engine/engine.hpp"
#include "provider/factory_hooks.hpp"
#include "repl/catalog.hpp"
#include "repl/detection.hpp"

namespace vek::catalog::wiring {
namespace {

std::optional<clients::ModelFacts> facts(std::string_view model_id) {
  auto e = find(model_id);
  if (!e) return std::nullopt;
  return clients::ModelFacts{e->supports_images, e->ctx_window, e->max_output};
}

clients::ModelLimits model_limits(std::string_view model_id) {
  auto l = limits(model_id);
  return {l.ctx_window, l.max_output};
}

// The first available model of a provider whose label the catalog maps to
// that factory id.
std::optional<std::string> default_model(std::string_view factory_id) {
  for (const auto& e : catalog()) {
    if (!e.available) continue;
    auto id = provider_id(e.provider);
    if (id && *id == factory_id) return e.model_id;
  }
  return std::nullopt;
}

// A label that names a group of locally stored or served models, which the
// running-engine rule routes, rather than a provider of the catalog files.
bool local_group(std::string_view label) {
  if (label == "mlx") return true;
  for (const auto& ep : discovery::endpoints())
    if (ep.group == label) return true;
  for (const auto& [id, spec] : formats::table().format)
    if (spec.group == label) return true;
  return false;
}

std::expected<std::string, std::string> switch_target(const repl::catalog::ModelEntry& entry) {
  if (entry.local && local_group(entry.provider)) {
    std::string factory_id = discovery::factory(entry.provider);
    if (discovery::chose_var_nix(entry.provider)) {
      // The local engine at its configured address serves the requested model.
      util::env::set("VEK_MLX_BACKEND", std::string(local::label(local::BackendKind::VarNix)));
      util::env::unset("VEK_MLX_MODEL");
    }
    return factory_id;
  }
  auto factory_id = provider_id(entry.provider);
  if (!factory_id) return std::unexpected(factory_id.error().message());
  if (auto vars = key_vars(entry.provider)) {
    (void)provider_env::load_provider_env(entry.provider);
    if (!provider_env::provider_has_key(entry.provider)) {
      std::string names;
      for (const auto& v : *vars) names += (names.empty() ? "" : ", ") + v;
      return std::unexpected(fmt::format("no API key for '{}': set {} or write ~/.vek/providers/{}.env",
                                         entry.provider, names, provider_env::file_name(entry.provider)));
    }
  }
  return *factory_id;
}

// The REPL's detection: the catalog's test of the entry the picker showed,
// recorded as soon as it ends.
bool test_candidate(const repl::catalog::ModelEntry& candidate, std::string_view running) {
  const ModelEntry* match = nullptr;
  for (const auto& e : catalog()) {
    if (e.model_id != candidate.model_id) continue;
    if (!match) match = &e;
    if (e.provider == candidate.provider) {
      match = &e;
      break;
    }
  }
  if (!match) return false;
  bool passed = detect::test_model(*match, running).second;
  detect::cache::set_detected(match->model_id, passed);
  return passed;
}

std::vector<repl::catalog::ModelEntry> repl_entries() {
  std::vector<repl::catalog::ModelEntry> out;
  for (const auto& e : catalog()) out.push_back({e.display_name, e.model_id, e.provider, e.local, e.ctx_window});
  return out;
}

}  // namespace

void install() {
  clients::set_model_facts_lookup(&facts, &model_limits);
  provider::factory::set_catalog_default_model(&default_model);
  repl::catalog::set_catalog_source(&repl_entries);
  repl::catalog::set_provider_source(&switch_target);
  repl::detection::set_key_vars([](std::string_view provider) { return key_vars(provider); });
  repl::detection::set_tester(&test_candidate);
}

void attach(engine::Engine& engine) {
  engine.set_context_window_lookup([](std::string_view model) -> uint64_t { return limits(model).ctx_window; });
  engine.set_image_model_lookup([]() -> std::optional<engine::ImageModelChoice> {
    auto m = image_model();
    if (!m) return std::nullopt;
    return engine::ImageModelChoice{m->provider_id, m->model_id};
  });
}

void fill(commands::Services& services) {
  services.model_catalog = [] {
    std::vector<commands::CatalogModel> out;
    // These names are printed to the terminal: control characters from a
    // provider file or a server's list never reach it.
    for (const auto& e : catalog())
      if (detect::detectable(e)) out.push_back({discovery::printable(e.display_name), e.model_id, discovery::printable(e.provider)});
    return out;
  };
  services.detect_status = [](std::string_view model_id) {
    auto state = detect::cache::is_detected(model_id);
    if (!state) return commands::DetectStatus::Untested;
    return *state ? commands::DetectStatus::Working : commands::DetectStatus::Failed;
  };
  services.start_detection = [] { detect::start_detect_all(); };
}

}  // namespace vek::catalog::wiring
