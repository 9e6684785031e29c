/*
 * Works out where a binary belongs in a tree of project folders and creates the folders and files
 * there. `derive` collects the facts known about the binary, a template names the path segments,
 * `resolve` joins the two, and `concrete_path` turns the result and the user's overrides into a
 * path. `new_project` and `save` both go through `plan`, which only computes, so a bad name or a
 * blank segment is refused before the disk is changed. After that, folders are opened through
 * `open_below` and entries are made relative to the opened folder.
 */
#include "re/project.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tui/text.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::re::project {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackRoot = "~/.vek/projects-reversing";

// ---- template parsing ----

struct Bad {
  // The message `parse_templates` returns as its error. The helpers below throw it and that
  // function catches it, so a `Bad` does not travel further.
  std::string what;
};

// `where` is the dotted path of the enclosing table with its final dot, so "stages." and "order"
// give `stages.order` in the message. The reference points into the parsed document and is valid
// only as long as that is.
const toml::table& need_table(const toml::table& t, std::string_view key, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) throw Bad{fmt::format("missing `{}{}`", where, key)};
  if (!n->is_table()) throw Bad{fmt::format("`{}{}` is not a table", where, key)};
  return *n->as_table();
}

std::string need_string(const toml::table& t, std::string_view key, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) throw Bad{fmt::format("missing `{}{}`", where, key)};
  if (!n->is_string()) throw Bad{fmt::format("`{}{}` is not text", where, key)};
  return n->as_string()->get();
}

// Gives nothing only when the key is absent and not required, which is why callers that pass
// `required` may dereference the result at once. A key of the wrong type throws even when it is
// optional.
std::optional<std::vector<std::string>> string_list(const toml::table& t, std::string_view key, std::string_view where,
                                                    bool required) {
  const toml::node* n = t.get(key);
  if (!n) {
    if (required) throw Bad{fmt::format("missing `{}{}`", where, key)};
    return std::nullopt;
  }
  const toml::array* arr = n->as_array();
  if (!arr) throw Bad{fmt::format("`{}{}` is not a list", where, key)};
  std::vector<std::string> out;
  for (const toml::node& item : *arr) {
    if (!item.is_string()) throw Bad{fmt::format("`{}{}` holds something other than text", where, key)};
    out.push_back(item.as_string()->get());
  }
  return out;
}

std::string home_text() {
  auto home = util::home_dir();
  return home ? home->string() : std::string();
}

// Whether `p` has a "." or ".." component (a root is judged by its words).
bool has_dot_components(const fs::path& p) {
  for (const auto& part : p)
    if (part == "." || part == "..") return true;
  return false;
}

