#include "ostrel/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "ostrel/paths.hpp"

namespace ostrel {

namespace {

// Percent-encodes a path for the info file's Path= line.
std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool make_dir(const fs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const fs::path& p, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return true;
  if (p.has_parent_path() && p.parent_path() != p) make_dirs(p.parent_path(), 0700);
  return make_dir(p, mode);
}

// A trash folder (with files/ and info/) ready for use, or an error.
bool prepare_trash(const fs::path& dir, std::string& error) {
  if (!make_dirs(dir, 0700) || !make_dir(dir / "files", 0700) || !make_dir(dir / "info", 0700)) {
    error = fmt::format("cannot prepare the Trash folder {}: {}", dir.string(), std::strerror(errno));
    return false;
  }
  return true;
}

// The mount point that holds an item on device `dev`.
fs::path top_dir(const fs::path& item_parent, dev_t dev) {
  fs::path cur = item_parent;
  for (int i = 0; i < 4096 && cur.has_parent_path() && cur != cur.parent_path(); ++i) {
    struct stat st;
    if (::stat(cur.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
    cur = cur.parent_path();
  }
  return cur;
}

// The trash folder of another file system, as the specification orders:
// $topdir/.Trash/$uid when .Trash is a real sticky folder, else
// $topdir/.Trash-$uid, which must be a real folder owned by the user.
std::optional<fs::path> volume_trash(const fs::path& top, std::string& error) {
  const uid_t uid = ::getuid();
  struct stat st;
  const fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const fs::path mine = shared / std::to_string(uid);
    if (make_dir(mine, 0700) && ::lstat(mine.c_str(), &st) == 0 && st.st_uid == uid) return mine;
  }
  const fs::path own = top / (".Trash-" + std::to_string(uid));
  if (!make_dir(own, 0700) || ::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    error = fmt::format("no usable Trash folder on the file system of {}", top.string());
    return std::nullopt;
  }
  return own;
}

// The name an item gets inside the Trash: its own name, with ".N" on the
// Nth try, cut (at a character boundary) so that the info file's name,
// name + ".trashinfo", still fits the file system's 255-byte limit. The
// info file keeps the original path whole.
std::string stored_name(const std::string& name, int attempt) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kInfoSuffix = sizeof(".trashinfo") - 1;
  const std::string suffix = attempt == 1 ? "" : fmt::format(".{}", attempt);
  const size_t room = kNameMax - kInfoSuffix - suffix.size();
  std::string base = name;
  if (base.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return base + suffix;
}

std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

fs::path home_trash() { return xdg_dir("XDG_DATA_HOME", ".local/share") / "Trash"; }

namespace {

// `upper` is `lower` or one of its ancestors (normalised absolute texts).
bool at_or_above(const std::string& upper, const std::string& lower) {
  if (upper == "/" || upper == lower) return true;
  return lower.size() > upper.size() && lower.compare(0, upper.size(), upper) == 0 && lower[upper.size()] == '/';
}

std::string normal_text(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
  return path_text(abs.lexically_normal());
}

std::string judge(const std::string& text) {
  static constexpr const char* kSystem[] = {"/bin",  "/boot", "/dev",  "/etc",  "/lib",  "/lib32", "/lib64", "/libx32",
                                            "/opt",  "/proc", "/root", "/run",  "/sbin", "/srv",   "/sys",   "/usr",
                                            "/var",  "/home", "/media", "/mnt", "/tmp",  "/var/tmp", "/run/user"};
  if (text.empty() || text == "/") return "the root folder";
  for (const fs::path& h : {home_folder(), fs::path(resolved_path(home_folder()))})
    if (at_or_above(text, normal_text(h))) return text == normal_text(h) ? "the home folder" : "an ancestor of the home folder";
  for (const fs::path& t : {home_trash(), fs::path(resolved_path(home_trash()))})
    if (at_or_above(text, normal_text(t))) return "the Trash or one of its ancestors";
  for (const char* s : kSystem)
    if (text == s) return "a system folder";
  struct stat st;
  for (const std::string& trash : {std::string(".Trash"), ".Trash-" + std::to_string(::getuid())})
    if (::lstat((text + "/" + trash).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "a volume's top folder";
  if (const std::string last = fs::path(text).filename().string(); last == ".Trash" || last.starts_with(".Trash-"))
    return "a Trash folder";
  return "";
}

// Folders of the system: nothing inside them is ever moved or offered,
// unless it lies in one of the user's own folders (a home under /var, the
// runtime folder under /run, the temporary folder).
constexpr const char* kSystemTrees[] = {"/bin",  "/boot", "/dev",  "/etc",  "/home", "/lib", "/lib32", "/lib64",
                                        "/libx32", "/media", "/mnt", "/opt", "/proc", "/root", "/run", "/sbin",
                                        "/srv", "/sys", "/usr", "/var"};

fs::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') return fs::path(t);
  return "/tmp";
}

std::vector<std::string> own_folders() {
  std::vector<std::string> out{resolved_path(home_folder()), resolved_path(temp_folder())};
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') out.push_back(resolved_path(rt));
  // Where the desktop mounts the user's removable drives.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && plain_name(pw->pw_name))
    out.push_back(std::string("/run/media/") + pw->pw_name);
  return out;
}

}  // namespace

std::string system_tree_reason(const std::string& real) {
  for (const char* sys : kSystemTrees) {
    if (real == sys || !at_or_above(sys, real)) continue;
    bool own = false;
    // An own folder counts only below the system folder: a HOME or TMPDIR
    // of "/" or "/usr" must not open the whole of it.
    for (const auto& f : own_folders())
      own = own || (f != sys && at_or_above(sys, f) && at_or_above(f, real));
    if (!own) return fmt::format("it lies inside the system folder {}", sys);
  }
  // Nor anything outside the user's own folders, whoever runs this: an own
  // folder that is the root or a system folder itself opens nothing.
  auto opens = [](const std::string& f) {
    return f != "/" && std::none_of(std::begin(kSystemTrees), std::end(kSystemTrees), [&](const char* sys) { return f == sys; });
  };
  const auto own = own_folders();
  if (std::none_of(own.begin(), own.end(), [&](const std::string& f) { return opens(f) && at_or_above(f, real); }))
    return "it lies outside the user's own folders";
  return "";
}

std::string trash_refusal(const fs::path& path) {
  const std::string written = normal_text(path);
  if (auto why = judge(written); !why.empty()) return why;
  // Where the item really lies: its folder's links resolved (before any
  // ".." is taken, as the system does), the item itself not followed (a
  // link is judged, and moved, as a link).
  std::error_code ec;
  const fs::path abs = path.is_absolute() ? path : fs::current_path(ec) / path;
  const std::string last = fs::path(path_text(abs)).filename().string();
  const std::string place = last.empty() || last == "." || last == ".." ? resolved_path(abs) : canonical_path(abs);
  if (place != written)
    if (auto why = judge(place); !why.empty()) return why;
  if (auto why = system_tree_reason(place); !why.empty()) return why;
  struct stat st;
  if (::lstat(place.c_str(), &st) == 0 && st.st_uid != ::getuid()) return "it belongs to another user";
  return "";
}

std::string protected_reason(const fs::path& path) {
  const std::string written = normal_text(path);
  if (auto why = judge(written); !why.empty()) return why;
  // The same place with every link along it (the last one included) resolved.
  const std::string real = resolved_path(written);
  if (real != written)
    if (auto why = judge(real); !why.empty()) return why + " (reached through a link)";
  return "";
}

std::string ownership_reason(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (st.st_uid != ::getuid()) return "it belongs to another user";
  return "";
}

TrashResult trash_one(const fs::path& path) {
  TrashResult r;
  r.path = path.string();
  const std::string text = path_text(path);
  fs::path given(text);
  const std::string name = given.filename().string();
  if (text == "/") {
    r.error = "refusing to move this path to the Trash: the root folder";
    return r;
  }
  if (text.empty() || name.empty() || name == "." || name == "..") {
    r.error = "refusing to move this path to the Trash";
    return r;
  }
  // The item itself is judged without following it: a link goes to the
  // Trash as a link. Its folder is resolved so the recorded path is real.
  const fs::path parent(resolved_path(given.has_parent_path() ? given.parent_path() : fs::path(".")));
  const fs::path item = parent / name;
  // The item is judged where it really lies, by the rules the scan applies,
  // whoever runs this (root included); a link to a protected folder is moved
  // as a link, so only the item's own place counts here.
  if (auto why = trash_refusal(item); !why.empty()) {
    r.error = "refusing to move this path to the Trash: " + why;
    return r;
  }
  struct stat st;
  if (::lstat(item.c_str(), &st) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  if (st.st_uid != ::getuid()) {
    r.error = "refusing to move this path to the Trash: it belongs to another user";
    return r;
  }
  std::string error;
  fs::path trash_dir = home_trash();
  bool relative_paths = false;
  {
    make_dirs(trash_dir.parent_path(), 0700);
    struct stat hs;
    if (::stat(trash_dir.parent_path().c_str(), &hs) != 0) {
      r.error = fmt::format("cannot reach the Trash folder {}", trash_dir.string());
      return r;
    }
    if (hs.st_dev != st.st_dev) {
      auto vt = volume_trash(top_dir(parent, st.st_dev), error);
      if (!vt) {
        r.error = error;
        return r;
      }
      trash_dir = *vt;
      relative_paths = true;
    }
  }
  if (!prepare_trash(trash_dir, error)) {
    r.error = error;
    return r;
  }
  std::string recorded = item.string();
  if (relative_paths) {
    const std::string top = path_text(trash_dir.parent_path().filename().string() == ".Trash"
                                          ? trash_dir.parent_path().parent_path()
                                          : trash_dir.parent_path());
    if (recorded.compare(0, top.size() + 1, top + "/") == 0) recorded = recorded.substr(top.size() + 1);
  }
  const std::string info_body =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", url_encode(recorded), now_text());
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string stored = stored_name(name, attempt);
    const fs::path info = trash_dir / "info" / (stored + ".trashinfo");
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      r.error = fmt::format("cannot write the Trash info file: {}", std::strerror(errno));
      return r;
    }
    const bool written = ::write(fd, info_body.data(), info_body.size()) == static_cast<ssize_t>(info_body.size());
    ::close(fd);
    if (!written) {
      ::unlink(info.c_str());
      r.error = "cannot write the Trash info file";
      return r;
    }
    const fs::path dest = trash_dir / "files" / stored;
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      r.trashed = true;
      r.trashed_to = dest.string();
      r.info_file = info.string();
      return r;
    }
    const int e = errno;
    ::unlink(info.c_str());
    if (e == EEXIST) continue;
    r.error = e == EXDEV ? std::string("the item lies on another file system than its Trash folder; nothing was moved")
                         : std::string(std::strerror(e));
    return r;
  }
  r.error = "too many items of that name in the Trash";
  return r;
}

std::vector<TrashResult> trash(const std::vector<fs::path>& paths) {
  std::vector<TrashResult> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(trash_one(p));
  return out;
}

bool untrash(const TrashResult& r) {
  if (!r.trashed || r.trashed_to.empty()) return false;
  if (::renameat2(AT_FDCWD, r.trashed_to.c_str(), AT_FDCWD, r.path.c_str(), RENAME_NOREPLACE) != 0) return false;
  ::unlink(r.info_file.c_str());
  return true;
}

namespace {

constexpr int kMaxDepth = 256;

// Calls `visit` with the attributes of every item below the folder `fd`
// (links not followed); false when some item could not be read.
bool walk(int fd, int depth, const std::function<void(const struct stat&)>& visit) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool complete = true;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      complete = false;
      continue;
    }
    visit(st);
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) {
        complete = false;
        continue;
      }
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        complete = false;
        continue;
      }
      complete = walk(sub, depth + 1, visit) && complete;
    }
  }
  ::closedir(dir);
  return complete;
}

}  // namespace

