/*
 * Builds the list of files and folders on disk that belong to the product an Identity describes.
 * Three collectors propose candidates with a category: the paths the identity names, entries of
 * the per-user folders matched by name, and marked programs in the PATH folders. They do not judge
 * their finds; scan_report passes these through candidate_problem, drops missing, repeated and
 * nested ones, then sizes and sorts the rest. It asks disabled_reason first, because the
 * collectors join the product name to folders without checking it.
 */
#include "ostrel/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "ostrel/paths.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {

namespace {

// Indexed by the enum's value and paired by index with kAllCategories, so all three must keep the
// same order.
constexpr std::array<std::string_view, 12> kTitles = {
    "Application", "Executables",           "Configuration & Data", "Caches", "Containers",        "HTTP Storage & WebKit",
    "Preferences", "Saved Application State", "Logs",               "Launch Agents", "Editor Extensions", "AI Model",
};

// Immediate entry names of a folder; none when it cannot be listed.
std::vector<std::string> list_names(const fs::path& folder, size_t limit = 100000) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
    // Entries past the limit are left out silently, in whatever order readdir gives them.
    if (out.size() >= limit) break;
  }
  ::closedir(d);
  return out;
}

// The file's bytes contain `marker`; the file is mapped, not read whole.
bool file_has_marker(const fs::path& file, const std::string& marker) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool found = false;
  // Folders and devices are ruled out here, and so are empty files, since mmap refuses a length of
  // zero.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      // A search by length, so zero bytes in a program file do not end it. An empty marker would
      // match any file; sweep_candidates returns before it gets here with one.
      found = ::memmem(m, static_cast<size_t>(st.st_size), marker.data(), marker.size()) != nullptr;
      ::munmap(m, static_cast<size_t>(st.st_size));
    }
  }
  ::close(fd);
  return found;
}

// What a link itself occupies (its target not followed).
int64_t link_size(const fs::path& p) {
  struct stat st;
  // st_blocks counts units of 512 bytes whatever the file system's block size. A link stored in
  // its inode can occupy none, so 0 is also a valid result.
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
}

// A relative TMPDIR is ignored, since its meaning would change with the working folder.
fs::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') return fs::path(t);
  return "/tmp";
}

}  // namespace

std::string_view title(ArtifactCategory c) { return kTitles[static_cast<size_t>(c)]; }

std::optional<ArtifactCategory> category_from_title(std::string_view t) {
  for (size_t i = 0; i < kTitles.size(); ++i)
    if (kTitles[i] == t) return kAllCategories[i];
  return std::nullopt;
}

std::string FoundItem::path() const { return path_text(url); }
// Goes through path() because the filename of "/a/folder/" is empty, while that of "/a/folder" is
// "folder".
std::string FoundItem::name() const { return fs::path(path()).filename().string(); }
// The qualified name reaches the free function; a plain human_size would find this member instead.
std::string FoundItem::human_size() const { return ostrel::human_size(size_bytes); }

namespace scanner {

std::vector<fs::path> owned_entries(const fs::path& folder, const std::string& bundle_prefix, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& entry : list_names(folder)) {
    // An empty prefix must be skipped, as every entry begins with it. The name needs an exact
    // match or a following dot: "demo" takes "demo.updates" but not "democode".
    const bool owned = (!bundle_prefix.empty() && entry.rfind(bundle_prefix, 0) == 0) || entry == name ||
                       entry.rfind(name + ".", 0) == 0;
    if (owned) out.push_back(folder / entry);
  }
  return out;
}

std::string disabled_reason(const Identity& identity) {
  if (!identity.from_file) {
    const fs::path where = identity_file().value_or(xdg_dir("XDG_CONFIG_HOME", ".config") / "ostrel" / "identity.toml");
    return "no identity file was read, so nothing is known to belong to the product. The identity file goes at " +
           where.string() + " (or where OSTREL_IDENTITY_TOML names it).";
  }
  if (identity.name.empty()) return "the identity file names no product (name is empty)";
  // The name becomes the last part of paths such as the data folder's, so one with ".." in it
  // could lead elsewhere.
  if (!plain_name(identity.name)) return "the product name in the identity file is not a plain file name";
  return "";
}

