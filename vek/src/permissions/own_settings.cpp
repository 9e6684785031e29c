#include "permissions/own_settings.hpp"

#include <array>

#include "util/ascii.hpp"
#include "util/home.hpp"
#include "util/path.hpp"

namespace vek::permissions {

namespace fs = std::filesystem;

bool is_agent_data(std::string_view first) {
  static constexpr std::array<std::string_view, 20> kData = {
      "sessions",          "logs",           "backups",         "checkpoints", "worktrees",
      "codemaps",          "exports",        "memory",          "todos",       "tasks",
      "runs",              "instances",      "active-cache",    "crucible",    "computer-screenshots",
      "skills-cache.toml", "tips-state.toml", "cache.toml",     "favorites.json", "mlx-server.yaml"};
  for (std::string_view name : kData)
    if (first == name) return true;
  return (first.starts_with("crash-") && first.ends_with(".log")) || first.ends_with(".lock");
}

namespace {

bool is_kept_data(const fs::path& rest) { return !rest.empty() && is_agent_data(rest.begin()->native()); }

// Whether `path` lies in a .vek folder (any ASCII case) and is not data
// kept there: the part after the last such folder decides.
bool in_vek_settings(const fs::path& path) {
  fs::path rest;
  bool found = false;
  for (const auto& part : path) {
    if (util::ascii_iequals(part.native(), ".vek")) {
      found = true;
      rest.clear();
      continue;
    }
    if (found) rest /= part;
  }
  return found && !is_kept_data(rest);
}

// Whether `path` is `folder` or below it and not data kept there.
bool in_settings_folder(const fs::path& path, const fs::path& folder) {
  if (folder.empty() || !util::path::is_within(path, folder)) return false;
  return !is_kept_data(path.lexically_relative(folder));
}

}  // namespace

bool is_own_settings_path(const JudgedPath& p, const std::optional<fs::path>& workdir) {
  const fs::path lexical_base = workdir ? util::path::normalize(*workdir) : fs::path();
  const fs::path real_base = workdir ? util::path::resolve_links(lexical_base) : fs::path();
  // Inside the working folder only the part below it counts: a subagent
  // works in a worktree kept under ~/.vek itself.
  auto judged = [](const fs::path& path, const fs::path& base) {
    if (!base.empty() && util::path::is_within(path, base)) return in_vek_settings(path.lexically_relative(base));
    return in_vek_settings(path);
  };
  if (judged(p.lexical, lexical_base) || judged(p.real, real_base)) return true;
  // A .vek folder that is a link elsewhere: its files are reached by a path
  // that names no .vek at all.
  std::vector<fs::path> folders;
  if (workdir) folders.push_back(util::path::resolve_links(lexical_base / ".vek"));
  if (auto home = util::home_dir(); home && !home->empty())
    folders.push_back(util::path::resolve_links(util::path::normalize(*home) / ".vek"));
  for (const fs::path& folder : folders) {
    if (!real_base.empty() && util::path::is_within(p.real, real_base) &&
        !util::path::is_within(folder, real_base))
      continue;  // the folder lies above the working folder, which holds the file
    if (in_settings_folder(p.real, folder)) return true;
  }
  return false;
}

std::optional<std::string> own_settings_written(std::string_view tool_name, const nlohmann::json& input,
                                                const std::optional<fs::path>& workdir,
                                                const std::optional<fs::path>& active) {
  for (const JudgedPath& p : judged_paths(tool_name, input, workdir, active)) {
    if (!is_own_settings_path(p, workdir)) continue;
    std::string shown = p.real.string();
    if (auto home = util::home_dir()) {
      for (const fs::path& h : {util::path::normalize(*home), util::path::resolve_links(util::path::normalize(*home))})
        if (!h.empty() && h != "/" && util::path::is_within(p.real, h)) {
          shown = util::path::abbreviate_home(p.real.string(), h.string());
          break;
        }
    }
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
  }
  return std::nullopt;
}

}  // namespace vek::permissions