// Compares the text of the paths and does not touch the disk, so links must be resolved before.
// For "/a", "/a/b" gives "b" and is below, "/c" gives "../c" and is not; a path equal to `dir`
// gives "." and counts as below.
bool is_below(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// A folder that is a mount point: on another device than its parent.
bool is_mount_point(const fs::path& dir) {
  // `lstat` judges the folder itself, so a link to a directory is not taken for a mount point.
  struct stat own{}, parent{};
  if (::lstat(dir.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
  if (::stat((dir / "..").c_str(), &parent) != 0) return false;
  return own.st_dev != parent.st_dev;
}

// A root may be created in the home folder, or on a volume that is mounted
// under /media/<user> or /run/media/<user>; never as a made-up path there.
// Judged on the real path: a link on the way that leads elsewhere counts
// where it leads.
bool may_create_root(const fs::path& p) {
  // `weakly_canonical` resolves the part of the path that exists and keeps the rest as written.
  // Dot components are refused first, so that the words of the path say where it leads.
  if (!p.is_absolute() || has_dot_components(p)) return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  if (auto home = util::home_dir(); home && home->is_absolute()) {
    // The home folder is resolved as well, since `real` has its links resolved and the comparison
    // is by text. A home of "/" is left out because every absolute path would lie below it.
    const fs::path real_home = fs::canonical(*home, ec);
    if (!ec && real_home != "/" && is_below(real, real_home)) return true;
  }
  auto user = util::user_name();
  if (!user || !util::is_plain_name(*user)) return false;
  for (const fs::path& media : {fs::path("/media") / *user, fs::path("/run/media") / *user}) {
    if (!is_below(real, media)) continue;
    // The volume is the first folder below the media folder: for "/media/USER/disk/re" it is
    // "/media/USER/disk". The root must be a folder inside it, and the volume must be mounted at
    // this moment; a plain leftover folder of that name is on its parent's device and fails.
    const fs::path volume = media / *real.lexically_relative(media).begin();
    if (volume != real && is_mount_point(volume)) return true;
  }
  return false;
}

// The folder `path`, which lies below `root`, opened (or made, with
// `create`) without following a link below the root. The root itself may
// be reached through links: it is resolved first.
Result<util::safe::Folder> open_below(const fs::path& root, const fs::path& path, bool create) {
  // The root must exist, since `canonical` fails otherwise. The relative part is taken against the
  // root as written, because `path` was built from that, and only then joined to the resolved
  // root. A result of "." is the root itself.
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return Unexpected(Error::io(ec, fmt::format("{}: {}", root.string(), ec.message())));
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return Unexpected(Error::io_text(fmt::format("{} lies outside {}", path.string(), root.string())));
  return util::safe::open_folder(rel == "." ? real_root : real_root / rel, create);
}

std::string error_text(const Error& e) { return e.message(); }

// Writes `bytes` as the new file `name` in `folder`; never replaces an
// existing entry and never follows a link. False when the name is taken.
std::expected<bool, std::string> write_new_file(const util::safe::Folder& folder, const std::string& name,
                                                std::string_view bytes, mode_t mode) {
  // `O_EXCL` makes the test for an existing entry and the creation one step, so two runs cannot
  // both take the name. The name is looked up in the opened folder, not by walking a path again.
  const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // A taken name is an answer and not an error, because the callers differ: `new_project` and
    // `ensure_diary` keep what is there, while `save` reports it.
    if (errno == EEXIST) return false;
    return std::unexpected(os_error_text(errno));
  }
  std::size_t done = 0;
  // `write` may take fewer bytes than it is given, so the loop goes on from `done`; a call that a
  // signal interrupted is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      // A cut copy must not stand as the file: the next run would keep it.
      ::unlinkat(folder.fd(), name.c_str(), 0);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode asked for, not what the umask left of it.
  ::fchmod(fd, mode);
  // Some file systems report a failed write only at `close`, so its result counts as well and the
  // file is removed as after a failed write.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return std::unexpected(os_error_text(err));
  }
  return true;
}

// The permission bits a copy of `binary` gets (no set-id bits).
mode_t copy_mode(const fs::path& binary) {
  // `stat` follows links, so a binary reached through a link gives the mode of the file behind it.
  struct stat st{};
  if (::stat(binary.c_str(), &st) != 0) return 0644;
  return st.st_mode & 0777;
}

std::string shown(std::string_view text) { return tui::visible(text); }

// The separator closes one option and opens the next, and the format string supplies the first
// "--" and the last "=…". For vendor and version the text ends in "--vendor=… --version=… ".
std::string blank_message(std::string_view verb, const std::vector<std::string>& missing) {
  std::string joined;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) joined += "=\u2026 --";
    joined += missing[i];
  }
  return fmt::format("cannot {} \u2014 fill blank segment(s) with --{}=\u2026 ", verb, joined);
}

// Checks the folder names a template gives stages and areas.
std::optional<std::string> template_name_fault(std::string_view what, std::string_view name) {
  if (auto fault = folder_name_fault(name))
    return fmt::format("template {} '{}' cannot be a folder name ({})", what, shown(name), *fault);
  return std::nullopt;
}

}  // namespace

// ---- template ----

std::vector<std::string> Templates::category_names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : categories) out.push_back(name);
  return out;
}

