#pragma once

#include <optional>
#include <string>
#include <vector>

// API-key lookups for the provider factories. A key that is not found is an
// absent value, never an error.
namespace vek::provider::factory {

// The start-up files searched for `export NAME=value` lines, relative to
// the home folder, in search order.
extern const std::vector<std::string> kShellStartupFiles;

// The value of the first of `names` that is set (non-empty) in the
// environment; else the first usable `export` line for the first name in
// the shell start-up files, then for the second name, and so on.
std::optional<std::string> env_key(const std::vector<std::string>& names);

// The access token another command-line tool keeps in ~/.codex/auth.json
// ("tokens"."access_token", a string).
std::optional<std::string> read_codex_token();

}  // namespace vek::provider::factory
