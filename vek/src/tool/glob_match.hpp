#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Shell-style patterns: `*` any run of characters within one path component,
// `?` one character, `[...]` a character class (`[!...]` or `[^...]` negated,
// `a-z` ranges), and a component that is exactly `**` any number of nested
// folders. Matching is case-sensitive; a leading dot needs no literal dot.
namespace vek::tool::glob {

// One path component of a pattern.
struct Component {
  enum class Kind { Literal, Wildcard, AnyDepth };
  Kind kind = Kind::Literal;
  std::string text;
};

struct Pattern {
  bool absolute = false;
  std::vector<Component> components;
};

struct CompileOptions {
  // Backslash makes the next character literal (ignore files); plain globs
  // treat it as an ordinary character.
  bool backslash_escape = false;
  // A `**` inside a component is an error for plain globs; ignore files read
  // it as `*`.
  bool strict_any_depth = true;
};

// Checks and splits a pattern; the error reads like
// "Pattern syntax error near position 4: invalid range pattern".
std::expected<Pattern, std::string> compile(std::string_view pattern, CompileOptions opts = {});

// Matches one component pattern against one name.
bool match_component(std::string_view pattern, std::string_view name, bool backslash_escape = false);

// Matches a whole pattern against path components (`**` spans zero or more).
bool match_components(const std::vector<Component>& pattern,
                      const std::vector<std::string>& components, bool backslash_escape = false);

// Visits the existing paths that match an absolute pattern, folder by folder
// with each folder's entries in byte order of their names, each path once.
// The visitor returns false to stop. Folders that cannot be read and
// entries that cannot be inspected are skipped; symbolic links to folders
// are not descended by `**`.
void walk(const Pattern& pattern, const std::function<bool(const std::filesystem::path&)>& visit);

}  // namespace vek::tool::glob
