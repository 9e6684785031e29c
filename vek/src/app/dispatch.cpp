#include "app/dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <signal.h>

#include "bootstrap/bootstrap.hpp"
#include "catalog/detect.hpp"
#include "catalog/wiring.hpp"
#include "repl/catalog_wiring.hpp"
#include "app/dev_proxy.hpp"
#include "app/early_exit.hpp"
#include "app/export_front.hpp"
#include "app/remote_front.hpp"
#include "relay/orchestrator.hpp"
#include "app/frontend.hpp"
#include "provider/resolution.hpp"
#include "re/run.hpp"
#include "app/run_auto.hpp"
#include "arena/arena.hpp"
#include "checkpoint/checkpoint.hpp"
#include "engine/engine.hpp"
#include "repl/desktop_ctl.hpp"
#include "config/env_bridge.hpp"
#include "crucible/commands.hpp"
#include "crucible/config.hpp"
#include "doctor/doctor.hpp"
#include "search/fast_context.hpp"
#include "serve/serve.hpp"
#include "util/env.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"
#include "settings_registry/registry.hpp"
#include "switch/switch_commands.hpp"

namespace vek::app {
namespace {

// `--context WORDS`: the search probe's hits on standard output, with no
// model, provider or session.
Result<void> print_context(const std::string& words, const std::filesystem::path& workdir) {
  std::string out = fmt::format("Fast context results for: {}\n\n", words);
  for (const auto& hit : fast_context::probe(words, workdir, 20))
    out += fmt::format("{}:{}  {}\n", util::utf8::lossy(hit.path.string()), hit.line, hit.text);
  util::print_out(out);
  return {};
}

// Snapshots before mutating tools, when enabled: a repository that cannot
// be opened is reported and the run goes on without snapshots.
void attach_checkpoint(engine::Engine& engine, session::Session& session, const std::filesystem::path& workdir,
                       uint64_t max_file_mb) {
  const uint64_t max_file_bytes = max_file_mb > (UINT64_MAX >> 20) ? UINT64_MAX : max_file_mb << 20;
  auto opened = checkpoint::ShadowCheckpoint::init(session.id, workdir, max_file_bytes);
  if (!opened) {
    util::print_err(fmt::format("\x1b[33mcheckpoint init failed: {}\x1b[0m\n", opened.error().display()));
    return;
  }
  session.checkpoint_ref = opened->git_dir().string();
  engine.set_checkpoint(std::make_shared<checkpoint::ShadowCheckpoint>(std::move(*opened)));
}

ServeRunner serve_runner = nullptr;

// Replaces this process with `vek-serve` from the folder of this program,
// with the same arguments (read back from /proc/self/cmdline); returns only
// when that fails.
Result<void> exec_serve_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Unexpected(Error::io(ec, "cannot find this program to start vek-serve"));
  const auto program = self.parent_path() / "vek-serve";
  std::string cmdline;
  if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && cmdline.size() < (1u << 20)) cmdline.append(buf, n);
    std::fclose(f);
  }
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.emplace_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) args.emplace_back("vek");
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv(program.c_str(), argv.data());
  return Unexpected(Error::io_text(fmt::format("cannot start {}", program.string()), errno));
}

}  // namespace

void set_serve_runner(ServeRunner runner) { serve_runner = runner; }

void bridge_environment(const cli::Cli& cli, const config::AppConfig& config) {
  config::bridge_mlx_env(config.mlx);
  settings_registry::bridge(config);
  config::bridge_search_env(config.search);
  if (cli.varnix) config::force_var_nix();
}

