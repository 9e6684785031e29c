/*
 * Turns a request path into a real path and refuses it unless that path lies under the root. Both
 * resolvers join the request to the root, let the file system remove links and "..", and only then
 * compare the result with the canonical root, because a comparison of the raw text would miss
 * both.
 */
#include "tool/remote_fs.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "error/error.hpp"

namespace vek::tool {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /data/rootx is not under /data/root although the text begins
// alike.
bool starts_with_path(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::string reason(const std::error_code& ec) { return os_error_text(ec.value()); }

// Where a write through the link would land, following a chain of links even
// when the last one dangles; nothing for a loop or an unreadable link.
std::optional<fs::path> link_destination(fs::path path) {
  std::error_code ec;
  // A loop of links never reaches a non-link, so the hop count is what ends it.
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(path, ec))) {
      fs::path real = fs::weakly_canonical(path, ec);
      if (ec) return std::nullopt;
      return real;
    }
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return std::nullopt;
    // A relative link is read from the folder that holds it, not from the process's current
    // folder.
    path = next.is_absolute() ? next : parent / next;
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> RemoteFs::resolve(std::string_view request) const {
  // An absolute request replaces root_ in this join: /etc/passwd stays /etc/passwd and then fails
  // the prefix check.
  fs::path joined = root_ / fs::path(std::string(request));
  std::error_code ec;
  fs::path canon = fs::canonical(joined, ec);
  if (ec) return std::unexpected(fmt::format("canonicalize: {}", reason(ec)));
  fs::path croot = fs::canonical(root_, ec);
  if (ec) return std::unexpected(fmt::format("cwd: {}", reason(ec)));
  if (!starts_with_path(canon, croot)) return std::unexpected("Path escapes workdir");
  return canon;
}

std::expected<fs::path, std::string> RemoteFs::resolve_for_create(std::string_view request) const {
  fs::path joined = root_ / fs::path(std::string(request));
  fs::path name = joined.filename();
  if (!joined.has_parent_path() || joined.parent_path() == joined)
    return std::unexpected("no parent dir");
  if (name.empty() || name == ".." || name == ".") return std::unexpected("no file name");
  std::error_code ec;
  // The parent must already exist, since canonical fails on a missing path; the file itself need
  // not.
  fs::path parent = fs::canonical(joined.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("parent: {}", reason(ec)));
  fs::path croot = fs::canonical(root_, ec);
  if (ec) return std::unexpected(fmt::format("cwd: {}", reason(ec)));
  if (!starts_with_path(parent, croot)) return std::unexpected("Path escapes workdir");
  fs::path target = parent / name;
  // A link at the final name would carry the write to wherever it points.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    auto real = link_destination(target);
    if (!real || !starts_with_path(*real, croot)) return std::unexpected("Path escapes workdir");
  }
  // A link that stays inside is returned under its own name, not as its destination.
  return target;
}

}  // namespace vek::tool
