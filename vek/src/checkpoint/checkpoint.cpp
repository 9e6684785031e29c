#include "checkpoint/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <charconv>
#include <functional>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "checkpoint/objects.hpp"
#include "checkpoint/tree_cache.hpp"
#include "checkpoint/watch.hpp"
#include "session/session_file.hpp"
#include "tool/ignore_rules.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::checkpoint {
namespace {

namespace fs = std::filesystem;

bool has_git_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == ".git") return true;
    start = end + 1;
  }
  return false;
}

// Files read for exclude patterns are small text; larger ones are not used.
constexpr uint64_t kMaxPatternFile = 1 << 20;
// Bounds on the walks below: the nested-repository search inside one new
// folder, and the size count of the checkpoints folder.
constexpr size_t kMaxNestedWalk = 200000;
constexpr size_t kMaxSizeWalk = 2000000;
// Past this many loose objects a repository is packed before a new session
// starts from it.
constexpr size_t kPackAbove = 1000;
// A repository whose session file is gone is removed only when it has not
// been used for this long: a session that is running may not be saved yet.
constexpr auto kOrphanAge = std::chrono::hours(24);
// The tree of no entries, in either object format.
constexpr std::string_view kEmptyTreeSha1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view kEmptyTreeSha256 = "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";
// The marker of a mode line in a snapshot's message.
constexpr std::string_view kModePrefix = "mode ";
// The recorded files with their stat, beside the repository (see TreeCache).
constexpr const char* kTreeCacheFile = "vek-tree-cache";
constexpr uint64_t kMaxTreeCache = 512ull << 20;
// At most this many new paths are handed to git at once to learn which are
// ignored; more go through a whole add.
constexpr size_t kMaxNewPaths = 2048;
// Threads of the stat walk of the tree.
constexpr unsigned kWalkThreads = 4;
// A file changed this close to the moment it was read may change again
// with the same stat (file times come from a coarse clock): it is read again
// whenever it is looked at.
constexpr int64_t kRacyNs = 50'000'000;
// The cache is saved at most this often (see commit_fast).
constexpr auto kSaveCacheEvery = std::chrono::seconds(5);

// NUL-separated records of git's -z output.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    out.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

// One path on one line of a message: backslash, line breaks and other
// control bytes escaped.
std::string escape_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> unescape_path(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned value = 0;
      for (size_t k = i + 2; k < i + 4; ++k) {
        const char h = text[k];
        value = value * 16 + static_cast<unsigned>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
        if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
      }
      out += static_cast<char>(value);
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A path as an exclude line that matches exactly that folder from the top:
// glob characters, a leading '#' or '!' and trailing spaces escaped. Paths
// with a line break cannot be written as a line.
std::optional<std::string> literal_folder_pattern(std::string_view folder) {
  if (folder.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string out = "/";
  for (char c : folder) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#' || c == ' ') out += '\\';
    out += c;
  }
  return out + "/";
}

// A path as an exclude line that matches exactly that file from the top.
std::optional<std::string> literal_file_pattern(std::string_view file) {
  auto line = literal_folder_pattern(file);
  if (line) line->pop_back();
  return line;
}

// Walks the tree below `root` following no link, entering no .git and no
// nested repository (a folder holding .git), and calls `visit` with every
// entry that is not a folder: its path relative to the root, the open
// folder holding it, its name and its stat. False when `max_entries` names
// were seen before the walk ended.
using EntryVisit = std::function<void(const std::string& rel, int dirfd, const char* name, const struct stat& st)>;
bool walk_entries(const fs::path& root, size_t max_entries, const EntryVisit& visit) {
  util::Fd top{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (top.fd < 0) return true;
  std::vector<std::string> stack{""};
  size_t seen = 0;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const int fd = open_folder_beneath(top.fd, rel);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      if (++seen > max_entries) {
        ::closedir(dir);
        return false;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        struct stat git {};
        util::Fd inner{::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (inner.fd >= 0 && ::fstatat(inner.fd, ".git", &git, AT_SYMLINK_NOFOLLOW) != 0) stack.push_back(path);
        continue;
      }
      visit(path, ::dirfd(dir), entry->d_name, st);
    }
    ::closedir(dir);
  }
  return true;
}

// The regular files of the tree larger than `max_bytes`; none when the walk
// reached its bound before the end.
std::optional<std::set<std::string>> large_files(const fs::path& root, uint64_t max_bytes, size_t max_entries) {
  std::set<std::string> out;
  const bool complete = walk_entries(root, max_entries, [&](const std::string& rel, int, const char*, const struct stat& st) {
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) out.insert(rel);
  });
  if (!complete) return std::nullopt;
  return out;
}

// The permission bits git itself would give a file it writes, as far as a
// snapshot need not record them.
bool default_mode(mode_t perm) { return perm == 0644 || perm == 0755; }

// The mode lines of a snapshot's message, as path and bits.
std::vector<std::pair<std::string, mode_t>> parse_modes(std::string_view message) {
  std::vector<std::pair<std::string, mode_t>> out;
  while (!message.empty()) {
    const size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    message = nl == std::string_view::npos ? std::string_view{} : message.substr(nl + 1);
    if (!line.starts_with(kModePrefix)) continue;
    line.remove_prefix(kModePrefix.size());
    const size_t sp = line.find(' ');
    if (sp != 4) continue;
    mode_t mode = 0;
    bool ok = true;
    for (char c : line.substr(0, 4)) {
      if (c < '0' || c > '7') ok = false;
      mode = mode * 8 + static_cast<mode_t>(c - '0');
    }
    auto path = unescape_path(line.substr(5));
    if (ok && path && !path->empty()) out.emplace_back(std::move(*path), mode);
  }
  return out;
}

// Sets the permission bits of the regular file `rel` below `root` without
// following a link anywhere below the root: the folders are opened one by
// one with O_NOFOLLOW and the name is changed with AT_SYMLINK_NOFOLLOW.
void set_mode_beneath(const fs::path& root, const std::string& rel, mode_t mode) {
  const fs::path path(rel);
  if (path.is_absolute() || has_git_component(rel)) return;
  for (const auto& part : path)
    if (part == "..") return;
  auto folder = util::safe::open_folder(root / path.parent_path(), false);
  if (!folder) return;
  const std::string leaf = path.filename().string();
  struct stat st {};
  if (::fstatat(folder->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) != mode) ::fchmodat(folder->fd(), leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

// Reads a small pattern file of the project, not through a link at its
// name; nothing when it is missing, a link or too large.
std::string read_patterns(const fs::path& folder, const std::string& name) {
  auto opened = util::safe::open_folder(folder, false);
  if (!opened) return {};
  auto text = util::safe::read_in(*opened, name, kMaxPatternFile);
  return text ? *text : std::string();
}

// The lines of `text` that can stand as one exclude line each.
void append_lines(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) continue;
    out += line;
    out += '\n';
  }
}

// The exclude lines of .vekignore's text as `git ls-files` arguments
// ("--exclude=LINE"), empty lines and comments left out.
void push_excludes(std::vector<std::string>& args, std::string_view vekignore) {
  std::string only;
  append_lines(only, vekignore);
  for (std::string_view lines = only; !lines.empty();) {
    const size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view{} : lines.substr(nl + 1);
    if (!line.empty() && !line.starts_with('#')) args.push_back("--exclude=" + std::string(line));
  }
}

// The folders holding a ".git" entry at or below `rel` in `root`, found by
// a bounded walk that follows no link; `rel` ends in "/".
void find_nested(const fs::path& root, const std::string& rel, std::vector<std::string>& out) {
  std::error_code ec;
  const fs::path start = root / rel;
  if (fs::exists(fs::symlink_status(start / ".git", ec))) {
    out.push_back(rel);
    return;
  }
  size_t seen = 0;
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(start, fs::directory_options::skip_permission_denied, walk);
       !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    if (++seen > kMaxNestedWalk) break;
    std::error_code step;
    if (!fs::is_directory(it->symlink_status(step))) continue;
    if (fs::exists(fs::symlink_status(it->path() / ".git", step))) {
      out.push_back(fs::relative(it->path(), root, step).generic_string() + "/");
      it.disable_recursion_pending();
    }
  }
}

// The total size of the files below `dir`, links not followed, bounded.
// A file hard-linked into several repositories counts once, in the first
// one measured (`seen_files` holds the device and inode of those counted).
uint64_t folder_bytes(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen_files) {
  uint64_t total = 0;
  size_t seen = 0;
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, walk);
       !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    if (++seen > kMaxSizeWalk) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && seen_files.insert({st.st_dev, st.st_ino}).second)
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// When a repository was last used: every snapshot rewrites the index (a
// snapshot made through git) or the recorded files (one made here).
fs::file_time_type last_used(const fs::path& repo, std::error_code& ec) {
  std::error_code a, b;
  const auto index = fs::last_write_time(repo / "index", a);
  const auto cache = fs::last_write_time(repo / "vek-tree-cache", b);
  ec = a && b ? a : std::error_code();
  if (a) return cache;
  if (b) return index;
  return std::max(index, cache);
}

