#pragma once

// The image subagent: when the model cannot see images, an image request is
// answered by a second run of this program with a model that can, and the
// child's analysis becomes the tool result.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/seams.hpp"
#include "provider/message.hpp"

namespace vek::engine::image {

inline constexpr std::string_view kDefaultPrompt = "Analyze this image and provide a summary for the current task.";

// The call names an image tool and its `path` is an image file name.
bool tool_involves_image(std::string_view tool_name, const nlohmann::json& input);
// The `path` string of an image tool's input; none otherwise.
std::optional<std::string> extract_image_path(std::string_view tool_name, const nlohmann::json& input);
// The input's `prompt` string, else the default analysis prompt.
std::string extract_image_prompt(const nlohmann::json& input);
// VEK_IMAGE_SUBAGENT is set (with a valid UTF-8 value): this process is
// itself an image subagent and starts none.
bool in_image_subagent();
// VEK_MULTITASK is "1" or "true" in any ASCII case.
bool multitask_enabled();

// The file as an image block: base64 of its bytes with the media type of its
// extension; none when it cannot be read.
std::optional<provider::ImageSource> image_source_from_path(const std::filesystem::path& path);

// One catalog entry as the model choice sees it.
struct CatalogEntry {
  std::string provider_id;
  std::string model_id;
  bool available = false;
  bool supports_images = false;
  bool local = false;
};
// The first available image-capable local entry, else the first available
// image-capable one.
std::optional<ImageModelChoice> choose_image_model(const std::vector<CatalogEntry>& entries);

// The concatenated `content` of the {"type":"text"} JSON lines of a child's
// output; other lines are skipped.
std::string parse_json_text(std::string_view output);

// How the child runs. The time limit ends the child's whole process group:
// first SIGTERM, then SIGKILL after the grace period, and the child is
// always reaped.
struct ChildRunner {
  std::filesystem::path program;  // empty: this program's own executable
  std::chrono::seconds limit{60};
  std::chrono::milliseconds term_grace{2000};
};

// Runs the child for one image and gives its analysis or an error text.
std::expected<std::string, std::string> spawn_image_subagent(std::string_view path, std::string_view prompt,
                                                             const std::optional<ImageModelChoice>& model,
                                                             const ChildRunner& runner);

}  // namespace vek::engine::image
