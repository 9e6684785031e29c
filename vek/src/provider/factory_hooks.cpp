#include "provider/factory_hooks.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "provider/text_util.hpp"
#include "util/process.hpp"

namespace vek::provider::factory {
namespace {

std::atomic<InstalledModelsFn> g_installed{nullptr};
std::atomic<LocalModelResolver> g_local_model{nullptr};
std::atomic<CatalogDefaultFn> g_catalog_default{nullptr};

Result<std::vector<std::string>> curl_installed_models() {
  util::ProcessSpec spec;
  spec.argv = {"curl", "-sS", "-m", "3", "http://localhost:11434/api/tags"};
  // curl's own limit is 3 s; this only guards against a hung child.
  spec.timeout = std::chrono::milliseconds(10000);
  spec.max_output = 16 << 20;
  auto out = util::run_process(spec);
  if (!out || !out->success()) return Unexpected(Error::provider("Ollama not running"));
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  if (j.is_discarded()) return Unexpected(Error::provider("bad Ollama response"));
  std::vector<std::string> names;
  if (!j.is_object()) return names;
  auto models = j.find("models");
  if (models == j.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto n = m.find("name");
    if (n != m.end() && n->is_string()) names.push_back(n->get<std::string>());
  }
  return names;
}

std::string default_local_model(std::string_view requested) {
  if (auto v = text::env_nonempty("VEK_MLX_MODEL")) return *v;
  if (!requested.empty() && requested != "auto" && !requested.starts_with("claude")) return std::string(requested);
  return std::string(config::kDefaultLocalModel);
}

}  // namespace

InstalledModelsFn set_installed_models_source(InstalledModelsFn fn) { return g_installed.exchange(fn); }

Result<std::vector<std::string>> installed_models() {
  if (auto fn = g_installed.load()) return fn();
  return curl_installed_models();
}

LocalModelResolver set_local_model_resolver(LocalModelResolver fn) { return g_local_model.exchange(fn); }

std::string resolve_local_model(std::string_view requested) {
  if (auto fn = g_local_model.load()) return fn(requested);
  return default_local_model(requested);
}

std::string local_default_base_url() {
  return fmt::format("http://{}:{}", text::env_nonempty("VEK_MLX_HOST").value_or("127.0.0.1"),
                     text::env_nonempty("VEK_MLX_PORT").value_or("8765"));
}

CatalogDefaultFn set_catalog_default_model(CatalogDefaultFn fn) { return g_catalog_default.exchange(fn); }

std::string anthropic_default_model() {
  if (auto fn = g_catalog_default.load())
    if (auto m = fn("anthropic"); m && !m->empty()) return *m;
  return std::string(kAnthropicFallbackModel);
}

}  // namespace vek::provider::factory
