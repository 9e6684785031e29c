#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

// KEY=VALUE environment files such as ~/.vek/vek.env.
namespace vek::provider::env_parser {

// The file's variables: `export NAME=value` and `NAME=value` lines, blank
// lines and "#" comments skipped; a value that is one shell word is read as
// the shell reads it (shell_unquote), else its surrounding double and then
// single quotes are removed; a later line for the same name wins. Fails only when
// the file cannot be read (or is not UTF-8).
Result<std::map<std::string, std::string>> parse_env_file(const std::filesystem::path& path);

// A value written as one shell word (bare, 'single' or "double" quoted
// parts, backslash escapes) as the shell reads it; nothing when it is not
// one such word (an unclosed quote, blanks or other shell syntax outside
// quotes).
std::optional<std::string> shell_unquote(std::string_view value);

// Whether an environment file may set this variable: provider settings
// (keys, tokens, base URLs, models, the ANTHROPIC_*, OLLAMA_*
// and ORBIN_* families and the like), never variables that steer processes
// (PATH, LD_PRELOAD, BASH_ENV, HOME, ...).
bool is_provider_variable(std::string_view name);

// Copies the file's provider variables into the process environment,
// replacing set values. A missing file changes nothing and succeeds.
// A variable an earlier load of the same file set, that the file no longer
// holds and that still has the value set then, is removed.
// Variables that are not provider variables are skipped and named once on
// standard error (names only, never values).
Result<void> source_env_file(const std::filesystem::path& path);

// Like source_env_file, but sets only variables that are unset, empty or
// not valid UTF-8 (or still hold what an earlier load of the file set).
Result<void> source_env_defaults(const std::filesystem::path& path);

}  // namespace vek::provider::env_parser
