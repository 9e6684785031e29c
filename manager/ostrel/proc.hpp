#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The outcome of an outside program, or of a core operation that refused
// before running anything (code 1, the reason in `err`).
struct ProcOut {
  int code = 0;     // exit status; 128 + N for signal N; -1 when it did not start
  std::string out;  // standard output, UTF-8 repaired
  std::string err;  // standard error, the launch error, or a refusal
  bool ok() const { return code == 0; }

  static ProcOut refuse(std::string message) { return ProcOut{1, "", std::move(message)}; }
};

using EnvMap = std::map<std::string, std::string>;

struct RunOptions {
  std::optional<std::string> cwd;  // inherited when absent
  std::optional<EnvMap> env;       // the whole environment; inherited when absent
  // The whole process group is killed when the run takes longer.
  std::chrono::milliseconds limit = std::chrono::minutes(2);
};

// Limits for the kinds of programs the manager runs.
inline constexpr std::chrono::milliseconds kQuickLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kScriptLimit = std::chrono::hours(2);

// Runs `executable` with `args` (no shell) in its own process group, with
// standard input from /dev/null, and collects both outputs. Once the program
// has exited, a descendant that keeps a pipe open gets a short grace and is
// then killed with the group, so it cannot hold the call.
ProcOut run(const std::string& executable, const std::vector<std::string>& args, const RunOptions& options = {});

// Where the output of the programs that `run` starts on this thread goes
// while they run (a build script may run for hours), and a flag that ends
// them early. Set for a scope with ScopedLiveOutput; without one, output is
// only collected.
struct LiveOutput {
  // Called on the running thread with each line of either stream as it
  // arrives, without its line feed, UTF-8 repaired.
  std::function<void(const std::string& line)> line;
  // Once set, the running program's process group gets SIGTERM, and
  // SIGKILL two seconds later; the result says "cancelled".
  std::shared_ptr<std::atomic<bool>> cancel;
};

class ScopedLiveOutput {
 public:
  explicit ScopedLiveOutput(LiveOutput live);
  ~ScopedLiveOutput();
  ScopedLiveOutput(const ScopedLiveOutput&) = delete;
  ScopedLiveOutput& operator=(const ScopedLiveOutput&) = delete;

 private:
  LiveOutput live_;
  const LiveOutput* outer_;
};

// This thread's live output, or none.
const LiveOutput* live_output();

// The manager's own environment as a map.
EnvMap current_env();

}  // namespace ostrel
