#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/identity.hpp"

namespace ostrel {

inline constexpr const char* kNotFound = "\u2014";  // the em dash shown for missing values

// The health snapshot of the installation.
struct Status {
  bool installed = false;
  std::string version = kNotFound;
  std::string commit = kNotFound;
  bool backend_running = false;
  bool model_present = false;
  std::string model_path;
  int64_t model_bytes = 0;
  bool model_catalog_installed = false;
  std::string provider = kNotFound;
};

struct ModelResolution {
  std::filesystem::path url;
  bool catalog_installed = false;
};

namespace model_path {

// The comparison key of a model name: lower case, the part after the last
// "/", without a trailing "-…bit…" tail.
std::string model_key(std::string_view text);

// The argument after the first "--model" of the service unit's ExecStart=.
std::optional<std::string> served_model_argument(const ManagerActions& actions);
std::vector<std::string> crucible_final_matches(const Identity& identity, const ManagerActions& actions);
std::vector<std::string> lm_studio_copies(const Identity& identity);
std::optional<ModelResolution> resolve(const Identity& identity, const ManagerActions& actions);

}  // namespace model_path

namespace status_probe {

// Version and commit from the agent's --version report.
void parse_version(std::string_view output, std::string& version, std::string& commit);
// The provider from the agent's defaults file text.
std::string parse_provider(std::string_view defaults_text);

Status gather(const Identity& identity, const ManagerActions& actions);

}  // namespace status_probe
}  // namespace ostrel
