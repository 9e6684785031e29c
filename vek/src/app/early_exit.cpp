/*
 * Answers the options that print something and finish: help, version and the merged config.
 * run_cli calls handle_early_exits after the environment bridges and before any subcommand, and
 * reads three outcomes from it: true ends the run successfully, false lets it go on, and an error
 * is passed up. The texts are built as plain strings by functions of their own, apart from the
 * printing.
 */
#include "app/early_exit.hpp"

#include <cstdio>

#include "util/build_info.hpp"
#include "ui/info.hpp"
#include "util/dev.hpp"

namespace vek::app {

// The flag changes the banner line alone; usage and options are the same for both builds. The list
// is written by hand, so a new option or subcommand in the parser does not show up here by itself.
std::string help_text(bool dev) {
  // The colour is reset within the banner, so the text after it prints in the terminal's normal
  // style.
  std::string out = dev ? "\x1b[35mVek Code [DEV]\x1b[0m (native foundation)\n"
                        : "Vek Code (native foundation)\n";
  out +=
      "\n"
      "Usage:\n"
      "  vek [options] [prompt]\n"
      "\n"
      "Options:\n"
      "  -p, --provider <id>   Override provider id (try: auto-route)\n"
      "  -m, --model <name>    Override model name\n"
      "  -C, --workdir <path>  Override working directory\n"
      "      --prompt <text>   Send prompt (for extension bridge)\n"
      "      --json            Output newline-delimited JSON events\n"
      "      --print-config    Print merged config and exit\n"
      "      --auto-route      Use lanefind auto-route for provider selection\n"
      "      --varnix       Force the varnix backend (:8765); this is already the default\n"
      "      --orchestrator    Start the orchestrator server before entering REPL\n"
      "      --pm <mode>       Permission mode: ask|accept-edits|auto|bypass\n"
      "      --remote <type>   Start remote relay (legacy): vek\n"
      "  remote start          Start Vek Remote relay in background\n"
      "  remote stop           Stop Vek Remote relay\n"
      "  remote status         Show Vek Remote status\n"
      "  crucible status       Show Crucible lanes (active/history/candidates)\n"
      "  crucible update <rep> Pull HF model into 2_test with live progress\n"
      "  crucible export       Saved sessions -> train/valid.jsonl corpus\n"
      "  crucible tune <model> Local LoRA fine-tune (mlx_lm.lora)\n"
      "  crucible auto-tune    tune + fuse + flip _auto/active (VekMenu Auto mode)\n"
      "  run [--auto] [text]   Run a task non-interactively (--task <file> for a task file)\n"
      "  vek dev [args]        Run the development binary (vek-dev)\n"
      "  vek export --pdf [id] Export a session to a styled PDF (newest if id omitted)\n"
      "  vek models            List all available providers and models\n"
      "  vek serve [--stdio]   Start the app-server (HTTP+SSE on :8791, or stdio pipe)\n"

      "  vek switch <id>       Switch to provider  e.g. vek switch cloud-gemma4\n"
      "  vek auto-route        Pick and switch to best available provider\n"
      "  vek auto-route free   Keyless providers only (cloud + offline)\n"
      "  vek auto-route next   Skip current provider, pick next best\n"
      "  vek auto-route --dry-run  Show what would be selected without switching\n"
      "  -h, --help            Show this help text\n"
      "\n";
  return out;
}

// The defaults quoted here are not taken from code. run_cli sets port and host just when their
// flags are given, and otherwise serve::Options keeps its own values, so a change there needs the
// same change in this text and in the port named by help_text.
std::string serve_help_text() {
  return "Usage: vek serve [--stdio] [--port <n>] [--host <address>] [--user-permissions] [--memory]\n"
         "\n"
         "  --stdio               Speak the envelope over standard input and output\n"
         "  --port <n>            HTTP port (default 8791; 0 takes a free one)\n"
         "  --host <address>      Address to bind (default 127.0.0.1; beyond loopback needs VEK_SERVE_TOKEN)\n"
         "  --user-permissions    Served turns use your permission mode and allow rules\n"
         "                        (otherwise: no questions, at most accept-edits, no allow rules)\n"
         "  --memory              Served turns recall and capture your memory notes\n";
}

// The order of the checks settles combined options: help wins over version, and version over
// print-config. With help and print-config together, the config is not printed.
Result<bool> handle_early_exits(const cli::Cli& cli, const config::LoadedConfig& loaded) {
  if (cli.help) {
    std::string text = help_text(util::is_dev());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
  }
  if (cli.version) {
    std::string text = version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
  }
  if (cli.print_config) {
    // A failure to print the config becomes an error, not a handled run, so run_cli returns it to
    // its caller.
    if (auto r = ui::print_config(loaded); !r) return Unexpected(r.error());
    return true;
  }
  // None of the three was asked for, and nothing has been printed.
  return false;
}

}  // namespace vek::app
