#include "skills/registry.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"
#include "workspace/project_root.hpp"

namespace vek::skills {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxSkillFileBytes = uint64_t{4} << 20;
constexpr size_t kMaxSkillsPerRoot = 4096;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!out.empty() && out.back().empty() && !text.empty() && text.back() == '\n') out.pop_back();
  return out;
}

std::string lossy_name(const fs::path& p) { return util::utf8::lossy(p.filename().string()); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<fs::path> cache_path() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vek" / "skills-cache.toml";
}

const record::Codec<CacheEntry>& cache_entry_codec() {
  static const auto codec = record::Record<CacheEntry>("CacheEntry")
                                .field("mtime", &CacheEntry::mtime, record::u64())
                                .field("description", &CacheEntry::description, record::string())
                                .codec();
  return codec;
}

struct PluginManifestToml {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
};

const record::Codec<PluginManifestToml>& manifest_codec() {
  static const auto codec =
      record::Record<PluginManifestToml>("PluginManifestToml")
          .field("name", &PluginManifestToml::name, record::optional(record::string()))
          .field("version", &PluginManifestToml::version, record::optional(record::string()))
          .field("description", &PluginManifestToml::description, record::optional(record::string()))
          .codec();
  return codec;
}

}  // namespace

std::expected<std::string, std::string> read_skill_file(const fs::path& folder, const std::string& name,
                                                        uint64_t max_bytes) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto opened = util::safe::open_folder(real, false);
  if (!opened) return std::unexpected(opened.error().display());
  return util::safe::read_in(*opened, name, max_bytes, "not a regular file (a link is not followed)");
}

bool is_skill_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(folder / name, ec));
}

std::string_view source_name(SkillSource source) { return source == SkillSource::Project ? "project" : "user"; }

