/*
 * Holds the process-wide list of provider definitions and a table of client constructors, one slot
 * per client kind. Each ProviderRegistrar links its own node into the list without a lock, and the
 * lookups walk that list. Building goes by name to the definition's build function;
 * construct_client goes by kind to whatever constructor is installed.
 */
#include "provider/registry.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "provider/client_factory.hpp"

namespace vek::provider::factory {
namespace {

// A function-local static, so registrars in other source files can use it during static
// initialisation, whatever their order.
std::atomic<const ProviderRegistrar::Node*>& head() {
  static std::atomic<const ProviderRegistrar::Node*> h{nullptr};
  return h;
}

// The kind's numeric value is the index, so it must stay below 6; an unset slot is null.
std::atomic<ClientConstructor>& constructor_slot(ClientKind kind) {
  static std::atomic<ClientConstructor> slots[6] = {};
  return slots[static_cast<size_t>(kind)];
}

}  // namespace

// The list stores the address of node_ and of def, so both must stay in place for as long as the
// list is used.
ProviderRegistrar::ProviderRegistrar(const ProviderDef& def) : node_{&def, nullptr} {
  auto& h = head();
  const Node* old = h.load(std::memory_order_relaxed);
  do {
    node_.next = old;
  } while (!h.compare_exchange_weak(old, &node_, std::memory_order_release, std::memory_order_relaxed));
}

std::vector<const ProviderDef*> definitions() {
  std::vector<const ProviderDef*> out;
  for (auto* n = head().load(std::memory_order_acquire); n; n = n->next) out.push_back(n->def);
  return out;
}

// Nodes are pushed at the front, so with duplicate names the latest registration wins.
const ProviderDef* find_definition(std::string_view name) {
  for (auto* n = head().load(std::memory_order_acquire); n; n = n->next)
    if (n->def->name == name) return n->def;
  return nullptr;
}

bool is_open_model(std::string_view model) {
  return model.empty() || model == "auto" || model.starts_with("claude");
}

// A null provider inside a successful result means "nothing to build" for that name; callers must
// test the pointer as well as the error.
BuildResult build_provider(std::string_view name, std::string_view model) {
  if (name.empty() || name == "auto") return ProviderPtr{};
  const ProviderDef* def = find_definition(name);
  if (!def || !def->build) return ProviderPtr{};
  return def->build(model);
}

std::vector<std::string> auto_detect_order() {
  std::vector<std::pair<uint32_t, std::string>> pairs;
  for (const ProviderDef* d : definitions())
    if (d->auto_detect_priority) pairs.emplace_back(*d->auto_detect_priority, std::string(d->name));
  // Lowest number first. Ties keep list order, newest first: A=20, B=10, C=20 registered in that
  // order give B, C, A.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& p : pairs) out.push_back(std::move(p.second));
  return out;
}

std::string explicit_provider_error(std::string_view name) {
  if (const ProviderDef* d = find_definition(name); d && d->unavailable_message)
    return std::string(*d->unavailable_message);
  return fmt::format("Selected provider '{}' is unavailable.", name);
}

std::string_view client_kind_name(ClientKind kind) {
  switch (kind) {
    case ClientKind::Anthropic: return "anthropic";
    case ClientKind::OpenAICompat: return "openai-compatible";
    case ClientKind::Responses: return "responses";
    case ClientKind::OllamaNative: return "ollama";
    case ClientKind::MlxNative: return "mlx";
    case ClientKind::AutoRoute: return "auto-route";
  }
  return "unknown";
}

// Returns the constructor that was installed before, so a caller can put it back.
ClientConstructor set_client_constructor(ClientKind kind, ClientConstructor ctor) {
  return constructor_slot(kind).exchange(ctor);
}

Result<ProviderPtr> construct_client(const ClientArgs& args) {
  // Loads the slot once, so a concurrent exchange cannot change it between the test and the call.
  if (ClientConstructor ctor = constructor_slot(args.kind).load()) return ctor(args);
  return Unexpected(
      Error::provider(fmt::format("the {} client is not available yet in this build", client_kind_name(args.kind))));
}

}  // namespace vek::provider::factory
