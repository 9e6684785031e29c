#include <system_error>

#include "config/loaded_config.hpp"

namespace vek::config {

Result<LoadedConfig> load(const cli::Cli& cli) {
  LoadedConfig loaded;
  std::error_code ec;
  loaded.workdir = cli.workdir ? std::filesystem::path(*cli.workdir)
                               : std::filesystem::current_path(ec);
  return loaded;
}

}  // namespace vek::config
