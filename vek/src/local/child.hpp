#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Outside programs of the local-server backends. Their standard streams go
// to the null device: a server that lingers never holds a pipe of ours.
namespace vek::local::child {

struct Exit {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string status_text() const;
};

// The program's path: `name` itself when it holds a "/", else the
// executable file of that name in `first` (when given), else the first on
// PATH. ENOENT when there is none.
std::expected<std::filesystem::path, int> find_program(const std::string& name,
                                                       const std::filesystem::path& first = {});

// Runs argv[0] (looked up on PATH) in `cwd` (empty: the current folder) and
// waits for it. With a limit, a program still running after it is killed.
// Fails with the system error number when the program cannot be started.
std::expected<Exit, int> run_quiet(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts argv[0] (looked up on PATH) in `cwd` (empty: the current folder)
// in a session of its own and does not wait for it. The program is the
// grandchild of this process; the intermediate child is reaped at once, so
// the program belongs to init and never becomes our zombie. Gives the
// program's process group (the intermediate child's ID, which the kernel
// does not hand out again while the group lives). Fails with the system
// error number when the program cannot be started.
std::expected<int, int> spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace vek::local::child
