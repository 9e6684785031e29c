/*
 * Tries a fixed sequence of ways to get a model client and returns the first one that works. The
 * sequence starts by repairing the process environment, because the probes read their answers from
 * it afresh on each call. A build has three outcomes: a client, a null pointer meaning "not
 * available here", or an error, and the steps differ in which of these lets the search go on. The
 * two auto-route builders sit in process-wide atomic slots, so a replacement stays in force for
 * later calls until it is reset.
 */
#include "provider/resolution.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "provider/client_factory.hpp"
#include "provider/env_file.hpp"
#include "provider/factory_hooks.hpp"
#include "provider/registry.hpp"
#include "provider/text_util.hpp"
#include "util/env.hpp"
#include "util/home.hpp"

namespace vek::provider::resolver {
namespace {

// The host of the hosted Anthropic API; any other base URL is a custom host.
constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";

// A variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  auto v = util::env::get(name);
  if (!v || !provider::text::is_utf8(*v)) return std::nullopt;
  return v;
}

// Unset, not valid UTF-8 and set to an empty string all count as empty here.
bool env_empty(const std::string& name) {
  auto v = env_text(name);
  return !v || v->empty();
}

void warn(std::string_view text) { fmt::print(stderr, "\x1b[33m{}\x1b[0m\n", text); }

// Without a home directory the path is taken relative to the current directory.
std::filesystem::path env_file_path() {
  auto path = util::home_path(".vek/vek.env");
  return path ? std::move(*path) : std::filesystem::path("./.vek/vek.env");
}

// The token goes together with the URL it belongs to; ANTHROPIC_API_KEY is left alone.
void clear_custom_host() {
  util::env::unset("ANTHROPIC_BASE_URL");
  util::env::unset("ANTHROPIC_AUTH_TOKEN");
}

// Runs the build of the first registry record with this name: a provider,
// nullptr for "unavailable" (also when no record has the name), or an error.
provider::factory::BuildResult build_named(std::string_view name, std::string_view model) {
  const auto* def = provider::factory::find_definition(name);
  if (!def || !def->build) return provider::ProviderPtr{};
  return def->build(model);
}

// Null means that no replacement is installed and the default construction runs.
std::atomic<auto_route::BuildFn> g_cached{nullptr};
std::atomic<auto_route::BuildFn> g_live{nullptr};

Result<provider::ProviderPtr> construct_auto_route() {
  return provider::factory::construct_client(
      {provider::factory::ClientKind::AutoRoute, "auto-route", "", std::nullopt, ""});
}

}  // namespace

namespace env_probe {

// The dash is part of the prefix rule: "offline-x" matches and "offlinex" does not. Blanks are not
// removed, so callers pass a trimmed name.
bool is_ollama_provider(std::string_view name) {
  return name == "ollama" || name == "ollama_cloud" || name == "ollama_offline" || name == "cloud" ||
         name == "offline" || name.starts_with("offline-") || name.starts_with("cloud-");
}

bool is_env_ollama_routed() {
  auto url = env_text("ANTHROPIC_BASE_URL").value_or("");
  return url.find("localhost:11434") != std::string::npos || url.find("127.0.0.1:11434") != std::string::npos;
}

// A local Ollama URL passes this test too. That is why resolve_provider asks is_env_ollama_routed
// first: a routed environment without a key survives step 2 and is cleared only in step 5, once no
// earlier step has returned.
bool is_env_custom_base_url() {
  auto url = env_text("ANTHROPIC_BASE_URL");
  return url && !url->empty() && url->find(kAnthropicApiHost) == std::string::npos;
}

bool is_env_api_key_empty() { return env_empty("ANTHROPIC_API_KEY") && env_empty("ANTHROPIC_AUTH_TOKEN"); }

}  // namespace env_probe

namespace ollama {

std::expected<std::vector<std::string>, std::string> installed_models() {
  auto models = provider::factory::installed_models();
  // The bare message is used because the warnings put it in parentheses inside their own sentence.
  if (!models) return std::unexpected(models.error().message());
  return *models;
}

std::expected<std::string, std::string> resolve_model(std::string_view requested) {
  auto models = installed_models();
  if (!models) return std::unexpected(models.error());
  // The exact name gets a pass of its own, so it wins even when a tagged one is listed earlier:
  // with "llama3:8b" before "llama3", a request for "llama3" gives "llama3".
  for (const auto& m : *models) {
    if (m == requested) return std::string(requested);
  }
  for (const auto& m : *models) {
    // The colon must follow the requested text directly. For "llama3" that is index 6, which holds
    // ':' in "llama3:8b" but 'x' in "llama3x:1".
    if (m.size() > requested.size() && m.starts_with(requested) && m[requested.size()] == ':') return m;
  }
  return std::unexpected(fmt::format("'{}' not in ollama list", requested));
}

}  // namespace ollama