std::vector<Root> discover_roots(const std::optional<fs::path>& start) {
  std::vector<Root> roots;
  std::set<fs::path> seen;
  auto push_if_dir = [&](const fs::path& p, SkillSource source) {
    fs::path norm = p.lexically_normal();
    if (seen.contains(norm) || !is_dir(norm)) return;
    seen.insert(norm);
    roots.push_back({norm, source});
  };
  if (start) {
    fs::path dir = start->lexically_normal();
    // The repository's root when there is one (a sub-folder with a build
    // file of its own still reaches it), else the nearest project marker.
    auto git_root = util::git::find_git_root(dir);
    fs::path top = (git_root ? *git_root : workspace::find_project_root(dir)).lexically_normal();
    // From the working folder up to its project's root, not beyond: skill
    // folders above the project belong to whoever owns those folders.
    for (int depth = 0; depth < 256; ++depth) {
      push_if_dir(dir / ".vek" / "skills", SkillSource::Project);
      push_if_dir(dir / ".agents" / "skills", SkillSource::Project);
      if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  if (auto home = util::home_dir()) {
    push_if_dir(*home / ".vek" / "vek-skills", SkillSource::User);
    push_if_dir(*home / ".vek" / "skills", SkillSource::User);
  }
  // The project's folders, found deepest first, come before the user's;
  // names are settled by the registry, where the user's own skill wins.
  return roots;
}

std::optional<std::string> block_scalar_value(std::string_view text) {
  auto lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = trim(lines[i]);
    if (l.size() < 12 || !l.starts_with("description:") || !(l.ends_with("|") || l.ends_with(">"))) continue;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view v = trim(lines[j]);
      if (v.empty()) continue;
      if (v == "---") return std::nullopt;
      return std::string(v);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> parse_description(const fs::path& skill_md) {
  auto text = read_skill_file(skill_md.parent_path(), skill_md.filename().string(), kMaxSkillFileBytes);
  if (!text || !util::utf8::valid(*text)) return std::nullopt;
  auto lines = lines_of(*text);
  if (lines.empty()) return std::nullopt;
  if (trim(lines[0]) != "---") {
    for (auto l : lines) {
      std::string_view t = trim(l);
      if (!t.empty() && !t.starts_with("#") && t != "---") return std::string(t);
    }
    return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t == "---") return std::nullopt;
    if (t.size() >= 12 && t.starts_with("description:")) {
      std::string_view rest = trim(t.substr(12));
      if (rest == "|" || rest == ">") return block_scalar_value(*text);
      while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '\'' || rest.back() == '"')) rest.remove_suffix(1);
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> mtime_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

DescCache load_toml_cache() {
  auto path = cache_path();
  if (!path) return {};
  auto text = util::read_file_bounded(*path, kMaxSkillFileBytes);
  if (!text) return {};
  static const auto codec = record::map_of(cache_entry_codec());
  auto tree = record::parse_toml(*text);
  if (!tree) return {};
  auto read = record::read(codec, *tree);
  if (!read) return {};
  return *read;
}

void save_toml_cache(const DescCache& cache) {
  auto path = cache_path();
  if (!path || !is_dir(path->parent_path())) return;
  static const auto codec = record::map_of(cache_entry_codec());
  auto text = record::emit_toml(codec.write(cache));
  if (!text) return;
  (void)util::atomic::atomic_write(*path, *text);
}

std::optional<PluginInfo> load_plugin_manifest(const fs::path& folder) {
  if (!folder.has_filename()) return std::nullopt;
  std::string folder_name = lossy_name(folder);
  fs::path file = folder / "plugin.toml";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return PluginInfo{folder_name, std::nullopt, std::nullopt};
  auto text = read_skill_file(folder, "plugin.toml", kMaxSkillFileBytes);
  if (!text) return std::nullopt;
  auto m = record::read_text(manifest_codec(), *text, record::Source::Toml);
  if (!m) return std::nullopt;
  return PluginInfo{m->name.value_or(folder_name), m->version, m->description};
}

// ---------------------------------------------------------------- watching

// Watches skill folders with inotify on a thread of its own. Destroying it
// wakes the thread, joins it and closes both descriptors.
class Watcher {
 public:
  explicit Watcher(const std::vector<Root>& roots) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0) return;
    for (const auto& r : roots) add_tree(r.path, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Every waiting message: a folder name, or nothing for "rescan".
  std::vector<std::optional<std::string>> take() {
    std::lock_guard l(m_);
    return std::exchange(messages_, {});
  }

 private:
  static constexpr int kMaxDepth = 4;
  static constexpr size_t kMaxWatches = 1024;
  static constexpr uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

  void add_tree(const fs::path& dir, int depth) {
    if (depth > kMaxDepth || folders_.size() >= kMaxWatches) return;
    // IN_DONT_FOLLOW: a link inside a skill folder is not followed out of it.
    int wd = ::inotify_add_watch(inotify_, dir.c_str(), kMask | (depth > 0 ? IN_DONT_FOLLOW : 0));
    if (wd < 0) return;
    folders_[wd] = dir;
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && n < kMaxSkillsPerRoot; it.increment(ec), ++n) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) add_tree(it->path(), depth + 1);
    }
  }

  void push(std::optional<std::string> message) {
    std::lock_guard l(m_);
    if (messages_.size() < 4096) messages_.push_back(std::move(message));
  }

  void run() {
    alignas(inotify_event) char buf[16384];
    while (true) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        auto it = folders_.find(ev->wd);
        if (it == folders_.end() || ev->len == 0) continue;
        std::string name(ev->name);
        fs::path folder = it->second;
        if (ev->mask & IN_ISDIR) {
          if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
            add_tree(folder / name, 1);
            // A skill folder moved in whole brings its SKILL.md with it.
            if (is_file(folder / name / "SKILL.md")) push(util::utf8::lossy(name));
          }
          continue;
        }
        if (name != "SKILL.md" && name != "plugin.toml") continue;
        if (folder.has_filename()) push(lossy_name(folder));
        else push(std::nullopt);
      }
    }
  }

  int inotify_ = -1;
  int wake_ = -1;
  std::map<int, fs::path> folders_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::optional<std::string>> messages_;
};

// ---------------------------------------------------------------- registry

