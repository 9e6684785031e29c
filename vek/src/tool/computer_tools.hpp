#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tool/tool.hpp"

// The computer-use tools ("computer.list_apps", "computer.click", ...): the
// model-facing side of operating a desktop application. The computer-use
// module puts its service behind them at start-up; without it, every call
// with computer use switched on says there is no back end.
namespace vek::tool::computer {

constexpr std::string_view kDisabled =
    "Computer Use is disabled. Set [computer] enabled = true in ~/.vek/computer.toml";
constexpr std::string_view kNoBackend =
    "Computer Use is not available on this platform: it drives macOS apps, and this system has no "
    "computer-use backend. Do the task another way.";

// What the tools hand their calls to.
// What the doctor's driver gate reads of the computer-use settings.
struct DriverSettings {
  std::string backend;
  std::string command;       // the driver's command as configured
  std::string install_hint;  // how to install the driver
};

struct Service {
  std::function<bool()> enabled;
  std::function<DriverSettings()> driver_settings;
  std::function<std::expected<nlohmann::json, std::string>()> list_apps;
  std::function<std::expected<nlohmann::json, std::string>(std::optional<std::string> app,
                                                           std::optional<std::string> mode)>
      get_app_state;
  std::function<std::expected<nlohmann::json, std::string>(std::string_view action, const nlohmann::json& input)>
      run_action;
};
void set_service(Service service);
// The settings the driver gate judges; nothing when no back end is built in.
std::optional<DriverSettings> driver_settings();

// The `[computer] enabled` switch of ~/.vek/computer.toml, read anew on every
// call; a missing, unreadable or invalid file reads as off.
bool enabled();

// The input schema of the tool of that name.
nlohmann::json input_schema_for(std::string_view name);

// The tool's answer to one call.
ToolOutput call(std::string_view name, const nlohmann::json& input);

}  // namespace vek::tool::computer
