/*
 * Prints the help screen and the skill list, completes command words on Tab, and marks a command
 * skill as trusted. The help rows and the Tab names are two separate tables: "/detect" is only in
 * the first and "/quit" only in the second, so a new command has to be added to each table that
 * should show it. The two handlers take their streams and skill source from the context and pass
 * plain data to the print functions, which write to the stream they are given.
 */
#include "commands/help.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "commands/builtin.hpp"
#include "render/prefs.hpp"

namespace vek::commands {

namespace {

// Both views point at string literals in the table below, so a row owns no memory and the table
// can be constexpr.
struct HelpRow {
  std::string_view command;
  std::string_view description;
};

// The help screen names a chosen subset of the commands, in its own order.
constexpr std::array<HelpRow, 27> kHelpRows{{
    {"/help", "show this help"},
    {"/config", "show current configuration"},
    {"/settings", "open modular settings options"},
    {"/providers", "show available providers"},
    {"/tools", "list built-in tools"},
    {"/skills", "list loaded skills"},
    {"/login", "auth hint"},
    {"/memory", "inspect and control local memory"},
    {"/add-dir", "switch working directory"},
    {"/remote-vek", "launch the Vek phone relay"},
    {"/model", "change model for this session"},
    {"/mode", "toggle or set agent mode (ask / yolo)"},
    {"/detect", "test all models against APIs (green/red dots)"},
    {"/defaults", "set and persist default provider/model"},
    {"/auto-route", "toggle auto-route provider"},
    {"/compact", "compact conversation history"},
    {"/undo", "undo last turn"},
    {"/session", "save | list | <id> to resume"},
    {"/export", "export chat to markdown file"},
    {"/copy", "copy last response or all to clipboard"},
    {"/review", "AI-powered code review of changes"},
    {"/commit", "create git commit with AI message"},
    {"/diff", "view file changes (staged/unstaged/ref)"},
    {"/advisor", "get architectural or design advice"},
    {"/bughunter", "find potential bugs in codebase"},
    {"/clear", "clear screen"},
    {"/exit", "exit (also Ctrl-D)"},
}};

// The words Tab completes, searched in this order.
constexpr std::array<std::string_view, 27> kTabNames{
    "/help",    "/config",  "/settings", "/providers", "/tools",  "/skills",     "/login",
    "/memory",  "/add-dir", "/remote-vek", "/model",   "/mode",   "/defaults",   "/auto-route",
    "/compact", "/undo",    "/session",  "/export",    "/copy",   "/clear",      "/exit",
    "/quit",    "/review",  "/commit",   "/diff",      "/advisor", "/bughunter"};

constexpr size_t kSkillsShown = 20;

}  // namespace

// Each pair holds the dock first and its key second; the rows print them the other way round, key
// first.
void print_help(std::ostream& os, const std::vector<std::pair<std::string, std::string>>& dock_keys) {
  line(os, yellow("Commands:"));
  // The name is padded to 12 columns so the dashes line up. The longest, "/remote-vek", takes 11;
  // a name over 12 would push its dash to the right.
  for (const auto& row : kHelpRows) line(os, fmt::format("  {:<12} \u2014 {}", row.command, row.description));
  line(os, "");
  line(os, fmt::format("{} toggle info panels under the transcript", yellow("Docks:")));
  for (const auto& [dock, key] : dock_keys) line(os, fmt::format("  {:<12} \u2014 {} dock", key, dock));
  line(os, "");
  line(os, "Type / for the slash palette. Arrow keys to select. Tab completes.");
  line(os, "Shift+Enter or Ctrl+J starts a new line (full screen); in the line loop end a line with \\.");
  line(os, "Skills from <workdir>/.vek/skills, ~/.vek/vek-skills, and ~/.vek/skills.");
  line(os, "");
}

void print_skills(std::ostream& os, const std::vector<SkillEntry>& skills) {
  // The heading counts the whole list, not the rows shown: with 25 skills it says 25 above 20
  // rows.
  line(os, fmt::format("{} loaded {} skill commands", yellow("Skills:"), skills.size()));
  if (skills.empty()) {
    line(os, "  (none)");
    line(os, "");
    return;
  }
  for (size_t i = 0; i < skills.size() && i < kSkillsShown; ++i)
    line(os, skills[i].source.empty()
                 ? fmt::format("  /{:<26} {}", skills[i].name, skills[i].description)
                 : fmt::format("  /{:<26} {} [{}]", skills[i].name, skills[i].description, skills[i].source));
  // The count of the rest is not shown: the line says only that there are more.
  if (skills.size() > kSkillsShown) line(os, "  ... {} more");
  line(os, "");
}

// Of several matches only the first counts: "/m" gives "/memory " and never offers "/model" or
// "/mode". An empty buffer is a prefix of every name and so gives "/help ".
std::optional<std::string> complete_tab(std::string_view buffer, const SkillSource& skills) {
  // The first word; the whole buffer when it holds no word.
  std::string_view word = buffer;
  // Leading blanks are skipped and the word ends at the next blank, so "  /ex foo" searches for
  // "/ex" and gives "/export ", which stands before "/exit" in the table.
  size_t b = buffer.find_first_not_of(" \t\n\r\f\v");
  if (b != std::string_view::npos) {
    size_t e = buffer.find_first_of(" \t\n\r\f\v", b);
    word = buffer.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  }
  std::vector<std::string> candidates;
  for (auto name : kTabNames)
    if (name.starts_with(word)) candidates.emplace_back(name);
  // Skills are asked for only when something follows the slash. The size check also keeps
  // substr(1) valid, as it would throw on an empty word.
  if (word.size() > 1) {
    for (const auto& skill : skill_prefix_matches(skills, word.substr(1))) {
      // Skill names carry no slash of their own, so one is added before the comparison with the
      // fixed names and the skills already collected.
      std::string c = "/" + skill.name;
      if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front() + " ";
}

Result<bool> cmd_help(CommandContext& ctx) {
  print_help(ctx.out, render::prefs::load_dock_keys());
  return false;
}

Result<bool> cmd_skills(CommandContext& ctx) {
  // "/skills trust <name>": the user allows a project's command skill to run.
  if (ctx.args && (*ctx.args == "trust" || ctx.args->starts_with("trust "))) {
    // Five characters are the length of "trust". For a bare "trust" this leaves an empty name,
    // which ends in the usage line below.
    std::string_view name = ctx.args->substr(5);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    auto skill = find_skill(ctx.services.skills, name);
    if (name.empty() || !skill) {
      ctx.err << "usage: /skills trust <name of a command skill>\n";
      return false;
    }
    // The trust service is optional and has to be tested before the call. Its absence is returned
    // as an error, while a wrong name is only a usage message.
    if (!ctx.services.skills.trust) return Unexpected(Error::cli("skill trust is not available"));
    auto done = ctx.services.skills.trust(*skill);
    if (!done) return Unexpected(done.error());
    line(ctx.out, *done);
    return false;
  }
  print_skills(ctx.out, list_skills(ctx.services.skills));
  return false;
}

}  // namespace vek::commands
