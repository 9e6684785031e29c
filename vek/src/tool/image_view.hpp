#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tool/file_tools.hpp"
#include "tool/tool.hpp"

namespace vek::tool {

// Hands an image file to a vision-capable model as a data URL.
class ImageViewTool : public Tool {
 public:
  std::string name() const override { return "image_view"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"view_image"}; }
  std::optional<std::string> search_hint() const override;
  bool redundant_with_native_vision() const override { return true; }
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ValidationResult validate_input(const nlohmann::json& input) const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

}  // namespace vek::tool

// Image file helpers shared by the image tool and the engine's image paths.
namespace vek::image_src {

// True when the lower-cased path ends with "." and a known image extension.
bool is_image_path(std::string_view path);
// The media type for the path's extension; "image/png" for anything unknown.
std::string mime_from_path(const std::filesystem::path& path);
// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace vek::image_src
