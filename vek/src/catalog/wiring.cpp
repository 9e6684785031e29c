/*
 * Adapts the catalog's model lookups to the callbacks that the provider clients, the engine and
 * the command services expect. The three entry points only hand callbacks over; the catalog is
 * queried when a callback runs. The callbacks capture nothing, so they hold no reference to the
 * engine or services given here.
 */
#include "catalog/wiring.hpp"

#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "catalog/detect.hpp"
#include "catalog/discovery.hpp"
#include "clients/model_facts.hpp"
#include "commands/registry.hpp"
#include "engine/engine.hpp"
#include "provider/factory_hooks.hpp"

namespace vek::catalog::wiring {
namespace {

// An unknown id gives no facts at all, whereas model_limits returns a pair of numbers for any id.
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
  // Catalog order decides: of two available models with the same factory id, the earlier wins.
  // Entries whose label maps to no id are passed over.
  for (const auto& e : catalog()) {
    if (!e.available) continue;
    auto id = provider_id(e.provider);
    if (id && *id == factory_id) return e.model_id;
  }
  return std::nullopt;
}

}  // namespace

void install() {
  clients::set_model_facts_lookup(&facts, &model_limits);
  provider::factory::set_catalog_default_model(&default_model);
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
    // This tests whether a result exists, not what it is: empty, true and false become Untested,
    // Working and Failed.
    if (!state) return commands::DetectStatus::Untested;
    return *state ? commands::DetectStatus::Working : commands::DetectStatus::Failed;
  };
  services.start_detection = [] { detect::start_detect_all(); };
}

}  // namespace vek::catalog::wiring
