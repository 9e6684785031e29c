// The configuration and folder gates: files under ~/.vek.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "config/loaded_config.hpp"
#include "config/merge.hpp"
#include "doctor/checks.hpp"
#include "provider/env_file.hpp"
#include "util/dev.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::doctor::checks {
namespace {

// An unknown home becomes an empty path, so the paths built on it are then relative instead of
// causing an error.
std::filesystem::path home() { return util::home_dir().value_or(std::filesystem::path()); }

// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path) {
  // A dangling link counts as absent, and a plain file counts as present just like a folder.
  // Callers that need a folder must ask is_folder as well.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Why start-up could not use this configuration file, if it could not.
std::optional<std::string> config_problem(const std::filesystem::path& path) {
  // The file is read in full only to learn whether that works; the values are thrown away and the
  // error text goes into the verdict.
  auto read = vek::config::read_overlay_file(path);
  if (read) return std::nullopt;
  return read.error().display();
}

// Gives switches the form used for the comparison with vek.env, which is done on text: "1" there
// matches an enabled switch, while "true" would be shown as different.
std::string flag(bool value) { return value ? "1" : "0"; }

}  // namespace

namespace config {

// The prepared warning serves both an unknown home and a missing folder. Only the existence of the
// folder is tested, so an empty one passes.
Check test_no_hardcoded_lists() {
  Check c{"3", "No hardcoded provider lists (Gate 3)", CheckStatus::Warn,
          "~/.vek/models/ not found \u2014 models may be hardcoded fallback"};
  auto base = util::home_dir();
  if (!base) return c;
  const auto path = *base / ".vek" / "models";
  if (path_exists(path)) {
    c.status = CheckStatus::Pass;
    c.detail = fmt::format("models dir exists: {}", path.string());
  }
  return c;
}

// The YAML file decides whenever it exists, and a JSON file beside it is then not mentioned.
// Without YAML, a JSON file gives a warning, and having neither passes because nothing has been
// saved yet.
Check test_yaml_config() {
  Check c{"5", "YAML config preferred (Gate 5)", CheckStatus::Pass, {}};
  const auto yaml = home() / ".vek" / "config.yaml";
  const bool has_yaml = path_exists(yaml);
  const bool has_json = path_exists(home() / ".vek" / "config.json");
  if (has_yaml) {
    if (auto problem = config_problem(yaml)) {
      c.status = CheckStatus::Fail;
      c.detail = fmt::format("~/.vek/config.yaml present but unusable: {}", *problem);
    } else {
      c.detail = "~/.vek/config.yaml present";
    }
  } else if (!has_json) {
    c.detail = "no config yet \u2014 will default to YAML on first save";
  } else {
    c.status = CheckStatus::Warn;
    c.detail = "legacy ~/.vek/config.json exists \u2014 migrate to .yaml";
  }
  return c;
}

// Absence is a warning, but a file that is there and cannot be used is a failure, because the
// user's settings in it would not take effect.
Check test_toml_config_presence() {
  Check c{"14", "TOML config present (Gate 14)", CheckStatus::Warn,
          "~/.vek/config.toml missing \u2014 run /settings or save defaults"};
  const auto path = home() / ".vek" / "config.toml";
  if (!path_exists(path)) return c;
  if (auto problem = config_problem(path)) {
    c.status = CheckStatus::Fail;
    c.detail = fmt::format("{} present but unusable: {}", path.string(), *problem);
  } else {
    c.status = CheckStatus::Pass;
    c.detail = fmt::format("{} present", path.string());
  }
  return c;
}

Check test_vek_env_vs_config() {
  Check c{"15", "vek.env vs config.toml (Gate 15)", CheckStatus::Pass, {}};
  const auto env_path = home() / ".vek" / "vek.env";
  // The configuration as start-up sees it, without the project's file.
  auto effective = vek::config::load_file_defaults().value_or(vek::config::AppConfig::builtin());
  // The global file is laid over the defaults, so its values win. The outcome of the merge is
  // ignored here; an unusable ~/.vek/config.yaml or config.toml is reported by gates 5 and 14.
  if (auto global = vek::config::existing_global_config_path()) (void)vek::config::merge_from_file(effective, *global);
  if (!path_exists(env_path)) {
    c.detail = "no ~/.vek/vek.env \u2014 config.toml is sole source";
    return c;
  }
  auto parsed = provider::env_parser::parse_env_file(env_path);
  const auto env = parsed ? std::move(*parsed) : std::map<std::string, std::string>{};
  size_t count = 0;
  for (const auto& [key, value] : env)
    if (key.size() > 3 && key.starts_with("VEK_")) ++count;
  if (count == 0) {
    c.detail = "vek.env has provider keys only \u2014 no VEK_* overrides to compare";
    return c;
  }
  const auto& mlx = effective.mlx;
  // Pairs each variable with the configured value written as text, because vek.env holds only
  // text. Numbers take their plain decimal form, so 08080 would differ from 8080. A new row also
  // needs a larger array size.
  const std::array<std::pair<std::string_view, std::string>, 9> table = {{
      {"VEK_MLX_BACKEND", mlx.backend},
      {"VEK_MLX_HOST", mlx.host},
      {"VEK_MLX_PORT", std::to_string(mlx.port)},
      {"VEK_MLX_MODEL", mlx.model},
      {"VEK_MLX_AUTOSTART", flag(mlx.autostart)},
      {"VEK_MLX_AUTO_UNLOAD", flag(mlx.auto_unload)},
      {"VEK_MLX_AUTO_STOP", flag(mlx.auto_stop_server)},
      {"VEK_MLX_TTL", std::to_string(mlx.ttl_seconds)},
      {"VEK_SEARCH_BACKEND", effective.search.backend},
  }};
  std::string mismatches;
  for (const auto& [key, configured] : table) {
    auto it = env.find(std::string(key));
    // A variable that vek.env does not set cannot contradict the configuration, so only keys that
    // are set and differ are reported. With VEK_MLX_PORT=9000 against a configured 8765 the entry
    // reads "VEK_MLX_PORT: vek.env=9000 config=8765".
    if (it == env.end() || it->second == configured) continue;
    if (!mismatches.empty()) mismatches += "; ";
    mismatches += fmt::format("{}: vek.env={} config={}", key, it->second, configured);
  }
  if (mismatches.empty()) {
    c.detail = fmt::format("{} VEK_* keys match config.toml", count);
  } else {
    // A difference is only a warning, and the detail lists every one found, separated by
    // semicolons.
    c.status = CheckStatus::Warn;
    c.detail = std::move(mismatches);
  }
  return c;
}

}  // namespace config