std::vector<Candidate> identity_candidates(const Identity& id) {
  std::vector<Candidate> out;
  // Only model_locations are followed: a link there proposes its target, while a link in the other
  // lists is proposed as itself.
  auto add = [&](const std::vector<std::string>& list, ArtifactCategory c, bool follow) {
    for (const auto& e : list) out.push_back({follow ? follow_link_once(expand_tilde(e)) : expand_tilde(e), c});
  };
  add(id.app_paths, ArtifactCategory::application, false);
  add(id.binaries, ArtifactCategory::executables, false);
  add(id.config_dirs, ArtifactCategory::configuration, false);
  add(id.model_paths, ArtifactCategory::model, false);
  add(id.model_locations, ArtifactCategory::model, true);
  out.push_back({xdg_dir("XDG_DATA_HOME", ".local/share") / id.name, ArtifactCategory::configuration});
  // library_candidates can propose this same folder as saved state. This one is collected earlier,
  // so scan_report keeps it under logs.
  out.push_back({xdg_dir("XDG_STATE_HOME", ".local/state") / id.name, ArtifactCategory::logs});
  return out;
}

std::vector<Candidate> library_candidates(const Identity& id) {
  std::vector<Candidate> out;
  // The per-user folders of the XDG layout in the roles of the Library's.
  const std::vector<std::pair<fs::path, ArtifactCategory>> folders = {
      {xdg_dir("XDG_CACHE_HOME", ".cache"), ArtifactCategory::caches},
      {xdg_dir("XDG_DATA_HOME", ".local/share") / "webkitgtk", ArtifactCategory::http_storage},
      {xdg_dir("XDG_CACHE_HOME", ".cache") / "webkitgtk", ArtifactCategory::http_storage},
      {xdg_dir("XDG_CONFIG_HOME", ".config"), ArtifactCategory::preferences},
      {xdg_dir("XDG_STATE_HOME", ".local/state"), ArtifactCategory::saved_state},
      {xdg_dir("XDG_CONFIG_HOME", ".config") / "systemd" / "user", ArtifactCategory::launch_agents},
  };
  // A prefix that is not a plain file name is not used (the scan notes it).
  const std::string prefix = plain_name(id.bundle_prefix) ? id.bundle_prefix : "";
  for (const auto& [folder, cat] : folders)
    for (auto& e : owned_entries(folder, prefix, id.name)) out.push_back({e, cat});
  std::vector<fs::path> temps;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') temps.emplace_back(rt);
  temps.push_back(temp_folder());
  for (const auto& t : temps)
    for (auto& e : owned_entries(t, prefix, id.name)) out.push_back({e, ArtifactCategory::containers});
  // An empty id would be found in every extension's name.
  if (!id.editor_extension_id.empty()) {
    for (const char* editor : {".vscode", ".cursor", ".windsurf", ".vscode-oss", ".vscodium"}) {
      const fs::path dir = home_folder() / editor / "extensions";
      for (const auto& e : list_names(dir))
        if (e.find(id.editor_extension_id) != std::string::npos)
          out.push_back({dir / e, ArtifactCategory::editor_extensions});
    }
  }
  return out;
}

std::vector<Candidate> sweep_candidates(const Identity& id) {
  std::vector<Candidate> out;
  if (id.marker.empty() || id.sweep_names.empty()) return out;
  // A set visits each folder once and in sorted order, so the result does not depend on the order
  // of PATH.
  std::set<std::string> folders;
  const char* path = std::getenv("PATH");
  std::string_view pv = path ? path : "";
  size_t start = 0;
  // Empty entries are skipped, which keeps the working folder out. In "/p3::/plain" the parts
  // start at 0, 4 and 5; the one at 4 has no length, and the last ends at 11, so start becomes 12
  // and the loop stops.
  while (start <= pv.size()) {
    size_t c = pv.find(':', start);
    if (c == std::string_view::npos) c = pv.size();
    if (c > start) folders.insert(std::string(pv.substr(start, c - start)));
    start = c + 1;
  }
  for (const auto& d : id.sweep_dirs) folders.insert(expand_tilde(d).string());
  std::set<std::string> known;
  for (const auto& b : id.binaries) known.insert(expand_tilde(b).string());
  std::set<std::string> found;
  for (const auto& folder : folders) {
    for (const auto& name : id.sweep_names) {
      if (!plain_name(name)) continue;
      const fs::path p = fs::path(folder) / name;
      const fs::path target = follow_link_once(p);
      // Programs the identity already lists are skipped whether reached directly or by a link, and
      // several links to one target give one candidate. These checks come before the file is
      // opened.
      if (known.count(p.string()) || known.count(target.string()) || found.count(target.string())) continue;
      if (!file_has_marker(target, id.marker)) continue;
      found.insert(target.string());
      out.push_back({target, ArtifactCategory::executables});
    }
  }
  return out;
}

