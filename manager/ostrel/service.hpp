#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/proc.hpp"

namespace ostrel::service {

// The backend service is a systemd user unit,
// $XDG_CONFIG_HOME/systemd/user/<label>.service, written by the manager's
// engine install step (the user's own unit is kept). With a user bus, systemctl --user controls it; without one
// (containers, remote shells) a small pid-file supervisor of ours runs the
// unit's ExecStart= command with the same contract: running means exit 0.

// The unit file of a label.
std::filesystem::path unit_path(const std::string& label);

// Empty when the label can name a service; otherwise why not (a slash would
// reach outside the unit folder, so it is refused).
std::string label_problem(const std::string& label);

// The unit's ExecStart= command, split as systemd splits it; none when the
// file is missing, unreadable or has no absolute ExecStart=.
std::optional<std::vector<std::string>> exec_start(const std::string& label);

// Which manager is used: "systemd" or "supervisor". OSTREL_SERVICE_MANAGER
// may choose; otherwise systemd when a user bus is reachable.
std::string manager();

bool running(const std::string& label);
ProcOut start(const std::string& label);
ProcOut stop(const std::string& label);
ProcOut restart(const std::string& label);

// Writes the unit of `label` that runs `argv` (absolute program first),
// its output appended to `log` when one is given: through a temporary
// file, never over a unit that exists (the user's own is kept). Empty, or
// why it cannot.
std::string write_definition(const std::string& label, const std::vector<std::string>& argv,
                             const std::string& description, const std::string& log, bool& kept);

// Where the supervisor keeps its pid files and the default log.
std::filesystem::path state_dir();

}  // namespace ostrel::service
