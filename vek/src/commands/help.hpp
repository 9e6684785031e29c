#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/sources.hpp"

// The help screen, the skills listing and Tab completion of command words in
// the classic loop.
namespace vek::commands {

// The fixed help screen with the given dock keys.
void print_help(std::ostream& os, const std::vector<std::pair<std::string, std::string>>& dock_keys);
// "Skills: loaded N skill commands" and the first twenty skills.
void print_skills(std::ostream& os, const std::vector<SkillEntry>& skills);

// Tab on a buffer that begins with "/": the first fixed command name (then
// skill) that starts with the buffer's first word, followed by one space;
// the rest of the buffer is dropped and the cursor goes to the end. Nothing
// when no name matches.
std::optional<std::string> complete_tab(std::string_view buffer, const SkillSource& skills);

}  // namespace vek::commands
