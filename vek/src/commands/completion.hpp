#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/palette.hpp"
#include "commands/sources.hpp"

// Rows for the slash popup while the user types in the composer. Providers
// are asked in a fixed order (slash commands, skills, paths) until one
// answers.
namespace vek::commands::completion {

struct CompletionContext {
  std::string_view input;  // the composer's first line
  const SkillSource& skills;
  std::string_view workdir;
};

using palette::CommandMatch;

// The first non-empty answer of the providers, or nothing.
std::vector<CommandMatch> complete(const CompletionContext& ctx);

// Input starting with "/": palette::matches.
std::vector<CommandMatch> complete_slash(const CompletionContext& ctx);
// Input starting with "$": up to six skills whose names start with the rest
// (ASCII case-insensitive), as "$<name>".
std::vector<CommandMatch> complete_skill(const CompletionContext& ctx);
// Input starting with "./", "~/" or "../" (three bytes at least): up to six
// entries of the folder named, sorted by name, each row the folder part as
// typed and the entry's name, described "dir" or "file".
std::vector<CommandMatch> complete_path(const CompletionContext& ctx);

namespace path_util {
// "~/" replaced by HOME and "/" (an empty home part when HOME is unset).
std::string expand(std::string_view input);
// The folder to read and the name prefix, for an expanded path.
std::pair<std::string, std::string> split(std::string_view expanded, bool ends_with_slash);
// The input up to and including its last "/".
std::string_view parent_token(std::string_view input);
}  // namespace path_util

}  // namespace vek::commands::completion