namespace {

// Expects paths without a trailing slash. "/a/b" holds "/a/b/c" but not "/a/bc", whose next
// character is no slash. The root needs its own case because it already ends in the slash tested
// for.
bool below_or_at(const std::string& upper, const std::string& lower) {
  if (upper == "/" || upper == lower) return true;
  return lower.size() > upper.size() && lower.compare(0, upper.size(), upper) == 0 && lower[upper.size()] == '/';
}

}  // namespace

// The first reason found is returned, so the order of the checks decides what the note says.
std::string candidate_problem(const fs::path& candidate) {
  // The item's own place, by the rules the Trash applies to it...
  if (auto why = trash_refusal(candidate); !why.empty()) return why;
  // ...and, for a link, what it leads to: a link into a protected or system
  // folder, or to another user's item, is not offered either.
  if (auto why = protected_reason(candidate); !why.empty()) return why;
  const std::string real = resolved_path(candidate);
  if (auto why = system_tree_reason(real); !why.empty()) return why;
  if (auto why = ownership_reason(candidate); !why.empty()) return why;
  if (real != path_text(candidate))
    if (auto why = ownership_reason(real); !why.empty()) return why + " (reached through a link)";
  return "";
}

ScanReport scan_report(const Identity& identity) {
  ScanReport report;
  // The report stays empty, without a note; the reason comes from disabled_reason.
  if (!disabled_reason(identity).empty()) return report;
  if (!identity.bundle_prefix.empty() && !plain_name(identity.bundle_prefix))
    report.notes.push_back("bundle_prefix is not a plain file name; it is not used");
  for (const auto& n : identity.sweep_names)
    if (!plain_name(n)) report.notes.push_back(fmt::format("sweep name {} is not a plain file name; it is not used", n));
  // The order matters: when two collectors propose one path, the earlier one sets its category.
  std::vector<Candidate> all = identity_candidates(identity);
  for (auto& c : library_candidates(identity)) all.push_back(std::move(c));
  for (auto& c : sweep_candidates(identity)) all.push_back(std::move(c));
  // `item` is what gets offered; `real` is the path used to find repeats and nesting.
  struct Kept {
    FoundItem item;
    std::string real;
    bool link = false;
  };
  std::vector<Kept> kept;
  std::set<std::string> seen;
  for (const auto& c : all) {
    struct stat st;
    // Most proposed paths need not exist, so a missing one is dropped without a note. lstat lets a
    // link count even before its target is looked at.
    if (c.url.empty() || ::lstat(c.url.c_str(), &st) != 0) continue;
    if (!c.url.is_absolute()) {
      report.notes.push_back(fmt::format("{} ({}) is not offered: not an absolute path", c.url.string(), title(c.category)));
      continue;
    }
    // Shown (and later moved) where it really lies.
    const fs::path at = fs::path(path_text(fs::path(canonical_path(c.url)).lexically_normal()));
    if (!path_exists(at)) continue;
    // A link is an item of its own: it stands at its own place (what lies
    // at its target is judged and offered by its own path), so the items
    // in its target are not taken as nested in it.
    const bool link = ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const std::string real = link ? path_text(at) : resolved_path(at);
    // Recorded before the candidate is judged, so a refused path proposed twice gives one note.
    if (!seen.insert(real).second) continue;
    if (auto why = candidate_problem(at); !why.empty()) {
      report.notes.push_back(fmt::format("{} ({}) is not offered: {}", at.string(), title(c.category), why));
      continue;
    }
    // The size stays 0 until nesting is settled, so inner items are never measured.
    kept.push_back({FoundItem{at, c.category, 0}, real, link});
  }
  // An item inside another found item is part of it: only the outer one is
  // offered, so nothing is counted (or moved) twice.
  for (const auto& k : kept) {
    bool inner = false;
    // Compared with all kept items, so of three nested folders only the outermost remains. The
    // length test leaves out equal paths, which below_or_at accepts.
    for (const auto& o : kept)
      if (&o != &k && k.real.size() > o.real.size() && below_or_at(o.real, k.real)) inner = true;
    if (inner) continue;
    FoundItem item = k.item;
    item.size_bytes = k.link ? link_size(item.url) : size_of(item.url);
    report.items.push_back(std::move(item));
  }
  // Stable, so items equal in category and size keep the order in which they were collected.
  std::stable_sort(report.items.begin(), report.items.end(), [](const FoundItem& a, const FoundItem& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.size_bytes > b.size_bytes;
  });
  return report;
}

std::vector<FoundItem> scan(const Identity& identity) { return scan_report(identity).items; }

}  // namespace scanner
}  // namespace ostrel
