#pragma once

#include "error/error.hpp"

namespace vek::ui {

// Shows a failed command in red on standard output without leaving the REPL.
void print_error(const Error& error);

}  // namespace vek::ui