int64_t size_of(const fs::path& p) {
  struct stat st;
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_blocks) * 512;
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t total = 0;
  walk(fd, 0, [&](const struct stat& s) { total += static_cast<int64_t>(s.st_blocks) * 512; });
  return total;
}

TreeTally tally(const fs::path& p) {
  TreeTally t;
  struct stat st;
  if (p.empty() || ::lstat(p.c_str(), &st) != 0) {
    t.complete = false;
    return t;
  }
  auto count = [&](const struct stat& s) {
    ++t.entries;
    if (S_ISREG(s.st_mode) || S_ISLNK(s.st_mode)) t.bytes += s.st_size;
  };
  if (!S_ISDIR(st.st_mode)) {
    count(st);
    return t;
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    t.complete = false;
    return t;
  }
  t.complete = walk(fd, 0, count);
  return t;
}

std::string human_size(int64_t bytes) {
  if (bytes <= 0) return "0 KB";
  auto trimmed = [](double v, int decimals) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  const double b = static_cast<double>(bytes);
  const double kb = std::max(1.0, std::round(b / 1e3));
  if (kb < 1000) return trimmed(kb, 0) + " KB";
  const double mb = std::round(b / 1e5) / 10;
  if (mb < 1000) return trimmed(mb, 1) + " MB";
  return trimmed(std::round(b / 1e7) / 100, 2) + " GB";
}

}  // namespace ostrel

namespace ostrel {

namespace {

std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool home_trash_holds(const fs::path& path) {
  const std::string wanted = path_text(path);
  std::error_code ec;
  fs::directory_iterator it(home_trash() / "info", ec), end;
  size_t seen = 0;
  for (; !ec && it != end && seen < 100000; it.increment(ec), ++seen) {
    if (it->path().extension() != ".trashinfo") continue;
    auto text = read_text_file(it->path(), 64 << 10);
    if (!text) continue;
    const size_t at = text->find("\nPath=");
    if (at == std::string::npos) continue;
    const size_t end_line = text->find('\n', at + 1);
    if (url_decode(text->substr(at + 6, end_line == std::string::npos ? std::string::npos : end_line - at - 6)) == wanted)
      return true;
  }
  return false;
}

}  // namespace ostrel