SkillRegistry::SkillRegistry() = default;
SkillRegistry::~SkillRegistry() = default;
SkillRegistry::SkillRegistry(SkillRegistry&&) noexcept = default;
SkillRegistry& SkillRegistry::operator=(SkillRegistry&&) noexcept = default;

SkillRegistry SkillRegistry::load(std::optional<fs::path> root) {
  SkillRegistry r;
  r.desc_cache_ = load_toml_cache();
  r.root_ = root;
  r.reload(std::move(root));
  r.start_watcher();
  return r;
}

void SkillRegistry::reload(std::optional<fs::path> root) {
  root_ = std::move(root);
  entries_.clear();
  notices_.clear();
  // The user's own folders are read first: a repository cannot take over a
  // skill name the user relies on. Its skill of that name is left out, and
  // a notice says so.
  auto roots = discover_roots(root_);
  std::stable_partition(roots.begin(), roots.end(), [](const Root& r) { return r.source == SkillSource::User; });
  for (const auto& r : roots) {
    std::error_code ec;
    fs::path real_root = fs::canonical(r.path, ec);
    if (ec) continue;
    size_t n = 0;
    for (fs::directory_iterator it(r.path, ec), end; !ec && it != end && n < kMaxSkillsPerRoot; it.increment(ec), ++n) {
      std::string name = lossy_name(it->path());
      if (name.starts_with(".") || name.find(".backup.") != std::string::npos) continue;
      // A project's skill folder linked out of its skills folder is not
      // the project's to offer.
      if (r.source == SkillSource::Project) {
        std::error_code rec;
        fs::path real = fs::canonical(it->path(), rec);
        if (rec || !util::path::is_within(real, real_root)) continue;
      }
      fs::path md = it->path() / "SKILL.md";
      if (!is_skill_file(it->path(), "SKILL.md")) continue;
      auto taken = std::find_if(entries_.begin(), entries_.end(), [&](const SkillEntry& e) { return e.name == name; });
      if (taken != entries_.end()) {
        if (r.source == SkillSource::Project && taken->source == SkillSource::User)
          notices_.push_back(fmt::format("the skill /{} of this project ({}) is not used: your own /{} ({}) has that name",
                                         name, util::utf8::lossy(md.native()), name,
                                         util::utf8::lossy(taken->path.native())));
        continue;
      }
      auto mtime = mtime_secs(md);
      std::string description;
      auto cached = desc_cache_.find(name);
      if (cached != desc_cache_.end() && mtime && cached->second.mtime == *mtime) {
        description = cached->second.description;
      } else {
        description = parse_description(md).value_or(fmt::format("Skill: {}", name));
        if (mtime) desc_cache_.insert_or_assign(name, CacheEntry{*mtime, description});
      }
      entries_.push_back({name, std::move(description), md, load_plugin_manifest(it->path()), r.source});
    }
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const SkillEntry& a, const SkillEntry& b) { return lower_ascii(a.name) < lower_ascii(b.name); });
  save_toml_cache(desc_cache_);
}

void SkillRegistry::start_watcher() {
  watcher_.reset();
  auto roots = discover_roots(root_);
  if (roots.empty()) return;
  watcher_ = std::make_unique<Watcher>(roots);
}

void SkillRegistry::poll_watcher() {
  if (!watcher_) return;
  auto messages = watcher_->take();
  if (messages.empty()) return;
  for (const auto& m : messages) {
    if (m) desc_cache_.erase(*m);
    else desc_cache_.clear();
  }
  save_toml_cache(desc_cache_);
  reload(root_);
  start_watcher();
}

const SkillEntry* SkillRegistry::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<const SkillEntry*> SkillRegistry::prefix_matches(std::string_view prefix) const {
  std::string p = lower_ascii(prefix);
  std::vector<const SkillEntry*> out;
  for (const auto& e : entries_)
    if (lower_ascii(e.name).starts_with(p)) out.push_back(&e);
  return out;
}

std::expected<std::string, std::string> SkillRegistry::read_body(const SkillEntry& entry) {
  return read_skill_file(entry.path.parent_path(), entry.path.filename().string(), kMaxSkillFileBytes);
}

}  // namespace vek::skills
