#pragma once

#include <string>
#include <vector>

#include "error/error.hpp"

// `vek desktop <verb> [args]`: one request to the running desktop companion
// over its Unix socket, its reply copied to standard output.
namespace vek::desktop_ctl {

// $TMPDIR (or /tmp), trailing slashes removed, + "/vek-desktop-<uid>.sock".
std::string socket_path();

// Sends the words as one line and prints the reply. A reply that begins
// with "err" ends the process with status 1 at once.
Result<void> run(const std::vector<std::string>& args);

}  // namespace vek::desktop_ctl
