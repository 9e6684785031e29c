#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The flat key = value table: raw values as written (quotes and brackets kept).
using FlatTable = std::map<std::string, std::string>;

// Reads the flat subset of TOML shared by the identity file, the database
// descriptors and the model catalog entries. Never fails; unusable lines are
// skipped and a later key replaces an earlier one.
FlatTable parse_flat_toml(std::string_view text);

// Removes exactly one pair of surrounding double or single quotes.
std::string unquote(std::string_view raw);

// The list value of `key`: empty when absent or not bracketed.
std::vector<std::string> toml_array(const FlatTable& table, const std::string& key);

// "~" and "~/..." expand to the home folder; other text is a plain path.
std::filesystem::path expand_tilde(std::string_view path);

// What the product is and where its pieces lie.
struct Identity {
  std::string name = "app";
  std::string display = "Code";
  std::string bundle_prefix;
  std::vector<std::string> app_paths;
  std::vector<std::string> binaries;
  std::vector<std::string> config_dirs;
  std::vector<std::string> model_paths;
  std::vector<std::string> model_locations;
  std::string model_display = "Model";
  std::string editor_extension_id;
  std::string marker;
  std::vector<std::string> sweep_names;
  std::vector<std::string> sweep_dirs;
  // True only for an identity read from a file: the uninstall scan offers
  // nothing for the built-in defaults, which name no product.
  bool from_file = false;

  static const Identity& empty();
  // Reads the identity file; false (and `error` set) when it cannot be read
  // or is not UTF-8.
  static bool load(const std::filesystem::path& file, Identity& out, std::string& error);
  static Identity from_table(const FlatTable& table);
};

// The settings that drive the backend service and the agent's defaults file.
struct ManagerActions {
  std::string defaults_path;
  std::string launch_agent;
  std::string server_bin;
  std::string server_port;
  std::string server_log;
  std::string model_served;

  static const ManagerActions& empty();
  // An unreadable file gives six empty settings.
  static ManagerActions load(const std::filesystem::path& file);
  static ManagerActions from_table(const FlatTable& table);
};

// The identity file named by OSTREL_IDENTITY_TOML (verbatim, even when
// empty), else $XDG_CONFIG_HOME/ostrel/identity.toml when it exists; none
// otherwise.
std::optional<std::filesystem::path> identity_file();

}  // namespace ostrel
