// varnix-server: the local inference server with an OpenAI-compatible HTTP API.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "server/front/model_load.h"
#include "server/front/request_guard.h"
#include "server/front/routes.h"
#include "server/front/server_config.h"
#include "server/kv/exit_cleanup.h"
#include "server/wstream/settings.h"

int main(int argc, char** argv) {
  // A client that hangs up mid-answer shows up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT remove the disk tier's slot files before the
  // process ends by the signal.
  vnxp::handle_exit_signals();
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const vnxp::CommandLine cl = vnxp::parse_command_line(args);
    if (!cl.error_arg.empty()) {
      std::fprintf(stderr, "Unknown argument: %s\n%s", cl.error_arg.c_str(), vnxp::usage_text().c_str());
      return 1;
    }
    vnxp::ServerConfig config = cl.config;
    if (!cl.config_path.empty() && std::filesystem::exists(cl.config_path))
      config = vnxp::merge_server_config(config, vnxp::parse_server_config(cl.config_path));
    if (config.model.empty()) {
      std::fprintf(stderr, "Error: --model is required\n%s", vnxp::usage_text().c_str());
      return 1;
    }
    // No password guards the API: an address beyond loopback lets every
    // host that reaches it use the model.
    if (!vnxp::is_loopback_bind(config.host)) {
      std::string host;
      for (const char c : config.host)
        if (c >= 0x20 && c < 0x7F) host += c;
      std::fprintf(stderr,
                   "varnix-server: warning: --host %s listens beyond this machine: any host that reaches this "
                   "address can use the model, with no password\n",
                   host.c_str());
    }
    std::printf("varnix-server\n");
    std::printf("  model:   %s\n", config.model.c_str());
    std::printf("  host:    %s\n", config.host.c_str());
    std::printf("  port:    %d\n", config.port);
    std::printf("  ANE:     %s\n", vnxp::neural_engine_available() ? "available (_ANEClient direct)"
                                                                  : "unavailable, Metal GPU fallback");
    std::printf("  Listening...\n");
    std::fflush(stdout);
    vnxp::report_weight_stream_settings();
    vnxp::run_server(config);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnix-server: %s\n", e.what());
    return 1;
  }
}
