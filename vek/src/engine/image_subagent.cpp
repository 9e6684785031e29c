/*
 * Recognises tool calls that concern an image, picks a model that can see it and has a child
 * process describe the file. The helpers that read a call's JSON input check its shape first and
 * fall back to none or a default prompt. spawn_image_subagent takes the model found by
 * choose_image_model, marks the child through an environment variable that in_image_subagent
 * reads, and reduces the child's output with parse_json_text. Its failures come back as error text
 * for the caller to show.
 */
#include "engine/image_subagent.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "provider/text_util.hpp"
#include "tool/image_view.hpp"
#include "util/dev.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::engine::image {

namespace {

using nlohmann::json;

bool is_image_tool(std::string_view name) { return name == "read" || name == "image_view" || name == "view_image"; }

using provider::text::trim;

// Set: present with a value that is valid UTF-8 (any value, empty included).
bool env_present(const std::string& name) {
  auto v = util::env::get(name);
  return v && util::utf8::valid(*v);
}

}  // namespace

bool tool_involves_image(std::string_view tool_name, const json& input) {
  auto path = extract_image_path(tool_name, input);
  return path && image_src::is_image_path(*path);
}

std::optional<std::string> extract_image_path(std::string_view tool_name, const json& input) {
  if (!is_image_tool(tool_name) || !input.is_object()) return std::nullopt;
  auto it = input.find("path");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string extract_image_prompt(const json& input) {
  if (input.is_object()) {
    auto it = input.find("prompt");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kDefaultPrompt);
}

bool in_image_subagent() { return env_present("VEK_IMAGE_SUBAGENT"); }

bool multitask_enabled() {
  auto v = util::env::get("VEK_MULTITASK");
  if (!v || !util::utf8::valid(*v)) return false;
  if (*v == "1") return true;
  // Only a four-byte value can still match, so "true " with a trailing space is false.
  if (v->size() != 4) return false;
  std::string lower;
  for (char c : *v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "true";
}

std::optional<provider::ImageSource> image_source_from_path(const std::filesystem::path& path) {
  auto bytes = tool::read_whole_file(path);
  if (!bytes) return std::nullopt;
  // The media type comes from the file name, not from the bytes just read.
  return provider::ImageSource{"base64", image_src::mime_from_path(path), image_src::base64_encode(*bytes)};
}

std::optional<ImageModelChoice> choose_image_model(const std::vector<CatalogEntry>& entries) {
  const CatalogEntry* first = nullptr;
  for (const auto& e : entries) {
    if (!e.available || !e.supports_images) continue;
    // A local match wins at once, wherever it stands in the list. With a usable remote entry first
    // and a usable local one second, the local one is chosen; the remote one is only kept in
    // `first` as the fallback.
    if (e.local) return ImageModelChoice{e.provider_id, e.model_id};
    if (!first) first = &e;
  }
  if (!first) return std::nullopt;
  return ImageModelChoice{first->provider_id, first->model_id};
}

std::string parse_json_text(std::string_view output) {
  std::string out;
  size_t start = 0;
  // `<=` allows one last pass at the very end, where substr gives an empty line. That line does
  // not parse and adds nothing, so empty output and a trailing newline need no special case.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With exceptions turned off, a line that is not JSON gives a discarded value, which fails the
    // is_object() test and is skipped.
    json v = json::parse(line, nullptr, false);
    // Pieces are joined without a separator, so an answer split into "Hi" and " there" becomes "Hi
    // there" again.
    if (v.is_object()) {
      auto type = v.find("type");
      auto content = v.find("content");
      if (type != v.end() && type->is_string() && type->get<std::string>() == "text" && content != v.end() &&
          content->is_string())
        out += content->get<std::string>();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> spawn_image_subagent(std::string_view path, std::string_view prompt,
                                                             const std::optional<ImageModelChoice>& model,
                                                             const ChildRunner& runner) {
  if (!model)
    return std::unexpected(std::string(
        "No image-capable model available. Please configure a model with vision support (e.g., "
        "claude-3-5-sonnet, gpt-4o)."));
  std::string task = fmt::format("{}\n\nPlease analyze this image file: {}", prompt, path);
  std::filesystem::path program = runner.program.empty() ? util::current_exe().value_or("vek") : runner.program;
  // Each argument is its own element, so spaces or quotes in the path and prompt need no escaping.
  std::vector<std::string> args{program.string(), "-p", model->provider_id, "-m", model->model_id, "--json", task};
  auto env = util::env::snapshot();
  const std::string flag = "VEK_IMAGE_SUBAGENT";
  // insert_or_assign replaces an inherited value, where a plain insert would keep it. The flag
  // tells the child that it is a subagent itself.
  env.insert_or_assign(flag, std::string(1, '1'));

  // The child runs in its own process group with standard input from
  // /dev/null; on time-out the group gets SIGTERM, then SIGKILL, and the
  // child is reaped.
  util::ProcessSpec spec;
  spec.argv = std::move(args);
  spec.env = std::move(env);
  spec.timeout = runner.limit;
  spec.term_grace = runner.term_grace;
  auto ran = util::run_process(spec);
  if (!ran) {
    const Error& e = ran.error();
    std::string why = e.code() ? os_error_text(e.code().value()) : e.message();
    return std::unexpected(fmt::format("Failed to spawn image subagent: {}", why));
  }
  // Tested before success(), so a child stopped by the time limit is reported as timed out and not
  // by its exit state.
  if (ran->timed_out) return std::unexpected(fmt::format("Image subagent timed out after {}s", runner.limit.count()));
  if (!ran->success()) {
    // Exit code 2 reads "Some(2)"; a child that left no exit code reads "None".
    std::string code = ran->exit_code ? fmt::format("Some({})", *ran->exit_code) : std::string("None");
    std::string err = util::utf8::lossy(ran->err);
    return std::unexpected(fmt::format("Image subagent failed (exit {}): {}", code, trim(err)));
  }
  // Invalid UTF-8 is replaced first, so a stray byte does not make a whole line unparsable and
  // lose its text.
  std::string analysis = parse_json_text(util::utf8::lossy(ran->out));
  // A child that exits well but prints only blank text still counts as failed. Trimming serves the
  // test alone; the analysis is returned as it came.
  if (trim(analysis).empty())
    return std::unexpected(fmt::format("Image subagent ({} via {}) returned no analysis for {}", model->model_id,
                                       model->provider_id, path));
  return analysis;
}

}  // namespace vek::engine::image
