/*
 * Turns one saved session into a PDF. The session file is picked first, then loaded, then the
 * output path is settled, and only then is anything rendered. Each step that fails returns a
 * command-line error at once, so a bad id or an unreadable file leaves no PDF behind.
 */
#include "app/export_front.hpp"

#include "pdf/render.hpp"
#include "provider/reasoning.hpp"
#include "session/library.hpp"
#include "session/session_file.hpp"
#include "tui/text.hpp"
#include "util/home.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::app {

Result<bool> handle_export(const cli::Cli& cli) {
  if (!cli.export_) return false;
  if (!cli.export_pdf) return Unexpected(Error::cli("Usage: vek export --pdf [session-id] [--out file.pdf]"));
  std::filesystem::path file;
  if (cli.export_session) {
    auto found = session::storage::resolve_session_path(*cli.export_session);
    if (!found) return Unexpected(Error::cli(fmt::format("session '{}' not found", tui::visible(*cli.export_session))));
    file = *found;
  } else {
    if (!util::home_dir()) return Unexpected(Error::cli("home directory not found"));
    const auto dir = session::storage::sessions_dir();
    // The decltype builds an empty list of the type list_sessions returns, so a missing sessions
    // folder ends in the same error as an empty one.
    const auto listed = dir ? session::storage::list_sessions(*dir) : decltype(session::storage::list_sessions({})){};
    if (listed.empty()) return Unexpected(Error::cli("no saved sessions to export"));
    // Takes the first entry as the newest, so this depends on the order list_sessions returns.
    file = listed.front().second;
  }
  auto loaded = session::storage::load_from_file(file);
  if (!loaded)
    return Unexpected(
        Error::cli(fmt::format("could not parse session file {}", tui::visible(util::utf8::lossy(file.string())))));
  const std::string display = reasoning::store::load_config().display;
  std::filesystem::path out;
  if (cli.export_out) {
    // A path given with --out is used as it stands; the id check below guards only the derived
    // name.
    out = *cli.export_out;
  } else {
    // The id comes from the file: it names the output only when it cannot
    // lead out of the current folder.
    if (!session::storage::is_valid_session_id(loaded->id))
      return Unexpected(Error::cli("the session's id cannot name a file; choose one with --out"));
    out = loaded->id + ".pdf";
  }
  auto written = present::export_pdf::export_session_pdf(*loaded, display, out);
  const std::string shown_out = tui::visible(util::utf8::lossy(out.string()));
  // On success `written` holds the byte count that the closing line prints.
  if (!written) return Unexpected(Error::cli(fmt::format("write {}: {}", shown_out, written.error().display())));
  util::print_out(fmt::format("exported {} \u2192 {} ({} bytes, reasoning: {})\n", tui::visible(loaded->id),
                              shown_out, *written, tui::visible(display)));
  return true;
}

}  // namespace vek::app
