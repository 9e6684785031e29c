#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "provider/provider.hpp"

// The one place where the registry's definitions construct model clients.
// The client modules install their constructors here; until one is
// installed, building that client fails with a provider error (never a
// crash).
namespace vek::provider::factory {

enum class ClientKind { Anthropic, OpenAICompat, Responses, OllamaNative, MlxNative, AutoRoute };

// "anthropic", "openai-compatible", "responses", "ollama", "mlx", "auto-route".
std::string_view client_kind_name(ClientKind kind);

// What a definition hands to a client constructor.
struct ClientArgs {
  ClientKind kind = ClientKind::Anthropic;
  // The name the chat-completions client reports ("openai", "groq", ...).
  std::string provider_name;
  std::string model;
  // None: the client's own default (only the Anthropic client has one).
  std::optional<std::string> base_url;
  std::string api_key;
};

using ClientConstructor = Result<ProviderPtr> (*)(const ClientArgs& args);

// Installs (or, with nullptr, removes) the constructor of one kind of
// client; returns the previous one.
ClientConstructor set_client_constructor(ClientKind kind, ClientConstructor ctor);

// Constructs a client through the installed constructor. Without one:
// the provider error "the <kind> client is not available yet in this build".
Result<ProviderPtr> construct_client(const ClientArgs& args);

}  // namespace vek::provider::factory
