#pragma once

// Skills: folders holding a SKILL.md, found in the project's skill folders
// and the user's, listed with a one-line description (cached by modification
// time in ~/.vek/skills-cache.toml), watched for changes and looked up by
// name or prefix. A folder that also holds a command.toml is a command
// skill (command_skill.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::skills {

struct PluginInfo {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
};

// Where a skill was found: a skill folder of the project (at or below its
// root) or one of the user's.
enum class SkillSource { Project, User };
std::string_view source_name(SkillSource source);

struct SkillEntry {
  std::string name;
  std::string description;
  std::filesystem::path path;  // the SKILL.md
  std::optional<PluginInfo> plugin;
  SkillSource source = SkillSource::User;
};

struct CacheEntry {
  uint64_t mtime = 0;
  std::string description;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};
using DescCache = std::map<std::string, CacheEntry>;

struct Root {
  std::filesystem::path path;
  SkillSource source;
};

// The skill folders for a working folder, in this order: `.vek/skills` and
// `.agents/skills` of the folder and of each folder above it up to the
// project's root (never above it: a clone inside someone else's folder does
// not pick up that folder's skills), then ~/.vek/vek-skills and
// ~/.vek/skills. Only folders that exist are listed, each once.
std::vector<Root> discover_roots(const std::optional<std::filesystem::path>& start);

// Reads the file `name` of the skill folder `folder`: the folder's own links
// are resolved first, the file itself is opened without following a link,
// so a SKILL.md or command.toml linked to a file elsewhere is never read.
std::expected<std::string, std::string> read_skill_file(const std::filesystem::path& folder, const std::string& name,
                                                        uint64_t max_bytes);
// True when `name` in `folder` is a regular file and not a link.
bool is_skill_file(const std::filesystem::path& folder, const std::string& name);

std::optional<std::string> parse_description(const std::filesystem::path& skill_md);
std::optional<std::string> block_scalar_value(std::string_view text);
std::optional<uint64_t> mtime_secs(const std::filesystem::path& path);
DescCache load_toml_cache();
void save_toml_cache(const DescCache& cache);
std::optional<PluginInfo> load_plugin_manifest(const std::filesystem::path& folder);

class Watcher;

class SkillRegistry {
 public:
  static SkillRegistry load(std::optional<std::filesystem::path> root);
  SkillRegistry();
  ~SkillRegistry();
  SkillRegistry(SkillRegistry&&) noexcept;
  SkillRegistry& operator=(SkillRegistry&&) noexcept;

  void reload(std::optional<std::filesystem::path> root);
  // Takes the watcher's waiting messages without waiting; when there were
  // some, drops the changed names' cached descriptions, reloads and
  // restarts the watcher for the roots found now.
  void poll_watcher();
  // Stops the current watcher (its thread joined, its descriptors closed)
  // and watches the current roots.
  void start_watcher();

  // What the last load has to tell the user: a project's skill left out
  // because the user has one of that name, one sentence each.
  const std::vector<std::string>& notices() const { return notices_; }

  const SkillEntry* find(std::string_view name) const;
  std::vector<const SkillEntry*> prefix_matches(std::string_view prefix) const;
  static std::expected<std::string, std::string> read_body(const SkillEntry& entry);

  const std::vector<SkillEntry>& entries() const { return entries_; }
  const DescCache& desc_cache() const { return desc_cache_; }
  bool watching() const { return watcher_ != nullptr; }

 private:
  std::vector<SkillEntry> entries_;
  std::vector<std::string> notices_;
  DescCache desc_cache_;
  std::optional<std::filesystem::path> root_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace vek::skills
