#pragma once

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

namespace vek::tool {

// The compiled lines of one ignore file (git's syntax): globs with `*`, `?`,
// classes and `**`; a leading "/" or an inner "/" anchors to the file's
// folder; a trailing "/" matches folders only; "!" re-includes; "#" starts a
// comment; blank lines are skipped.
class GitignoreRules {
 public:
  enum class Match { None, Ignore, Whitelist };

  // `base` is the folder that holds the file.
  static std::expected<GitignoreRules, std::string> compile(const std::filesystem::path& base,
                                                            std::string_view text);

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
// them: one in every folder, a deeper file overriding the ones above it, a
// folder that is excluded hiding everything below it (no "!" re-includes a
// file inside it), and `.git/info/exclude` below them all. Files that fail to
// compile, that are links, or that are larger than 1 MiB are not used.
class RootIgnoreFiles : public IgnoreCheck {
 public:
  explicit RootIgnoreFiles(const std::filesystem::path& root);
  std::optional<std::string> check_path(const std::filesystem::path& path) const override;

 private:
  // The compiled .gitignore of `folder`, read once.
  const GitignoreRules* gitignore_in(const std::filesystem::path& folder) const;
  bool git_ignores(const std::vector<std::string>& rel, bool leaf_is_dir) const;

  std::filesystem::path root_;
  std::optional<GitignoreRules> vekignore_;
  std::optional<GitignoreRules> exclude_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::filesystem::path, std::optional<GitignoreRules>> cache_;
};

// Where the file tools get their ignore answer for a working folder. The
// default reads the top-level ignore files of that folder; the project's
// ignore service installs its own provider.
using IgnoreProvider =
    std::function<std::shared_ptr<const IgnoreCheck>(const std::filesystem::path& workdir)>;
void set_ignore_provider(IgnoreProvider provider);
std::shared_ptr<const IgnoreCheck> ignore_for(const std::filesystem::path& workdir);

}  // namespace vek::tool
