#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "provider/provider.hpp"

// Turns the configured provider, model and auto-route flag into the one model
// client of a run, with the start-up recovery rules: the provider environment
// file, an Anthropic-compatible environment that points at a local Ollama or
// at a custom host without a key, a missing local Ollama model, and the
// fall-back to auto-detection. Each recovery prints one yellow line on
// standard error; only the final failure is an error. The process
// environment is changed only through the locked facade (util::env).
namespace vek::provider::resolver {

Result<provider::ProviderPtr> resolve_provider(std::string_view provider, std::string_view model, bool auto_route);

// Tests of the Anthropic-compatible environment. A variable whose value is
// not valid UTF-8 counts as absent.
namespace env_probe {
// "ollama", "ollama_cloud", "ollama_offline", "cloud", "offline", or a name
// beginning with "offline-" or "cloud-" (exact, case-sensitive).
bool is_ollama_provider(std::string_view name);
// ANTHROPIC_BASE_URL points at a local Ollama (port 11434).
bool is_env_ollama_routed();
// ANTHROPIC_BASE_URL is set, non-empty and not the hosted Anthropic API.
bool is_env_custom_base_url();
// Neither ANTHROPIC_API_KEY nor ANTHROPIC_AUTH_TOKEN holds a value.
bool is_env_api_key_empty();
}  // namespace env_probe

// The local Ollama's installed models; failures are plain texts.
namespace ollama {
// The names the local Ollama lists, in its order; "Ollama not running" or
// "bad Ollama response" on failure.
std::expected<std::vector<std::string>, std::string> installed_models();
// The installed name to use for a requested model: the exact name, else the
// first installed "<requested>:<tag>"; else "'<requested>' not in ollama list".
std::expected<std::string, std::string> resolve_model(std::string_view requested);
}  // namespace ollama

// The auto-route provider, built by the provider layer that owns it. Each
// builder can be replaced (by that layer, or by a test); nullptr restores the
// default, which constructs the auto-route client through the client seam.
namespace auto_route {
using BuildFn = Result<provider::ProviderPtr> (*)();
// From the cached provider environment (~/.vek/vek.env); without that file
// the default fails with "auto-route: no cached Vek env found at
// ~/.vek/vek.env or legacy path".
BuildFn set_cached_builder(BuildFn fn);
// Ranked live among the candidate providers.
BuildFn set_live_builder(BuildFn fn);
Result<provider::ProviderPtr> build_cached();
Result<provider::ProviderPtr> build_live();
}  // namespace auto_route

// The text of the final failure, when no provider could be built.
inline constexpr std::string_view kNoApiKeyMessage =
    "No API key found. Set one of:\n"
    "  ANTHROPIC_API_KEY, OPENROUTER_API_KEY, OPENAI_API_KEY, GROQ_API_KEY\n"
    "  Or use: vek -p ollama (for local models)\n"
    "  Or use: vek -p codex (reads from ~/.codex/auth.json)";

}  // namespace vek::provider::resolver
