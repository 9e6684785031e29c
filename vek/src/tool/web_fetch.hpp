#pragma once

// The `web_fetch` tool: one HTTP GET of a URL, as text. Every hop is vetted
// by the egress guard and connected to at exactly the vetted addresses;
// redirects are followed only within one host (a leading "www." aside);
// only text answers are read, and HTML is reduced to plain text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/tool.hpp"

namespace vek::tool::web_fetch {

// The raw answer body is read up to this many bytes.
inline constexpr size_t kMaxBody = 8388608;
// The text handed to the model is cut to this many bytes, with a note.
inline constexpr size_t kMaxText = 100000;

// The `hosts` entries of ~/.vek/tools/webfetch.toml; empty on any failure.
std::vector<std::string> load_preapproved_hosts();
// An entry "host" matches every path of that host; "host/prefix" matches the
// path "/prefix" and the paths below it.
bool is_preapproved_host(std::string_view host, std::string_view path, const std::vector<std::string>& entries);

// Same scheme, same port, no credentials in `to`, the same host once a
// leading "www." is dropped from each.
bool is_permitted_redirect(std::string_view from, std::string_view to);

// The status and text of a fetch (a cross-host redirect is a 3xx with the
// notice as its text), or the failure text.
std::expected<std::pair<uint16_t, std::string>, std::string> fetch(std::string_view url);

class WebFetchTool : public Tool {
 public:
  std::string name() const override { return "web_fetch"; }
  std::string description() const override;
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  PermissionDecision check_permissions(const nlohmann::json& input) const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

}  // namespace vek::tool::web_fetch
