/*
 * Sends requests through a replaceable delegate and swaps the delegate when it answers with a rate
 * or credit limit. Two mutexes guard the delegate and its id; `stream` waits for them, while the
 * other methods do without when a lock is taken. Marking and rerouting go through `Router`, so
 * tests can replace the tool. Registration at start-up connects the provider to the client factory
 * and the resolver.
 */
#include "provider/auto_route_provider.hpp"

#include <atomic>

#include <fmt/format.h>

#include "provider/resolution.hpp"
#include "provider/auto_route.hpp"
#include "provider/auto_route_env.hpp"
#include "provider/client_factory.hpp"
#include "util/env.hpp"

namespace vek::provider::auto_route {

namespace {

constexpr int kAttempts = 3;
constexpr std::string_view kFallbackModel = "auto-routed";

// Null until a lookup is installed; atomic because it can be replaced while providers are in use.
std::atomic<ImageLookup> g_image_lookup{nullptr};

AutoRouteProvider::Router default_router() {
  return {[] { return env_cache::route_and_build(true); },
          [](std::string_view id) { lanefind::mark_provider_limited(id); }};
}

}  // namespace

ImageLookup set_image_lookup(ImageLookup lookup) { return g_image_lookup.exchange(lookup); }

AutoRouteProvider::AutoRouteProvider(std::string provider_id, ProviderPtr delegate, Router router)
    : delegate_(std::move(delegate)), provider_id_(std::move(provider_id)), router_(std::move(router)) {
  auto d = default_router();
  // Each hook is filled in separately, so a caller may replace one and keep the default for the
  // other.
  if (!router_.reroute) router_.reroute = std::move(d.reroute);
  if (!router_.mark_limited) router_.mark_limited = std::move(d.mark_limited);
}

Result<ProviderPtr> AutoRouteProvider::create(bool fresh) {
  auto routed = env_cache::route_and_build(fresh);
  if (!routed) return Unexpected(routed.error());
  return std::make_unique<AutoRouteProvider>(std::move(routed->first), std::move(routed->second));
}

Result<ProviderPtr> AutoRouteProvider::create_live(bool next) {
  auto routed = env_cache::route_and_build_checked(next, false);
  if (!routed) return Unexpected(routed.error());
  return std::make_unique<AutoRouteProvider>(std::move(routed->provider_id), std::move(routed->delegate));
}

Result<std::pair<ProviderPtr, std::string>> AutoRouteProvider::create_live_with_output(bool next) {
  auto routed = env_cache::route_and_build_checked(next, true);
  if (!routed) return Unexpected(routed.error());
  ProviderPtr p = std::make_unique<AutoRouteProvider>(std::move(routed->provider_id), std::move(routed->delegate));
  return std::make_pair(std::move(p), std::move(routed->log));
}

std::string AutoRouteProvider::effective_provider_id() const {
  std::unique_lock l(id_m_, std::try_to_lock);
  if (!l.owns_lock()) return "auto-route";
  return provider_id_;
}

std::string AutoRouteProvider::model() const {
  {
    // stream holds this lock while the delegate is being called, so a query during that time gets
    // the environment's model, or the fixed name, without waiting.
    std::unique_lock l(delegate_m_, std::try_to_lock);
    if (l.owns_lock() && delegate_) {
      std::string m = delegate_->model();
      if (!m.empty()) return m;
    }
  }
  if (auto env = util::env::get("ANTHROPIC_MODEL")) return *env;
  return std::string(kFallbackModel);
}

void AutoRouteProvider::set_model(std::string model) {
  std::unique_lock l(delegate_m_, std::try_to_lock);
  if (l.owns_lock() && delegate_) delegate_->set_model(std::move(model));
}

bool AutoRouteProvider::supports_images() const {
  auto lookup = g_image_lookup.load();
  return lookup && lookup(model());
}

Result<EventReceiver> AutoRouteProvider::stream(std::string_view system, const std::vector<ApiMessage>& messages,
                                                const std::vector<ToolDef>& tools,
                                                std::optional<std::string> session_id,
                                                std::optional<uint32_t> max_tokens) {
  // Attempts 0, 1 and 2 can each send; the first two may be followed by a reroute, the last ends
  // in its own error.
  for (int attempt = 0;; ++attempt) {
    Result<EventReceiver> sent = Unexpected(Error::provider("auto-route: no delegate"));
    {
      std::lock_guard l(delegate_m_);
      // session_id and max_tokens are copied, not moved, because a later attempt needs them again.
      if (delegate_) sent = delegate_->stream(system, messages, tools, session_id, max_tokens);
    }
    if (sent || !lanefind::is_rate_limit(sent.error())) return sent;

    std::string id;
    {
      std::lock_guard l(id_m_);
      id = provider_id_;
    }
    log::route_log(fmt::format("auto-route: {} rate-limited, switching...", id));
    // Marked before the attempt check, so the third limited provider is reported to the tool too.
    router_.mark_limited(id);
    if (attempt == kAttempts - 1) return sent;
    // No lock is held here: the tool may run for a long time, and other threads can go on asking
    // for id and model.
    auto next = router_.reroute();
    // The caller gets the limit error, not the tool's, and the old delegate stays in place.
    if (!next) return sent;
    log::route_log(fmt::format("auto-route: switched to {}", next->first));
    {
      std::lock_guard l(id_m_);
      provider_id_ = std::move(next->first);
    }
    {
      std::lock_guard l(delegate_m_);
      delegate_ = std::move(next->second);
    }
  }
}

namespace {

// The registry's "auto-route" entry and the start-up builders construct
// this provider: from the cache, or ranked live when a local model is
// missing.
Result<ProviderPtr> construct(const factory::ClientArgs&) { return AutoRouteProvider::create(false); }
Result<ProviderPtr> build_cached() { return AutoRouteProvider::create(false); }
Result<ProviderPtr> build_live() { return AutoRouteProvider::create_live(false); }

// The constant exists for its initialiser, which installs the constructor and the two builders
// during static initialisation.
const bool registered = [] {
  factory::set_client_constructor(factory::ClientKind::AutoRoute, &construct);
  provider::resolver::auto_route::set_cached_builder(&build_cached);
  provider::resolver::auto_route::set_live_builder(&build_live);
  return true;
}();

}  // namespace

}  // namespace vek::provider::auto_route
