#pragma once

#include <signal.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "error/error.hpp"
#include "session/session.hpp"

// The last step of an agent run: one turn for a prompt given on the command
// line (line mode or JSON lines). The interactive loops come later.
namespace vek::app::repl_dispatch {

// With a prompt: appends it to the session, writes the status line first
// when `--json` is set, runs one turn and returns its result. Without a
// prompt and with `--json`: the status line, then the classic line-mode
// loop until the user leaves. Without either: the full-screen REPL, which
// this build does not have yet.
Result<void> dispatch(const cli::Cli& cli, const config::LoadedConfig& loaded, engine::Engine& engine,
                      session::Session& session, std::string_view model);

// Ctrl-C while a turn runs, for as long as the object lives. The first
// press interrupts the turn (the engine takes the request). The second ends
// the process group of every child (hooks, tools), stops the turn through
// `stop_token()` and lets the caller save what it holds before it leaves
// with status 130; a turn that does not come back within a few seconds is
// left behind and the process ends anyway.
class CtrlC {
 public:
  CtrlC();
  ~CtrlC();
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  std::stop_token stop_token() const;
  // The turn has returned: the second press now waits for the caller.
  void turn_ended();
  bool pressed_twice() const;
  // Ends the process with status 130 after a second press.
  void leave_if_pressed_twice() const;

 private:
  // Starts the watcher of the object that lives now, once (the notice that
  // work which can block the turn is starting).
  static void arm();
  void start_watcher();

  // What the watcher thread uses; it holds its own reference, so the thread
  // is never waited for: once told to quit it ends by itself, or with the
  // process.
  struct Watch;
  std::shared_ptr<Watch> watch_;
  struct sigaction old_ {};
  bool watching_ = false;
};

// {"content":"model: <model>","type":"status"} and a line feed.
std::string status_line(std::string_view model);

// Writes the session into the sessions folder so the conversation can be
// resumed and listed later; failures are dropped (the turn's result stands).
void save_session(const session::Session& session);

}  // namespace vek::app::repl_dispatch
