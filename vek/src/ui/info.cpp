#include "ui/info.hpp"

#include <cstdio>

namespace vek::ui {

Result<void> print_config(const config::LoadedConfig& loaded) {
  if (loaded.merged_files.empty()) {
    std::fputs("config sources: defaults only\n", stdout);
  } else {
    std::fputs("config sources:\n", stdout);
    for (const auto& f : loaded.merged_files) std::printf("  %s\n", f.c_str());
  }
  return {};
}

}  // namespace vek::ui