std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

Subject parse_checkpoint_subject(std::string_view subject) {
  constexpr std::string_view kPrefix = "checkpoint-";
  Subject whole{std::nullopt, 0, std::string(subject)};
  if (!subject.starts_with(kPrefix)) return whole;
  std::string_view after = subject.substr(kPrefix.size());
  const size_t sep = after.find(": ");
  if (sep == std::string_view::npos || sep == 0) return whole;
  auto index = git_ops::parse_decimal(after.substr(0, sep));
  if (!index) return whole;
  std::string_view rest = after.substr(sep + 2);
  if (rest.starts_with('t')) {
    const size_t sep2 = rest.find(": ", 1);
    if (sep2 != std::string_view::npos && sep2 > 1) {
      if (auto turn = git_ops::parse_decimal(rest.substr(1, sep2 - 1)))
        return Subject{*turn, *index, std::string(rest.substr(sep2 + 2))};
    }
  }
  return Subject{std::nullopt, *index, std::string(rest)};
}

Result<void> remove_session_checkpoints(std::string_view id) {
  if (!util::is_plain_name(id)) return Unexpected(Error::cli(fmt::format("invalid session id: {}", id)));
  auto dir = git_ops::checkpoints_dir();
  if (!dir) return Unexpected(dir.error());
  std::error_code ec;
  fs::remove_all(*dir / std::string(id), ec);
  if (ec) return Unexpected(Error::io(ec, (*dir / std::string(id)).string()));
  return {};
}

Result<std::vector<std::string>> prune_checkpoints(const std::string& keep_id, uint64_t max_total_bytes) {
  auto dir = git_ops::checkpoints_dir();
  if (!dir) return Unexpected(dir.error());
  struct Repo {
    std::string id;
    fs::file_time_type used;
    uint64_t bytes = 0;
  };
  std::vector<Repo> repos;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string id = entry.path().filename().string();
    if (id == keep_id || !util::is_plain_name(id)) continue;
    auto used = last_used(entry.path(), ec);
    if (ec) used = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    repos.push_back({id, used, 0});
  }
  std::vector<std::string> notes;
  const auto now = fs::file_time_type::clock::now();
  // Files shared through hard links count for the repository kept longest:
  // the current one first, then from the most recently used.
  std::set<std::pair<dev_t, ino_t>> counted;
  uint64_t total = 0;
  if (!keep_id.empty() && util::is_plain_name(keep_id)) total += folder_bytes(*dir / keep_id, counted);
  std::sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) { return a.used > b.used; });
  std::vector<Repo> kept;
  for (auto& repo : repos) {
    repo.bytes = folder_bytes(*dir / repo.id, counted);
    const bool gone = !session::storage::resolve_session_path(repo.id) && now - repo.used > kOrphanAge;
    if (gone && remove_session_checkpoints(repo.id)) {
      notes.push_back(fmt::format("removed the checkpoints of session {} ({}): the session no longer exists", repo.id,
                                  megabytes(repo.bytes)));
      continue;
    }
    total += repo.bytes;
    kept.push_back(repo);
  }
  std::sort(kept.begin(), kept.end(), [](const Repo& a, const Repo& b) { return a.used < b.used; });
  for (const auto& repo : kept) {
    if (total <= max_total_bytes) break;
    if (!remove_session_checkpoints(repo.id)) continue;
    total -= repo.bytes;
    notes.push_back(fmt::format("removed the checkpoints of session {} ({}): all checkpoints over the {} cap",
                                repo.id, megabytes(repo.bytes), megabytes(max_total_bytes)));
  }
  return notes;
}

namespace {

// The file in a shadow repository naming the work tree it records.
constexpr const char* kWorkTreeFile = "vek-worktree";

// A new session's repository starts from the most recently used other one
// of the same work tree: that one's objects are hard-linked in (after it
// packs its loose objects when there are many) and its index copied, so the
// first snapshot reads only the files changed since, not the whole tree
// again. Any failure leaves the new repository as it is: the first
// snapshot then reads everything.
void seed_from_sibling(const fs::path& dir, const fs::path& git_dir, const std::string& id,
                       const std::string& tree_text) {
  std::error_code ec;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec) || entry.path().filename() == id) continue;
    if (util::read_file_bounded(entry.path() / kWorkTreeFile, kMaxPatternFile).value_or("") != tree_text) continue;
    const auto used = last_used(entry.path(), ec);
    if (ec) continue;
    if (!best || used > best_time) {
      best = entry.path();
      best_time = used;
    }
  }
  if (!best) return;
  // Many loose objects (the first session of a project holds one per
  // file) are packed first, once, without searching for deltas: then a
  // handful of files is linked instead of one per object, for this session
  // and the ones after it.
  size_t loose = 0;
  for (const auto& fan : fs::directory_iterator(*best / "objects", ec)) {
    const std::string name = fan.path().filename().string();
    if (name.size() != 2 || !fan.is_directory(ec)) continue;
    for ([[maybe_unused]] const auto& object : fs::directory_iterator(fan.path(), ec)) ++loose;
  }
  if (loose > kPackAbove) (void)git_ops::git(*best, dir, {"repack", "-d", "-q", "--window=0"});
  const fs::path from = *best / "objects";
  size_t seen = 0;
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(from, walk); !walk && it != fs::recursive_directory_iterator();
       it.increment(walk)) {
    if (++seen > kMaxSizeWalk) return;
    std::error_code step;
    const fs::path rel = fs::relative(it->path(), from, step);
    if (step || rel.empty()) return;
    if (*rel.begin() == "info") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path to = git_dir / "objects" / rel;
    const auto status = it->symlink_status(step);
    if (step) return;
    if (fs::is_directory(status)) {
      fs::create_directory(to, step);
      fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace, step);
      if (step) return;
    } else if (fs::is_regular_file(status) && !fs::exists(fs::symlink_status(to, step))) {
      fs::create_hard_link(it->path(), to, step);
      if (step) return;
    }
  }
  if (walk) return;
  // The index comes along as a link (git replaces an index, never writes
  // into one), or else a copy; either keeps the index's time: git trusts an
  // entry's recorded state only when the file is older than the index, so a
  // file changed in the same moment is still read again.
  const auto stamp = fs::last_write_time(*best / "index", ec);
  if (ec) return;
  fs::create_hard_link(*best / "index", git_dir / "index", ec);
  if (ec) fs::copy_file(*best / "index", git_dir / "index", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(git_dir / "index", stamp, ec);
  if (!ec) fs::permissions(git_dir / "index", fs::perms(0600), fs::perm_options::replace, ec);
  // A split index names the shared index it extends: that one comes along.
  for (const auto& entry : fs::directory_iterator(*best, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code step;
    if (!name.starts_with("sharedindex.") || !fs::is_regular_file(entry.symlink_status(step))) continue;
    fs::create_hard_link(entry.path(), git_dir / name, step);
    if (step) fs::copy_file(entry.path(), git_dir / name, fs::copy_options::overwrite_existing, step);
    if (step) ec = step;
  }
  if (ec) {
    fs::remove(git_dir / "index", ec);
    return;
  }
  // The index was checked against these exclude files.
  fs::copy_file(*best / "vek-excludes-applied", git_dir / "vek-excludes-applied", ec);
  // The recorded files with their stat: the objects they name came along.
  // (It too is only ever replaced, never written into.)
  fs::create_hard_link(*best / kTreeCacheFile, git_dir / kTreeCacheFile, ec);
}

}  // namespace

