#include "workspace/project_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::workspace {

namespace {
// Folders up to this size (one block on most file systems) are listed.
constexpr off_t kListedFolderBytes = 4096;
}  // namespace

const std::array<const char*, 18>& project_markers() {
  static const std::array<const char*, 18> kMarkers = {
      ".vek",         "package.json",  "Cargo.toml", "pyproject.toml", "setup.py",
      "CMakeLists.txt", "Makefile",    "go.mod",     "pom.xml",        "build.gradle",
      "composer.json", "Gemfile",      "deno.json",  "BUILD.bazel",    "meson.build",
      ".claude",       ".vscode",      ".hg"};
  return kMarkers;
}

std::filesystem::path find_project_root(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = dir;
  if (abs.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (!ec) abs = cwd / abs;
  }
  fs::path start = fs::canonical(abs, ec);
  if (ec) start = abs;
  // The walk climbs real paths, so the home folder is compared in its real
  // form too: "/home/u/", "/home/u/." or a link to it is the same folder.
  auto home = util::home_dir();
  if (home) {
    fs::path real = fs::weakly_canonical(fs::absolute(*home, ec), ec);
    home = ec ? home->lexically_normal() : real;
    if (home->has_relative_path() && home->filename().empty()) home = home->parent_path();
  }

  // Each level is opened once. A small folder is listed (a call or two)
  // and its names compared with the candidates; a big one (a shared /tmp)
  // or one that cannot be listed is asked about each of the nineteen names
  // relative to its handle. Either gives the answers of
  // is_directory(current / ".git") and exists(symlink_status(current / marker)).
  auto marked = [](const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool listable = fd >= 0;
    if (!listable) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const util::Fd dir(fd);
    if (dir.fd < 0) return false;
    struct stat st;
    auto git_folder = [&] { return ::fstatat(dir.fd, ".git", &st, 0) == 0 && S_ISDIR(st.st_mode); };
    const auto& markers = project_markers();
    auto is_marker = [&](std::string_view name) {
      return std::any_of(markers.begin(), markers.end(), [&](const char* marker) { return name == marker; });
    };
    if (listable && ::fstat(dir.fd, &st) == 0 && st.st_size > 0 && st.st_size <= kListedFolderBytes) {
      alignas(8) char buf[4096];
      bool git_seen = false;
      bool marker_seen = false;
      for (int reads = 0; reads < 3; ++reads) {
        const ssize_t n = ::getdents64(dir.fd, buf, sizeof buf);
        if (n < 0) break;
        if (n == 0) return marker_seen || (git_seen && git_folder());
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
          const std::string_view name(entry->d_name);
          if (name == ".git") git_seen = true;
          else if (is_marker(name)) marker_seen = true;
          at += entry->d_reclen;
        }
      }
      // Not read to its end within the bound: asked name by name below.
    }
    if (git_folder()) return true;
    return std::any_of(markers.begin(), markers.end(),
                       [&](const char* marker) { return ::fstatat(dir.fd, marker, &st, AT_SYMLINK_NOFOLLOW) == 0; });
  };
  fs::path current = start;
  for (;;) {
    if (marked(current)) return current;
    if (!current.has_relative_path()) return start;  // the file-system root
    current = current.parent_path();
    if (home && current == *home) return start;
  }
}

}  // namespace vek::workspace

namespace vek::util::git {
namespace {

// The most read of a project's small git files (".git" pointing elsewhere,
// HEAD): a FIFO or a device there never blocks, and nothing large is read.
constexpr std::uint64_t kMaxGitFileBytes = 64 * 1024;

std::optional<std::string> read_git_file(const std::filesystem::path& file) {
  auto text = util::read_file_bounded(file, kMaxGitFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> first_line(const std::filesystem::path& file) {
  auto text = read_git_file(file);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The folder named by a "gitdir: <path>" file, resolved against the file's folder.
std::optional<std::filesystem::path> gitdir_target(const std::filesystem::path& git_file) {
  auto line = first_line(git_file);
  if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
  std::filesystem::path target = line->substr(8);
  if (target.is_relative()) target = git_file.parent_path() / target;
  return target;
}

}  // namespace

std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& start) {
  std::filesystem::path current = start;
  for (;;) {
    std::error_code ec;
    auto candidate = current / ".git";
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    if (!current.has_parent_path() || current.parent_path() == current) return std::nullopt;
    current = current.parent_path();
  }
}

std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& start) {
  auto git = find_git_dir(start);
  if (!git) return std::nullopt;
  std::error_code ec;
  auto st = std::filesystem::status(*git, ec);
  if (std::filesystem::is_directory(st)) return git->parent_path();
  if (std::filesystem::is_regular_file(st)) {
    if (!gitdir_target(*git)) return std::nullopt;
    return git->parent_path();
  }
  return std::nullopt;
}

std::optional<std::string> get_branch(const std::filesystem::path& root) {
  std::filesystem::path git = root / ".git";
  std::error_code ec;
  if (std::filesystem::is_regular_file(git, ec)) {
    auto target = gitdir_target(git);
    if (!target) return std::nullopt;
    git = *target;
  }
  auto head = read_git_file(git / "HEAD");
  if (!head) return std::nullopt;
  std::string text = std::move(*head);
  const auto ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (text.size() >= kPrefix.size() && text.starts_with(kPrefix)) {
    return text.substr(kPrefix.size());
  }
  return std::nullopt;
}

}  // namespace vek::util::git
