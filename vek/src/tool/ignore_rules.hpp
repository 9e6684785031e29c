#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/glob_match.hpp"

struct stat;

namespace vek::tool {

// The compiled lines of one ignore file (git's syntax): globs with `*`, `?`,
// classes and `**`; a leading "/" or an inner "/" anchors to the file's
// folder; a trailing "/" matches folders only; "!" re-includes; "#" starts a
// comment; blank lines are skipped.
class GitignoreRules {
 public:
  enum class Match { None, Ignore, Whitelist };

  // A line that could not be compiled: its 1-based number and why.
  struct Rejected {
    size_t line = 0;
    std::string error;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  // `base` is the folder that holds the file. Without `rejected`, one bad
  // line fails the whole file; with it, bad lines are skipped, listed there,
  // and the other lines stay in force.
  static std::expected<GitignoreRules, std::string> compile(const std::filesystem::path& base,
                                                            std::string_view text,
                                                            std::vector<Rejected>* rejected = nullptr);

  // The answer of the last rule that matches the path itself.
  Match matched(const std::filesystem::path& path, bool is_dir) const;
  // The same for a path given as components below `base`.
  Match matched_rel(const std::vector<std::string>& rel, bool is_dir) const;
  // True when the path or one of its folders below `base` is ignored.
  bool matches_ignore(const std::filesystem::path& path) const;

 private:
  struct Rule {
    std::vector<glob::Component> pattern;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;
  };
  bool rule_matches(const Rule& r, const std::vector<std::string>& rel) const;

  std::filesystem::path base_;
  std::vector<Rule> rules_;
};

// What identifies one version of a file: absent, or its device, inode,
// modification time, change time and size, read without following a link.
struct FileStamp {
  bool present = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  static FileStamp of(const std::filesystem::path& file);
  // The stamp of what an lstat of the file found.
  static FileStamp of_stat(const struct stat& st);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The ignore answer the file tools consult for one working folder.
class IgnoreCheck {
 public:
  virtual ~IgnoreCheck() = default;
  // The refusal text ("path excluded by .gitignore" or "path excluded by
  // .vekignore") when the path is excluded.
  virtual std::optional<std::string> check_path(const std::filesystem::path& path) const = 0;
  bool is_ignored(const std::filesystem::path& path) const { return check_path(path).has_value(); }
};

// The ignore files of a working folder: `.vekignore` at its top first (its
// exclusions cannot be undone), then the `.gitignore` files as git reads
// them, from the top of the git work tree that holds the folder (the
// folder itself when it is in none): one in every folder, a deeper file overriding the ones above it, a
// folder that is excluded hiding everything below it (no "!" re-includes a
// file inside it), and `.git/info/exclude` below them all. Files that fail to
// compile, that are links, or that are larger than 1 MiB are not used.
class RootIgnoreFiles : public IgnoreCheck {
 public:
  // A `.vekignore` line that does not compile is skipped (see
  // vekignore_rejects) and its other lines stay in force.
  explicit RootIgnoreFiles(const std::filesystem::path& root);
  std::optional<std::string> check_path(const std::filesystem::path& path) const override;

  const std::filesystem::path& root() const { return root_; }
  // True when an ignore file read so far, or looked for and not found, is
  // no longer the version seen then (created, edited, replaced, removed).
  bool stale() const;
  // The `.vekignore` lines that were skipped, and the version they are of.
  const std::vector<GitignoreRules::Rejected>& vekignore_rejects() const { return vekignore_rejects_; }
  const FileStamp& vekignore_stamp() const { return vekignore_stamp_; }

 private:
  struct Loaded {
    std::optional<GitignoreRules> rules;
    FileStamp stamp;
  };
  // The compiled .gitignore of `folder`, read once.
  const GitignoreRules* gitignore_in(const std::filesystem::path& folder) const;
  bool git_ignores(const std::vector<std::string>& rel, bool leaf_is_dir) const;

  std::filesystem::path root_;
  // Where the .gitignore files start: the top of the git work tree that
  // holds the root, or the root when it is in none.
  std::filesystem::path git_top_;
  FileStamp vekignore_stamp_;
  std::vector<GitignoreRules::Rejected> vekignore_rejects_;
  std::optional<GitignoreRules> vekignore_;
  FileStamp exclude_stamp_;
  std::optional<GitignoreRules> exclude_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::filesystem::path, Loaded> cache_;
};

// Where the file tools get their ignore answer for a working folder. The
// default reads the top-level ignore files of that folder; the project's
// ignore service installs its own provider.
using IgnoreProvider =
    std::function<std::shared_ptr<const IgnoreCheck>(const std::filesystem::path& workdir)>;
void set_ignore_provider(IgnoreProvider provider);
std::shared_ptr<const IgnoreCheck> ignore_for(const std::filesystem::path& workdir);

}  // namespace vek::tool