// The recorded files saved beside the repository, if readable.
std::optional<TreeCache> load_tree_cache(const fs::path& git_dir) {
  const int fd = ::open((git_dir / kTreeCacheFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxTreeCache) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return TreeCache::parse(text);
}

struct ShadowCheckpoint::Job {
  // The commit is dropped when the index's tree is one of these and no
  // permission bits changed (an empty project with no snapshot yet records
  // nothing); the last snapshot is then `head_before` again.
  std::vector<std::string> same_trees;
  Head head_before;
  bool dropped = false;  // set before trees_written
  std::promise<void> trees_written;
  std::shared_future<void> index_free = trees_written.get_future().share();
  std::optional<Error> tree_error;    // set before trees_written
  std::optional<Error> commit_error;  // set before `done`
  std::atomic<bool> done{false};
};

struct ShadowCheckpoint::State {
  Head head;
  // Files larger than this are left out of snapshots; `large` names those
  // left out by the last update (read from the repository once).
  uint64_t max_file_bytes = kDefaultMaxFileMb << 20;
  std::set<std::string> large;
  bool large_loaded = false;
  // The index as the last update left it: whether it differs from the last
  // snapshot, and the permission bits worth recording of the files in it.
  // Not known in a new process, after a failure or after a restore.
  bool index_known = false;
  bool index_ahead = false;
  // The index may equal the last snapshot after all (a new process, or
  // after a restore): the commit compares the trees and is dropped when
  // they are the same.
  bool ahead_unsure = false;
  std::map<std::string, uint32_t> modes;
  // The next update walks the whole tree.
  bool walk_due = true;
  // The turn of the last snapshot: the first of another turn walks.
  std::optional<uint64_t> last_turn;
  uint64_t walks = 0;
  // The watcher of `watched`, the work tree's real path; none when inotify
  // could not be used.
  std::unique_ptr<TreeWatcher> watcher;
  fs::path watched;
  // The recorded files as the last update left them, when known: updates
  // then read only what changed and snapshots write their objects
  // themselves (see TreeCache). `cache_loaded`: the file was looked for.
  std::optional<TreeCache> cache;
  bool cache_loaded = false;
  // The last update went through git's index: the cache was rebuilt from
  // it and the commit made from it may still be under way.
  bool staged_by_git = false;
  // The new files the last update read whose ignore answer is still to be
  // asked (with the .vekignore it was made with), and the work that asks,
  // commits and saves the cache while the tool runs; its failure.
  std::vector<std::pair<std::string, FileRecord>> deferred;
  std::string vekignore;
  std::optional<Error> fast_error;
  // When this process last saved the cache.
  std::optional<std::chrono::steady_clock::time_point> cache_saved;
  // What start-up removed under ~/.vek/checkpoints, once `pruner` is done.
  std::vector<std::string> pruned;
  // The threads last: they end before what they use goes.
  std::jthread cache_writer;
  std::jthread pruner;
};

const std::vector<std::string>& ShadowCheckpoint::pruned() const {
  if (pending_.joinable()) job_->index_free.wait();  // the start-up thread begins the pruning
  if (state_->pruner.joinable()) state_->pruner.join();
  return state_->pruned;
}

Result<ShadowCheckpoint> ShadowCheckpoint::init(const std::string& id, const fs::path& work_tree,
                                                uint64_t max_file_bytes) {
  auto dir = git_ops::checkpoints_dir();
  if (!dir) return Unexpected(dir.error());
  // The id names a folder of its own under the checkpoints folder.
  if (!util::is_plain_name(id)) return Unexpected(Error::cli(fmt::format("invalid session id: {}", id)));
  ShadowCheckpoint cp;
  cp.id_ = id;
  cp.work_tree_ = work_tree;
  cp.git_dir_ = *dir / id;
  std::error_code ec;
  fs::create_directories(cp.git_dir_, ec);
  if (ec) return Unexpected(Error::io(ec, cp.git_dir_.string()));
  // Snapshots hold copies of the user's files: no other user may enter the
  // folders (repositories made before this rule included).
  for (const fs::path& folder : {*dir, cp.git_dir_}) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Unexpected(Error::io(ec, folder.string()));
  }
  fs::path tree = fs::weakly_canonical(work_tree, ec);
  if (ec) tree = work_tree;
  const std::string tree_text = tree.string() + "\n";
  bool fresh = false;
  if (!fs::exists(fs::symlink_status(cp.git_dir_ / "HEAD", ec))) {
    auto made = objects::init_bare(cp.git_dir_);
    if (!made) return Unexpected(made.error());
    fresh = true;
  }
  if (util::read_file_bounded(cp.git_dir_ / kWorkTreeFile, kMaxPatternFile).value_or("") != tree_text)
    if (auto wrote = util::atomic::atomic_write(cp.git_dir_ / kWorkTreeFile, tree_text); !wrote)
      return Unexpected(wrote.error());
  if (auto applied = git_ops::apply_rewind_ignore(cp.git_dir_); !applied) return Unexpected(applied.error());
  auto tools = git_ops::load_mutating_tools();
  if (!tools) return Unexpected(tools.error());
  cp.mutating_tools_ = std::move(*tools);
  auto cap = git_ops::load_max_total_mb();
  if (!cap) return Unexpected(cap.error());
  const uint64_t cap_bytes = *cap << 20;
  // Snapshots store loose objects and never pack them (a commit's automatic
  // packing would stall a tool call); they are packed when a later session
  // of the same work tree starts from them.
  //
  // The watcher starts, then git walks the tree into the index, while the
  // session goes on (its first model request is under way): the first
  // snapshot then reads only what changed since. The watcher is in place
  // before the walk, so nothing changed during the walk is missed. A
  // failure here is no one's to see: the first snapshot walks again.
  cp.state_ = std::make_shared<State>();
  cp.state_->max_file_bytes = max_file_bytes;
  cp.job_ = std::make_shared<Job>();
  // A session that ends before its first snapshot does not wait for the
  // walk: the thread's stop request ends git.
  //
  // A new repository is first seeded from the last one of the same tree;
  // the other sessions' repositories are pruned after the update, while
  // the session goes on (see pruned()).
  cp.pending_ = std::jthread([state = cp.state_, job = cp.job_, git_dir = cp.git_dir_, work_tree, fresh,
                              dir = *dir, id, tree_text, cap_bytes](std::stop_token stop) {
    if (fresh) seed_from_sibling(dir, git_dir, id, tree_text);
    state->pruner = std::jthread([state = state.get(), id, cap_bytes] {
      if (auto pruned = prune_checkpoints(id, cap_bytes)) state->pruned = std::move(*pruned);
    });
    // The recorded files are read while the watches are placed.
    auto cache = std::async(std::launch::async, [&git_dir] { return load_tree_cache(git_dir); });
    std::error_code ec;
    fs::path real = fs::canonical(work_tree, ec);
    if (!ec) {
      state->watched = work_tree;
      state->watcher = TreeWatcher::start(real);
    }
    state->cache = cache.get();
    state->cache_loaded = true;
    if (!stage(*state, git_dir, work_tree, std::nullopt, stop)) {
      state->index_known = false;
      state->walk_due = true;
    }
    job->trees_written.set_value();
  });
  return cp;
}

uint64_t ShadowCheckpoint::walks() const {
  (void)settle();
  return state_->walks;
}

bool ShadowCheckpoint::is_mutating(std::string_view tool) const {
  for (const auto& name : mutating_tools_)
    if (name == tool) return true;
  return false;
}

Result<void> ShadowCheckpoint::snap(std::string_view label, uint64_t turn) {
  return snap_in(work_tree_, label, turn);
}

namespace {

// The nested repositories recorded in `git_dir`, each ending in "/".
// The files left out for their size, as the last update recorded them.
std::set<std::string> read_large(const fs::path& git_dir) {
  auto text = util::read_file_bounded(git_dir / "vek-large", kMaxPatternFile * 4);
  if (!text) return {};
  auto paths = split_nul(*text);
  return std::set<std::string>(paths.begin(), paths.end());
}

std::vector<std::string> read_nested(const fs::path& git_dir) {
  auto text = util::read_file_bounded(git_dir / "vek-nested", kMaxPatternFile * 4);
  if (!text) return {};
  return split_nul(*text);
}

// Whether `path` (relative, '/'-separated) names something inside the
// tree without passing through a link: every folder on the way is a real
// folder and the last component exists.
bool exists_beneath(const fs::path& root, std::string_view path) {
  std::string prefix;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    prefix.assign(path.substr(0, slash));
    struct stat st {};
    if (::lstat((root / prefix).c_str(), &st) != 0) return false;
    if (slash == std::string_view::npos) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    start = slash + 1;
  }
}

// NUL-terminated paths, as git reads them with --pathspec-file-nul.
std::string nul_joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += p + '\0';
  return out;
}

// The "<verb> 'path'" lines git prints for each path it staged.
void parse_verbose(std::string_view text, std::vector<std::pair<char, std::string>>& out) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    char kind = 0;
    for (auto [prefix, k] : {std::pair{std::string_view("add '"), 'A'}, {"remove '", 'D'}, {"rm '", 'D'}})
      if (line.starts_with(prefix)) {
        kind = k;
        line.remove_prefix(prefix.size());
        break;
      }
    if (!kind || !line.ends_with('\'')) continue;
    line.remove_suffix(1);
    // A repository nested in the tree is named as a folder, "inner/".
    if (line.ends_with('/')) line.remove_suffix(1);
    out.emplace_back(kind, std::string(line));
  }
}

