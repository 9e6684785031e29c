#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace vek::cli {

// The parsed command line. Every field starts absent, false or empty.
struct Cli {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> workdir;
  std::optional<std::string> prompt;
  std::optional<std::string> permission_mode;
  std::optional<std::string> remote;
  std::optional<std::string> arena;
  std::optional<std::string> context;
  bool help = false;
  bool version = false;
  bool json = false;
  bool print_config = false;
  bool auto_route = false;
  bool varnix = false;
  bool orchestrator = false;
  bool doctor = false;
  bool models = false;
  bool dev = false;
  std::vector<std::string> dev_args;
  std::optional<std::string> crucible_cmd;
  std::vector<std::string> crucible_args;
  std::optional<std::string> re_cmd;
  std::vector<std::string> re_args;
  std::optional<std::string> remote_cmd;
  std::optional<std::string> switch_args;
  std::optional<std::string> auto_route_args;
  std::optional<std::vector<std::string>> desktop_args;
  bool export_ = false;
  bool export_pdf = false;
  std::optional<std::string> export_session;
  std::optional<std::string> export_out;
  bool serve = false;
  bool serve_stdio = false;
  std::optional<std::uint16_t> serve_port;
  std::optional<std::string> serve_host;
  bool serve_user_permissions = false;
  bool serve_memory = false;
  bool run_auto = false;
  std::optional<std::string> run_task;

  // Parses the process arguments; the first one is the program path and is
  // skipped. Fails with "unknown argument: {}" or "missing value for {}".
  static Result<Cli> parse(const std::vector<std::string>& args);
  static Result<Cli> parse(int argc, const char* const* argv);
};

}  // namespace vek::cli
