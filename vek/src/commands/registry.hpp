#pragma once

// The slash-command road of both REPL loops.
//
// Every submitted line that begins with "/" goes to `handle_cmd`. It checks
// for a file path dragged into the terminal, then looks the command word up
// among the built-in commands (a fixed table in registry.cpp, in the order
// listed there; names and aliases are matched whole and case-sensitively),
// then among the skills, then among the file-defined commands, and otherwise
// prints "error: unknown command: <word> (try /help)".
//
// Use from a loop:
//
//   commands::Services services;                 // once per REPL; fill the seams you have
//   services.skills.list = [&] { return my_skills(); };
//   ...
//   std::ostringstream out;                      // or util::StdStreams' out in the classic loop
//   commands::CommandContext ctx{engine, session, loaded_config, services, out, out};
//   ctx.keys = &my_key_source;                   // full-screen loop only
//   ctx.screen = &terminal;                      // full-screen loop: a util::StdioStream over stdout
//   Result<bool> r = commands::handle_cmd(ctx, line);
//   // r: true = quit; false = handled; an Err is a failure the command did not
//   // print itself (the full-screen loop shows it, the classic loop returns it).
//   // Transcript entry: command = commands::transcript_line(line) (keys masked),
//   // output = commands::plain_text(out.str()) with trailing white space removed.
//
// Commands print plain lines coloured with SGR sequences to `ctx.out` (a few
// usage texts to `ctx.err`) and never to standard output directly, so the
// full-screen loop can keep the text as a transcript entry. Engine turns that
// a command runs (/plan, /advisor, skills, dropped files) report through the
// engine's own channels (its console or the attached interface).
//
// Other pieces of the API:
//   builtin_commands()       the descriptors in their fixed order (palette, help)
//   find_command(word)       exact name or alias lookup
//   split_cmd(line)          command word and trimmed argument text
//   help.hpp                 print_help, print_skills, complete_tab (Tab in the classic loop)
//   palette.hpp              slash-palette matches, command-palette rows and geometry
//   completion.hpp           completion providers for the composer ("/", "$", paths)
//   settings.hpp             /settings: catalogue, saving into the scope's own file, delegates
//   export.hpp               the Markdown transcript and the clipboard (/export, /copy)
//   switch_env.hpp           ~/.vek/vek.env: profiles and the one 0600 atomic writer

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/sources.hpp"
#include "engine/usage_snapshot.hpp"
#include "error/error.hpp"
#include "provider/provider.hpp"
#include "tui/event.hpp"

namespace vek::engine {
class Engine;
}
namespace vek::session {
class Session;
}
namespace vek::config {
struct LoadedConfig;
}

namespace vek::commands {

// Raw terminal input for commands that read keys themselves (interactive
// pickers). The full-screen loop hands its input events through one; the
// classic loop has none. A closed channel is the error "event channel
// closed"; a terminal read failure an I/O error.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual Result<tui::Event> next() = 0;
};

// The last auto-route decision, for /why-model.
struct RoutingDecision {
  std::string provider;
  std::string model;
  std::string complexity;
  std::string reason;
  std::string matched;
};

// One model catalog row, for /detect.
struct CatalogModel {
  std::string display_name;
  std::string model_id;
  std::string provider_name;
};
enum class DetectStatus { Failed, Working, Untested };

// The computer-use session file, for /computer.
struct ComputerSession {
  std::string app;
  std::vector<std::string> approved_actions;
  // The session written as TOML (what "/computer state" prints).
  std::string toml;
};
struct ComputerStore {
  // mode: "foreground_control" or "observe_only".
  std::function<std::expected<ComputerSession, std::string>(std::string_view app, std::string_view mode)> start;
  std::function<std::expected<ComputerSession, std::string>()> stop;
  std::function<std::expected<ComputerSession, std::string>()> read;
  std::function<std::expected<void, std::string>(const ComputerSession&)> write;
};

struct CommandContext;

