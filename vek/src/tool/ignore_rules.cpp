/*
 * Answers whether a path is hidden from the file tools by ignore files. Ignore text is compiled
 * into an ordered rule list, a path is split into components below the rules' folder, and the last
 * matching rule decides. RootIgnoreFiles loads .vekignore and the exclude file on construction and
 * a .gitignore when a path first needs it, keeping a stamp with each so that stale() can compare
 * with the disk later. check_path asks .vekignore first, then walks down from the git top.
 * ignore_for prefers the installed provider and otherwise builds a new RootIgnoreFiles.
 */
#include "tool/ignore_rules.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "util/files.hpp"
#include "util/path.hpp"

namespace vek::tool {

namespace fs = std::filesystem;

namespace {

// The path's components below `base`; nothing when it is not below it.
std::optional<std::vector<std::string>> relative_components(const fs::path& path,
                                                            const fs::path& base) {
  fs::path p = util::path::normalize(path);
  fs::path b = util::path::normalize(base);
  // Comparing whole components keeps /a/bc from counting as below /a/b. For base /a/b, the path
  // /a/b/c/d gives {c, d}, and /a/b itself gives an empty list, which callers must tell apart from
  // nullopt.
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    // A trailing slash yields an empty last component; skipping it makes /a/ and /a the same base.
    if (bi->empty()) continue;
    if (pi == p.end() || *pi != *bi) return std::nullopt;
    ++pi;
  }
  std::vector<std::string> out;
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) out.push_back(pi->string());
  return out;
}

constexpr std::uint64_t kMaxIgnoreFileBytes = 1024 * 1024;

// An ignore file of `folder`, compiled; like git, a link in its place is not
// followed, and a FIFO or device is never read. `stamp` receives the version
// looked at, taken before reading so that a change made meanwhile is seen
// as one later.
std::optional<GitignoreRules> load_file(const fs::path& folder, const fs::path& name, FileStamp& stamp,
                                        std::vector<GitignoreRules::Rejected>* rejected = nullptr) {
  fs::path file = folder / name;
  struct stat st {};
  const bool present = ::lstat(file.c_str(), &st) == 0;
  // The stamp is set before any early return, so an absent or unusable file is remembered too and
  // its later creation or change shows up in stale().
  stamp = present ? FileStamp::of_stat(st) : FileStamp{};
  if (!present || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = util::read_file_bounded(file, kMaxIgnoreFileBytes);
  if (!text) return std::nullopt;
  auto rules = GitignoreRules::compile(folder, *text, rejected);
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

// The top of the git work tree that holds `root` (the nearest folder at or
// above it with a `.git` entry): git applies the .gitignore files from
// there down. Without one, `root` itself.
fs::path git_top_of(const fs::path& root) {
  constexpr int kMaxLevels = 256;
  fs::path dir = root;
  for (int i = 0; i < kMaxLevels && dir.is_absolute(); ++i) {
    struct stat st {};
    // Any entry named .git counts, file or folder, since linked work trees and submodules have a
    // plain file there.
    if (::lstat((dir / ".git").c_str(), &st) == 0) return dir;
    // The file system root is its own parent; without this the loop would repeat there until the
    // level limit.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return root;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Guards g_provider, which may be replaced while another thread asks for an answer.
std::mutex g_provider_mutex;
IgnoreProvider g_provider;

}  // namespace

FileStamp FileStamp::of(const fs::path& file) {
  struct stat st {};
  // Any lstat failure, not just a missing file, gives the absent stamp.
  if (::lstat(file.c_str(), &st) != 0) return {};
  return of_stat(st);
}

FileStamp FileStamp::of_stat(const struct stat& st) {
  FileStamp s;
  s.present = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.ctime_ns = nanoseconds(st.st_ctim);
  return s;
}

std::expected<GitignoreRules, std::string> GitignoreRules::compile(const fs::path& base,
                                                                   std::string_view text,
                                                                   std::vector<Rejected>* rejected) {
  GitignoreRules out;
  out.base_ = base;
  // A UTF-8 byte order mark would otherwise become part of the first pattern.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t start = 0;
  size_t line_no = 0;
  while (start < text.size()) {
    // Blank and comment lines are counted as well, so a rejected line's number is its real place
    // in the file.
    ++line_no;
    size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                     : nl - start));
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // The carriage return goes before the spaces, or it would shield trailing spaces in a file
    // with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    if (line.front() == '!') {
      r.negate = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      // Only the backslash is dropped, so "\!x" becomes a rule for the literal name "!x" and does
      // not negate.
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      while (!line.empty() && line.back() == '/') line.pop_back();
    }
    if (line.empty()) continue;
    // The order of the stripping matters: the trailing slash is already gone, the leading one is
    // still there. So "build/" stays unanchored, while "/build" and "src/gen/" are anchored.
    r.anchored = line.find('/') != std::string::npos;
    while (!line.empty() && line.front() == '/') line.erase(0, 1);
    if (line.empty()) continue;
    auto compiled = glob::compile(line, {.backslash_escape = true, .strict_any_depth = false});
    if (!compiled) {
      if (!rejected) return std::unexpected(compiled.error());
      rejected->push_back({line_no, compiled.error()});
      continue;
    }
    r.pattern = std::move(compiled->components);
    out.rules_.push_back(std::move(r));
  }
  return out;
}

