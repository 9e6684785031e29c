/*
 * Keeps three replaceable function pointers through which provider code asks other parts of the
 * program about models. Each lookup loads its pointer and calls it if set, otherwise it takes the
 * built-in path.
 */
#include "provider/factory_hooks.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "provider/text_util.hpp"

namespace vek::provider::factory {
namespace {

// Atomic, so a hook can be swapped while other threads look it up. Callers load once into a local,
// so the pointer tested is the pointer called.
std::atomic<InstalledModelsFn> g_installed{nullptr};
std::atomic<LocalModelResolver> g_local_model{nullptr};
std::atomic<CatalogDefaultFn> g_catalog_default{nullptr};

std::string default_local_model(std::string_view requested) {
  if (auto v = text::env_nonempty("VEK_MLX_MODEL")) return *v;
  // "auto" or "claude-x" falls to the configured default, while "llama" is returned unchanged. The
  // comparison is case-sensitive.
  if (!requested.empty() && requested != "auto" && !requested.starts_with("claude")) return std::string(requested);
  return std::string(config::kDefaultLocalModel);
}

}  // namespace

// Returns the previous pointer, so a caller can put it back afterwards.
InstalledModelsFn set_installed_models_source(InstalledModelsFn fn) { return g_installed.exchange(fn); }

Result<std::vector<std::string>> installed_models() {
  // The clients module installs the source (through the program's own HTTP
  // client) at start-up; without it there is no way to ask.
  if (auto fn = g_installed.load()) return fn();
  return Unexpected(Error::provider("Ollama not running"));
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

// An absent or empty catalog answer leads to the fallback constant.
std::string anthropic_default_model() {
  if (auto fn = g_catalog_default.load())
    if (auto m = fn("anthropic"); m && !m->empty()) return *m;
  return std::string(kAnthropicFallbackModel);
}

}  // namespace vek::provider::factory
