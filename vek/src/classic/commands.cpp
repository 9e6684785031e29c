/*
 * Supplies a small fixed set of slash commands and the Tab completion for a command list. The
 * closures in SlashCommands each build the list afresh, so they share no state. Running a line
 * looks only at its first word: a match asks the loop to quit, and other words get a notice. The
 * answer reader and the masking function stay empty, so callers must test them before use.
 */
#include "classic/commands.hpp"

#include <fmt/format.h>

#include "classic/line_editor.hpp"

namespace vek::classic {

namespace {

std::vector<CommandInfo> standalone_list() {
  return {{"/exit", {"/quit"}, "Leave vek"}};
}

}  // namespace

SlashCommands standalone_commands(std::function<void(std::string_view)> print) {
  SlashCommands c;
  c.list = [] { return standalone_list(); };
  c.run = [print = std::move(print)](std::string_view line) -> Result<bool> {
    std::string_view word = line.substr(0, line.find_first_of(" \t\n"));
    for (const auto& cmd : standalone_list()) {
      // A match on any listed command means quit, so a new list entry needs its own branch here.
      if (word == cmd.name) return true;
      for (const auto& alias : cmd.aliases)
        if (word == alias) return true;
    }
    if (print) print(fmt::format("{}: not available yet in this build\n", word));
    return false;
  };
  c.complete = [](LineEditor& editor) { complete_from(standalone_list(), editor); };
  return c;
}

void complete_from(const std::vector<CommandInfo>& commands, LineEditor& editor) {
  const std::string& text = editor.buffer;
  size_t end = text.find_first_of(" \t\n");
  std::string_view word = std::string_view(text).substr(0, end == std::string::npos ? text.size() : end);
  if (word.empty() || word.front() != '/') return;
  std::vector<std::string_view> hits;
  for (const auto& cmd : commands) {
    if (cmd.name.starts_with(word)) hits.push_back(cmd.name);
    for (const auto& alias : cmd.aliases)
      if (alias.starts_with(word)) hits.push_back(alias);
  }
  if (hits.empty()) return;
  // The longest start all hits share; one hit completes to the whole name
  // and a blank after it.
  std::string common(hits.front());
  for (auto h : hits) {
    size_t n = 0;
    while (n < common.size() && n < h.size() && common[n] == h[n]) ++n;
    common.resize(n);
  }
  // The blank is added only when nothing follows the name: "/q" becomes "/quit ", but "/q x"
  // becomes "/quit x".
  if (hits.size() == 1 && end == std::string::npos) common += ' ';
  // For "/" alone, /exit and /quit share just the slash, so the text stays as it is.
  if (common.size() <= word.size()) return;
  std::string rest = text.substr(word.size());
  editor.buffer = common + rest;
  editor.cursor = common.size();
}

}  // namespace vek::classic
