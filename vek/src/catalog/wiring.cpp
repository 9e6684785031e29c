#include "catalog/wiring.hpp"

#include <thread>

#include "catalog/catalog.hpp"
#include "catalog/detect.hpp"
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

std::vector<repl::catalog::ModelEntry> repl_entries() {
  std::vector<repl::catalog::ModelEntry> out;
  for (const auto& e : catalog()) out.push_back({e.display_name, e.model_id, e.provider, e.local, e.ctx_window});
  return out;
}

}  // namespace

void install() {
  clients::set_model_facts_lookup(&facts);
  provider::factory::set_catalog_default_model(&default_model);
  repl::catalog::set_catalog_source(&repl_entries);
  repl::detection::set_key_vars([](std::string_view provider) { return key_vars(provider); });
}

void attach(engine::Engine& engine) {
  engine.set_context_window_lookup([](std::string_view model) -> uint64_t {
    auto e = find(model);
    return e ? e->ctx_window : 0;
  });
  engine.set_image_model_lookup([]() -> std::optional<engine::ImageModelChoice> {
    auto m = image_model();
    if (!m) return std::nullopt;
    return engine::ImageModelChoice{m->provider_id, m->model_id};
  });
}

void fill(commands::Services& services) {
  services.model_catalog = [] {
    std::vector<commands::CatalogModel> out;
    for (const auto& e : catalog())
      if (detect::detectable(e)) out.push_back({e.display_name, e.model_id, e.provider});
    return out;
  };
  services.detect_status = [](std::string_view model_id) {
    auto state = detect::cache::is_detected(model_id);
    if (!state) return commands::DetectStatus::Untested;
    return *state ? commands::DetectStatus::Working : commands::DetectStatus::Failed;
  };
  services.start_detection = [] { std::thread([] { detect::detect_all(); }).detach(); };
}

}  // namespace vek::catalog::wiring