// An unanchored rule looks at the last component alone. Files below a matching folder are caught
// because matches_ignore and git_ignores also test the leading folders of a path.
bool GitignoreRules::rule_matches(const Rule& r, const std::vector<std::string>& rel) const {
  if (rel.empty()) return false;
  if (!r.anchored) {
    // A pattern without a slash matches a name at any depth.
    return r.pattern.size() == 1 && glob::match_components(r.pattern, {rel.back()}, true);
  }
  return glob::match_components(r.pattern, rel, true);
}

GitignoreRules::Match GitignoreRules::matched_rel(const std::vector<std::string>& rel,
                                                  bool is_dir) const {
  Match m = Match::None;
  // No early exit, since a later rule overrides an earlier one: with "*.log" then "!keep.log",
  // keep.log is first Ignore and ends as Whitelist.
  for (const auto& r : rules_) {
    if (r.dir_only && !is_dir) continue;
    if (rule_matches(r, rel)) m = r.negate ? Match::Whitelist : Match::Ignore;
  }
  return m;
}

GitignoreRules::Match GitignoreRules::matched(const fs::path& path, bool is_dir) const {
  auto rel = relative_components(path, base_);
  if (!rel) return Match::None;
  return matched_rel(*rel, is_dir);
}

bool GitignoreRules::matches_ignore(const fs::path& path) const {
  auto rel = relative_components(path, base_);
  if (!rel || rel->empty()) return false;
  std::error_code ec;
  bool leaf_dir = fs::is_directory(path, ec);
  std::vector<std::string> prefix;
  // Prefixes are tested from the top down and the first ignored one ends the walk. With "build/"
  // and "!build/keep", the path build/keep is already refused at {build}.
  for (size_t i = 0; i < rel->size(); ++i) {
    prefix.push_back((*rel)[i]);
    bool is_dir = i + 1 < rel->size() || leaf_dir;
    if (matched_rel(prefix, is_dir) == Match::Ignore) return true;
  }
  return false;
}

// Members are initialised in the order of their declaration. The stamps and the reject list must
// stay declared before the rules whose load_file call fills them, or their own initialisation
// would wipe what was written. The exclude file gets no reject list, so one bad line drops all of
// it.
RootIgnoreFiles::RootIgnoreFiles(const fs::path& root)
    : root_(util::path::normalize(root)),
      git_top_(git_top_of(root_)),
      vekignore_(load_file(root_, ".vekignore", vekignore_stamp_, &vekignore_rejects_)),
      exclude_(load_file(git_top_, fs::path(".git") / "info" / "exclude", exclude_stamp_)) {}

