// The built-in provider definitions. They are registered from this one file
// so that the registry's order is fixed by the order below.

#include <fmt/format.h>

#include "provider/client_factory.hpp"
#include "provider/env_keys.hpp"
#include "provider/factory_hooks.hpp"
#include "provider/registry.hpp"
#include "provider/text_util.hpp"
#include "util/tool_child.hpp"

namespace vek::provider::factory {
namespace {

// Gives the fallback when is_open_model accepts the request, and the request unchanged otherwise.
// Callers pass a fallback that their own host knows, since one host's model names mean nothing to
// another.
std::string model_or(std::string_view model, std::string_view fallback) {
  return std::string(is_open_model(model) ? fallback : model);
}

// The common path of the hosted providers: find a key under one of the given variable names, then
// build a client that carries it. The builders differ only in the client kind, the variables, the
// fallback model and the base URL they hand in.
BuildResult keyed(ClientKind kind, std::vector<std::string> keys, std::string provider_name, std::string model,
                  std::optional<std::string> base_url) {
  auto key = env_key(keys);
  // A null pointer inside a successful result says the provider is unavailable for want of a key.
  // It is not an error, so a caller has to test the pointer as well as the result.
  if (!key) return ProviderPtr{};
  // The fields are filled by position: kind, provider name, model, base URL, key. Name and model
  // are both strings, so swapping them would still compile; the same holds for the other
  // construct_client calls below.
  return construct_client({kind, std::move(provider_name), std::move(model), std::move(base_url), std::move(*key)});
}

// The key variables of the providers below are this program's secrets:
// no tool child sees them, whichever provider is in use.
const util::tool_child::SecretNames kKeyVariables{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "KIMI_API_KEY",
                                                  "ZAI_API_KEY",          "ALIYUN_QWEN_API_KEY", "DEEPSEEK_API_KEY",
                                                  "OPENAI_API_KEY",       "GROQ_API_KEY",      "OPENROUTER_API_KEY"};

// ---- Anthropic messages API and compatible hosts ----

BuildResult build_anthropic(std::string_view model) {
  // An open request gets the catalog's default model: the API has no model
  // called "auto". A "claude..." request names a real model and is kept.
  std::string m = (model.empty() || model == "auto") ? anthropic_default_model() : std::string(model);
  // Without ANTHROPIC_BASE_URL the base URL stays empty and the choice is left to
  // construct_client. The other keyed builders pass a fixed URL, so this variable does not
  // redirect them here.
  return keyed(ClientKind::Anthropic, {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}, "anthropic", std::move(m),
               text::env_nonempty("ANTHROPIC_BASE_URL"));
}

// Uses the Anthropic client against the host's compatible endpoint, while the provider name stays
// "kimi". The three builders after it work the same way.
BuildResult build_kimi(std::string_view model) {
  return keyed(ClientKind::Anthropic, {"KIMI_API_KEY"}, "kimi", model_or(model, "kimi-k2-0905-preview"),
               "https://api.moonshot.ai/anthropic");
}

BuildResult build_zai(std::string_view model) {
  return keyed(ClientKind::Anthropic, {"ZAI_API_KEY"}, "zai", model_or(model, "glm-4.7"),
               "https://api.z.ai/api/anthropic");
}

BuildResult build_aliyun(std::string_view model) {
  return keyed(ClientKind::Anthropic, {"ALIYUN_QWEN_API_KEY"}, "aliyun", model_or(model, "qwen3-coder-next"),
               "https://dashscope-intl.aliyuncs.com/apps/anthropic");
}

BuildResult build_deepseek(std::string_view model) {
  return keyed(ClientKind::Anthropic, {"DEEPSEEK_API_KEY"}, "deepseek", model_or(model, "deepseek-chat"),
               "https://api.deepseek.com/anthropic");
}

// ---- Local servers ----

BuildResult build_mlx(std::string_view model) {
  // No key is needed, so an empty one is passed, and nothing here tests whether a server is
  // listening.
  return construct_client({ClientKind::MlxNative, "mlx", resolve_local_model(model), local_default_base_url(), ""});
}

BuildResult build_ollama(std::string_view model) {
  std::string m(model);
  // Only an empty request or a Claude name is replaced by an installed model; any other name,
  // "auto" included, goes through without a look at the installed list. With "first" and "second"
  // installed, "claude-x" becomes "first", while "third" stays "third".
  if (m.empty() || m.starts_with("claude")) {
    auto models = installed_models();
    // A failed listing and an empty one both mean unavailable. The test must come before front(),
    // which is undefined on an empty list.
    if (!models || models->empty()) return ProviderPtr{};
    m = models->front();
  }
  return construct_client({ClientKind::OllamaNative, "ollama", std::move(m), "http://127.0.0.1:11434", ""});
}

BuildResult build_ollama_cloud(std::string_view model) {
  // The same requests are replaced as in build_ollama, but by a fixed name, so no installed list
  // is consulted and this builder has no unavailable outcome of its own.
  std::string m = (model.empty() || model.starts_with("claude")) ? "qwen2.5-coder:7b" : std::string(model);
  // OLLAMA_HOST is used as the whole base URL; unlike ORBIN_HOST, it gets no scheme or port added.
  return construct_client({ClientKind::OllamaNative, "ollama-cloud", std::move(m),
                           text::env_nonempty("OLLAMA_HOST").value_or("http://127.0.0.1:11434"), ""});
}

BuildResult build_orbin(std::string_view model) {
  // The handset has no fixed address: without ORBIN_HOST the provider is
  // unavailable rather than sending requests to a guessed network host.
  auto host = text::env_nonempty("ORBIN_HOST");
  if (!host) return ProviderPtr{};
  // ORBIN_HOST must be a bare host, because the scheme and port are added here; a value with its
  // own would carry them twice. Without ORBIN_PORT the port is 8080.
  std::string url = fmt::format("http://{}:{}", *host, text::env_nonempty("ORBIN_PORT").value_or("8080"));
  return construct_client(
      {ClientKind::OllamaNative, "orbin", model.empty() ? "auto" : std::string(model), std::move(url), ""});
}

BuildResult build_lmstudio(std::string_view model) {
  return construct_client({ClientKind::OpenAICompat, "lmstudio", model_or(model, "qwen2.5-vl-3b-instruct-abliterated"),
                           "http://127.0.0.1:1234/v1", ""});
}

// ---- OpenAI-compatible and OpenAI Responses ----

BuildResult build_openai(std::string_view model) {
  return keyed(ClientKind::OpenAICompat, {"OPENAI_API_KEY"}, "openai", model_or(model, "gpt-4o"),
               "https://api.openai.com/v1");
}

BuildResult build_groq(std::string_view model) {
  return keyed(ClientKind::OpenAICompat, {"GROQ_API_KEY"}, "groq", model_or(model, "llama-3.3-70b-versatile"),
               "https://api.groq.com/openai/v1");
}

// OpenRouter names models as vendor/model, so its fallback has a prefix that the one in
// build_openai lacks.
BuildResult build_openrouter(std::string_view model) {
  return keyed(ClientKind::OpenAICompat, {"OPENROUTER_API_KEY"}, "openrouter", model_or(model, "openai/gpt-4o-mini"),
               "https://openrouter.ai/api/v1");
}

// Reads the same variable as build_openai, so one key enables both; only the client kind sets the
// protocol apart.
BuildResult build_responses(std::string_view model) {
  return keyed(ClientKind::Responses, {"OPENAI_API_KEY"}, "responses", model_or(model, "gpt-4o"),
               "https://api.openai.com/v1");
}

BuildResult build_codex(std::string_view) {
  if (!read_codex_token()) return ProviderPtr{};
  return Unexpected(Error::provider(
      "codex provider: uses the ChatGPT `responses` backend, not OpenAI-compat — separate adapter pending"));
}

// The requested model is dropped: the client kind alone tells construct_client what to build.
BuildResult build_auto_route(std::string_view) {
  return construct_client({ClientKind::AutoRoute, "auto-route", "", std::nullopt, ""});
}

// ---- The definitions, in table order ----

const ProviderDef kAnthropic{
    10, "anthropic", build_anthropic,
    "Selected provider 'anthropic' is unavailable. Ensure ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY is set in the "
    "environment seen by Vek."};
// The last field is empty, so this definition brings no hint of its own for when the provider is
// unavailable.
const ProviderDef kKimi{20, "kimi", build_kimi, std::nullopt};
const ProviderDef kZai{30, "zai", build_zai, std::nullopt};
const ProviderDef kAliyun{40, "aliyun", build_aliyun, std::nullopt};
const ProviderDef kDeepseek{50, "deepseek", build_deepseek, std::nullopt};
const ProviderDef kMlx{
    90, "mlx", build_mlx,
    "Selected provider 'mlx' is unavailable. Ensure `mlx-lm` is installed (python3 -m pip install mlx-lm) on Apple "
    "Silicon."};
const ProviderDef kOllama{100, "ollama", build_ollama,
                          "Selected provider 'ollama' is unavailable. Ensure Ollama is running and reachable."};
// The hint names the variable that build_openai reads; the two must change together.
const ProviderDef kOpenai{std::nullopt, "openai", build_openai,
                          "openai provider needs OPENAI_API_KEY (export it or add it to your shell rc)."};
const ProviderDef kGroq{std::nullopt, "groq", build_groq,
                        "groq provider needs GROQ_API_KEY (export it or add it to your shell rc)."};
const ProviderDef kOpenrouter{std::nullopt, "openrouter", build_openrouter,
                              "openrouter provider needs OPENROUTER_API_KEY (export it or add it to your shell rc)."};
const ProviderDef kLmstudio{
    std::nullopt, "lmstudio", build_lmstudio,
    "Selected provider 'lmstudio' is unavailable. Start LM Studio's server: `lms server start` (port 1234)."};
const ProviderDef kResponses{std::nullopt, "responses", build_responses,
                             "responses provider needs OPENAI_API_KEY (export it or add it to your shell rc)."};
const ProviderDef kOllamaCloud{
    std::nullopt, "ollama-cloud", build_ollama_cloud,
    "Selected provider 'ollama-cloud' is unavailable. Ensure OLLAMA_HOST is set and the remote Ollama instance is "
    "reachable."};
const ProviderDef kOrbin{
    std::nullopt, "orbin", build_orbin,
    "Selected provider 'orbin' is unavailable. Ensure iPhone MLC LLM server is running and ORBIN_HOST is reachable."};
const ProviderDef kCodex{
    std::nullopt, "codex", build_codex,
    "codex provider: uses the ChatGPT `responses` backend, not OpenAI-compat — separate adapter pending."};
const ProviderDef kAutoRoute{std::nullopt, "auto-route", build_auto_route, std::nullopt};

// Objects at namespace scope in one source file are initialized in the order they are defined, so
// r01 runs first and r16 last, after the definitions above. Spread over several files, that order
// would be lost. A new definition also needs its registrar here.
const ProviderRegistrar r01(kAnthropic), r02(kKimi), r03(kZai), r04(kAliyun), r05(kDeepseek), r06(kMlx),
    r07(kOllama), r08(kOpenai), r09(kGroq), r10(kOpenrouter), r11(kLmstudio), r12(kResponses), r13(kOllamaCloud),
    r14(kOrbin), r15(kCodex), r16(kAutoRoute);

}  // namespace
}  // namespace vek::provider::factory
