#pragma once

// Command skills: a skill folder whose command.toml names a program inside
// the folder, run by the skill's slash command with the rest of the line as
// its arguments. A command skill of the project (a cloned repository) runs
// only once the user trusted it; trust is kept per skill folder in
// ~/.vek/trusted-skills.json as a digest of every file of the folder, and
// lapses when any of them changes (a script the program sources included).
// A trusted skill runs from a copy of its folder, so it runs only files of
// that folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vek::command_skill {

struct CommandSkill {
  std::string name;
  std::string description;
  std::filesystem::path program;
  std::filesystem::path dir;
  bool interactive = true;
  bool args_passthrough = true;
};

// The folder's command skill, or nothing when it is none (no or a bad
// command.toml, a `run` that is absolute, empty, has empty pieces or "..",
// or names no file).
std::optional<CommandSkill> load_from_skill_dir(const std::filesystem::path& folder,
                                                const std::string& fallback_description);

// The program's arguments from the argument text.
std::vector<std::string> split_args(std::string_view text);

// Runs the program in its folder and waits for it. Interactive: it shares
// the terminal; captured: its output (standard error after standard output)
// is written to `out` and its input is empty.
Result<void> run(const CommandSkill& skill, std::optional<std::string_view> args, std::string* out = nullptr);

// The digest trust is given to: SHA-256 over the folder's entries in name
// order (relative path, kind, content for files, target text for links,
// which are never followed), walked to a bounded depth and count. Nothing
// when the folder cannot be read whole within the bounds, or SHA-256 is not
// at hand: such a folder cannot be trusted.
std::optional<std::string> folder_digest(const std::filesystem::path& folder);

// Runs a command skill the user trusted as it was trusted and nothing else:
// its folder is copied into a private folder of its own (a link leading out
// of the folder refuses the run), the copy must hold exactly the trusted
// digest, and the program runs there. A file outside the folder that the
// program reaches by a relative path (`. ../../../tools/lib.sh`) is not
// there, so a change to it never runs as trusted.
Result<void> run_as_trusted(const CommandSkill& skill, std::optional<std::string_view> args,
                            std::string* out = nullptr);

// Whether the user trusted this folder's command skill as it is now.
bool is_trusted(const CommandSkill& skill);
// Records the user's trust in the folder's command skill as it is now.
Result<void> trust(const CommandSkill& skill);

}  // namespace vek::command_skill
