#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

// Per-provider KEY=value files, ~/.vek/providers/<provider>.env, read into
// the process environment before a provider is used or tested.
namespace vek::catalog::provider_env {

// The file name form of a provider label: lower-cased, full stops removed.
std::string file_name(std::string_view provider);

// ~/.vek/providers when it exists, else ~/.claude/providers when that
// exists, else ~/.vek/providers.
std::filesystem::path env_dir();
// The provider's file: <dir>/<name>.env, else the shortest <dir>/<name>-*.env
// (name: the label lower-cased, full stops removed).
std::optional<std::filesystem::path> provider_env_path(std::string_view provider);

// `value` with $NAME and ${NAME} replaced: from `known` first, then the
// process environment, else nothing.
std::string expand_vars(std::string_view value, const std::map<std::string, std::string>& known);

// The values of an env file's text, after quoting, comments and expansion.
std::map<std::string, std::string> parse(std::string_view text);

// Reads the provider's file and sets its non-empty values in the process
// environment (through the locked facade). Variables this call set from the
// same file earlier and that the file no longer holds are removed. Returns
// the values the file holds.
Result<std::map<std::string, std::string>> load_provider_env(std::string_view provider);

// The variable's value in the process environment when no provider file
// put that value there: the user's own setting, never a value another
// provider's file loaded (perhaps on another thread a moment ago).
std::optional<std::string> value_not_from_files(const std::string& name);

// Whether one of the provider's key variables holds a non-empty value.
bool provider_has_key(std::string_view provider);

}  // namespace vek::catalog::provider_env
