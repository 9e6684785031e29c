#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// The classic loop's one road to the slash commands: running a line, listing
// the commands for the palette, and Tab completion. The front end fills it
// from the command registry; `standalone_commands` stands in where there is
// none.
namespace vek::classic {

struct LineEditor;

// One command as the palette lists it; names carry the leading "/".
struct CommandInfo {
  std::string name;
  std::vector<std::string> aliases;
  std::string description;
};

struct SlashCommands {
  // Runs one line that starts with "/"; true asks the loop to quit. The
  // command prints its own output.
  std::function<Result<bool>(std::string_view line)> run;
  // The commands in the registry's order.
  std::function<std::vector<CommandInfo>()> list;
  // Completes the command name at the start of the editor's text.
  std::function<void(LineEditor& editor)> complete;
};

// Quitting ("/exit", "/quit") works; every other command answers that it is
// not available in this build. `print` receives what a command says.
SlashCommands standalone_commands(std::function<void(std::string_view)> print);

// Tab completion over a command list: the first word of the text, when it
// is the start of exactly one name or alias (or the names share a longer
// common start), is completed; the rest of the text stays.
void complete_from(const std::vector<CommandInfo>& commands, LineEditor& editor);

}  // namespace vek::classic