// Succeeds as a whole or not at all: a syntax error from the TOML library and a shape fault thrown
// as `Bad` both come back as text, and no half-filled `Templates` gets out.
std::expected<Templates, std::string> parse_templates(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  try {
    Templates t;
    const toml::table& root = need_table(doc, "root", "");
    t.root_candidates = *string_list(root, "candidates", "root.", true);
    const toml::table& stages = need_table(doc, "stages", "");
    t.stage_order = *string_list(stages, "order", "stages.", true);
    t.stage_default = need_string(stages, "default", "stages.");
    t.stage_promote = need_string(stages, "promote", "stages.");
    // The `areas` table and its `names` may both be left out, and then no areas are set. If they
    // are present they must have the right type.
    if (const toml::node* areas = doc.get("areas")) {
      if (!areas->is_table()) throw Bad{"`areas` is not a table"};
      if (auto names = string_list(*areas->as_table(), "names", "areas.", false)) t.areas = *names;
    }
    const toml::table& categories = need_table(doc, "template", "");
    for (const auto& [key, node] : categories) {
      const std::string name(key.str());
      const std::string where = "template." + name + ".";
      if (!node.is_table()) throw Bad{fmt::format("`template.{}` is not a table", name)};
      const toml::table& c = *node.as_table();
      Template tpl;
      tpl.category_dir = need_string(c, "category_dir", where);
      tpl.segments = *string_list(c, "segments", where, true);
      if (const toml::node* vf = c.get("version_format")) {
        if (!vf->is_string()) throw Bad{fmt::format("`{}version_format` is not text", where)};
        tpl.version_format = vf->as_string()->get();
      }
      t.categories.emplace(name, std::move(tpl));
    }
    return t;
  } catch (const Bad& bad) {
    return std::unexpected(bad.what);
  }
}

// A template file in the home folder replaces the built-in text completely; the two are not
// merged. When that file cannot be read or does not parse, the built-in templates are used.
Templates load_templates() {
  if (auto home = util::home_dir()) {
    auto text = util::read_text_file(*home / ".vek" / "re-project-templates.toml", util::kMaxSettingsFileBytes);
    if (text) {
      if (auto parsed = parse_templates(*text)) return *parsed;
    }
  }
  // The built-in text is part of the program, so a fault in it cannot be mended by the user and
  // ends the process.
  auto builtin = parse_templates(builtin_template_text());
  if (!builtin) {
    fmt::print(stderr, "compiled-in templates.default.toml must be valid TOML\n");
    std::abort();
  }
  return *builtin;
}

// "~/" counts only at the very start. Without a known home folder it stays in the text, which
// makes the path relative, and `may_create_root` refuses relative paths.
fs::path expand_candidate(std::string_view candidate) {
  std::string text(candidate);
  if (text.starts_with("~/")) {
    const std::string home = home_text();
    if (!home.empty()) text = (fs::path(home) / text.substr(2)).string();
  }
  if (text.find("$USER") != std::string::npos) {
    auto user = util::user_name();
    if (!user || !util::is_plain_name(*user)) return fs::path(text);
    fs::path out;
    // Replaces "$USER" only where it is a whole component: "/media/$USER/re" is expanded,
    // "/media/x$USER/re" is not.
    for (const auto& part : fs::path(text)) out /= part == "$USER" ? fs::path(*user) : part;
    return out;
  }
  return fs::path(text);
}

// Goes through the candidates twice. A root that exists wins over an earlier candidate that would
// have to be made; only when none exists is the first permitted one created.
std::expected<fs::path, std::string> ensure_root(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    const fs::path p = expand_candidate(c);
    std::error_code ec;
    if (!p.empty() && fs::is_directory(p, ec)) return p;
  }
  const std::vector<std::string> fallback{kFallbackRoot};
  const auto& list = candidates.empty() ? fallback : candidates;
  for (const auto& c : list) {
    const fs::path p = expand_candidate(c);
    if (!may_create_root(p)) continue;
    std::error_code ec;
    fs::create_directories(p, ec);
    // A failed creation ends the search; the candidates after it are not tried.
    if (ec) return std::unexpected(fmt::format("{}: {}", shown(p.string()), ec.message()));
    return p;
  }
  return std::unexpected(std::string(
      "no candidate root exists, and none may be created (a root is made only in the home folder or on a mounted "
      "volume under /media/<user> or /run/media/<user>)"));
}

// ---- identity ----

Field Identity::field(std::string_view name) const {
  // A name not listed here gives an undetected field, so a template may use segments of its own,
  // which the user then has to fill by an option of that name.
  if (name == "vendor") return vendor;
  if (name == "product") return product;
  if (name == "version") return version;
  if (name == "platform") return platform;
  if (name == "arch") return arch;
  if (name == "subtarget") return subtarget;
  return {};
}

