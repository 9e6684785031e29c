/*
 * Keeps vision parameters by model type and turns chat content into prompt text with image
 * markers. A registrar object fills the registry during static initialization, and
 * effective_vision_spec lays a config's values over a copy of the registered entry. On the message
 * side, parse_content splits JSON into ordered parts, and expand_vision_prompt writes them out
 * using one token count per image, matched by order of appearance.
 */
#include "server/vision/vision_spec.hpp"

#include <stdexcept>

#include "server/json/json.h"
#include "server/weights/model_config.h"

namespace vnxp {

// A function-local static is built on first use, so registrars in other translation units can call
// this during static initialization in whatever order they run.
VisionRegistry& VisionRegistry::instance() {
  static VisionRegistry registry;
  return registry;
}

void VisionRegistry::reg(const std::string& type, VisionSpec spec) { specs_[type] = std::move(spec); }

bool VisionRegistry::has(const std::string& type) const { return specs_.contains(type); }

std::vector<std::string> VisionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, spec] : specs_) out.push_back(name);
  return out;
}

// The reference points into a std::map node, so later insertions of other types leave it valid.
const VisionSpec& VisionRegistry::get(const std::string& type) const {
  auto it = specs_.find(type);
  if (it != specs_.end()) return it->second;
  std::string list;
  for (const auto& name : names()) list += (list.empty() ? "" : ", ") + name;
  // A linker may drop an object file of a static library that nothing refers to, and its registrar
  // with it; hence the hint.
  if (list.empty()) list = "(none — no vision pack registered; check -force_load)";
  throw std::runtime_error("VisionRegistry: unknown vision model_type '" + type + "'; registered: " + list);
}

VisionRegistrar::VisionRegistrar(const std::string& type, VisionSpec spec) {
  VisionRegistry::instance().reg(type, std::move(spec));
}

namespace {
// The one built-in spec: the Qwen 2.5 VL tower layout that the hybrid
// family's vision tower shares.
const VisionRegistrar kQwen25Vl("qwen2_5_vl", VisionSpec{});
}  // namespace

VisionSpec effective_vision_spec(const ModelConfig& cfg) {
  // A copy, so the overrides below leave the registered entry as it was. An unknown type throws
  // here.
  VisionSpec s = VisionRegistry::instance().get(cfg.vision_model_type);
  // Zero is a possible token id, so only negative ids count as unset. Sizes need at least 1,
  // because the grid arithmetic requires it.
  if (cfg.image_token_id >= 0) s.image_token_id = cfg.image_token_id;
  if (cfg.vision_start_token_id >= 0) s.vision_start_token_id = cfg.vision_start_token_id;
  if (cfg.vision_end_token_id >= 0) s.vision_end_token_id = cfg.vision_end_token_id;
  if (cfg.patch_size >= 1) s.patch_size = cfg.patch_size;
  if (cfg.spatial_merge_size >= 1) s.spatial_merge_size = cfg.spatial_merge_size;
  return s;
}

std::string VisionContent::text() const {
  std::string out;
  for (const auto& p : parts)
    if (p.kind == ContentKind::Text) out += p.text;
  return out;
}

std::vector<std::string> VisionContent::image_urls() const {
  std::vector<std::string> out;
  for (const auto& p : parts)
    if (p.kind == ContentKind::ImageUrl) out.push_back(p.url);
  return out;
}

size_t VisionContent::image_count() const {
  size_t n = 0;
  for (const auto& p : parts) n += p.kind == ContentKind::ImageUrl;
  return n;
}

namespace {
// Returns a reference, so the fallback has to be static to outlive the call. Absent members and
// members of another kind both read as empty.
const std::string& string_or_empty(const json::Value& v) {
  static const std::string kEmpty;
  return v.kind == json::Kind::String ? v.string : kEmpty;
}
}  // namespace

VisionContent parse_content(const json::Value& content) {
  VisionContent c;
  if (content.kind == json::Kind::String) {
    c.parts.push_back({ContentKind::Text, content.string, {}});
  } else if (content.kind == json::Kind::Array) {
    for (const json::Value& el : content.array) {
      // An element whose type is missing or not a string reads as "" and matches neither branch,
      // so it is dropped.
      const std::string& type = string_or_empty(el["type"]);
      if (type == "text") {
        c.parts.push_back({ContentKind::Text, string_or_empty(el["text"]), {}});
      } else if (type == "image_url") {
        // operator[] of a non-object gives null, so a string "image_url"
        // reads as an empty URL.
        c.parts.push_back({ContentKind::ImageUrl, {}, string_or_empty(el["image_url"]["url"])});
      }
    }
  }
  return c;
}

std::string expand_vision_prompt(const VisionSpec& s, const VisionContent& c,
                                 const std::vector<int32_t>& token_counts) {
  // Checked before the loop so that token_counts[image] stays in bounds. Surplus counts are
  // ignored.
  if (c.image_count() > token_counts.size())
    throw std::runtime_error("expand_vision_prompt: token_counts shorter than image_count");
  std::string out;
  size_t image = 0;
  for (const auto& p : c.parts) {
    if (p.kind == ContentKind::Text) {
      out += p.text;
      continue;
    }
    out += s.vision_start_token;
    // A count of 2 writes start, pad, pad, end; zero or a negative count writes only the start and
    // end markers.
    for (int32_t k = 0; k < token_counts[image]; ++k) out += s.image_pad_token;
    out += s.vision_end_token;
    ++image;
  }
  return out;
}

std::vector<int32_t> image_token_positions(const std::vector<int32_t>& ids, int32_t token_id) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == token_id) out.push_back(static_cast<int32_t>(i));
  return out;
}

}  // namespace vnxp
