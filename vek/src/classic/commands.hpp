#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// The classic loop's one road to the slash commands: running a line, listing
// the commands for the palette, and Tab completion. The front end fills it
// from the command registry.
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
  // Called once when the loop starts, with the loop's way of asking a
  // question and reading its answer line from the loop's own input (a
  // command must never read standard input behind the input thread).
  using AnswerReader = std::function<std::optional<std::string>(std::string_view question)>;
  std::function<void(AnswerReader reader)> set_answer_reader;
  // The line as the prompt history keeps it: secret words (a key, a token)
  // masked. Kept whole when empty.
  std::function<std::string(std::string_view line)> masked;
};

}  // namespace vek::classic
