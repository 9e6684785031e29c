#pragma once

#include <string>

#include "ostrel/identity.hpp"
#include "ostrel/proc.hpp"

namespace ostrel::actions {

// Removes the served model: the service is stopped first; a model that the
// catalog installed goes through the project's uninstall script, any other
// is moved to the Trash. The report says what really happened on disk: the
// script's exit code alone is not taken as proof that the model is gone.
ProcOut remove_model(const Identity& identity, const ManagerActions& actions, const std::string& project_dir);

}  // namespace ostrel::actions
