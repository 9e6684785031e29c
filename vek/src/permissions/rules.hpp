#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "permissions/mode.hpp"

namespace vek::permissions {

// The user's standing permission decisions: the mode and two ordered lists
// of patterns, one that lets calls through and one that refuses them.
class PermissionRules {
 public:
  PermissionMode mode = PermissionMode::AcceptEdits;
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  struct Loaded;

  // The rules of `<project_root>/.vek/permissions.json` when that document
  // is usable, else of `~/.vek/permissions.json`, else the defaults; with the
  // path of the document they came from. A project document travels with a
  // cloned repository, so it may only tighten what the user set: its mode
  // never loosens the user's mode, and the user's deny patterns still apply.
  static Loaded load_with_source(const std::filesystem::path& project_root);

  // Writes the patterns added in this process (add_allow / add_deny) into the
  // user's own document, merged with what that document already holds, as
  // one atomic replacement; nothing is written (nor created) when the
  // document already holds them all. The document's mode, its other patterns
  // and any other members stay as the user wrote them, and a new document
  // gets no mode; patterns that came from a project document are never
  // copied into it. A mode is written only when the user chose one with
  // choose_mode. Refuses to replace a user document that cannot be
  // parsed, so that its deny list is never lost. Returns the path.
  Result<std::filesystem::path> save_global() const;

  // Sets the mode as the user's own choice (a command, not a start-up
  // default): save_global then writes it into the user's document too.
  void choose_mode(PermissionMode chosen);

  // Appends the pattern unless an equal text is already listed.
  void add_allow(std::string pattern);
  void add_deny(std::string pattern);

  // The written form: two-space pretty JSON, members mode, allow, deny, no
  // newline at the end.
  std::string to_text() const;
  // Reads a document (object, or array read by position); members with other
  // names are ignored; a bad mode, a non-string pattern or a repeated member
  // makes the document malformed.
  static std::expected<PermissionRules, std::string> parse(std::string_view text);

  friend bool operator==(const PermissionRules& a, const PermissionRules& b) {
    return a.mode == b.mode && a.allow == b.allow && a.deny == b.deny;
  }

 private:
  // Patterns the user granted in this process, the only ones saved.
  std::vector<std::string> added_allow_;
  std::vector<std::string> added_deny_;
  bool mode_chosen_ = false;
};

struct PermissionRules::Loaded {
  PermissionRules rules;
  std::optional<std::filesystem::path> source;
  // The document came from the project (and was bounded by the user's).
  bool from_project = false;
  // A document used names a mode; without one the configured mode holds.
  bool mode_set = true;
};

// The mode in force at start: the rules document's when it names one (a
// project's never looser than the configured `security.permission_mode`),
// else the configured one when it parses; a command-line choice that parses
// replaces either.
PermissionMode mode_at_start(const PermissionRules::Loaded& loaded, std::string_view configured,
                              const std::optional<std::string>& command_line);

// ".vek/permissions.json" joined onto a folder.
std::filesystem::path rules_path_in(const std::filesystem::path& folder);

}  // namespace vek::permissions
