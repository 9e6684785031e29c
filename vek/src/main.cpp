#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/dispatch.hpp"
#include "app/early_exit.hpp"
#include "cli/cli.hpp"
#include "config/loaded_config.hpp"
#include "context/ignore_service.hpp"
#include "doctor/doctor.hpp"
#include "tui/plain_output.hpp"
#include "util/descendants.hpp"
#include "util/dev.hpp"
#include "util/runtime.hpp"

namespace {

// Parses, loads and dispatches; any error ends the process with status 1.
void startup(int argc, char** argv) {
  // Before anything is printed: without colours (NO_COLOR, a dumb terminal)
  // or a terminal, every writer of standard output and error is cleaned.
  vek::tui::install_output_cleaners();
  auto fail = [](const vek::Error& e) {
    std::string text = fmt::format("error: {}\n", e.display());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stdout);
    std::_Exit(1);
  };
  // The tools see the project's ignore files through one shared service.
  vek::context::install_ignore_service();
  auto cli = vek::cli::Cli::parse(argc, argv);
  if (!cli) fail(cli.error());
  // Help and version need no configuration: a broken one must not hide
  // them (the doctor identifies vek-serve by its version text).
  if (cli->help || cli->version) {
    std::string text = !cli->help   ? vek::app::version_text()
                       : cli->serve ? vek::app::serve_help_text()
                                    : vek::app::help_text(vek::util::is_dev());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  auto loaded = vek::config::load(*cli);
  if (!loaded && cli->doctor) {
    // The self-test is how a broken configuration gets diagnosed, so it runs
    // without one: its gates read every file afresh and name the problem.
    std::string text = fmt::format("warning: configuration not loaded: {}\n", loaded.error().display());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::signal(SIGPIPE, SIG_IGN);
    auto done = vek::doctor::run();
    if (!done) fail(done.error());
    return;
  }
  if (!loaded) fail(loaded.error());
  auto done = vek::app::run_cli(std::move(*cli), std::move(*loaded));
  if (!done) fail(done.error());
}

}  // namespace

int main(int argc, char** argv) {
  // The worker pool starts on its first task, so commands that need no
  // background work (--version, a bad flag) start no thread at all.
  // What the tools start stays in this program's family, however it
  // detaches, so it can be ended with the call that started it.
  vek::util::descendants::become_reaper();
  startup(argc, argv);
  std::fflush(stdout);
  vek::util::Runtime::shutdown();
  return 0;
}
