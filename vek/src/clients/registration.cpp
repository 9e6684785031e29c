// Installs the constructors of the model clients into the provider
// registry's construction seam before main runs.

#include "clients/anthropic.hpp"
#include "clients/ollama.hpp"
#include "clients/openai_compat.hpp"
#include "clients/responses.hpp"
#include "provider/client_factory.hpp"
#include "provider/factory_hooks.hpp"

namespace vek::clients {
namespace {

using provider::factory::ClientKind;

constexpr std::string_view kOpenAIBaseUrl = "https://api.openai.com/v1";
constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434";

template <class T>
Result<provider::ProviderPtr> upcast(Result<std::unique_ptr<T>> r) {
  if (!r) return Unexpected(r.error());
  return provider::ProviderPtr(std::move(*r));
}

// The argument record's type is taken from the seam's constructor type.
template <class Args>
Result<provider::ProviderPtr> make_anthropic(const Args& s) {
  return upcast(AnthropicProvider::create(s.api_key, s.model, s.base_url));
}

template <class Args>
Result<provider::ProviderPtr> make_openai_compat(const Args& s) {
  return upcast(OpenAICompatProvider::create(s.model, s.base_url.value_or(std::string(kOpenAIBaseUrl)), s.api_key,
                                             s.provider_name));
}

template <class Args>
Result<provider::ProviderPtr> make_responses(const Args& s) {
  return provider::ProviderPtr(
      std::make_unique<ResponsesProvider>(s.model, s.base_url.value_or(std::string(kOpenAIBaseUrl)), s.api_key));
}

template <class Args>
Result<provider::ProviderPtr> make_ollama(const Args& s) {
  return upcast(OllamaNativeProvider::new_with_base(s.model, s.base_url.value_or(std::string(kOllamaBaseUrl))));
}

// The local Ollama is asked through the program's own HTTP client (no
// outside program such as curl is needed).
Result<std::vector<std::string>> local_ollama_models() { return ollama_installed_models("http://localhost:11434"); }

struct Registrar {
  Registrar() {
    provider::factory::set_installed_models_source(&local_ollama_models);
    provider::factory::set_client_constructor(ClientKind::Anthropic, &make_anthropic);
    provider::factory::set_client_constructor(ClientKind::OpenAICompat, &make_openai_compat);
    provider::factory::set_client_constructor(ClientKind::Responses, &make_responses);
    provider::factory::set_client_constructor(ClientKind::OllamaNative, &make_ollama);
  }
};
const Registrar registrar;

}  // namespace
}  // namespace vek::clients
