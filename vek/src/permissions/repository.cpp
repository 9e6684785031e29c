#include "permissions/repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sandbox/classifier.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"

namespace vek::permissions {

namespace fs = std::filesystem;

namespace {

// Bounds on what is read: how far up a repository is looked for, how deep
// includes are followed, how many files and bytes are read, how many hooks
// folder entries are looked at.
constexpr int kMaxLevels = 256;
constexpr int kMaxIncludeDepth = 10;
constexpr size_t kMaxConfigFiles = 32;
constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{1} << 20;
constexpr int kMaxHookEntries = 4096;

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string config_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A folder that is a git folder itself (a bare repository, or `.git`).
bool looks_like_git_dir(const fs::path& dir) {
  return is_plain_file(dir / "HEAD") && is_folder(dir / "objects") && is_folder(dir / "refs");
}

struct GitDirs {
  fs::path git;     // this worktree's git folder
  fs::path common;  // the folder holding config and hooks
};

// The repository git would find from `start`, walking up as git does.
// An unreadable `.git` file names an unknown repository.
std::optional<GitDirs> find_repository(const fs::path& start, bool& unknown) {
  fs::path dir = util::path::resolve_links(util::path::normalize(start));
  for (int level = 0; level < kMaxLevels; ++level) {
    std::optional<fs::path> git;
    const fs::path dot = dir / ".git";
    if (is_folder(dot)) {
      git = dot;
    } else if (is_plain_file(dot)) {
      auto text = util::read_file_bounded(dot, 4096);
      const std::string line = text ? config_trim(*text) : std::string();
      if (!line.starts_with("gitdir:")) {
        unknown = true;
        return std::nullopt;
      }
      fs::path target = config_trim(std::string_view(line).substr(7));
      git = util::path::normalize(target.is_absolute() ? target : dir / target);
    } else if (looks_like_git_dir(dir)) {
      git = dir;
    }
    if (git) {
      GitDirs dirs{*git, *git};
      if (auto common = util::read_file_bounded(*git / "commondir", 4096)) {
        fs::path c = config_trim(*common);
        dirs.common = util::path::normalize(c.is_absolute() ? c : *git / c);
      }
      return dirs;
    }
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// Reads configuration files and what they include; `why` is set at the
// first setting that names a program.
class ConfigReader {
 public:
  std::string why;

  void read(const fs::path& file, int depth, bool must_exist) {
    if (!why.empty()) return;
    if (depth > kMaxIncludeDepth || ++files_ > kMaxConfigFiles) {
      why = "the repository's configuration includes more files than this check reads";
      return;
    }
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      if (must_exist && ec) why = "the repository's configuration cannot be read";
      return;  // git passes over a missing include
    }
    auto text = util::read_file_bounded(file, kMaxConfigBytes);
    if (!text) {
      why = "the repository's configuration cannot be read";
      return;
    }
    parse(*text, file.parent_path(), depth);
  }

 private:
  void setting(const std::string& section, const std::string& key, const std::string& value,
               const fs::path& folder, int depth) {
    const std::string s = util::ascii_lower(section);
    const std::string name = util::ascii_lower(key);
    const bool include = (s == "include" || s.starts_with("includeif.")) && name == "path";
    if (include) {
      // Conditions are not weighed: every included file is read.
      std::string p = value;
      fs::path target;
      if (p.starts_with("~/")) {
        auto home = util::home_dir();
        if (!home) return;
        target = *home / p.substr(2);
      } else {
        target = fs::path(p).is_absolute() ? fs::path(p) : folder / p;
      }
      read(util::path::normalize(target), depth + 1, false);
      return;
    }
    const std::string full = section + "." + key;
    if (sandbox::git_setting_names_program(full, value))
      why = fmt::format("the repository's configuration sets {}, which names a program git runs", util::ascii_lower(full));
  }

  void parse(const std::string& text, const fs::path& folder, int depth) {
    std::string section;
    size_t start = 0;
    while (start < text.size() && why.empty()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = config_trim(std::string_view(text).substr(start, end - start));
      // A value continued on the next line.
      while (line.ends_with("\\") && end < text.size()) {
        line.pop_back();
        const size_t next = text.find('\n', end + 1);
        const size_t stop = next == std::string::npos ? text.size() : next;
        line += config_trim(std::string_view(text).substr(end + 1, stop - end - 1));
        end = stop;
      }
      start = end + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        const size_t close = line.find(']');
        if (close == std::string::npos) {
          why = "the repository's configuration cannot be read";
          return;
        }
        std::string header = config_trim(std::string_view(line).substr(1, close - 1));
        // [section "subsection"] or [section.subsection]
        if (const size_t quote = header.find('"'); quote != std::string::npos) {
          std::string sub = header.substr(quote + 1);
          if (!sub.empty() && sub.back() == '"') sub.pop_back();
          header = config_trim(std::string_view(header).substr(0, quote)) + "." + sub;
        }
        section = header;
        line = config_trim(std::string_view(line).substr(close + 1));  // `[core] pager = x` on one line
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      }
      const size_t eq = line.find('=');
      std::string key = config_trim(std::string_view(line).substr(0, eq));
      std::string value = eq == std::string::npos ? std::string("true") : config_trim(std::string_view(line).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      setting(section, key, value, folder, depth);
    }
  }

  size_t files_ = 0;
};

// Git commands that write neither the index nor a reference, and so run no
// hook.
bool runs_no_hooks(std::string_view command) {
  static constexpr std::string_view kReaders[] = {
      "",         "log",        "show",       "blame",      "annotate",   "grep",          "ls-files",
      "ls-tree",  "ls-remote",  "cat-file",   "rev-parse",  "rev-list",   "describe",      "shortlog",
      "show-ref", "for-each-ref", "name-rev", "merge-base", "help",       "version",       "var",
      "check-ignore", "check-attr", "count-objects", "cherry", "show-branch", "diff-tree", "diff-index",
      "range-diff", "verify-commit", "verify-tag", "whatchanged", "config"};
  return std::find(std::begin(kReaders), std::end(kReaders), command) != std::end(kReaders);
}

// Whether git command `command` may run the hook named `hook`. The hooks
// that follow every change of a reference or of the index, and the one
// before an automatic gc, run for any command that is not a reader; a name
// git gives no hook is never run.
bool may_run_hook(std::string_view hook, std::string_view command) {
  if (runs_no_hooks(command)) return false;
  static constexpr std::string_view kCommitting[] = {"commit", "merge", "cherry-pick", "revert", "rebase", "pull",
                                                     "am"};
  auto one_of = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), command) != list.end();
  };
  if (hook == "reference-transaction" || hook == "post-index-change" || hook == "pre-auto-gc") return true;
  if (hook == "pre-commit" || hook == "prepare-commit-msg" || hook == "commit-msg" || hook == "post-commit")
    return std::find(std::begin(kCommitting), std::end(kCommitting), command) != std::end(kCommitting);
  if (hook == "applypatch-msg" || hook == "pre-applypatch" || hook == "post-applypatch") return command == "am";
  if (hook == "pre-merge-commit" || hook == "post-merge") return one_of({"merge", "pull"});
  if (hook == "pre-rebase") return one_of({"rebase", "pull"});
  if (hook == "post-rewrite") return one_of({"commit", "rebase", "pull", "am"});
  if (hook == "post-checkout")
    return one_of({"checkout", "switch", "clone", "worktree", "bisect", "submodule", "pull", "rebase"});
  // A push into this very repository runs its receiving hooks too.
  if (hook == "pre-push" || hook == "pre-receive" || hook == "update" || hook == "proc-receive" ||
      hook == "post-receive" || hook == "post-update" || hook == "push-to-checkout")
    return command == "push";
  if (hook == "sendemail-validate") return command == "send-email";
  return false;
}