// Leaves out the first and the last part of the identifier and words that name a plug-in format:
// com, foo, bar, vst3, Baz gives "foo bar". If nothing remains, the vendor counts as not detected.
Field vendor_from_bundle_parts(const std::vector<std::string>& parts) {
  static const std::set<std::string> kFormatWords{"au", "vst", "vst2", "vst3", "aax", "audiounit", "component"};
  std::string joined;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (kFormatWords.contains(util::ascii_lower(parts[i]))) continue;
    if (!joined.empty()) joined += ' ';
    joined += parts[i];
  }
  return Field{joined, !joined.empty()};
}

BundleFields bundle_fields(const fs::path& binary) {
  BundleFields out;
  // In a bundle the executable lies in a folder inside `Contents`, so two steps up should lead to
  // the folder with `Info.plist`. A bare file name has no parent to start from and gives no
  // fields.
  const fs::path contents = binary.parent_path().parent_path();
  if (binary.parent_path().empty() || contents.empty()) return out;
  const fs::path plist = contents / "Info.plist";
  std::error_code ec;
  if (!fs::exists(plist, ec)) return out;
  if (auto id = plist_read_key(plist, "CFBundleIdentifier")) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto dot = id->find('.', start);
      parts.push_back(id->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Two parts, as in "com.foo", are too few to tell a vendor from a product, so neither is set.
    // The version below does not depend on the identifier.
    if (parts.size() >= 3) {
      out.product = Field{parts.back(), true};
      out.vendor = vendor_from_bundle_parts(parts);
    }
  }
  if (auto version = plist_read_key(plist, "CFBundleShortVersionString")) out.version = Field{*version, true};
  return out;
}

// Both arm64 names share one folder, as do both Intel ones, and each folder is listed once in the
// order of the slices. A file with x86_64 and arm64 slices gives "intel", "arm"; other
// architectures give none.
std::vector<std::string> arch_folders(const std::vector<Slice>& slices) {
  std::vector<std::string> out;
  for (const Slice& s : slices) {
    std::string folder;
    if (s.arch == "arm64" || s.arch == "arm64e") folder = "arm";
    else if (s.arch == "x86_64" || s.arch == "i386") folder = "intel";
    else continue;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  return out;
}

Identity derive(const fs::path& binary, const MachO& image, const std::optional<std::string>& category) {
  Identity id;
  const BundleFields bundle = bundle_fields(binary);
  id.vendor = bundle.vendor;
  id.product = bundle.product;
  id.version = bundle.version;
  if (category) {
    id.category = *category;
  } else {
    // The category when no folder above the binary has a known extension. The walk starts at the
    // binary's own folder and stops at the first match, so the innermost bundle decides: a
    // ".component" inside an ".app" is an audio plug-in. The extension must match in lower case.
    id.category = "audio-plugins";
    static const std::map<std::string, std::string> kByExtension{{"app", "apps"},  {"au", "audio-plugins"},
                                                                {"vst", "audio-plugins"}, {"vst3", "audio-plugins"},
                                                                {"aax", "audio-plugins"}, {"component", "audio-plugins"}};
    for (fs::path p = binary.parent_path(); !p.empty() && p.has_filename(); p = p.parent_path()) {
      const std::string ext = p.extension().string();
      if (ext.size() > 1) {
        if (auto it = kByExtension.find(ext.substr(1)); it != kByExtension.end()) {
          id.category = it->second;
          break;
        }
      }
      if (p == p.parent_path()) break;
    }
  }
  id.platform = Field{"mac", true};
  // Only the list of possible folders is set, not `id.arch`. The architecture is passed to
  // `resolve` separately, because one file may yield several.
  id.arch_folders = arch_folders(image.slices);
  return id;
}

// ---- arguments and resolution ----

std::optional<SaveArgs> parse_save_args(const std::vector<std::string>& args) {
  // The first argument that is not an option is the binary, wherever it stands; further ones are
  // ignored, and so is an option without "=". The split is at the first "=", so a value may
  // contain more of them. A repeated option keeps its last value.
  SaveArgs out;
  bool have_bin = false;
  for (const std::string& a : args) {
    if (a.size() >= 2 && a.starts_with("--")) {
      std::string_view opt = a;
      while (opt.starts_with("--")) opt.remove_prefix(2);
      const auto eq = opt.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(opt.substr(0, eq));
      std::string value(opt.substr(eq + 1));
      // The category is kept apart from the overrides because it selects the template, while the
      // overrides fill that template's segments.
      if (key == "category") out.category = std::move(value);
      else out.overrides[key] = std::move(value);
    } else if (!have_bin) {
      out.bin = a;
      have_bin = true;
    }
  }
  if (!have_bin) return std::nullopt;
  return out;
}

// With "strip_dots", "2.1.3" becomes "213". Any other format leaves the version as it is.
std::string format_version(std::string_view value, std::string_view version_format) {
  std::string out(value);
  if (version_format == "strip_dots") std::erase(out, '.');
  return out;
}

// Gives one segment per template name, in the template's order, and keeps undetected ones so that
// callers can report them. A non-empty `arch` takes the place of the identity's own. Overrides are
// not applied here, so a version given by the user is not reformatted.
std::vector<Segment> resolve(const std::vector<std::string>& segments, const Identity& identity, const std::string& arch,
                             const std::string& version_format) {
  std::vector<Segment> out;
  for (const std::string& name : segments) {
    Field f = identity.field(name);
    if (name == "version" && f.detected) f.value = format_version(f.value, version_format);
    else if (name == "arch" && !arch.empty()) f = Field{arch, true};
    out.push_back({name, f.value, f.detected});
  }
  return out;
}

// A blank segment appears as its name in angle quotes: an unknown vendor with the product Foo
// gives "‹vendor›/Foo".
std::string render_tail(const std::vector<Segment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i].blank() ? fmt::format("\u2039{}\u203a", segments[i].name) : segments[i].value;
  }
  return out;
}

