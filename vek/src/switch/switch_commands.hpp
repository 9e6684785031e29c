#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/switch_env.hpp"

// The one-shot commands over the provider switch profiles: `vek switch`,
// `vek auto-route [words]` and `vek models`. Each prints what it has to say
// and ends with success; the environment file is written only through
// switch_env's writer (0600, atomic). Probes run curl through the process
// runner, each under a time limit.
namespace vek::switch_commands {

namespace switch_env = commands::switch_env;
using switch_env::Profile;

struct AutoRouteOptions {
  bool dry_run = false;  // "-n" or "--dry-run"
  bool next = false;     // "next": move past the provider in force
  // The first of "free", "paid", "cloud", "online", "offline".
  std::optional<std::string> filter;
};
AutoRouteOptions parse_auto_route_args(std::string_view args);

// Not the auto_route profile, and within the filter's groups.
bool is_candidate(const Profile& profile, const std::optional<std::string>& filter);

namespace probe {

// The local Ollama's model list address.
inline constexpr std::string_view kOllamaTags = "http://localhost:11434/api/tags";

// Whether the profile can be used here: its key variable is set, its
// Ollama model is installed (name prefix), or its endpoint answers. An
// error text says why not. A probe that cannot run does not exclude.
std::expected<void, std::string> check_candidate(const Profile& profile);

// The profile the environment file was written for, recognised by its
// model (or "auto-route" for the auto-route file); none when unknown.
std::optional<std::string> current_provider_id(const std::vector<Profile>& profiles);

// The names of the local Ollama's models; empty when it does not answer.
std::vector<std::string> installed_ollama_models();

}  // namespace probe

// A locally served model of the model catalog (its display name begins
// with "crucible:").
struct ServedModel {
  std::string display_name;
  std::string model_id;
};
// Where `vek models` finds them: the model catalog unless replaced (tests).
using ServedModelsFn = std::vector<ServedModel> (*)();
ServedModelsFn set_crucible_models_source(ServedModelsFn fn);

// Each prints its outcome; false when it refused or failed (the program
// then leaves with status 1).
bool handle_switch(std::string_view args, std::ostream& out, std::ostream& err);
bool handle_auto_route(std::string_view args, std::ostream& out, std::ostream& err);
void handle_models(std::ostream& out);

}  // namespace vek::switch_commands
