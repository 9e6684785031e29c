#include "app/frontend.hpp"

#include <nlohmann/json.hpp>

#include "session/session_file.hpp"

namespace vek::app::repl_dispatch {

std::string status_line(std::string_view model) {
  nlohmann::ordered_json line;
  line["content"] = fmt::format("model: {}", model);
  line["type"] = "status";
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void save_session(const session::Session& session) {
  auto dir = session::storage::sessions_dir();
  if (dir) (void)session::storage::save_to_dir(session, *dir);
}

Result<void> dispatch(const cli::Cli& cli, const config::LoadedConfig& loaded, engine::Engine& engine,
                      session::Session& session, std::string_view model) {
  (void)loaded;
  if (!cli.prompt) {
    return Unexpected(Error::cli("the interactive REPL is not available yet in this build"));
  }
  session.push_user(*cli.prompt);
  Result<void> result;
  if (cli.json) {
    engine.console().write_out(status_line(model));
    result = engine.run_turn_json(session);
  } else {
    result = engine.run_turn(session);
  }
  save_session(session);
  return result;
}

}  // namespace vek::app::repl_dispatch