// A hook of the hooks folder that one of `commands` may run, "?" when the
// folder holds more than is looked at, or nothing.
std::optional<std::string> hook_run_by(const fs::path& hooks, const std::vector<std::string>& commands) {
  std::error_code ec;
  fs::directory_iterator it(hooks, ec);
  if (ec) return std::nullopt;
  int seen = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || ++seen > kMaxHookEntries) return std::string("?");
    const std::string name = it->path().filename().string();
    for (const std::string& command : commands)
      if (may_run_hook(name, command)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string repository_programs(const fs::path& start, const std::vector<std::string>& commands) {
  bool unknown = false;
  const std::optional<GitDirs> dirs = find_repository(start, unknown);
  if (unknown) return "the repository's git folder cannot be found";
  if (!dirs) return {};
  ConfigReader reader;
  reader.read(dirs->common / "config", 0, true);
  if (reader.why.empty()) reader.read(dirs->git / "config.worktree", 0, false);
  if (!reader.why.empty()) return reader.why;
  if (auto hook = hook_run_by(dirs->common / "hooks", commands))
    return *hook == "?" ? std::string("the repository's hooks folder holds more than this check reads")
                        : fmt::format("the repository has a {} hook, which git runs", *hook);
  return {};
}

}  // namespace vek::permissions
