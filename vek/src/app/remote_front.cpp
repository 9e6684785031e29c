/*
 * Maps the two remote options of the parsed command line to relay calls. Both functions answer in
 * three ways, so the caller can go on when nothing was asked: false for an absent option, true for
 * a handled one, an error otherwise.
 */
#include "app/remote_front.hpp"

#include "relay/control.hpp"
#include "tui/text.hpp"
#include "util/stdio_stream.hpp"

namespace vek::app {

Result<bool> handle_remote_subcommand(const cli::Cli& cli, const std::filesystem::path& workdir) {
  if (!cli.remote_cmd) return false;
  const std::string& verb = *cli.remote_cmd;
  Result<void> done;
  util::StdStreams std_streams;
  if (verb == "start") {
    done = relay::handle_remote_start(workdir, std_streams.out, std_streams.err);
  } else if (verb == "stop") {
    done = relay::handle_remote_stop(std_streams.out, std_streams.err);
  } else if (verb == "status") {
    done = relay::handle_remote_status(std_streams.out, std_streams.err);
  } else {
    // The verb is the user's own text and ends up on a terminal, so its control characters are
    // made visible first.
    return Unexpected(
        Error::cli(fmt::format("Unknown remote subcommand '{}'. Use: start | stop | status", tui::visible(verb))));
  }
  // Every verb that gets here has assigned `done`, so the relay's own error passes on unchanged.
  if (!done) return Unexpected(done.error());
  return true;
}

Result<bool> handle_remote_flag(const cli::Cli& cli, const session::Session& session) {
  if (!cli.remote) return false;
  if (*cli.remote != "vek")
    return Unexpected(Error::cli(fmt::format("Unknown remote type: {}. Use 'vek'.", tui::visible(*cli.remote))));
  util::StdStreams std_streams;
  relay::handle_remote_vek(session.workdir, std::nullopt, std_streams.out, std_streams.err);
  return true;
}

}  // namespace vek::app