// Returns the reason why `value` cannot be a single path component, or nothing. The path builders
// count on the refusal of "/", "." and "..": with those, one value could add levels or lead out of
// the project tree.
std::optional<std::string> folder_name_fault(std::string_view value) {
  if (value.empty()) return "it is empty";
  if (value.size() > kMaxFolderName)
    return fmt::format("it is {} bytes long, more than the {} a folder name may have", value.size(), kMaxFolderName);
  if (value == "." || value == "..") return fmt::format("it is '{}'", value);
  for (char c : value) {
    if (c == '/') return "it contains '/'";
    if (c == '\\') return "it contains '\\'";
    if (c == '\0') return "it contains a NUL byte";
    // The cast matters where `char` is signed: the bytes of UTF-8 text from 0x80 up would be
    // negative there and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "it contains a control character";
  }
  return std::nullopt;
}

std::optional<std::string> path_fault(const std::string& category_dir, const std::vector<Segment>& segments,
                                      const std::map<std::string, std::string>& overrides) {
  if (auto fault = folder_name_fault(category_dir))
    return fmt::format("the category folder '{}' cannot be a folder name ({})", shown(category_dir), *fault);
  for (const Segment& s : segments) {
    std::string value;
    // An override wins over a detected value, even when it is empty. `place_fault` and
    // `concrete_path` follow the same rule, and the three must stay in step, or the path checked
    // is not the path built.
    if (auto it = overrides.find(s.name); it != overrides.end()) value = it->second;
    else if (!s.blank()) value = s.value;
    if (value.empty()) continue;  // blank, or an empty option that adds no level
    if (auto fault = folder_name_fault(value)) {
      // Whether the value is repeated in the message depends on the words "control" and "NUL" in
      // the text from `folder_name_fault`, so a change of wording there changes what is printed
      // here.
      const bool printable = fault->find("control") == std::string::npos && fault->find("NUL") == std::string::npos &&
                             value.size() <= kMaxFolderName;
      return printable ? fmt::format("segment {}: '{}' cannot be a folder name ({})", shown(s.name), value, *fault)
                       : fmt::format("segment {}: the value cannot be a folder name ({})", shown(s.name), *fault);
    }
  }
  return std::nullopt;
}

