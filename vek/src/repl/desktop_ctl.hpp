#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "error/error.hpp"

// `vek desktop <verb> [args]`: one request to the running desktop companion
// over its Unix socket, its reply copied to standard output.
namespace vek::desktop_ctl {

// $TMPDIR (or /tmp), trailing slashes removed, + "/vek-desktop-<uid>.sock".
std::string socket_path();

// How long the companion may take to answer.
inline constexpr std::chrono::milliseconds kReplyWait{10'000};

// Sends the words as one line and prints the reply. A word holding a line
// break or another control character is refused before anything is sent;
// a companion silent for `wait` is given up on. A reply that begins with
// "err" ends the process with status 1 at once.
Result<void> run(const std::vector<std::string>& args, std::chrono::milliseconds wait = kReplyWait);

}  // namespace vek::desktop_ctl