// What the commands use of modules built elsewhere. Every member may stay
// empty: the command that needs it then says it is not available yet (or,
// for lists, sees an empty one). A loop fills what exists.
struct Services {
  SkillSource skills;
  FileCommandSource file_commands;
  // One engine turn on the session's last message; Engine::run_turn when empty.
  std::function<Result<void>(engine::Engine&, session::Session&)> run_turn;
  // Saves the session before a command skill runs; into ~/.vek/sessions when empty.
  std::function<void(const session::Session&)> save_session;
  // Writes ~/.vek/vek.env for a switch profile with the key; the profile's
  // model label, or an error text. write_switch_env of switch_env.hpp when empty.
  std::function<std::expected<std::string, std::string>(std::string_view profile, std::string_view key)>
      write_switch_env;
  // A fresh auto-route provider and the ranking tool's printed text; the
  // live auto-route builder of the provider layer when empty.
  std::function<Result<std::pair<provider::ProviderPtr, std::string>>(bool next)> auto_route;
  std::function<std::optional<RoutingDecision>()> last_routing_decision;
  // Model detection (/detect): the catalog, the cached status of a model id,
  // and a detached start of a detection run.
  std::function<std::vector<CatalogModel>()> model_catalog;
  std::function<DetectStatus(std::string_view model_id)> detect_status;
  std::function<void()> start_detection;
  // The /context report from the last turn's usage, the provider's name and
  // model and the prompt-cache lifetime in seconds.
  std::function<std::string(const engine::UsageRecord&, std::string_view provider, std::string_view model,
                            uint64_t cache_ttl_secs)>
      context_report;
  // The gate self-test: prints its report to the stream, yields the number
  // of failed checks.
  std::function<Result<uint64_t>(std::ostream&)> doctor;
  // /add-dir: changes the session's working folder and reloads skills and
  // file commands; prints its own messages.
  std::function<void(CommandContext&)> add_dir;
  ComputerStore computer;
  // /mcp: the whole command (its argument text is ctx.args).
  std::function<Result<bool>(CommandContext&)> mcp;
  // Whether computer use is switched on; ~/.vek/computer.toml when empty.
  std::function<bool()> computer_enabled;
  // Shows a question (no line break after it) and reads the user's answer
  // line; nothing when input ended. The loop that owns the terminal fills
  // it; when empty the question goes to the command's output and the answer
  // is read from standard input.
  std::function<std::optional<std::string>(std::string_view question)> read_answer;
};

// What a command handler receives. The references are borrowed from the
// REPL for one command.
struct CommandContext {
  engine::Engine& engine;
  session::Session& session;
  const config::LoadedConfig& config;
  Services& services;
  std::ostream& out;
  std::ostream& err;
  // The argument text after the command word, trimmed; absent when nothing
  // but white space follows. handle_cmd sets it.
  std::optional<std::string_view> args;
  KeySource* keys = nullptr;
  // The terminal itself, for commands that draw an interactive picker while
  // `out` is being captured (the /settings option list); `out` when null.
  // Frames clear the screen, end lines with CR LF (raw mode may be on) and
  // leave the cursor hidden; the loop redraws its own screen afterwards.
  std::ostream* screen = nullptr;
  // The name of the built-in command running (set by handle_cmd).
  std::string_view command;
};

// true asks the REPL to end; false means handled.
using Handler = Result<bool> (*)(CommandContext&);

struct CommandDescriptor {
  std::string_view name;  // with the leading "/"
  std::vector<std::string_view> aliases;
  std::string_view description;
  Handler handler = nullptr;
  // Words of the argument text from this one on (1-based) are secret (an API
  // key) and masked in what the transcript keeps; 0: nothing is secret.
  unsigned secret_from_word = 0;
  // When set, the words above are secret only after this first word (the
  // token of "/mcp auth <name> <token>", not the URL of "/mcp add").
  std::string_view secret_subcommand;

  // The word equals the name or an alias byte for byte.
  bool matches(std::string_view word) const;
};

// Every built-in command, in the fixed order of the table in registry.cpp.
const std::vector<CommandDescriptor>& builtin_commands();
// The descriptor whose name or alias is `word`; nothing otherwise.
const CommandDescriptor* find_command(std::string_view word);

// Splits at the first Unicode white-space character: the word before it,
// and the rest trimmed of white space (absent when empty or when there is
// no white space).
std::pair<std::string_view, std::optional<std::string_view>> split_cmd(std::string_view line);

// Runs one submitted slash line (see the top of this file).
Result<bool> handle_cmd(CommandContext& ctx, std::string_view line);

// The line as the transcript keeps it: the secret words of a built-in
// command (the key of "/switch <profile> <key>") replaced by "********".
std::string transcript_line(std::string_view line);

// The text without its SGR and other CSI escape sequences.
std::string plain_text(std::string_view text);

}  // namespace vek::commands
