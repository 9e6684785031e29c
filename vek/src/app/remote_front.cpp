#include "app/remote_front.hpp"

#include <iostream>

#include "relay/control.hpp"
#include "tui/text.hpp"

namespace vek::app {

Result<bool> handle_remote_subcommand(const cli::Cli& cli, const std::filesystem::path& workdir) {
  if (!cli.remote_cmd) return false;
  const std::string& verb = *cli.remote_cmd;
  Result<void> done;
  if (verb == "start") {
    done = relay::handle_remote_start(workdir, std::cout, std::cerr);
  } else if (verb == "stop") {
    done = relay::handle_remote_stop(std::cout, std::cerr);
  } else if (verb == "status") {
    done = relay::handle_remote_status(std::cout, std::cerr);
  } else {
    return Unexpected(
        Error::cli(fmt::format("Unknown remote subcommand '{}'. Use: start | stop | status", tui::visible(verb))));
  }
  if (!done) return Unexpected(done.error());
  return true;
}

Result<bool> handle_remote_flag(const cli::Cli& cli, const session::Session& session) {
  if (!cli.remote) return false;
  if (*cli.remote != "vek")
    return Unexpected(Error::cli(fmt::format("Unknown remote type: {}. Use 'vek'.", tui::visible(*cli.remote))));
  relay::handle_remote_vek(session.workdir, std::nullopt, std::cout, std::cerr);
  return true;
}

}  // namespace vek::app
