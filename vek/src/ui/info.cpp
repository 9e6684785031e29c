/*
 * Builds the configuration report as one string and writes it to standard output, leaving the
 * output untouched when rendering fails.
 */
#include "ui/info.hpp"

#include <cstdio>

#include "config/writers.hpp"

namespace vek::ui {

std::string config_text(const config::LoadedConfig& loaded, const std::string& toml) {
  std::string out = toml + "\n";
  if (loaded.files.empty()) {
    out += "config sources: defaults only\n";
  } else {
    out += "config sources:\n";
    // Files are listed in the order `loaded.files` holds them, one per line.
    for (const auto& f : loaded.files) out += fmt::format("  {}\n", f.string());
  }
  return out;
}

Result<void> print_config(const config::LoadedConfig& loaded) {
  auto toml = config::render_toml(loaded.config);
  if (!toml) return Unexpected(toml.error());
  std::string text = config_text(loaded, *toml);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

}  // namespace vek::ui