const GitignoreRules* RootIgnoreFiles::gitignore_in(const fs::path& folder) const {
  std::lock_guard l(cache_mutex_);
  auto it = cache_.find(folder);
  if (it == cache_.end()) {
    Loaded loaded;
    loaded.rules = load_file(folder, ".gitignore", loaded.stamp);
    it = cache_.emplace(folder, std::move(loaded)).first;
  }
  // The pointer stays valid after the lock is released: map nodes do not move, and entries are
  // neither erased nor replaced.
  return it->second.rules ? &*it->second.rules : nullptr;
}

// Only reports a change and reloads nothing; fresh rules need a new object. A .gitignore that was
// not looked up yet is not checked.
bool RootIgnoreFiles::stale() const {
  if (FileStamp::of(root_ / ".vekignore") != vekignore_stamp_) return true;
  if (FileStamp::of(git_top_ / ".git" / "info" / "exclude") != exclude_stamp_) return true;
  std::lock_guard l(cache_mutex_);
  for (const auto& [folder, loaded] : cache_)
    if (FileStamp::of(folder / ".gitignore") != loaded.stamp) return true;
  return false;
}

bool RootIgnoreFiles::git_ignores(const std::vector<std::string>& rel, bool leaf_is_dir) const {
  // Git walks down from the top: a folder it excludes is never entered.
  for (size_t i = 0; i < rel.size(); ++i) {
    const bool is_dir = i + 1 < rel.size() || leaf_is_dir;
    GitignoreRules::Match decision = GitignoreRules::Match::None;
    // The deepest .gitignore with a matching rule decides; each sees the
    // path relative to its own folder.
    for (size_t k = i + 1; k-- > 0 && decision == GitignoreRules::Match::None;) {
      fs::path folder = git_top_;
      for (size_t j = 0; j < k; ++j) folder /= rel[j];
      if (const GitignoreRules* rules = gitignore_in(folder))
        decision = rules->matched_rel({rel.begin() + static_cast<std::ptrdiff_t>(k),
                                       rel.begin() + static_cast<std::ptrdiff_t>(i) + 1},
                                      is_dir);
    }
    if (decision == GitignoreRules::Match::None && exclude_)
      decision = exclude_->matched_rel({rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(i) + 1}, is_dir);
    // A Whitelist answer clears just this prefix; the walk goes on to the next deeper one.
    if (decision == GitignoreRules::Match::Ignore) return true;
  }
  return false;
}

std::optional<std::string> RootIgnoreFiles::check_path(const fs::path& path) const {
  if (vekignore_ && vekignore_->matches_ignore(path)) return "path excluded by .vekignore";
  auto rel = relative_components(path, git_top_);
  if (!rel || rel->empty()) return std::nullopt;
  std::error_code ec;
  // The link itself is examined, so a link to a folder does not match a folders-only rule, as in
  // git.
  bool leaf_dir = fs::is_directory(fs::symlink_status(path, ec));
  if (git_ignores(*rel, leaf_dir)) return "path excluded by .gitignore";
  return std::nullopt;
}

void set_ignore_provider(IgnoreProvider provider) {
  std::lock_guard l(g_provider_mutex);
  g_provider = std::move(provider);
}

std::shared_ptr<const IgnoreCheck> ignore_for(const fs::path& workdir) {
  IgnoreProvider provider;
  {
    // The provider is copied under the lock and called outside it, so it may take long or call
    // set_ignore_provider without a deadlock.
    std::lock_guard l(g_provider_mutex);
    provider = g_provider;
  }
  if (provider) {
    // A null answer from the provider falls through to the default.
    if (auto check = provider(workdir)) return check;
  }
  return std::make_shared<RootIgnoreFiles>(util::path::normalize(workdir));
}

}  // namespace vek::tool
