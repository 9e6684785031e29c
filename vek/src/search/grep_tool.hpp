#pragma once

// The `grep` and `code_search` tools over the content search layer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "search/search.hpp"
#include "tool/tool.hpp"

namespace vek::tool::grep {

ToolOutput format_content_mode(const std::vector<search::Match>& matches, uint64_t context_lines, uint64_t head_limit,
                               uint64_t offset);
ToolOutput format_files_mode(const std::vector<search::Match>& matches, uint64_t head_limit, uint64_t offset);

// The answer to a search in `mode` ("content", "files_with_matches",
// "count"): the page of `format_*_mode`, and when the engine's output was
// cut, or files were left out for their size, a note saying so with the
// number of matches seen; a cut search never answers "(no matches)" or 0.
ToolOutput format_result(const search::SearchResult& result, std::string_view mode, uint64_t context_lines,
                         uint64_t head_limit, uint64_t offset);

class GrepTool : public Tool {
 public:
  std::string name() const override { return "grep"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"search"}; }
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

class CodeSearchTool : public Tool {
 public:
  std::string name() const override { return "code_search"; }
  std::string description() const override;
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

}  // namespace vek::tool::grep
