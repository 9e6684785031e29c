#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// What the slash commands, the palettes and completion read of the skills
// and of the file-defined commands. Both are loaded by other modules; they
// reach this one through these small seams, which stay empty (no skills, no
// file commands) until a front end fills them.
namespace vek::commands {

// One loaded skill: its name (without "/"), description and SKILL.md path,
// and where it was found ("project" or "user"; empty when not known).
struct SkillEntry {
  std::string name;
  std::string description;
  std::filesystem::path path;
  std::string source;
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

struct SkillSource {
  // The loaded skills in registry order.
  std::function<std::vector<SkillEntry>()> list;
  // The text of a skill's SKILL.md.
  std::function<Result<std::string>(const SkillEntry&)> read_body;
  // Whether the skill is a command skill (its folder defines a command), and
  // running one with the argument text.
  std::function<bool(const SkillEntry&)> is_command;
  std::function<Result<void>(const SkillEntry&, std::optional<std::string_view> args)> run_command;
  // Records the user's trust in a command skill (/skills trust <name>); the
  // confirmation text, or why it cannot be trusted.
  std::function<Result<std::string>(const SkillEntry&)> trust;
};

// The skills of the source, empty when it has no list.
std::vector<SkillEntry> list_skills(const SkillSource& skills);
// The skill whose name equals `name` byte for byte.
std::optional<SkillEntry> find_skill(const SkillSource& skills, std::string_view name);
// The skills whose names start with `prefix`, both compared in ASCII lower
// case, in registry order.
std::vector<SkillEntry> skill_prefix_matches(const SkillSource& skills, std::string_view prefix);

// One file-defined slash command (a Markdown file whose body is a prompt).
struct FileCommand {
  std::string name;
  std::string description;
  std::filesystem::path path;
  std::string body;
};

struct FileCommandSource {
  std::function<std::vector<FileCommand>()> list;
};

std::optional<FileCommand> find_file_command(const FileCommandSource& commands, std::string_view name);
// The body with every "$ARGUMENTS" replaced by the argument text.
std::string render_file_command(const FileCommand& command, std::string_view args);

}  // namespace vek::commands
