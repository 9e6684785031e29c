#pragma once

#include <optional>
#include <string>

#include "ostrel/identity.hpp"
#include "ostrel/proc.hpp"

namespace ostrel::installers {

// The manager's environment with PATH led by the developer tool folders.
EnvMap dev_tool_env();

// Empty when `dir` is a real folder owned by the current user (links
// resolved first); otherwise why its scripts must not run.
std::string ownership_problem(const std::string& dir);

// Empty when the script (the file a link leads to) is a regular file owned
// by the current user; otherwise why it must not run.
std::string script_problem(const std::string& script);

// build.command alone, or the release build then install.command, each run
// by /bin/bash in the project folder. A folder (or script) that is not the
// user's own is refused before anything runs.
ProcOut run_project_scripts(const std::string& dir);

ProcOut install_cli(const std::string& project_dir);
std::optional<std::string> desktop_dir(const std::string& project_dir);
ProcOut install_desktop(const std::string& project_dir);
// The engine project "varnix" beside the source project, or one level
// higher, else inside the source project; a candidate that is not the
// user's own is passed over.
std::optional<std::string> engine_dir(const std::string& project_dir);
ProcOut install_engine(const std::string& project_dir);
// The engine installed, then its service definition written for the
// actions' label (write_engine_service); the outputs joined.
ProcOut install_engine(const std::string& project_dir, const ManagerActions& actions);
// Writes the engine's user service definition for `actions.launch_agent`
// when it has none: the installed varnix-server (`server_bin`, else
// $PREFIX/bin or ~/.local/bin, where the engine's install puts it) serving
// the defaults file's model on `server_port` (8765 when unset), its output
// appended to `server_log`. No label: nothing to write (success, no
// output). An existing definition is kept.
ProcOut write_engine_service(const ManagerActions& actions);

// Runs the installed agent with --version so it writes its settings files.
ProcOut seed_config(const Identity& identity);

// The first entry of `binaries` that exists, expanded.
std::optional<std::string> installed_binary(const Identity& identity);

// The release build run when a project has no build script.
inline constexpr const char* kReleaseBuild =
    "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build";

}  // namespace ostrel::installers