// An add given paths exits 1, having staged the others, when some named
// paths are ignored: that is the answer wanted, not a failure.
bool only_ignored_named(const git_ops::GitRun& run) {
  constexpr std::string_view kHeader = "The following paths are ignored by one of your .gitignore files:\n";
  return run.exit_code == 1 && std::string_view(run.err).starts_with(kHeader) &&
         run.err.find("\nfatal:") == std::string::npos && run.err.find("\nerror:") == std::string::npos;
}

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The path's folder and last component.
std::pair<std::string, std::string> split_leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Reads the file or link `path` of the tree into a blob; none when it is
// neither (or went).
Result<std::optional<FileRecord>> read_record(const objects::Store& store, int root_fd, const std::string& path) {
  const auto [folder, leaf] = split_leaf(path);
  util::Fd dir{open_folder_beneath(root_fd, folder)};
  if (dir.fd < 0) return std::nullopt;
  const int64_t before = now_ns();
  struct stat st {};
  if (::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FileRecord record = stat_record(st);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    const ssize_t n = ::readlinkat(dir.fd, leaf.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return Unexpected(Error::io_text("a link changed while it was recorded"));
    target.resize(static_cast<size_t>(n));
    auto id = store.write("blob", target);
    if (!id) return Unexpected(id.error());
    record.id = *id;
  } else if (S_ISREG(st.st_mode)) {
    auto id = store.write_file_blob(dir.fd, leaf, record.size);
    if (!id) return Unexpected(id.error());
    record.id = *id;
  } else {
    return std::nullopt;
  }
  record.racy = std::max(record.mtime_ns, record.ctime_ns) + kRacyNs >= before;
  return record;
}

// Records `path` (a folder of that name before goes).
void record(TreeCache& cache, const std::string& path, const FileRecord& r) {
  if (cache.has_below(path)) cache.remove(path);
  cache.set(path, r);
}

// Reads the file or link `path` of the tree and records it; false when it is
// neither (or went).
Result<bool> record_file(TreeCache& cache, const objects::Store& store, int root_fd, const std::string& path) {
  auto read = read_record(store, root_fd, path);
  if (!read) return Unexpected(read.error());
  if (!*read) return false;
  record(cache, path, **read);
  return true;
}

// Paths given to git as arguments go in groups well below the system's
// bound on a command line.
constexpr size_t kChunkBytes = 128 * 1024;
std::vector<std::vector<std::string>> in_chunks(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> out;
  size_t bytes = kChunkBytes;
  for (const auto& path : paths) {
    if (bytes + path.size() + 1 > kChunkBytes) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(path);
    bytes += path.size() + 1;
  }
  return out;
}

// Which of `paths` (new to the record) git would add: its exclude rules,
// with the .vekignore lines on the command line where no "!" line undoes
// them, against an empty index. A folder is answered with the files in it;
// a repository of its own with its name and a "/". None when git failed.
Result<std::optional<std::vector<std::string>>> not_ignored(const fs::path& git_dir, const fs::path& work_tree,
                                                             const std::string& vekignore,
                                                             const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"ls-files", "-z", "--others", "--exclude-standard"};
  push_excludes(args, vekignore);
  args.push_back("--");
  std::vector<std::string> out;
  for (const auto& chunk : in_chunks(paths)) {
    std::vector<std::string> with = args;
    with.insert(with.end(), chunk.begin(), chunk.end());
    auto listed = git_ops::git(git_dir, work_tree, with, std::nullopt, {},
                               {{"GIT_INDEX_FILE", (git_dir / "vek-empty-index").string()}});
    if (!listed) return Unexpected(listed.error());
    if (listed->exit_code != 0) return std::nullopt;
    for (auto& path : split_nul(listed->out)) out.push_back(std::move(path));
  }
  return out;
}

// The exclude sources git reads for a path of the tree, compiled, to find
// the new paths no pattern of any source names at all: git leaves those
// in, and is asked only about the others. A source that does not compile
// names everything.
class PatternSources {
 public:
  PatternSources(const fs::path& git_dir, const fs::path& real_tree, const std::string& vekignore)
      : real_tree_(real_tree) {
    add(real_tree, vekignore);
    add(real_tree, util::read_file_bounded(git_dir / "info" / "exclude", kMaxPatternFile * 4).value_or(""));
    add(real_tree,
        util::read_file_bounded(git_ops::snapshot_exclude_file(git_dir), kMaxPatternFile * 4).value_or(""));
  }
  // True when no pattern names `path` (a file) or a folder on its way.
  bool names_nothing(const std::string& path) {
    if (broken_) return false;
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The .gitignore of every folder from the top down to the file's.
    std::string folder;
    for (size_t i = 0; i + 1 <= parts.size(); ++i) {
      if (!gitignore_of(folder)) return false;
      if (i + 1 < parts.size()) folder += (folder.empty() ? "" : "/") + parts[i];
    }
    for (const auto& [base, rules] : rules_) {
      std::vector<std::string> rel;
      size_t skip = base.empty() ? 0 : static_cast<size_t>(std::count(base.begin(), base.end(), '/')) + 1;
      if (!base.empty() && !(path.starts_with(base + "/"))) continue;
      for (size_t i = skip; i < parts.size(); ++i) {
        rel.push_back(parts[i]);
        if (rules.matched_rel(rel, i + 1 < parts.size()) != tool::GitignoreRules::Match::None) return false;
        // A pattern for folders only might name the leaf as a folder too:
        // git would not, but asking costs nothing then.
        if (i + 1 == parts.size() && rules.matched_rel(rel, true) != tool::GitignoreRules::Match::None) return false;
      }
    }
    return true;
  }

 private:
  void add(const fs::path& base, const std::string& text, const std::string& rel = "") {
    if (text.empty()) return;
    auto rules = tool::GitignoreRules::compile(base, text);
    if (!rules) {
      broken_ = true;
      return;
    }
    rules_.emplace_back(rel, std::move(*rules));
  }
  // Loads the .gitignore of `folder` (relative) once; false when it cannot
  // be used.
  bool gitignore_of(const std::string& folder) {
    if (!seen_.insert(folder).second) return !broken_;
    const fs::path dir = folder.empty() ? real_tree_ : real_tree_ / folder;
    add(dir, read_patterns(dir, ".gitignore"), folder);
    return !broken_;
  }
  fs::path real_tree_;
  bool broken_ = false;
  std::set<std::string> seen_;
  std::vector<std::pair<std::string, tool::GitignoreRules>> rules_;  // base folder (relative), rules
};

// New files at most this large are read at once and asked about later
// (see FastOutcome::deferred).
constexpr uint64_t kDeferBelow = 1 << 20;

struct FastOutcome {
  bool done = false;  // false: git is to make the update
  bool nested_changed = false;
  bool large_changed = false;
  // New files read already, whose ignore answer is asked for while the
  // tool runs: those git would add join the record before the commit.
  std::vector<std::pair<std::string, FileRecord>> deferred;
};