Result<void> run_cli(cli::Cli cli, config::LoadedConfig loaded) {
  // A reader that goes away must not end the program mid-turn: writes then
  // fail with EPIPE and the turn ends the way it chooses (saving the
  // session, writing the run's record). Children start with the default.
  ::signal(SIGPIPE, SIG_IGN);
  const bool mlx_model_from_env = util::env::is_set("VEK_MLX_MODEL");
  bridge_environment(cli, loaded.config);
  // Before any provider is made: the catalog supplies default models.
  catalog::wiring::install();
  repl::wire_catalog();
  // The local engine's default model is the one the crucible serves.
  crucible::serve_path::install(loaded.config.mlx.model, mlx_model_from_env || cli.varnix);

  auto handled = handle_early_exits(cli, loaded);
  if (!handled) return Unexpected(handled.error());
  if (*handled) return {};

  if (cli.remote_cmd) {
    auto handled_remote = handle_remote_subcommand(cli, loaded.workdir);
    if (!handled_remote) return Unexpected(handled_remote.error());
    return {};
  }
  if (cli.crucible_cmd) {
    util::StdStreams std_streams;
    auto status = crucible::commands::handle(*cli.crucible_cmd, cli.crucible_args,
                                             loaded.config.training.self_update_mode, std_streams.out, std_streams.err);
    if (!status) return Unexpected(status.error());
    if (*status != 0) {
      // A refusal before anything ran (unknown verb, missing word) was
      // already said on standard error; it ends the program as it stands.
      std::fflush(stdout);
      std::_Exit(*status);
    }
    return {};
  }
  if (cli.re_cmd) return re::handle(*cli.re_cmd, cli.re_args);
  if (cli.desktop_args) return desktop_ctl::run(*cli.desktop_args);
  if (cli.export_) {
    auto exported = handle_export(cli);
    if (!exported) return Unexpected(exported.error());
    return {};
  }
  if (cli.dev) return dev_proxy::handle(cli.dev_args);
  // The switch-profile commands print their own outcome; a refusal or a
  // failure leaves with status 1 and nothing more said.
  if (cli.switch_args || cli.models || cli.auto_route_args) {
    bool ok = true;
    {
      util::StdStreams std_streams;
      if (cli.switch_args) ok = switch_commands::handle_switch(*cli.switch_args, std_streams.out, std_streams.err);
      if (cli.models) switch_commands::handle_models(std_streams.out);
      if (cli.auto_route_args)
        ok = switch_commands::handle_auto_route(*cli.auto_route_args, std_streams.out, std_streams.err) && ok;
    }
    if (!ok) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::exit(1);
    }
    return {};
  }
  if (cli.doctor) return doctor::run();
  if (cli.serve) {
    serve::Options options;
    options.stdio = cli.serve_stdio;
    if (cli.serve_port) options.port = *cli.serve_port;
    if (cli.serve_host) options.host = *cli.serve_host;
    options.user_permissions = cli.serve_user_permissions;
    options.memory = cli.serve_memory;
    if (serve_runner) return serve_runner(std::move(loaded), options);
    if (auto ok = serve::check_bind(options); !ok) return ok;
    return exec_serve_program();
  }
  if (cli.arena) {
    if (!cli.prompt) return Unexpected(Error::cli("--arena requires --prompt"));
    util::print_out(arena::format_report(arena::run(*cli.prompt, *cli.arena)));
    return {};
  }
  if (cli.context) return print_context(*cli.context, loaded.workdir);

  // The agent path. The loader has already applied -p and -m.
  auto provider = ::vek::provider::resolver::resolve_provider(loaded.config.provider.default_, loaded.config.provider.model,
                                                      cli.auto_route);
  if (!provider) return Unexpected(provider.error());
  // A one-shot turn sends its request as soon as the engine is set up: the
  // connection is opened meanwhile.
  if (cli.prompt && !cli.remote && !cli.run_auto) (*provider)->connect_ahead();
  // The model name the front end shows; held until the engine takes over.
  const std::string model_name = (*provider)->model();
  auto boot = bootstrap::bootstrap(loaded, std::move(*provider), cli);
  if (loaded.config.checkpoint.enabled)
    attach_checkpoint(*boot.engine, boot.session, loaded.workdir, loaded.config.checkpoint.max_file_mb);
  if (cli.remote) {
    auto started = handle_remote_flag(cli, boot.session);
    if (!started) return Unexpected(started.error());
    return {};
  }
  if (cli.run_auto) {
    util::StdioInStream in(stdin);
    return run_auto::run(*boot.engine, boot.session, cli, in);
  }
  // Each answer of the REPL's engine reaches the orchestrator's clients.
  boot.engine->set_broadcast([](std::string_view text) { relay::orchestrator::broadcast_if_active(text); });
  if (cli.orchestrator) {
    util::StdStreams std_streams;
    relay::orchestrator::start(std_streams.out, std_streams.err);
  }
  auto done = repl_dispatch::dispatch(cli, loaded, *boot.engine, boot.session, model_name);
  // A detection still testing models must not outlive the catalog it reads.
  catalog::detect::stop_detect_all();
  return done;
}

}  // namespace vek::app
