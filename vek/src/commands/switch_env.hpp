#pragma once

#include <expected>
#include <filesystem>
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
  // The address a reachability probe asks (empty: none), and the model that
  // must be installed for the Ollama groups; both also tell which profile
  // the file was written for.
  std::string_view test_url;
  std::string_view test_model;
};

// The compiled-in profiles in listing order.
const std::vector<Profile>& profiles();
const Profile* find_profile(std::string_view id);

// The file's content for a profile and key. The key is written as the
// shell reads it back unchanged (the file may be sourced by a shell):
// escaped inside a template's double quotes, else left bare when it holds
// only plain characters and single-quoted otherwise.
std::string render(const Profile& profile, std::string_view key);

// `value` as one shell word: bare when it is empty or holds only letters,
// digits and `_./:@%+,=-`, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view value);

// ~/.vek/vek.env, or "HOME env var not set".
std::expected<std::filesystem::path, std::string> env_file_path();

// The one writer of the file (it may hold keys): an existing file is narrowed
// to 0600 before the new content goes in, a new one is created 0600, and the
// content is replaced atomically. Error: "Failed to write <path>: <reason>".
std::expected<void, std::string> write_env_file(const std::filesystem::path& path, std::string_view text);

// The text with every entry of `name` ("NAME=..." or "export NAME=...",
// after leading white space) replaced by "NAME=value" (the value as
// shell_word writes it); without one, the entry
// is appended after an empty line (alone in an empty text). Lines end with
// a line feed; carriage returns before them are dropped.
std::string with_env_entry(std::string_view text, std::string_view name, std::string_view value);

// Names whose entries mirror saved settings (VEK_MLX_*, VEK_SEARCH_BACKEND):
// a profile switch keeps them, so the file and the configuration agree.
bool is_mirror_entry(std::string_view line);

// Sets one entry of ~/.vek/vek.env through write_env_file, keeping the
// other lines.
std::expected<void, std::string> set_env_entry(std::string_view name, std::string_view value);

// Writes ~/.vek/vek.env for the profile with the key (when the key is empty,
// the profile's key variable from the environment, if set) and returns the
// profile's model label, through write_env_file. The mirror entries of saved
// settings in the old file are kept after the profile's lines. Errors: "Unknown provider '<id>'", "HOME env var not
// set", "Failed to write <path>: <reason>", "the key holds a control
// character" (a line break would end the entry early).
std::expected<std::string, std::string> write_switch_env(std::string_view id, std::string_view key);

}  // namespace vek::commands::switch_env
