/*
 * Turns a local image file into a JSON result holding a base64 data URL. The image_src helpers
 * judge a path by its extension, pick the media type and encode the bytes. ImageViewTool uses them
 * in two stages: validate_input looks at the input alone, while call resolves the path, checks the
 * file on disk, reads it up to a size cap and builds the result. A registrar object at the end
 * makes the tool available to the registry.
 */
#include "tool/image_view.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace vek::image_src {

namespace {

// An extension added here needs an entry in kMediaTypes too, or its files are labelled image/png.
constexpr std::array<std::string_view, 12> kImageExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "tiff", "tif", "ico", "heic", "heif"};

struct MediaType {
  std::string_view ext;
  std::string_view type;
};
constexpr MediaType kMediaTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},
    {"gif", "image/gif"},   {"webp", "image/webp"}, {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"ico", "image/x-icon"}, {"heic", "image/heic"}, {"heif", "image/heif"},
};

}  // namespace

bool is_image_path(std::string_view path) {
  // Only ASCII letters matter for the extensions; other bytes never match.
  std::string lower = util::ascii_lower(path);
  for (auto ext : kImageExtensions) {
    // The strict size comparison guarantees a character before the extension: a bare "jpg" fails
    // here instead of indexing before the start. The dot test then turns away "x.xpng".
    if (lower.size() > ext.size() && lower.ends_with(ext) &&
        lower[lower.size() - ext.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string mime_from_path(const std::filesystem::path& path) {
  // Taking the file name alone keeps a dot in a folder name, as in dir.png/inner, from being read
  // as the extension.
  std::string name = path.filename().native();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (util::utf8::valid(ext)) {
      std::string lower = util::ascii_lower(ext);
      for (const auto& m : kMediaTypes)
        if (m.ext == lower) return std::string(m.type);
    }
  }
  return "image/png";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t stop a byte of 0x80 or more from being sign-extended over its
    // neighbours. "foo" gives 0x666F6F, which splits into 25, 38, 61, 47 and so "Zm9v".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and "==", two give three symbols and "=". "f" splits into
  // 25 and 32, hence "Zg==".
  if (rest) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vek::image_src

namespace vek::tool {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ImageViewTool::description() const {
  return "View a local image file from disk when visual inspection is needed. Returns a data URL "
         "suitable for vision-capable models.";
}

std::optional<std::string> ImageViewTool::search_hint() const {
  return "attach a local image file for visual inspection";
}

std::string_view ImageViewTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("path":{"description":"Local filesystem path to an image file.","type":"string"},)J"
         R"J("prompt":{"description":"Optional analysis prompt when routed through an image-capable subagent.","type":"string"}},"required":["path"],"type":"object"})J";
}

// The schema text must remain valid JSON, since parse throws on a syntax error.
json ImageViewTool::input_schema() const { return json::parse(schema_text()); }

// Code 1 means a missing or unusable path field, code 2 a name without a known image extension.
// The disk is not consulted, so a folder named x.png passes and is refused in call.
ValidationResult ImageViewTool::validate_input(const json& input) const {
  auto path = helpers::get_str(input, "path");
  if (!path) return ValidationResult::refuse(path.error().display(), 1);
  if (!image_src::is_image_path(*path))
    return ValidationResult::refuse(
        "path must point to a supported image file (png, jpg, gif, webp, svg, bmp, tiff, heic)",
        2);
  return ValidationResult::ok();
}

ToolOutput ImageViewTool::call(json input, const fs::path& workdir) const {
  auto text = helpers::get_str(input, "path");
  if (!text) return ToolOutput::error(text.error().display());
  fs::path path = util::path::expand_path(*text, workdir);
  // stat follows links, so a link to an image works.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return ToolOutput::error(fmt::format("unable to locate image at '{}': {}", path.string(),
                                         os_error_text(errno)));
  // Tested before reading because opening a FIFO could block until a writer appears.
  if (!S_ISREG(st.st_mode))
    return ToolOutput::error(fmt::format("image path '{}' is not a file", path.string()));
  auto bytes = read_whole_file(path, kMaxImageBytes);
  if (!bytes)
    return ToolOutput::error(
        fmt::format("unable to read image at '{}': {}", path.string(), bytes.error()));
  // The ordered type keeps the keys in the order they are added here.
  nlohmann::ordered_json out;
  out["bytes"] = bytes->size();
  out["detail"] = "high";
  out["image_url"] = fmt::format("data:{};base64,{}", image_src::mime_from_path(path),
                                 image_src::base64_encode(*bytes));
  out["path"] = path.string();
  // A path may hold bytes that are not UTF-8; dump would throw on them, and the replace handler
  // substitutes them instead.
  return ToolOutput::ok(out.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {
// Constructed during static initialisation, before any lookup made from main.
ToolRegistrar image_view_registrar([]() -> ToolPtr { return std::make_unique<ImageViewTool>(); });
}  // namespace

}  // namespace vek::tool
