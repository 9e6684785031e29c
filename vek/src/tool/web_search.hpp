#pragma once

// The `web_search` tool: one GET to the search service the user describes
// in ~/.vek/tools/websearch.toml; the hits come back as a numbered list of
// titles and URLs. The API key is read from the environment variable the
// file names, sent only to the configured host and never shown.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool/tool.hpp"

namespace vek::tool::web_search {

struct WebSearchConfig {
  std::string endpoint;
  std::string api_key_env;
  std::string query_param;
  std::string result_path;
  std::string title_key;
  std::string url_key;
  std::optional<std::string> api_key_param;
  std::optional<std::string> api_key_header;
};

std::expected<WebSearchConfig, std::string> load_config();

using Hit = std::pair<std::string, std::string>;  // title, URL
std::expected<std::vector<Hit>, std::string> extract_hits(const nlohmann::json& answer, const std::string& result_path,
                                                          const std::string& title_key, const std::string& url_key,
                                                          size_t limit);

class WebSearchTool : public Tool {
 public:
  std::string name() const override { return "web_search"; }
  std::string description() const override;
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

}  // namespace vek::tool::web_search