namespace auto_route {

// Returns the builder that was in place, so a caller can put it back.
BuildFn set_cached_builder(BuildFn fn) { return g_cached.exchange(fn); }
BuildFn set_live_builder(BuildFn fn) { return g_live.exchange(fn); }

Result<provider::ProviderPtr> build_cached() {
  // A replacement builder skips the file check below.
  if (auto fn = g_cached.load()) return fn();
  // With the error code overload a failed lookup does not throw; it reads as a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(env_file_path(), ec)) {
    return Unexpected(Error::config("auto-route: no cached Vek env found at ~/.vek/vek.env or legacy path"));
  }
  return construct_auto_route();
}

Result<provider::ProviderPtr> build_live() {
  if (auto fn = g_live.load()) return fn();
  return construct_auto_route();
}

}  // namespace auto_route

// On success the pointer is not null, since each return of a client tests it first. The result of
// loading the environment file is ignored, so failing to load it does not end the search.
Result<provider::ProviderPtr> resolve_provider(std::string_view provider_name, std::string_view model,
                                               bool auto_route) {
  using provider::text::trim;

  // 1. The provider environment file fills in what the environment lacks.
  (void)provider::env_parser::source_env_defaults(env_file_path());

  // 2. An environment routed to a local Ollama, or a custom host without a key.
  if (env_probe::is_env_ollama_routed()) {
    auto wanted = env_text("ANTHROPIC_MODEL");
    if (wanted && !wanted->empty()) {
      auto resolved = ollama::resolve_model(*wanted);
      if (!resolved) {
        warn(fmt::format("Ollama model '{}' not found ({}). Running auto-route...", *wanted, resolved.error()));
        auto live = auto_route::build_live();
        // If this fails as well, the search continues with ANTHROPIC_MODEL unchanged.
        if (live && *live) return std::move(*live);
      } else if (*resolved != *wanted) {
        // Later readers of the variable then see the installed name, for example "qwen:7b" for
        // "qwen".
        util::env::set("ANTHROPIC_MODEL", *resolved);
      }
    }
  } else if (env_probe::is_env_custom_base_url() && env_probe::is_env_api_key_empty()) {
    warn("API key not set for custom provider. Clearing env, running auto-detect...");
    clear_custom_host();
  }

  // Only the name is trimmed; the model goes to the build with its blanks.
  std::string_view name = trim(provider_name);

  // 3. An explicit auto-route request.
  bool tried_explicit = false;
  if (auto_route || name == "auto-route") {
    auto routed = auto_route::build_cached();
    if (routed && *routed) return std::move(*routed);
    if (!routed) warn(fmt::format("auto-route unavailable: {}", routed.error().display()));
    warn("Falling back to auto-detect...");
    // Skips step 4 even when the flag came with a provider name, so that provider gets no turn of
    // its own.
    tried_explicit = true;
  }

  // 4. The named provider.
  if (!tried_explicit && !name.empty() && name != "auto") {
    std::string build_model(model);
    if (env_probe::is_ollama_provider(name) && !model.empty()) {
      auto resolved = ollama::resolve_model(model);
      if (!resolved) {
        warn(fmt::format("Ollama model '{}' unavailable ({}), running auto-route...", model, resolved.error()));
        auto live = auto_route::build_live();
        // Otherwise the named provider is still built below, with the model as requested.
        if (live && *live) return std::move(*live);
      } else {
        // The installed name carries the tag the local server needs.
        build_model = *resolved;
      }
    }
    auto built = build_named(name, build_model);
    // An error from the named provider is final; only a null result moves on to auto-detection.
    if (!built) return Unexpected(built.error());
    if (*built) return std::move(*built);
    warn(fmt::format("Provider '{}' unavailable, falling back to auto-detect...", name));
  }

  // 5. A custom host without a key cannot serve auto-detection either.
  if (env_probe::is_env_custom_base_url() && env_probe::is_env_api_key_empty()) clear_custom_host();

  // 6. Auto-detection; without a model only the local providers are tried.
  bool open_model = trim(model).empty();
  for (const auto& candidate : provider::factory::auto_detect_order()) {
    if (candidate.empty() || candidate == "auto") continue;
    if (open_model && candidate != "ollama" && candidate != "codex" && candidate != "mlx") continue;
    auto built = build_named(candidate, model);
    // Unlike in step 4, an error here just passes the turn to the next candidate, and its text is
    // dropped.
    if (built && *built) return std::move(*built);
  }

  // 7. Nothing could be built.
  return Unexpected(Error::config(std::string(kNoApiKeyMessage)));
}

}  // namespace vek::provider::resolver
