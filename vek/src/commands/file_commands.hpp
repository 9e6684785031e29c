#pragma once

// Slash commands that users keep as Markdown files: `<project>/.vek/commands`
// and `~/.vek/commands`, scanned recursively. A file starts with a front
// matter between two "---" lines giving `name` and `description`; the rest
// is the prompt template.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sources.hpp"

namespace vek::commands {

// The command a file defines, or absent (no front matter, no name).
std::optional<FileCommand> parse_command_file(std::string_view text, const std::filesystem::path& path);

// Appends the commands in `folder` and below it, in name order. The folder
// itself may be reached through links; below it no link is followed (a
// linked folder is not walked, a linked file not read), and the depth, the
// entries looked at and the commands kept are bounded.
void scan_recursive(const std::filesystem::path& folder, std::vector<FileCommand>& out);

class FileCommandRegistry {
 public:
  // Rebuilds the list from the two folders. The user's own commands come
  // first: a project command with the same name as one of them is left out,
  // and a notice says so (a cloned repository cannot take over a name the
  // user relies on). Never fails.
  void load(const std::filesystem::path& project);
  std::vector<FileCommand> entries() const;
  // What the last load has to tell the user, one sentence each.
  std::vector<std::string> notices() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FileCommand> entries_;
  std::vector<std::string> notices_;
};

// A registry loaded for `project` and the source the slash commands read,
// for the loops to put into Services::file_commands.
struct FileCommands {
  std::shared_ptr<FileCommandRegistry> registry;
  FileCommandSource source;
};
FileCommands load_file_commands(const std::filesystem::path& project);

}  // namespace vek::commands
