#pragma once

#include <signal.h>
#include <spawn.h>

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vek::util {

// One run of an outside program with a fixed argument vector (never through
// a shell unless the caller runs "bash -c" itself).
struct ProcessSpec {
  // argv[0] is the program; looked up on PATH when it has no slash.
  std::vector<std::string> argv;
  // The child's whole environment; the current environment when absent.
  std::optional<std::map<std::string, std::string>> env;
  // Working folder; the current one when empty.
  std::filesystem::path cwd;
  // Bytes for standard input; /dev/null when absent.
  std::optional<std::string> stdin_data;
  // Kills the whole process group when exceeded.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, a time-out or stop request first sends the group SIGTERM and
  // waits this long for the child to end before SIGKILL.
  std::optional<std::chrono::milliseconds> term_grace;
  // Runs the child in a session of its own, without a controlling
  // terminal: nothing it starts can prompt on the user's terminal.
  bool new_session = false;
  // A stop request also kills the process group (after at most half a
  // second of term_grace).
  std::stop_token stop;
  // Called with the child's pid (its process group's id, and its session's
  // with new_session) once it started, before it is waited for.
  void (*on_start)(pid_t) = nullptr;
  // When the program ends, whatever it left running in its process group
  // (and, with new_session, in its session: `nohup cmd &`, `set -m` jobs)
  // is killed too, so a command's helpers never outlive it.
  bool end_group_on_exit = false;
  // Every process the child starts, wherever it goes (a session of its own,
  // a daemon whose parent left), is ended when the call ends, times out or
  // is stopped (see util/descendants.hpp).
  bool end_descendants = false;
  // Where the child's standard output and error go. Pipes: captured in the
  // result. Null: /dev/null, for programs that leave a helper behind that
  // must outlive the call (a clipboard owner); nothing is captured and the
  // helper is not ended. Terminal: the child shares this process's standard
  // input, output and error (an editor); its group is made the terminal's
  // foreground group while it runs, and stdin_data is not used.
  enum class Stdio { Pipes, Null, Terminal };
  Stdio stdio = Stdio::Pipes;
  // Output beyond this many bytes per stream is read and dropped (0: keep all).
  size_t max_output = 0;
  // When set, each stream keeps its last this many bytes instead of its first
  // (max_output is then not used); while reading, a stream never holds more
  // than about twice this.
  size_t keep_tail = 0;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  std::string out;
  std::string err;
  bool timed_out = false;
  bool stopped = false;       // ended by a stop request
  bool out_truncated = false;  // bytes were dropped (the tail or, with keep_tail, the head)
  bool err_truncated = false;
  // Every byte each stream carried, those read and dropped included.
  size_t out_bytes = 0;
  size_t err_bytes = 0;

  bool success() const { return exit_code == 0; }
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string status_text() const;
};

// Starts the program in its own process group, drains its pipes while
// waiting, and returns what it printed. Fails only when it cannot start.
// A child that exits without reading its input never raises SIGPIPE in this
// process: the write just fails and the rest of the input is dropped.
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Ends the process group of every child still running and refuses to start
// new ones from then on: the program is about to leave (a second Ctrl-C).
// Whatever the watched calls started (see end_descendants) ends with them.
// Each waiting run_process then returns with the child's signal.
void end_all_child_groups();

// Adds `ender` to what end_all_child_groups runs: children started some
// other way (the MCP servers) end with the rest. `ender` must be
// async-signal-safe and may be added once; at most eight are kept.
void add_child_group_ender(void (*ender)() noexcept);

// Runs `notice` (nullptr: nothing) before run_process starts each child, on
// the thread that starts it; a front end starts its second-Ctrl-C watcher
// from it, since that watcher is what ends the children's groups.
void set_child_start_notice(void (*notice)());

// "SIGTERM" for 15 and so on; "SIG?" for unknown numbers.
std::string signal_name(int sig);

// Keeps SIGPIPE from ending the program while input is written to a child
// that exited without reading it: the signal is blocked for this thread, and
// one raised meanwhile is taken before the old mask returns, so the write
// just fails with EPIPE.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalGuard() {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// How a spawned child stands to the agent's process group.
enum class ChildGroup {
  Own,      // a process group of its own (ended with its group)
  Session,  // a session of its own: no controlling terminal, its own group
  Shared,   // the agent's group (a program that shares the terminal)
};

// The program `name` names: `name` itself when it holds a "/", else the
// first folder of PATH (of `path_if_unset` when PATH is not set) holding it;
// a regular file this process may execute. Nothing when there is none.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_if_unset = {});

// Starts `argv` with the caller's file actions: the signal mask emptied and
// every signal at its default action, in the group `group` says, with `env`
// (the process's environment when absent); `search_path` looks argv[0] up
// on PATH. The child's pid, or the error number posix_spawn gave.
std::expected<pid_t, int> spawn_child(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& fa,
                                      ChildGroup group,
                                      const std::map<std::string, std::string>* env = nullptr,
                                      bool search_path = true);

}  // namespace vek::util