std::optional<std::string> place_fault(const fs::path& root, const std::string& category_dir,
                                       const std::vector<Segment>& segments,
                                       const std::map<std::string, std::string>& overrides) {
  if (auto fault = path_fault(category_dir, segments, overrides)) return fault;
  // Counts one separator per level: a root of 10 bytes, the category "apps" and the value "foo"
  // give 10 + 1 + 4 + 3 + 1 = 19. Blank segments and empty overrides add nothing.
  std::size_t length = root.string().size() + 1 + category_dir.size();
  for (const Segment& s : segments) {
    if (auto it = overrides.find(s.name); it != overrides.end()) length += it->second.empty() ? 0 : it->second.size() + 1;
    else if (!s.blank()) length += s.value.size() + 1;
  }
  // Room for the deepest entry made below it (a revision's copy of the
  // binary, itself a name of up to the same bound).
  if (length + kProjectDepthRoom > kMaxPath)
    return fmt::format("the project folder would be {} bytes long; with the {} its files need below it, more than the "
                       "{} a path may have",
                       length, kProjectDepthRoom, kMaxPath);
  return std::nullopt;
}

// Goes through all segments even after one is blank, so that the user learns every missing option
// at once. The problem may hold both a fault and missing names.
std::expected<fs::path, PathProblem> concrete_path(const fs::path& root, const std::string& category_dir,
                                                   const std::vector<Segment>& segments,
                                                   const std::map<std::string, std::string>& overrides) {
  PathProblem problem;
  problem.fault = place_fault(root, category_dir, segments, overrides);
  fs::path out = root / category_dir;
  for (const Segment& s : segments) {
    if (auto it = overrides.find(s.name); it != overrides.end()) {
      if (!it->second.empty()) out /= it->second;  // an empty option adds no level
    } else if (!s.blank()) {
      out /= s.value;
    } else {
      problem.missing.push_back(s.name);
    }
  }
  if (problem.fault || !problem.missing.empty()) return std::unexpected(problem);
  return out;
}

std::expected<std::vector<std::string>, std::string> locate_emit(const fs::path& root, const Identity& identity,
                                                                 const Template& tpl,
                                                                 const std::vector<std::string>& folders) {
  // One empty architecture stands for a single line of output. It is replaced by the folder list
  // only when the template has an "arch" segment and the file has known architectures; a file with
  // both then gives two lines.
  std::vector<std::string> arches{""};
  if (std::find(tpl.segments.begin(), tpl.segments.end(), "arch") != tpl.segments.end() && !folders.empty())
    arches = folders;
  std::vector<std::string> out;
  for (const std::string& arch : arches) {
    const auto segments = resolve(tpl.segments, identity, arch, tpl.version_format);
    // The names `new` and `save` refuse are not shown as a place either.
    if (auto fault = place_fault(root, tpl.category_dir, segments, {}))
      return std::unexpected(fmt::format("cannot locate \u2014 {}", *fault));
    const auto blanks = std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.blank(); });
    out.push_back(fmt::format("target root={} category={} path={}/{} blanks={}", root.string(), tpl.category_dir,
                              tpl.category_dir, render_tail(segments), blanks));
  }
  return out;
}

// ---- creating and saving ----

