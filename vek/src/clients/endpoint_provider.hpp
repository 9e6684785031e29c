#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "clients/model_facts.hpp"
#include "http/client.hpp"
#include "provider/provider.hpp"

namespace vek::clients {

// What a client of one model served at a base URL holds: the model, the
// URL and the HTTP client its requests go through. Its id names both the
// kind of provider and the provider serving the requests; images go only to
// models the catalog says can see them. Subclasses build the request and
// read the answer.
class EndpointProvider : public provider::Provider {
 public:
  std::string_view name() const override { return id_; }
  std::string effective_provider_id() const override { return std::string(id_); }
  std::string model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return tools_; }
  bool supports_images() const override { return catalog_supports_images(model_); }

  const std::string& base_url() const { return base_url_; }

 protected:
  // `id` must outlive the provider (a string literal).
  EndpointProvider(std::string_view id, bool tools, std::string model, std::string base_url,
                   http::ClientHandle client)
      : model_(std::move(model)), base_url_(std::move(base_url)), client_(std::move(client)), id_(id), tools_(tools) {}

  std::string model_;
  std::string base_url_;
  http::ClientHandle client_;

 private:
  std::string_view id_;
  bool tools_;
};

}  // namespace vek::clients