namespace system {

Check test_backup_before_edit() {
  Check c{"9", "Backup-before-edit (Gate 9)", CheckStatus::Fail, {}};
  // The edit and write tools copy a file into this folder before changing
  // it, and refuse the change when the copy fails: the folder must be
  // writable, or creatable in its nearest existing parent.
  const auto dir = util::backup::backups_dir();
  if (path_exists(dir)) {
    // Creating a file in a folder takes both write and search permission, so both are asked for. A
    // plain file standing at this path fails the gate.
    if (is_folder(dir) && ::access(dir.c_str(), W_OK | X_OK) == 0) {
      c.status = CheckStatus::Pass;
      c.detail = fmt::format("edits are backed up into {}", dir.string());
    } else {
      c.detail = fmt::format("{} is not a writable folder \u2014 edits cannot be backed up", dir.string());
    }
    return c;
  }
  // Climbs to the nearest ancestor that exists: for /a/b/c with only /a present, /a/b is tried
  // first and then /a. The parent of "/" is "/" itself and never becomes empty, so the count of 64
  // guarantees an end.
  auto parent = dir.parent_path();
  for (int up = 0; up < 64 && !parent.empty() && !path_exists(parent); ++up) parent = parent.parent_path();
  // A relative path of one part has an empty parent, which stands for the current folder.
  const auto base = parent.empty() ? std::filesystem::path(".") : parent;
  if (is_folder(base) && ::access(base.c_str(), W_OK | X_OK) == 0) {
    c.status = CheckStatus::Pass;
    c.detail = fmt::format("{} is created at the first edit", dir.string());
  } else {
    c.detail = fmt::format("cannot create {}: {} is not a writable folder", dir.string(), base.string());
  }
  return c;
}

// Looks only at the path of the running program, not at any source code. A tilde anywhere in it
// fails, so /opt/a~b/vek is refused as well as a folder really named "~". An unknown path keeps
// the prepared warning.
Check tilde_gate(const std::optional<std::filesystem::path>& exe) {
  Check c{"10", "No tilde paths in code (Gate 10)", CheckStatus::Warn,
          "running executable not found \u2014 its path was not checked"};
  if (!exe) return c;
  const std::string text = util::utf8::lossy(exe->string());
  if (text.find('~') != std::string::npos) {
    c.status = CheckStatus::Fail;
    c.detail = fmt::format("executable path contains '~': {}", text);
  } else {
    c.status = CheckStatus::Pass;
    c.detail = "executable path has no literal tilde";
  }
  return c;
}

Check test_no_tilde_paths() { return tilde_gate(util::current_exe()); }

// The folder under ~/.vek settles the matter, even if the legacy one is still there. Only the
// legacy folder on its own gives a warning; with neither, there is nothing to migrate and the gate
// passes.
Check test_self_contained() {
  Check c{"11", "Self-contained: ~/.vek preferred over ~/.claude (Gate 11)", CheckStatus::Pass, {}};
  const bool own = path_exists(home() / ".vek" / "providers");
  const bool legacy = path_exists(home() / ".claude" / "providers");
  if (own) {
    c.detail = "~/.vek/providers/ exists (preferred)";
  } else if (legacy) {
    c.status = CheckStatus::Warn;
    c.detail = "legacy ~/.claude/providers/ exists \u2014 run `mkdir -p ~/.vek/providers` and migrate";
  } else {
    c.detail = "no legacy ~/.claude/providers/ found";
  }
  return c;
}

Check test_vek_dirs_present() {
  Check c{"16", "~/.vek/ dirs present (Gate 16)", CheckStatus::Pass,
          "models, providers, instances, logs, exports all exist"};
  // Two texts grow side by side: one to read, separated by commas, and one to paste after mkdir
  // -p, separated by spaces. If logs and exports are missing they become "~/.vek/logs/,
  // ~/.vek/exports/" and "~/.vek/logs ~/.vek/exports".
  std::string listed;
  std::string made;
  for (const char* name : {"models", "providers", "instances", "logs", "exports"}) {
    if (path_exists(home() / ".vek" / name)) continue;
    // Both texts are empty or filled together, so testing one is enough to place both separators.
    if (!listed.empty()) {
      listed += ", ";
      made += " ";
    }
    listed += fmt::format("~/.vek/{}/", name);
    made += fmt::format("~/.vek/{}", name);
  }
  if (!listed.empty()) {
    c.status = CheckStatus::Warn;
    c.detail = fmt::format("missing: {} \u2014 run: mkdir -p {}", listed, made);
  }
  return c;
}

}  // namespace system
}  // namespace vek::doctor::checks
