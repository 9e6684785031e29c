#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "provider/provider.hpp"

// The provider registered as "auto-route": it forwards every request to a
// delegate chosen by the ranking tool (or the environment cache), and when
// the delegate refuses for rate or credit reasons it marks that provider as
// limited, asks the tool for the next one and sends the same request again,
// at most three attempts in all.
namespace vek::provider::auto_route {

class AutoRouteProvider : public Provider {
 public:
  // How the provider finds a replacement and reports a limited one;
  // the ranking tool's (route_and_build(true), mark_provider_limited) unless
  // replaced.
  struct Router {
    std::function<Result<std::pair<std::string, ProviderPtr>>()> reroute;
    std::function<void(std::string_view provider_id)> mark_limited;
  };

  AutoRouteProvider(std::string provider_id, ProviderPtr delegate, Router router = {});

  // From the cache (fresh false) or a tool run with "--next" (fresh true).
  static Result<ProviderPtr> create(bool fresh);
  // A tool run with the caller's next flag.
  static Result<ProviderPtr> create_live(bool next);
  // As create_live, with the tool's output and the rejections for the user.
  static Result<std::pair<ProviderPtr, std::string>> create_live_with_output(bool next);

  std::string_view name() const override { return "auto-route"; }
  std::string effective_provider_id() const override;
  std::string model() const override;
  void set_model(std::string model) override;
  bool supports_tools() const override { return true; }
  bool supports_images() const override;
  Result<EventReceiver> stream(std::string_view system, const std::vector<ApiMessage>& messages,
                               const std::vector<ToolDef>& tools, std::optional<std::string> session_id,
                               std::optional<uint32_t> max_tokens) override;

 private:
  // Never held together; every operation but stream only tries them.
  mutable std::mutex delegate_m_;
  ProviderPtr delegate_;
  mutable std::mutex id_m_;
  std::string provider_id_;
  Router router_;
};

// Whether the catalog knows a model that takes images; false until the
// catalog installs its lookup.
using ImageLookup = bool (*)(std::string_view model_id);
ImageLookup set_image_lookup(ImageLookup lookup);

}  // namespace vek::provider::auto_route
