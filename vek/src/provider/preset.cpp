/*
 * Reads named presets from the user's settings folder and pushes one preset's entries into the
 * live settings. load reads the file anew on each call and reports every failure as an empty map.
 * apply is not all-or-nothing: it takes the entries one by one, and those already set stay set
 * when a later one is rejected.
 */
#include "provider/preset.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "provider/reasoning.hpp"
#include "provider/request_controls.hpp"
#include "provider/sampling.hpp"
#include "provider/text_util.hpp"
#include "record/record.hpp"

namespace vek::provider::preset {

Presets load() {
  auto home = text::env_nonempty("HOME");
  if (!home) return {};
  auto textv = text::read_utf8_file(std::filesystem::path(*home) / ".vek" / "presets.toml");
  if (!textv) return {};
  static const auto codec = record::map_of(record::map_of(record::string()));
  auto presets = record::read_text(codec, *textv, record::Source::Toml);
  if (!presets) return {};
  return std::move(*presets);
}

Applied apply(const Preset& preset) {
  Applied out;
  for (const auto& [control, value] : preset) {
    bool ok = true;
    // Display and effort change just the process-wide values here; reasoning.toml is not written.
    if (control == "display") {
      reasoning::flags::set_display(reasoning::flags::display_from_text(value));
    } else if (control == "effort") {
      reasoning::flags::set_effort(value);
    } else if (control == "output_format") {
      auto f = output_format::parse(value);
      if (f) output_format::set(std::move(*f));
      // Moving the held value out does not change has_value(), so this still tells whether the
      // text parsed.
      ok = f.has_value();
    } else if (control == "tool_choice") {
      auto c = tool_choice::parse(value);
      if (c) tool_choice::set(std::move(*c));
      ok = c.has_value();
    } else if (control == "presence_penalty" || control == "temperature" || control == "top_k" ||
               control == "top_p") {
      ok = sampling::keys::set_config_key(control, value).has_value();
    } else {
      // Skips the shared report below, so an unknown control is listed once.
      out.rejected.push_back(fmt::format("{} (unknown control)", control));
      continue;
    }
    if (ok) {
      out.applied.push_back(control);
    } else {
      out.rejected.push_back(fmt::format("{}={} (rejected)", control, value));
    }
  }
  return out;
}

}  // namespace vek::provider::preset
