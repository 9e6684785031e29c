#include "permissions/secrets.hpp"

#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "util/home.hpp"
#include "util/path.hpp"

namespace vek::permissions {

namespace fs = std::filesystem;

namespace {

// Below the home folder: files by name, and folders every file of which
// counts.
constexpr std::array<std::string_view, 22> kFiles = {
    ".vek/vek.env",  ".vek/mcp.toml", ".bashrc",    ".bash_profile", ".bash_login", ".bash_logout",
    ".bash_aliases", ".profile",      ".zshrc",     ".zshenv",       ".zprofile",   ".zlogin",
    ".zlogout",      ".kshrc",        ".mkshrc",    ".cshrc",        ".tcshrc",     ".login",
    ".logout",       ".envrc",        ".xprofile",  ".xsessionrc"};
constexpr std::array<std::string_view, 3> kFolders = {".vek/providers", ".claude/providers", ".config/fish"};
constexpr int kMaxSamples = 256;

std::vector<fs::path> home_folders() {
  std::vector<fs::path> forms;
  if (auto home = util::home_dir(); home && !home->empty()) {
    forms.push_back(util::path::normalize(*home));
    const fs::path real = util::path::resolve_links(forms.front());
    if (real != forms.front()) forms.push_back(real);
  }
  return forms;
}

}  // namespace

// A process's environment and memory under /proc: the agent's own hold
// the keys it was started with.
bool is_process_secret(const fs::path& p) {
  if (!util::path::is_within(p, "/proc")) return false;
  const std::string name = p.filename().string();
  return name == "environ" || name == "mem";
}

bool is_secret_file(const fs::path& path) {
  const fs::path p = util::path::normalize(path);
  if (is_process_secret(p)) return true;
  for (const fs::path& home : home_folders()) {
    for (std::string_view f : kFiles)
      if (p == home / f) return true;
    for (std::string_view d : kFolders)
      if (util::path::is_within(p, home / d) && p != home / d) return true;
    // Copies and backups beside the key file (vek.env.bak, vek.env.1).
    if (p.parent_path() == home / ".vek" && p.filename().string().starts_with("vek.env")) return true;
  }
  return false;
}

bool holds_secret_files(const fs::path& path) {
  const fs::path p = util::path::normalize(path);
  // /proc, a process's folder and its threads' hold their environments.
  if (util::path::is_within(p, "/proc")) {
    std::vector<std::string> parts;
    for (auto it = std::next(p.begin(), 2); it != p.end(); ++it)
      if (!it->empty()) parts.push_back(it->string());
    auto process = [](const std::string& s) {
      return s == "self" || s == "thread-self" ||
             (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos);
    };
    if (parts.empty() || (parts.size() == 1 && process(parts[0]))) return true;
    if (parts.size() >= 2 && parts.size() <= 3 && process(parts[0]) && parts[1] == "task")
      return parts.size() == 2 || process(parts[2]);
    return false;
  }
  // The home folder, a folder on the way to such a file, and every folder
  // above the home (`grep -r KEY /`).
  for (const fs::path& home : home_folders()) {
    for (std::string_view f : kFiles)
      if (util::path::is_within(home / f, p)) return true;
    for (std::string_view d : kFolders)
      if (util::path::is_within(home / d, p)) return true;
  }
  return false;
}

std::vector<fs::path> secret_file_samples() {
  std::vector<fs::path> out = {"/proc/self/environ", "/proc/1/task/1/environ", "/proc/self/mem"};
  for (const fs::path& home : home_folders()) {
    for (std::string_view f : kFiles) out.push_back(home / f);
    std::error_code ec;
    fs::directory_iterator vek(home / ".vek", ec);
    for (int n = 0; !ec && vek != fs::directory_iterator() && n < kMaxSamples; vek.increment(ec), ++n)
      if (vek->path().filename().string().starts_with("vek.env")) out.push_back(vek->path());
    for (std::string_view d : kFolders) {
      out.push_back(home / d / "x");
      std::error_code ec;
      fs::directory_iterator it(home / d, ec);
      int n = 0;
      for (; !ec && it != fs::directory_iterator() && n < kMaxSamples; it.increment(ec), ++n)
        out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace vek::permissions