std::optional<std::string> scaffold(const fs::path& root, const fs::path& project, const std::vector<std::string>& stages,
                                    const std::vector<std::string>& areas) {
  // All names are checked before `open_below` creates the project folder, so a bad template name
  // leaves nothing behind.
  for (const auto& s : stages)
    if (auto fault = template_name_fault("stage", s)) return fault;
  for (const auto& a : areas)
    if (auto fault = template_name_fault("area", a)) return fault;
  auto folder = open_below(root, project, true);
  if (!folder) return error_text(folder.error());
  for (const auto* list : {&stages, &areas}) {
    for (const auto& name : *list) {
      // A folder that exists already is fine, which lets `save` run the scaffold again on a
      // project that is in use.
      if (::mkdirat(folder->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_error_text(errno);
    }
  }
  return std::nullopt;
}

// An existing MAIN.md counts as success and is left alone, so notes written there survive another
// run. Only a real write error is returned.
std::optional<std::string> ensure_diary(const fs::path& root, const fs::path& diary, const std::string& title) {
  auto folder = open_below(root, diary, true);
  if (!folder) return error_text(folder.error());
  const std::string text = fmt::format(
      "# {} \u2014 Agreed Facts\n\n> Confirmed facts only. Speculation belongs in a diaryN.md entry, not here.\n\n"
      "## Target\n\n_(fill in)_\n\n## Current State\n\n_(fill in)_\n",
      title);
  auto written = write_new_file(*folder, "MAIN.md", text, 0644);
  if (!written) return written.error();
  return std::nullopt;
}

// Accepts decimal digits with an optional "+" and no more, so "7" and "007" are both 7, while "v2"
// is no revision. The bound is tested after each digit, so a long name cannot overflow the 64-bit
// value.
std::optional<std::uint32_t> revision_number(std::string_view name) {
  if (name.starts_with("+")) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Takes the number after the highest one in use: with folders 1, 2 and 7 the next is 8, and gaps
// are not filled. The stage folder is made if needed, and the returned revision folder exists
// already.
std::expected<fs::path, std::string> next_revision(const fs::path& root, const fs::path& stage) {
  auto folder = open_below(root, stage, true);
  if (!folder) return std::unexpected(error_text(folder.error()));
  std::uint64_t highest = 0;
  // `fdopendir` takes over the descriptor and `closedir` closes it, so it gets a duplicate; the
  // original is still needed for `fstatat` and `mkdirat`. If the folder cannot be listed,
  // `highest` stays 0 and the loop below feels its way up from 1.
  if (const int listing = ::dup(folder->fd()); listing >= 0) {
    if (DIR* dir = ::fdopendir(listing)) {
      while (const dirent* entry = ::readdir(dir)) {
        auto number = revision_number(entry->d_name);
        if (!number) continue;
        struct stat st{};
        // Only directories count, and a link to one does too, since `fstatat` without flags
        // follows links. A plain file with a number as its name is passed over here.
        if (::fstatat(folder->fd(), entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        highest = std::max<std::uint64_t>(highest, *number);
      }
      ::closedir(dir);
    } else {
      ::close(listing);
    }
  }
  // Taken exclusively: a name that exists by now (another save, a file of
  // that name) moves on to the next number.
  for (std::uint64_t n = highest + 1; n <= UINT32_MAX && n <= highest + 10000; ++n) {
    const std::string name = std::to_string(n);
    if (::mkdirat(folder->fd(), name.c_str(), 0777) == 0) return stage / name;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(std::string("no free revision number"));
}

namespace {

// `tpl` points into the `Templates` given to `plan` and is valid only while that object lives.
// `project` is a computed path; the folder need not exist yet.
struct Planned {
  const Template* tpl = nullptr;
  fs::path project;
};

std::expected<Planned, std::string> plan(std::string_view verb, const fs::path& root, const Templates& templates,
                                         const Identity& identity, const std::string& arch,
                                         const std::map<std::string, std::string>& overrides) {
  auto it = templates.categories.find(identity.category);
  if (it == templates.categories.end())
    return std::unexpected(fmt::format("no template for category '{}'", shown(identity.category)));
  const auto segments = resolve(it->second.segments, identity, arch, it->second.version_format);
  auto path = concrete_path(root, it->second.category_dir, segments, overrides);
  if (!path) {
    // Blanks are reported before a fault. When there are none, the failure can only come from the
    // fault, so dereferencing it is sound.
    if (!path.error().missing.empty()) return std::unexpected(blank_message(verb, path.error().missing));
    return std::unexpected(fmt::format("cannot {} \u2014 {}", verb, *path.error().fault));
  }
  return Planned{&it->second, *path};
}

}  // namespace

// Checks everything first, then makes the folders, the copy in the first stage and the diary, in
// that order. A failure halfway leaves what was made so far, and a repeated run picks up from
// there, since existing folders and files are accepted.
std::expected<fs::path, std::string> new_project(const fs::path& root, const Templates& templates, const Identity& identity,
                                                 const fs::path& binary, std::string_view bytes, const std::string& arch,
                                                 const std::map<std::string, std::string>& overrides) {
  // `stage_order.front()` is used below and needs at least one entry.
  if (templates.stage_order.empty())
    return std::unexpected(std::string("cannot create \u2014 the template's stages.order is empty: there is no stage for the "
                                       "copy of the target"));
  const std::string file_name = binary.filename().string();
  if (auto fault = folder_name_fault(file_name))
    return std::unexpected(fmt::format("cannot create \u2014 the executable's name cannot be a file name ({})", *fault));
  auto planned = plan("create", root, templates, identity, arch, overrides);
  if (!planned) return std::unexpected(planned.error());
  const fs::path& project = planned->project;
  if (auto fault = scaffold(root, project, templates.stage_order, templates.areas))
    return std::unexpected(fmt::format("scaffold {}: {}", shown(project.string()), *fault));
  auto first_stage = open_below(root, project / templates.stage_order.front(), false);
  if (!first_stage) return std::unexpected(fmt::format("copy pristine into 1-original: {}", error_text(first_stage.error())));
  // The pristine copy is never replaced: an existing entry stays as it is.
  auto copied = write_new_file(*first_stage, file_name, bytes, copy_mode(binary));
  if (!copied) return std::unexpected(fmt::format("copy pristine into 1-original: {}", copied.error()));
  // The title joins what was detected, as in "Foo v2.1 (arm)", with the version as found and not
  // as formatted for the folder. Overrides do not enter it; with no parts at all the category
  // stands in.
  std::vector<std::string> parts;
  if (identity.product.detected) parts.push_back(identity.product.value);
  if (identity.version.detected) parts.push_back("v" + identity.version.value);
  if (!arch.empty()) parts.push_back("(" + arch + ")");
  std::string title;
  for (const auto& p : parts) title += (title.empty() ? "" : " ") + p;
  if (parts.empty()) title = identity.category;
  if (auto fault = ensure_diary(root, project / "diary", title))
    return std::unexpected(fmt::format("diary scaffold: {}", *fault));
  return project;
}

// Each call stores the binary in a new numbered folder below the chosen stage, so earlier copies
// are not touched. The project need not exist: the scaffold makes what is lacking.
std::expected<fs::path, std::string> save(const fs::path& root, const Templates& templates, const Identity& identity,
                                          const fs::path& binary, std::string_view bytes, const std::string& arch,
                                          const std::map<std::string, std::string>& overrides) {
  const std::string file_name = binary.filename().string();
  if (auto fault = folder_name_fault(file_name))
    return std::unexpected(fmt::format("cannot save \u2014 the binary's name cannot be a file name ({})", *fault));
  auto planned = plan("save", root, templates, identity, arch, overrides);
  if (!planned) return std::unexpected(planned.error());
  const fs::path& project = planned->project;
  // The option "stage" chooses a stage for this call. It need not be in the template's list, as
  // `next_revision` makes the folder.
  std::string stage = templates.stage_default;
  if (auto it = overrides.find("stage"); it != overrides.end()) stage = it->second;
  // `plan` checks only the category and the template's segments, so the stage needs a check of its
  // own. An empty "--stage=" is refused here, unlike an empty segment option, which just drops its
  // level.
  if (auto fault = folder_name_fault(stage))
    return std::unexpected(fmt::format("cannot save \u2014 stage '{}' cannot be a folder name ({})",
                                       fault->find("control") == std::string::npos ? shown(stage) : "?", *fault));
  if (auto fault = scaffold(root, project, templates.stage_order, templates.areas))
    return std::unexpected(fmt::format("scaffold {}: {}", shown(project.string()), *fault));
  auto revision = next_revision(root, project / stage);
  if (!revision) return std::unexpected(fmt::format("allocate revision: {}", revision.error()));
  auto folder = open_below(root, *revision, false);
  if (!folder)
    return std::unexpected(fmt::format("copy into {}: {}", shown(revision->string()), error_text(folder.error())));
  auto copied = write_new_file(*folder, file_name, bytes, copy_mode(binary));
  if (!copied) return std::unexpected(fmt::format("copy into {}: {}", shown(revision->string()), copied.error()));
  // The revision folder was made a moment ago for this copy, so a name already taken in it is an
  // error and not a copy to keep.
  if (!*copied) return std::unexpected(fmt::format("copy into {}: {}", shown(revision->string()), os_error_text(EEXIST)));
  return *revision;
}

}  // namespace vek::re::project
