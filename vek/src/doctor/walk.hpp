#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

// Bounded folder walks for the gates that look into folders they do not own.
namespace vek::doctor::walk {

struct Limits {
  size_t max_entries = 20000;  // entries read, over the whole walk
  unsigned max_depth = 24;     // folders below the root
};

enum class Links { Follow, Skip };

struct Stats {
  bool listed = false;     // the root could be opened as a folder
  bool truncated = false;  // a limit stopped the walk early
  size_t entries = 0;
};

// Calls `visit` with the path relative to `root` and the status of every
// entry under it that is not a folder. With Links::Follow a link to a folder
// is entered like a folder, otherwise links are visited as entries. Every
// folder is entered at most once (by device and inode), so a link cycle
// ends; entries that cannot be read are skipped.
using Visit = std::function<void(const std::filesystem::path& relative, const struct stat& status)>;
Stats files(const std::filesystem::path& root, Links links, const Limits& limits, bool skip_hidden,
            const Visit& visit);

// Adds the file name of every non-folder entry under `dir` (links to folders
// followed) to `names`; names that are not valid UTF-8 are left out. A
// folder that cannot be listed adds nothing.
Stats collect(const std::filesystem::path& dir, std::set<std::string>& names, const Limits& limits = {});

}  // namespace vek::doctor::walk
