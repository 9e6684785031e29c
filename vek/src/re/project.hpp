#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "re/macho.hpp"

// Reverse projects: one folder per analysed program below a projects root,
// laid out by a template (stages, work areas, and per category the folder
// levels named after the target's identity).
namespace vek::re::project {

// ---- template ----

struct Template {
  std::string category_dir;
  std::vector<std::string> segments;
  std::string version_format;
};

struct Templates {
  std::vector<std::string> root_candidates;
  std::vector<std::string> stage_order;
  std::string stage_default;
  std::string stage_promote;
  std::vector<std::string> areas;
  std::map<std::string, Template> categories;  // ascending byte order

  std::vector<std::string> category_names() const;
};

// The compiled-in template text.
std::string_view builtin_template_text();
// Parses one template document; the error says what is wrong.
std::expected<Templates, std::string> parse_templates(std::string_view toml_text);
// The user's ~/.vek/re-project-templates.toml when it parses, else the
// built-in template.
Templates load_templates();

// "~/x" in the home folder; "$USER" as a whole path component becomes the
// user's name. Anything else stays as written.
std::filesystem::path expand_candidate(std::string_view candidate);
// The projects root: the first candidate that is an existing folder; else
// the first candidate that may be created (in the home folder, or on a
// volume mounted under /media/<user> or /run/media/<user>), created.
std::expected<std::filesystem::path, std::string> ensure_root(const std::vector<std::string>& candidates);

// ---- identity ----

struct Field {
  std::string value;
  bool detected = false;
};

struct Identity {
  std::string category;
  Field vendor, product, version, platform, arch, subtarget;
  std::vector<std::string> arch_folders;
  Field field(std::string_view name) const;
};

// The value of one top-level string key of a property list (XML or binary);
// none when the file is missing, above 1 MiB, not a dictionary at the top,
// or lacks the key.
std::optional<std::string> plist_read_key(const std::filesystem::path& plist, const std::string& key);
// Vendor from the middle parts of a bundle identifier (plug-in format words
// left out).
Field vendor_from_bundle_parts(const std::vector<std::string>& parts);
struct BundleFields {
  Field vendor, product, version;
};
BundleFields bundle_fields(const std::filesystem::path& binary);
std::vector<std::string> arch_folders(const std::vector<Slice>& slices);
Identity derive(const std::filesystem::path& binary, const MachO& image, const std::optional<std::string>& category);

// ---- arguments and path resolution ----

struct SaveArgs {
  std::string bin;
  std::optional<std::string> category;
  std::map<std::string, std::string> overrides;
};
std::optional<SaveArgs> parse_save_args(const std::vector<std::string>& args);

struct Segment {
  std::string name;
  std::string value;
  bool detected = false;
  bool blank() const { return !detected || value.empty(); }
};
std::string format_version(std::string_view value, std::string_view version_format);
std::vector<Segment> resolve(const std::vector<std::string>& segments, const Identity& identity, const std::string& arch,
                             const std::string& version_format);
std::string render_tail(const std::vector<Segment>& segments);

// The longest folder name and path the file systems hold (NAME_MAX and
// PATH_MAX less its terminating NUL on Linux), and the room a project
// folder keeps for what is made below it (a stage, a revision, a file).
inline constexpr std::size_t kMaxFolderName = 255;
inline constexpr std::size_t kMaxPath = 4095;
inline constexpr std::size_t kProjectDepthRoom = 512;

// Why `value` cannot be one folder level ("/", "\\", NUL, a control
// character, "." or "..", longer than kMaxFolderName), or nothing when it
// can.
std::optional<std::string> folder_name_fault(std::string_view value);

// Why the category folder or a segment's value (the override when there is
// one) cannot be a folder level, for the first that cannot; `new`, `save`
// and `locate` refuse the same names through it.
std::optional<std::string> path_fault(const std::string& category_dir, const std::vector<Segment>& segments,
                                      const std::map<std::string, std::string>& overrides);

// path_fault, and the whole project folder below `root` too long for a
// path; `new`, `save` and `locate` judge a place through it.
std::optional<std::string> place_fault(const std::filesystem::path& root, const std::string& category_dir,
                                       const std::vector<Segment>& segments,
                                       const std::map<std::string, std::string>& overrides);

// The project folder: root / category_dir / one level per segment. The
// error lists the blank segments, or (when `fault` is set) names a segment
// whose value cannot be a folder name.
struct PathProblem {
  std::vector<std::string> missing;
  std::optional<std::string> fault;
};
std::expected<std::filesystem::path, PathProblem> concrete_path(const std::filesystem::path& root,
                                                                const std::string& category_dir,
                                                                const std::vector<Segment>& segments,
                                                                const std::map<std::string, std::string>& overrides);

// One line per architecture folder; refused (with the message) when a
// name cannot be a folder level.
std::expected<std::vector<std::string>, std::string> locate_emit(const std::filesystem::path& root,
                                                                 const Identity& identity, const Template& tpl,
                                                                 const std::vector<std::string>& arch_folders);

// ---- creating and saving ----

// Creates the project folder and one folder per stage and area inside it;
// no link below the root is followed.
std::optional<std::string> scaffold(const std::filesystem::path& root, const std::filesystem::path& project,
                                    const std::vector<std::string>& stages, const std::vector<std::string>& areas);
// diary/MAIN.md with its heading, unless it exists.
std::optional<std::string> ensure_diary(const std::filesystem::path& root, const std::filesystem::path& diary,
                                        const std::string& title);
// The number a stage's entry carries as a revision, if any.
std::optional<std::uint32_t> revision_number(std::string_view name);
// Takes the next free revision folder of `stage` (created exclusively).
std::expected<std::filesystem::path, std::string> next_revision(const std::filesystem::path& root,
                                                                const std::filesystem::path& stage);

std::expected<std::filesystem::path, std::string> new_project(const std::filesystem::path& root, const Templates& templates,
                                                              const Identity& identity, const std::filesystem::path& binary,
                                                              std::string_view bytes, const std::string& arch,
                                                              const std::map<std::string, std::string>& overrides);
std::expected<std::filesystem::path, std::string> save(const std::filesystem::path& root, const Templates& templates,
                                                       const Identity& identity, const std::filesystem::path& binary,
                                                       std::string_view bytes, const std::string& arch,
                                                       const std::map<std::string, std::string>& overrides);

}  // namespace vek::re::project