// The update made without git's index: the paths that may have changed
// (all of the tree's when `walk`) are compared with the recorded files;
// files changed are read, files gone leave, and the new paths git does not
// ignore are read and recorded. `nested` gains the repositories found.
Result<FastOutcome> stage_fast(TreeCache& cache, TreeWatcher* watcher, uint64_t& walks, const fs::path& git_dir,
                               const fs::path& work_tree, const fs::path& real_tree, const std::string& vekignore,
                               std::vector<std::string>& nested, bool walk, bool defer, bool& taken,
                               uint64_t max_bytes, std::set<std::string>& large) {
  FastOutcome out;
  // A file over the size bound is left out (and named as such); one that
  // shrank below it is still in git's exclude file, so git makes the update.
  const auto too_large = [&](const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= max_bytes) return false;
    cache.remove(path);
    if (large.insert(path).second) out.large_changed = true;
    return true;
  };
  std::vector<std::string> suspects;
  if (watcher) {
    TreeWatcher::Changes hinted = watcher->take();
    taken = true;
    if (hinted.walk) {
      // Ignore rules that changed may hide recorded files: git decides.
      if (hinted.why == "ignore rules changed") return out;
      walk = true;
    }
    suspects = std::move(hinted.paths);
  }
  util::Fd root{::open(real_tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (root.fd < 0) return out;
  const auto known_nested = [&](const std::string& path) {
    return std::any_of(nested.begin(), nested.end(),
                       [&](const std::string& n) { return path.starts_with(n) || path + "/" == n; });
  };
  const auto add_nested = [&](const std::string& folder) {
    if (std::find(nested.begin(), nested.end(), folder) == nested.end()) {
      nested.push_back(folder);
      out.nested_changed = true;
    }
  };
  if (walk) {
    ++walks;
    StatWalk found = stat_walk(root.fd, cache, "", kMaxNestedWalk, kWalkThreads);
    if (!found.complete) return out;
    suspects = std::move(found.suspects);
    for (const auto& n : found.nested) add_nested(n);
  }
  const objects::Store store(git_dir);
  std::vector<std::string> fresh;  // paths new to the record: git says which are ignored
  // `depth` 0: a folder with recorded files below is compared as a whole.
  std::function<Result<bool>(const std::string&, int)> look = [&](const std::string& path, int depth) -> Result<bool> {
    if (path.empty() || has_git_component(path) || known_nested(path)) return true;
    if (path.ends_with(".gitignore") && (path == ".gitignore" || path.ends_with("/.gitignore"))) return false;
    const auto [folder, leaf] = split_leaf(path);
    util::Fd dir{open_folder_beneath(root.fd, folder)};
    struct stat st {};
    if (dir.fd < 0 || ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      cache.remove(path);
      return true;
    }
    if (S_ISDIR(st.st_mode)) {
      struct stat git {};
      util::Fd inner{::openat(dir.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (inner.fd >= 0 && ::fstatat(inner.fd, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0) {
        cache.remove(path);
        add_nested(path + "/");
        return true;
      }
      if (cache.find(path)) cache.remove(path);  // a file became a folder
      if (!cache.has_below(path)) {
        fresh.push_back(path);
        return true;
      }
      if (depth > 0) return false;
      StatWalk below = stat_walk(root.fd, cache, path, kMaxNestedWalk, kWalkThreads);
      if (!below.complete) return false;
      for (const auto& n : below.nested) add_nested(n);
      for (const auto& s : below.suspects) {
        auto looked = look(s, depth + 1);
        if (!looked || !*looked) return looked;
      }
      return true;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      cache.remove(path);
      return true;
    }
    if (too_large(path, st)) return true;
    if (large.contains(path)) return false;
    const FileRecord* known = cache.find(path);
    if (known && same_stat(*known, st) && !cache.has_below(path)) return true;
    if (!known) {
      cache.remove(path);  // a folder became a file
      fresh.push_back(path);
      return true;
    }
    // Recorded before: it stays recorded, whatever the ignore rules say.
    auto recorded = record_file(cache, store, root.fd, path);
    if (!recorded) return Unexpected(recorded.error());
    if (!*recorded) cache.remove(path);
    return true;
  };
  for (const auto& path : suspects) {
    auto looked = look(path, 0);
    if (!looked) return Unexpected(looked.error());
    if (!*looked) return out;
  }
  // Many new paths at once (a build, an unpacked archive) go through git.
  if (fresh.size() > kMaxNewPaths) return out;
  if (defer) {
    // Small new files (not folders) are read now; git's answer on them
    // comes later.
    std::vector<std::string> now;
    for (auto& path : fresh) {
      const auto [folder, leaf] = split_leaf(path);
      util::Fd dir{open_folder_beneath(root.fd, folder)};
      struct stat st {};
      if (dir.fd >= 0 && ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (S_ISLNK(st.st_mode) ||
           (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= std::min<uint64_t>(kDeferBelow, max_bytes)))) {
        auto read = read_record(store, root.fd, path);
        if (!read) return Unexpected(read.error());
        if (*read) out.deferred.emplace_back(path, **read);
        continue;
      }
      now.push_back(std::move(path));
    }
    fresh = std::move(now);
  }
  if (!fresh.empty()) {
    auto listed = not_ignored(git_dir, work_tree, vekignore, fresh);
    if (!listed) return Unexpected(listed.error());
    if (!*listed) return out;
    for (const auto& path : **listed) {
      if (path.ends_with('/')) {
        const std::string folder = path.substr(0, path.size() - 1);
        if (!folder.empty() && !has_git_component(folder)) {
          cache.remove(folder);
          add_nested(path);
        }
        continue;
      }
      if (path.empty() || path.front() == '/' || has_git_component(path) || known_nested(path)) continue;
      {
        const auto [folder, leaf] = split_leaf(path);
        util::Fd dir{open_folder_beneath(root.fd, folder)};
        struct stat st {};
        if (dir.fd >= 0 && ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && too_large(path, st))
          continue;
      }
      auto recorded = record_file(cache, store, root.fd, path);
      if (!recorded) return Unexpected(recorded.error());
    }
  }
  out.done = true;
  return out;
}

// The recorded files as git's index holds them after an update that began
// at `started`, with their stat now; a file changed since the update began
// is marked to be read again.
std::optional<TreeCache> cache_from_index(const fs::path& git_dir, const fs::path& work_tree, const fs::path& real_tree,
                                          std::chrono::system_clock::time_point started) {
  auto listed = git_ops::git(git_dir, work_tree, {"ls-files", "-z", "--stage"});
  if (!listed || listed->exit_code != 0) return std::nullopt;
  const int64_t since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count() - kRacyNs;
  TreeCache cache;
  for (const auto& entry : split_nul(listed->out)) {
    // "<mode> <object> <stage>\t<path>"
    const size_t tab = entry.find('\t');
    if (tab == std::string::npos || tab < 49) return std::nullopt;
    const std::string path = entry.substr(tab + 1);
    uint32_t mode = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + 6, mode, 8);
    auto id = objects::from_hex(std::string_view(entry).substr(7, 40));
    if (ec != std::errc{} || !id) return std::nullopt;
    if (mode != objects::kModeFile && mode != objects::kModeExec && mode != objects::kModeLink) continue;
    if (path.empty() || has_git_component(path)) continue;
    struct stat st {};
    FileRecord record;
    if (::lstat((real_tree / path).c_str(), &st) == 0) record = stat_record(st);
    record.mode = mode;
    record.id = *id;
    record.racy = record.size == 0 && record.ino == 0 ? true : std::max(record.mtime_ns, record.ctime_ns) >= since;
    cache.set(path, record);
  }
  return cache;
}
}  // namespace

Result<void> ShadowCheckpoint::stage(State& st, const fs::path& git_dir, const fs::path& work_tree,
                                     std::optional<uint64_t> turn, std::stop_token stop) {
  // Git walks the tree itself, with no pathspec, or reads only the paths
  // the watcher names; what it must leave out is in its exclude files: the
  // rewind-ignore patterns in info/exclude, and in the snapshot exclude
  // file the project's .vekignore and .git/info/exclude lines, ".git" at
  // any depth, and the repositories nested in the project (git would record
  // those as links to commits it does not have, or refuse them). Paths
  // reach git only on its standard input, as literal pathspecs.
  std::error_code ec;
  // The pattern files are read through folders opened without following
  // links, from the work tree's real path.
  fs::path real_tree = fs::canonical(work_tree, ec);
  if (ec) real_tree = work_tree;
  const std::string vekignore = read_patterns(real_tree, ".vekignore");
  std::string base_excludes = "# written by vek for each snapshot\n.git\n";
  append_lines(base_excludes, vekignore);
  if (fs::is_directory(fs::symlink_status(real_tree / ".git", ec)))
    append_lines(base_excludes, read_patterns(real_tree / ".git" / "info", "exclude"));
  std::vector<std::string> nested;
  for (auto& known : read_nested(git_dir))
    if (fs::exists(fs::symlink_status(work_tree / known / ".git", ec))) nested.push_back(std::move(known));
  if (!st.large_loaded) {
    st.large = read_large(git_dir);
    st.large_loaded = true;
  }

  const auto write_excludes = [&]() -> Result<void> {
    std::sort(nested.begin(), nested.end());
    nested.erase(std::unique(nested.begin(), nested.end()), nested.end());
    std::string excludes = base_excludes;
    std::string record;
    for (const auto& n : nested) {
      record += n + '\0';
      if (auto line = literal_folder_pattern(n.substr(0, n.size() - 1))) excludes += *line + "\n";
    }
    // Files over the size bound: git must not even read them.
    for (const auto& path : st.large)
      if (auto line = literal_file_pattern(path)) excludes += *line + "\n";
    const fs::path exclude_file = git_ops::snapshot_exclude_file(git_dir);
    if (util::read_file_bounded(exclude_file, kMaxPatternFile * 4).value_or("") != excludes)
      if (auto wrote = util::atomic::atomic_write(exclude_file, excludes); !wrote) return wrote;
    const fs::path nested_file = git_dir / "vek-nested";
    if (util::read_file_bounded(nested_file, kMaxPatternFile * 4).value_or("") != record)
      if (auto wrote = util::atomic::atomic_write(nested_file, record); !wrote) return wrote;
    std::string large_record;
    for (const auto& path : st.large) large_record += path + '\0';
    const fs::path large_file = git_dir / "vek-large";
    if (util::read_file_bounded(large_file, kMaxPatternFile * 4).value_or("") != large_record)
      if (auto wrote = util::atomic::atomic_write(large_file, large_record); !wrote) return wrote;
    return {};
  };
  if (auto wrote = write_excludes(); !wrote) return wrote;
  const fs::path applied_file = git_dir / "vek-excludes-applied";
  const auto applied_text = [&] {
    return util::read_file_bounded(git_dir / "info" / "exclude", kMaxPatternFile * 4).value_or("") + '\0' +
           util::read_file_bounded(git_ops::snapshot_exclude_file(git_dir), kMaxPatternFile * 4).value_or("");
  };
  const bool excludes_changed =
      util::read_file_bounded(applied_file, kMaxPatternFile * 8).value_or("") != applied_text();

  // The last snapshot's number, tree and recorded modes, read once and then
  // kept as this process records them; read again, while git stages the
  // tree, when what the index holds is not known.
  std::future<Result<git_ops::GitRun>> head_read;
  if (!st.head.known) {
    // A repository without a commit needs no git to say so.
    auto head = objects::read_head(git_dir);
    if (head && !head->commit) st.head = Head{.known = true};
  }
  if (!st.head.known || (!st.index_known && !st.cache)) {
    st.index_known = false;
    head_read = std::async(std::launch::async, [git_dir, work_tree] {
      return git_ops::git(git_dir, work_tree, {"log", "-1", "--format=%H%x00%T%x00%s%x00%b"});
    });
  }
  const auto take_head = [&]() -> Result<void> {
    if (!head_read.valid()) return {};
    auto head = head_read.get();
    if (!head) return Unexpected(head.error());
    st.head = Head{};
    st.head.known = true;
    const auto fields = split_nul(head->out);
    if (head->exit_code == 0 && fields.size() >= 3 && fields[0].size() >= 40) {
      st.head.exists = true;
      st.head.tree = fields[1];
      st.head.index = parse_checkpoint_subject(fields[2]).index;
      if (st.head.index == 0) {
        auto count = git_ops::commit_count(git_dir, work_tree);
        if (!count) return Unexpected(count.error());
        st.head.index = *count;
      }
      if (fields.size() >= 4)
        for (auto& [path, mode] : parse_modes(fields[3])) st.head.modes[path] = mode;
    }
    return {};
  };

  // With the recorded files known, the update is made here: the changed
  // paths (the watcher's, or those a stat walk finds) are read and their
  // blobs written, git only telling which new paths are ignored. Doubt of
  // the ignore rules, or a bound reached, leaves the update to git.
  bool fast_walk = st.walk_due || !st.watcher || work_tree != st.watched;
  if (turn && st.last_turn && *st.last_turn != *turn) fast_walk = true;
  if (!st.cache_loaded) {
    st.cache_loaded = true;
    st.cache = load_tree_cache(git_dir);
  }
  bool taken = false;  // the watcher's changes were taken: git must walk
  if (st.cache && !st.staged_by_git && !excludes_changed) {
    auto fast = stage_fast(*st.cache, st.watcher.get(), st.walks, git_dir, work_tree, real_tree, vekignore, nested,
                           fast_walk, true, taken, st.max_file_bytes, st.large);
    if (fast && fast->done) {
      if (auto head = take_head(); !head) return head;
      if (fast->nested_changed || fast->large_changed) {
        if (auto wrote = write_excludes(); !wrote) return wrote;
        if (auto wrote = util::atomic::atomic_write(applied_file, applied_text()); !wrote) return wrote;
      }
      for (auto& d : fast->deferred) st.deferred.push_back(std::move(d));
      st.vekignore = vekignore;
      st.index_known = false;
      st.walk_due = false;
      if (turn) st.last_turn = turn;
      return {};
    }
    if (!fast) return Unexpected(fast.error());
  }
  const auto stage_started = std::chrono::system_clock::now();

  // The watcher's paths serve when nothing casts doubt on them: the tree is
  // walked by the first update, after a restore, at the first snapshot of
  // each turn (so what no event tells of, such as a write through a shared
  // mapping, is found within a turn), when the exclude files changed, and
  // whenever the watcher cannot vouch for its paths.
  bool walk = taken || st.walk_due || !st.index_known || excludes_changed || !st.watcher || work_tree != st.watched;
  if (turn && st.last_turn && *st.last_turn != *turn) walk = true;
  TreeWatcher::Changes hinted;
  if (st.watcher) hinted = st.watcher->take();
  if (hinted.walk) walk = true;

  std::vector<std::pair<char, std::string>> changed;
  std::vector<std::string> attribute_only;  // named by the watcher, not staged by git
  if (!walk) {
    std::vector<std::string> present, missing;
    for (auto& path : hinted.paths) {
      if (has_git_component(path)) continue;
      if (std::any_of(nested.begin(), nested.end(),
                      [&](const std::string& n) { return path.starts_with(n) || path + "/" == n; }))
        continue;
      if (!exists_beneath(work_tree, path)) {
        missing.push_back(std::move(path));
        continue;
      }
      // A file over the size bound leaves the index and is excluded; one
      // that shrank below it is no longer.
      struct stat file {};
      if (::lstat((real_tree / path).c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
          static_cast<uint64_t>(file.st_size) > st.max_file_bytes) {
        st.large.insert(path);
        missing.push_back(std::move(path));
        continue;
      }
      st.large.erase(path);
      present.push_back(std::move(path));
    }
    if (auto wrote = write_excludes(); !wrote) return wrote;
    if (auto wrote = util::atomic::atomic_write(applied_file, applied_text()); !wrote) return wrote;
    const std::vector<std::string> common = {"--pathspec-from-file=-", "--pathspec-file-nul"};
    if (!present.empty()) {
      // For a few paths, looking at every entry's file in threads first
      // (the preload) costs more than it saves.
      std::vector<std::string> args = {"-c", "core.preloadIndex=false", "add", "-A", "--verbose"};
      args.insert(args.end(), common.begin(), common.end());
      auto added = git_ops::git(git_dir, work_tree, args, nul_joined(present));
      if (!added) return Unexpected(added.error());
      if (added->exit_code == 0 || only_ignored_named(*added)) parse_verbose(added->out, changed);
      else walk = true;  // a new repository without commits, say: the walk finds it
    }
    if (!missing.empty() && !walk) {
      // Gone from the tree: every recorded path at or below each leaves.
      std::vector<std::string> args = {"rm", "--cached", "-r", "-f", "--ignore-unmatch"};
      args.insert(args.end(), common.begin(), common.end());
      auto removed = git_ops::git(git_dir, work_tree, args, nul_joined(missing));
      if (!removed) return Unexpected(removed.error());
      if (removed->exit_code == 0) parse_verbose(removed->out, changed);
      else walk = true;
    }
    if (!walk) attribute_only = std::move(present);
  }

  // A walk looks for files with unusual permission bits at the same time.
  std::future<std::optional<std::vector<std::string>>> mode_scan;
  if (walk) {
    changed.clear();
    attribute_only.clear();
    ++st.walks;
    mode_scan = std::async(std::launch::async, [real_tree] { return unusual_modes(real_tree, kMaxNestedWalk); });
    // Files over the size bound are excluded before git reads the tree,
    // and leave the index if an earlier snapshot held them.
    if (auto large = large_files(real_tree, st.max_file_bytes, kMaxNestedWalk)) st.large = std::move(*large);
    if (auto wrote = write_excludes(); !wrote) return wrote;
    if (auto wrote = util::atomic::atomic_write(applied_file, applied_text()); !wrote) return wrote;
    if (!st.large.empty()) {
      std::string listed;
      for (const auto& path : st.large) listed += path + '\0';
      auto removed = git_ops::git(git_dir, work_tree,
                                  {"rm", "--cached", "-r", "-f", "-q", "--ignore-unmatch", "--pathspec-from-file=-",
                                   "--pathspec-file-nul"},
                                  listed);
      if (!removed) return Unexpected(removed.error());
    }
    const auto add = [&]() -> Result<std::vector<std::pair<char, std::string>>> {
      auto added = git_ops::git(git_dir, work_tree, {"add", "-A", "--verbose"}, std::nullopt, stop);
      if (!added) return Unexpected(added.error());
      if (added->exit_code != 0) return Unexpected(git_ops::failure({"add", "-A"}, added->exit_code));
      std::vector<std::pair<char, std::string>> out;
      parse_verbose(added->out, out);
      return out;
    };
    auto all = add();
    if (!all) {
      // A new repository inside the project without a commit makes the add
      // fail: find the new ones among the untracked folders, leave them out
      // and add again.
      auto untracked =
          git_ops::git(git_dir, work_tree, {"ls-files", "-z", "--others", "--exclude-standard", "--directory"});
      if (!untracked) return Unexpected(untracked.error());
      for (const auto& path : split_nul(untracked->out))
        if (path.ends_with('/')) find_nested(work_tree, path, nested);
      if (auto wrote = write_excludes(); !wrote) return wrote;
      all = add();
      if (!all) return Unexpected(all.error());
    }
    changed = std::move(*all);
  }

  if (auto head = take_head(); !head) return head;

  // Repositories nested with commits of their own were added as links to
  // those commits: they leave the index and are left out from now on.
  // Recorded files that are ignored now leave it too; that is looked for
  // when the exclude files or a .gitignore changed since it was last done.
  // The .vekignore lines are given again on the command line, where no
  // .gitignore "!" line can undo them.
  std::string remove;
  bool look_for_ignored = excludes_changed;
  for (const auto& [kind, path] : changed) {
    if (path.empty() || path.front() == '/') continue;
    if (kind == 'A' && fs::is_directory(fs::symlink_status(work_tree / path, ec)) &&
        fs::exists(fs::symlink_status(work_tree / path / ".git", ec))) {
      remove += path + '\0';
      nested.push_back(path + "/");
    }
    if (path == ".gitignore" || path.ends_with("/.gitignore")) look_for_ignored = true;
  }
  if (!remove.empty())
    if (auto wrote = write_excludes(); !wrote) return wrote;
  if (look_for_ignored) {
    std::vector<std::string> args = {"ls-files", "-z", "--cached", "--ignored", "--exclude-standard"};
    push_excludes(args, vekignore);
    auto ignored = git_ops::git(git_dir, work_tree, args);
    if (!ignored) return Unexpected(ignored.error());
    if (ignored->exit_code != 0) return Unexpected(git_ops::failure({"ls-files", "--ignored"}, ignored->exit_code));
    remove += ignored->out;
  }
  if (!remove.empty()) {
    auto removed = git_ops::run_git(git_dir, work_tree, {"update-index", "-z", "--force-remove", "--stdin"}, remove);
    if (!removed) return Unexpected(removed.error());
    for (const auto& path : split_nul(remove)) changed.emplace_back('D', path);
  }
  if (look_for_ignored)
    if (auto wrote = util::atomic::atomic_write(applied_file, applied_text()); !wrote) return wrote;

  // The permission bits git does not keep. A walk reads those of every
  // file in the index (git tells of no change of bits alone); otherwise
  // those of the files added or changed, of the files recorded before, and
  // of the staged files whose bits alone the watcher saw change.
  std::map<std::string, mode_t> modes;
  const auto note_mode = [&](const std::string& path) {
    struct stat st {};
    if (::lstat((work_tree / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && !default_mode(st.st_mode & 07777))
      modes[path] = st.st_mode & 07777;
    else
      modes.erase(path);
  };
  // Of the files with such bits, those in the index.
  const auto note_staged = [&](const std::vector<std::string>& paths) -> Result<void> {
    if (paths.empty()) return {};
    auto listed = git_ops::git(git_dir, work_tree, {"ls-files", "-z", "--cached"});
    if (!listed) return Unexpected(listed.error());
    if (listed->exit_code != 0) return Unexpected(git_ops::failure({"ls-files", "--cached"}, listed->exit_code));
    const std::set<std::string> wanted(paths.begin(), paths.end());
    for (const auto& path : split_nul(listed->out))
      if (wanted.contains(path)) note_mode(path);
    return {};
  };
  if (walk) {
    // Few files have such bits: a walk of the tree finds them, and the index
    // is listed only when there are some (past the walk's bound, every
    // file in the index is looked at).
    if (auto unusual = mode_scan.get()) {
      if (auto noted = note_staged(*unusual); !noted) return noted;
    } else {
      auto tracked = git_ops::git(git_dir, work_tree, {"ls-files", "-z", "--cached"});
      if (!tracked) return Unexpected(tracked.error());
      if (tracked->exit_code != 0) return Unexpected(git_ops::failure({"ls-files", "--cached"}, tracked->exit_code));
      for (const auto& path : split_nul(tracked->out)) note_mode(path);
    }
  } else {
    modes = st.modes;
    for (const auto& [path, mode] : st.modes) note_mode(path);
    std::set<std::string> staged;
    for (const auto& [kind, path] : changed) {
      if (path.empty() || path.front() == '/') continue;
      staged.insert(path);
      if (kind == 'D') modes.erase(path);
      else note_mode(path);
    }
    // A file whose bits alone changed is staged already; only those with
    // bits worth recording are looked up.
    std::vector<std::string> unusual;
    for (const auto& path : attribute_only) {
      struct stat st {};
      if (staged.contains(path) || modes.contains(path)) continue;
      if (::lstat((work_tree / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && !default_mode(st.st_mode & 07777))
        unusual.push_back(path);
    }
    if (auto noted = note_staged(unusual); !noted) return noted;
  }

  if (!st.index_known) {
    // Whether the index differs from the last snapshot is not known (a new
    // process, or after a restore): the commit compares the index's tree,
    // which it writes anyway, with the last snapshot's.
    st.index_ahead = true;
    st.ahead_unsure = true;
  } else if (!changed.empty()) {
    st.index_ahead = true;
    st.ahead_unsure = false;
  }
  st.index_known = true;
  st.modes = std::move(modes);
  st.walk_due = false;
  if (turn) st.last_turn = turn;
  // The recorded files as the index now holds them, for the updates after
  // this one.
  st.cache = cache_from_index(git_dir, work_tree, real_tree, stage_started);
  st.deferred.clear();
  st.staged_by_git = true;
  return {};
}

Result<void> ShadowCheckpoint::snap_in(const fs::path& work_tree, std::string_view label, uint64_t turn) {
  // A failed commit of the snapshot before is reported, after this one is
  // taken: this one holds everything the index held then. A commit made
  // from the index is waited for: the branch moves only in order.
  Result<void> earlier = settle_index();
  State& st = *state_;
  if (auto done = settle_fast(); !done && earlier) earlier = done;
  if (st.staged_by_git) {
    if (auto settled = settle(); !settled && earlier) earlier = settled;
    st.staged_by_git = false;
  }
  auto staged = stage(st, git_dir_, work_tree, turn);
  if (!staged) {
    // What this process knew of the index is no longer sure.
    st.index_known = false;
    st.walk_due = true;
    return staged;
  }
  if (!st.staged_by_git) {
    // The commit is made while the tool runs; the next use of the
    // repository waits for it (see settle_fast).
    st.cache_writer = std::jthread([state = state_.get(), git_dir = git_dir_, work_tree, turn,
                                    label = std::string(label)] {
      if (auto made = commit_fast(*state, git_dir, work_tree, turn, label); !made) {
        state->fast_error = made.error();
        state->walk_due = true;
      }
    });
    return earlier;
  }
  if (!st.index_ahead && st.modes == st.head.modes) return earlier;

  std::string message = fmt::format("checkpoint-{}: t{}: {}", st.head.index + 1, turn, label);
  if (!st.modes.empty()) {
    message += "\n\n";
    for (const auto& [path, mode] : st.modes)
      message += fmt::format("{}{:04o} {}\n", kModePrefix, mode, escape_path(path));
  }
  // The index now holds the tree as it is; the commit is made from the
  // index alone, so it runs while the tool goes on changing files. Once
  // its trees are written the next snapshot may use the index; the commit
  // follows the one before it (it is that one's child).
  auto job = std::make_shared<Job>();
  if (st.ahead_unsure && st.modes == st.head.modes) {
    job->head_before = st.head;
    job->same_trees = st.head.exists ? std::vector<std::string>{st.head.tree}
                                     : std::vector<std::string>{std::string(kEmptyTreeSha1), std::string(kEmptyTreeSha256)};
  }
  pending_ = std::jthread([git_dir = git_dir_, work_tree, message = std::move(message), parent = st.head.exists, job,
                           before = std::move(pending_), before_job = job_]() mutable {
    auto tree = git_ops::write_tree(git_dir, work_tree);
    const bool drop =
        tree && std::find(job->same_trees.begin(), job->same_trees.end(), *tree) != job->same_trees.end();
    if (!tree) job->tree_error = tree.error();
    job->dropped = drop;
    // The next snapshot may use the index now (and reads `dropped`).
    job->trees_written.set_value();
    if (before.joinable()) before.join();
    if (before_job && (before_job->tree_error || before_job->commit_error)) {
      // The chain broke before this one: its failure is the one to tell.
      job->commit_error = before_job->tree_error ? *before_job->tree_error : *before_job->commit_error;
    } else if (tree && !drop) {
      if (auto committed = git_ops::commit_tree(git_dir, work_tree, *tree, message, parent); !committed)
        job->commit_error = committed.error();
    }
    job->done.store(true, std::memory_order_release);
  });
  job_ = std::move(job);
  st.head.exists = true;
  st.head.index += 1;
  st.head.modes = st.modes;
  st.index_ahead = false;
  st.ahead_unsure = false;
  return earlier;
}

Result<void> ShadowCheckpoint::settle_fast() const {
  State& st = *state_;
  if (st.cache_writer.joinable()) st.cache_writer.join();
  if (!st.fast_error) return {};
  Error error = std::move(*st.fast_error);
  st.fast_error.reset();
  return Unexpected(std::move(error));
}

Result<void> ShadowCheckpoint::commit_fast(State& st, const fs::path& git_dir, const fs::path& work_tree,
                                           uint64_t turn, std::string_view label) {
  const objects::Store store(git_dir);
  if (!st.deferred.empty()) {
    // The new files git would add join the record: those no exclude
    // pattern names at all, and those git lists.
    std::error_code ec;
    fs::path real_tree = fs::canonical(work_tree, ec);
    if (ec) real_tree = work_tree;
    PatternSources sources(git_dir, real_tree, st.vekignore);
    std::set<std::string> wanted;
    std::vector<std::string> paths;
    for (const auto& [path, r] : st.deferred) {
      if (sources.names_nothing(path)) wanted.insert(path);
      else paths.push_back(path);
    }
    if (!paths.empty()) {
      auto listed = not_ignored(git_dir, work_tree, st.vekignore, paths);
      if (!listed) return Unexpected(listed.error());
      if (!*listed) return Unexpected(Error::cli("git could not tell which new files are ignored"));
      wanted.insert((*listed)->begin(), (*listed)->end());
    }
    // A file the tool removed (or replaced) since it was read is not listed
    // by git; it was there when the snapshot was taken, so git's exclude
    // rules are asked about its name alone, and the .vekignore lines
    // matched here.
    std::vector<std::string> gone;
    for (const auto& path : paths) {
      struct stat now {};
      if (!wanted.contains(path) && (::lstat((work_tree / path).c_str(), &now) != 0 ||
                                     (!S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode))))
        gone.push_back(path);
    }
    if (!gone.empty()) {
      // check-ignore takes no literal pathspecs: a leading "./" keeps a
      // name such as ":(top)x" from reading as pathspec magic, and git
      // matches the rest as it stands.
      std::string input;
      for (const auto& path : gone) input += "./" + path + '\0';
      std::set<std::string> skip;
      auto checked = git_ops::git(git_dir, work_tree, {"check-ignore", "--no-index", "-z", "--stdin"}, input, {}, {},
                                  false);
      if (!checked) return Unexpected(checked.error());
      if (checked->exit_code != 0 && checked->exit_code != 1)
        return Unexpected(git_ops::failure({"check-ignore"}, checked->exit_code));
      for (auto& path : split_nul(checked->out)) skip.insert(path.starts_with("./") ? path.substr(2) : path);
      std::vector<tool::GitignoreRules::Rejected> rejected;  // lines that do not compile are skipped
      auto rules = tool::GitignoreRules::compile(work_tree, st.vekignore, &rejected);
      for (const auto& path : gone) {
        const bool vekignored = rules && rules->matches_ignore(work_tree / path);
        if (!skip.contains(path) && !vekignored) wanted.insert(path);
      }
    }
    for (const auto& [path, r] : st.deferred)
      if (wanted.contains(path)) record(*st.cache, path, r);
    st.deferred.clear();
  }
  st.modes = st.cache->unusual_modes();
  auto root = st.cache->root(store);
  if (!root) return Unexpected(root.error());
  const std::string tree = objects::to_hex(*root);
  const bool same = st.head.exists ? tree == st.head.tree : tree == kEmptyTreeSha1;
  if (!same || st.modes != st.head.modes) {
    std::string message = fmt::format("checkpoint-{}: t{}: {}", st.head.index + 1, turn, label);
    if (!st.modes.empty()) {
      message += "\n\n";
      for (const auto& [path, mode] : st.modes)
        message += fmt::format("{}{:04o} {}\n", kModePrefix, mode, escape_path(path));
    }
    auto head = objects::read_head(git_dir);
    if (!head) return Unexpected(head.error());
    const auto when = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    auto commit = store.write("commit", objects::commit_body(*root, head->commit, when, message));
    if (!commit) return Unexpected(commit.error());
    if (auto moved = objects::update_head(git_dir, *head, *commit); !moved) {
      st.head.known = false;
      return moved;
    }
    st.head.exists = true;
    st.head.index += 1;
    st.head.tree = tree;
    st.head.modes = st.modes;
    st.cache->commit = *commit;
  }
  // The recorded files are saved for the next process of the session and
  // the next session of the tree, at most every few seconds: a record some
  // snapshots old costs the next process only a reading of the files
  // changed since, not a walk through git.
  const auto now = std::chrono::steady_clock::now();
  if (!st.cache_saved || now - *st.cache_saved >= kSaveCacheEvery) {
    (void)util::atomic::atomic_write(git_dir / kTreeCacheFile, st.cache->serialize());
    st.cache_saved = now;
  }
  return {};
}

Result<void> ShadowCheckpoint::settle_index() const {
  if (!job_) return {};
  job_->index_free.wait();
  if (job_->dropped) {
    state_->head = job_->head_before;
    job_->dropped = false;
  }
  // A failure is told (and what this process knew is read again) as soon
  // as it is seen; a commit still under way is waited for only later.
  if (job_->tree_error || (job_->done.load(std::memory_order_acquire) && job_->commit_error)) return settle();
  return {};
}

Result<void> ShadowCheckpoint::settle() const {
  if (pending_.joinable()) pending_.join();
  Result<void> fast = state_ ? settle_fast() : Result<void>{};
  if (!job_) return fast;
  if (job_->dropped) state_->head = job_->head_before;
  const std::shared_ptr<Job> job = std::move(job_);
  job_.reset();
  if (!job->tree_error && !job->commit_error) return fast;
  // What this process knew of the last snapshot is no longer sure.
  state_->head.known = false;
  state_->walk_due = true;
  return Unexpected(job->tree_error ? *job->tree_error : *job->commit_error);
}

std::vector<std::string> ShadowCheckpoint::uncovered() const { return read_nested(git_dir_); }

std::vector<std::string> ShadowCheckpoint::left_out() const {
  if (auto settled = settle_index(); !settled) return {};
  const auto large = state_->large_loaded ? state_->large : read_large(git_dir_);
  return std::vector<std::string>(large.begin(), large.end());
}

uint64_t ShadowCheckpoint::max_file_bytes() const { return state_->max_file_bytes; }

Result<std::vector<CheckpointEntry>> ShadowCheckpoint::list() const {
  if (auto settled = settle(); !settled) return Unexpected(settled.error());
  auto out = git_ops::git_output(git_dir_, work_tree_, {"log", "--reverse", "--format=%H|%ct|%s"});
  if (!out) return Unexpected(out.error());
  std::vector<CheckpointEntry> entries;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t bar1 = line.find('|');
    std::string_view sha = line.substr(0, bar1);
    std::string_view time, subject;
    if (bar1 != std::string_view::npos) {
      std::string_view after = line.substr(bar1 + 1);
      const size_t bar2 = after.find('|');
      time = after.substr(0, bar2);
      if (bar2 != std::string_view::npos) subject = after.substr(bar2 + 1);
    }
    auto parsed = parse_checkpoint_subject(subject);
    if (parsed.index == 0) continue;
    const uint64_t stamp = git_ops::parse_decimal(time).value_or(0);
    entries.push_back({std::string(sha), stamp, parsed.index, parsed.turn, std::move(parsed.label)});
  }
  return entries;
}

Result<void> ShadowCheckpoint::restore(uint64_t index, const fs::path& work_tree) {
  auto entries = list();
  if (!entries) return Unexpected(entries.error());
  const CheckpointEntry* target = nullptr;
  for (const auto& e : *entries)
    if (e.index == index) {
      target = &e;
      break;
    }
  if (!target) return Unexpected(Error::cli(fmt::format("checkpoint {} not found", index)));
  // The state being left becomes a snapshot of its own, so the restore can
  // itself be undone; a failure here stops the restore.
  const uint64_t turn = entries->back().turn.value_or(0);
  if (auto saved = snap_in(work_tree, fmt::format("before restore to #{}", index), turn); !saved)
    return Unexpected(saved.error());
  if (auto settled = settle(); !settled) return Unexpected(settled.error());
  // The index is set to the snapshot just taken, which equals the working
  // tree (snapshots made without the index leave it behind). Reading the
  // target's tree into it with -u writes its files and removes the ones the
  // target lacks;
  // HEAD and the branch stay where they are, so every snapshot stays listed.
  if (auto read = git_ops::run_git(git_dir_, work_tree, {"read-tree", "HEAD"}); !read) return read;
  // Git learns the stat of the files that equal it, so that only the files
  // that differ from the target are written.
  if (auto refreshed = git_ops::git(git_dir_, work_tree, {"update-index", "-q", "--refresh"}); !refreshed)
    return Unexpected(refreshed.error());
  if (auto read = git_ops::run_git(git_dir_, work_tree, {"read-tree", "-u", "--reset", target->sha}); !read)
    return read;
  // The index was put on an older snapshot: the next snapshot walks the
  // tree and compares with the last one whatever git reports.
  state_->index_known = false;
  state_->walk_due = true;
  // No snapshot holds a fifo, socket or device file, so git leaves them:
  // those made after the target's snapshot go, unless ignored (as git
  // leaves ignored files alone).
  {
    std::error_code canon_ec;
    const fs::path real = fs::canonical(work_tree, canon_ec);
    if (!canon_ec) {
      const tool::RootIgnoreFiles ignore(real);
      // The commit time can trail the snapshot it records by a moment (it
      // is written while the tool runs): a second of slack.
      const int64_t since = static_cast<int64_t>(target->timestamp) - 1;
      walk_entries(real, kMaxNestedWalk, [&](const std::string& rel, int dirfd, const char* name, const struct stat& st) {
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return;
        if (st.st_ctim.tv_sec < since && st.st_mtim.tv_sec < since) return;
        if (ignore.is_ignored(real / rel)) return;
        ::unlinkat(dirfd, name, 0);
      });
    }
  }
  // Then every file gets the permission bits it had: those the snapshot
  // recorded, else git's own (0644, or 0755 for an executable).
  auto body = git_ops::git(git_dir_, work_tree, {"log", "-1", "--format=%b", target->sha});
  if (!body) return Unexpected(body.error());
  std::map<std::string, mode_t> recorded;
  for (auto& [path, mode] : parse_modes(body->out)) recorded[path] = mode;
  auto staged = git_ops::git(git_dir_, work_tree, {"ls-files", "-z", "--stage"});
  if (!staged) return Unexpected(staged.error());
  std::error_code ec;
  const fs::path root = fs::canonical(work_tree, ec);
  if (ec) return Unexpected(Error::io(ec, work_tree.string()));
  for (const auto& entry : split_nul(staged->out)) {
    // "<mode> <object> <stage>\t<path>"
    const size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = entry.substr(tab + 1);
    const bool executable = entry.starts_with("100755");
    if (!entry.starts_with("100644") && !executable) continue;
    const auto it = recorded.find(path);
    const mode_t want = it != recorded.end() ? it->second : executable ? 0755 : 0644;
    struct stat st {};
    if (::lstat((root / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == want) continue;
    set_mode_beneath(root, path, want);
  }
  return {};
}

}  // namespace vek::checkpoint
