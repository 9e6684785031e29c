#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The provider switch profiles and the environment file ~/.vek/vek.env that
// a switch writes (read back by the provider layer at start).
namespace vek::commands::switch_env {

struct Profile {
  std::string_view id;
  std::string_view display_name;
  std::string_view group;  // online, cloud, offline, auto
  std::optional<std::string_view> env_key;
  std::string_view active_model_label;
  std::string_view env_template;  // "{key}" stands for the API key
};

// The compiled-in profiles in listing order.
const std::vector<Profile>& profiles();
const Profile* find_profile(std::string_view id);

// The file's content for a profile and key.
std::string render(const Profile& profile, std::string_view key);

// Writes ~/.vek/vek.env for the profile with the key (when the key is empty,
// the profile's key variable from the environment, if set) and returns the
// profile's model label. The file holds a key, so it is written 0600 (an
// existing file is narrowed to 0600 before the new content goes in) and
// replaced atomically. Errors: "Unknown provider '<id>'", "HOME env var not
// set", "Failed to write <path>: <reason>".
std::expected<std::string, std::string> write_switch_env(std::string_view id, std::string_view key);

}  // namespace vek::commands::switch_env
