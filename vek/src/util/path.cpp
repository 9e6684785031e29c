/*
 * Builds, resolves and compares paths. normalize and expand_path work on the text alone, while
 * walk_links asks the disk about each component. resolve_links normalises before that walk and
 * resolve_as_written does not, so they can differ where ".." follows a link. is_within and
 * abbreviate_home compare what they are given, without resolving anything.
 */
#include "util/path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "util/home.hpp"

namespace vek::util::path {

std::filesystem::path normalize(const std::filesystem::path& path) {
  std::filesystem::path root;
  std::vector<std::filesystem::path> parts;
  for (const auto& c : path) {
    if (c == "/" || (c.has_root_directory() && c.native() == "/")) {
      root = "/";
      parts.clear();
    } else if (c == "." || c.empty()) {
      continue;
    } else if (c == "..") {
      // With nothing left to drop, ".." is ignored: "/a/../../b" becomes "/b" and the relative
      // "../x" becomes "x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
  }
  std::filesystem::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

std::filesystem::path expand_path(std::string_view input, const std::filesystem::path& base) {
  std::filesystem::path result;
  if (input.empty()) {
    result = base;
  } else if (input.front() == '~') {
    auto home = home_dir();
    // Other forms such as "~bob/x", or any "~" when no home is known, are taken as ordinary names
    // below base.
    if (home && (input == "~" || input.starts_with("~/"))) {
      // Joined as text because the remainder starts with "/": the path operator would take "/x" as
      // absolute and drop the home.
      result = home->string() + std::string(input.substr(1));
    } else {
      result = base / std::filesystem::path(input);
    }
  } else if (input.front() == '/') {
    result = std::filesystem::path(input);
  } else {
    result = base / std::filesystem::path(input);
  }
  return normalize(result);
}

namespace {

// Walks `path` component by component from the root: links push their
// target's components in front of the rest, ".." leaves what was reached.
std::filesystem::path walk_links(const std::filesystem::path& path, bool* looped) {
  namespace fs = std::filesystem;
  if (looped) *looped = false;
  std::vector<std::string> todo;
  for (const auto& c : path) todo.push_back(c.string());
  // Reversed so that the next component sits at the back, where a link's target can also be pushed
  // cheaply.
  std::reverse(todo.begin(), todo.end());
  fs::path done = "/";
  int links = 0;
  bool missing = false;  // once a component is missing, nothing below exists
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp.empty() || comp == "/" || comp == ".") continue;
    if (comp == "..") {
      // At the root there is no relative part, so ".." stays there.
      done = done.has_relative_path() ? done.parent_path() : done;
      continue;
    }
    fs::path next = done / comp;
    // The 41st link sets looped and is kept by name; after it the remaining components are
    // appended without asking the disk.
    if (!missing && links <= 40) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path target = fs::read_symlink(next, ec);
        // A link that cannot be read is kept as an ordinary component.
        if (!ec) {
          if (++links > 40) {
            if (looped) *looped = true;
          } else {
            std::vector<std::string> parts;
            for (const auto& c : target) parts.push_back(c.string());
            // A relative target continues from done, which is still the link's folder: at "/a", a
            // link to "../b" steps up to "/" and then reaches "/b".
            if (target.is_absolute()) done = "/";
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
            continue;
          }
        }
      }
    }
    done = std::move(next);
  }
  return done;
}

}  // namespace

std::filesystem::path resolve_links(const std::filesystem::path& path, bool* looped) {
  return walk_links(normalize(path), looped);
}

std::filesystem::path resolve_as_written(const std::filesystem::path& path, bool* looped) {
  return walk_links(path, looped);
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/bc" is not within "/a/b". A path that ends before the
    // base does is outside it.
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  return true;
}

std::string abbreviate_home(std::string_view path, std::optional<std::string_view> home) {
  if (!home) return std::string(path);
  std::string_view h = *home;
  while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
  // The loop above stops at one character, so a home of "/" or "//" arrives here as "/".
  if (h.empty() || h == "/") return std::string(path);
  if (path == h) return "~";
  if (path.size() > h.size() && path.substr(0, h.size()) == h && path[h.size()] == '/')
    return "~" + std::string(path.substr(h.size()));
  return std::string(path);
}

}  // namespace vek::util::path
