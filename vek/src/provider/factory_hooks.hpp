#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// What the provider definitions ask of neighbouring parts of the program
// (the local Ollama, the local inference server settings, the model
// catalog). Each has a working default and can be replaced by the part that
// owns it, or by a test.
namespace vek::provider::factory {

// The models the local Ollama lists ("name" of each entry of /api/tags, in
// order). Default: `curl -sS -m 3 http://localhost:11434/api/tags`; fails
// with "Ollama not running" or "bad Ollama response".
using InstalledModelsFn = Result<std::vector<std::string>> (*)();
InstalledModelsFn set_installed_models_source(InstalledModelsFn fn);  // nullptr: the default
Result<std::vector<std::string>> installed_models();

// The model the local inference server client uses for a requested model.
// Default: VEK_MLX_MODEL when set; else the requested model unless it is
// empty, "auto" or begins with "claude"; else the configuration's default
// local model.
using LocalModelResolver = std::string (*)(std::string_view requested);
LocalModelResolver set_local_model_resolver(LocalModelResolver fn);  // nullptr: the default
std::string resolve_local_model(std::string_view requested);

// "http://{VEK_MLX_HOST}:{VEK_MLX_PORT}", defaults 127.0.0.1 and 8765.
std::string local_default_base_url();

// The model catalog's default model for a provider, used where a request
// leaves the model open. Default: nothing, so the built-in fallback holds.
using CatalogDefaultFn = std::optional<std::string> (*)(std::string_view provider);
CatalogDefaultFn set_catalog_default_model(CatalogDefaultFn fn);
// The Anthropic model used for an open request ("" or "auto").
std::string anthropic_default_model();
inline constexpr std::string_view kAnthropicFallbackModel = "claude-sonnet-4-5";

}  // namespace vek::provider::factory
