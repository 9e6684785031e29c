/*
 * Ties the model catalog on disk to the model named in the defaults file, and installs or
 * uninstalls through the catalog's own scripts. A project folder leads to its install-models
 * folder, and a walk of the model.toml files there yields slugs, which are what the scripts
 * receive. Nothing is cached, so each call sees the files as they are now. Lookups answer "no
 * match" with an empty optional, while installing and uninstalling report through ProcOut.
 */
#include "ostrel/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "ostrel/identity.hpp"
#include "ostrel/installers.hpp"
#include "ostrel/paths.hpp"

namespace ostrel::model_catalog {

namespace {

constexpr int kMaxDepth = 32;
// Counts every file and folder the walk visits, not just the model.toml files.
constexpr size_t kMaxEntries = 100000;

// Every "model.toml" below the catalog root in walk order, with its slug.
std::vector<std::pair<fs::path, std::string>> entry_files(const std::string& install_models_dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  const fs::path root = fs::path(install_models_dir) / "catalog";
  const std::string root_text = root.string();
  std::error_code ec;
  // A missing or unreadable root sets ec and gives an empty list. An error later in the walk ends
  // it, keeping the entries found so far.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  size_t seen = 0;
  for (; !ec && it != end && seen < kMaxEntries; it.increment(ec), ++seen) {
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    if (it->path().filename() != "model.toml") continue;
    const std::string folder = it->path().parent_path().string();
    // The slug is the entry's folder relative to the root: "catalog/org/tiny/model.toml" gives
    // "org/tiny". The + 1 skips the slash. A model.toml directly in the root has an empty slug,
    // which install refuses.
    const std::string slug = folder.size() > root_text.size() ? folder.substr(root_text.size() + 1) : "";
    out.emplace_back(it->path(), slug);
  }
  return out;
}

// The returned views point into the caller's text, which must outlive them. With keep_empty, "a\n"
// gives "a" and a final empty line.
std::vector<std::string_view> lines(std::string_view text, bool keep_empty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (keep_empty || nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string expand_path_tilde(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  return expand_tilde(p).string();
}

std::string field(const FlatTable& t, const char* key, const std::string& fallback) {
  auto it = t.find(key);
  return it == t.end() ? fallback : unquote(it->second);
}

}  // namespace

// For "/src/proj" this is "/src/install-models", or "/src/proj/install-models" if the first does
// not exist and the second is a folder. When neither exists the first is still returned, so
// callers must cope with a missing folder.
std::string install_models_dir(const std::string& project_dir) {
  const fs::path project(path_text(project_dir));
  const fs::path beside = project.parent_path() / "install-models";
  // A project that carries its catalog itself (one repository, nothing
  // beside it) is read from inside; the folder beside it comes first.
  const fs::path inside = project / "install-models";
  struct stat st;
  if (!path_exists(beside) && ::stat(inside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return inside.string();
  return beside.string();
}

// Lists the entries marked release = yes, sorted by name; entries with equal names keep their walk
// order. Unreadable files are skipped, and an entry without a name goes by its slug.
std::vector<CatalogModel> scan(const std::string& install_models_dir) {
  std::vector<CatalogModel> out;
  for (const auto& [file, slug] : entry_files(install_models_dir)) {
    auto text = read_text_file(file, 1 << 20);
    if (!text) continue;
    const FlatTable t = parse_flat_toml(*text);
    auto rel = t.find("release");
    if (rel == t.end() || unquote(rel->second) != "yes") continue;
    out.push_back(CatalogModel{slug, field(t, "name", slug), field(t, "repo", ""), field(t, "size", "")});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool is_bundled(const std::string& repo, const std::string& install_models_dir) {
  // An empty repo would otherwise test the Models folder itself and count as bundled.
  if (repo.empty()) return false;
  return path_exists(fs::path(path_text(install_models_dir)).parent_path() / "Models" / repo);
}

namespace {
constexpr std::string_view kMadeHere = "vek-demo/";
}  // namespace

// The order matters: a bundled copy wins over the made-here prefix. An empty folder argument skips
// the disk check.
std::string weights_source(const CatalogModel& entry, const std::string& install_models_dir) {
  if (!install_models_dir.empty() && is_bundled(entry.repo, install_models_dir)) return "bundled";
  if (entry.repo.starts_with(kMadeHere)) return "made on this machine";
  return "downloads";
}

// "vek-demo/x" counts as installed once ~/.vek/demo-model/x/tokenizer_config.json exists. The
// variant must pass plain_name before it becomes part of a path.
bool made_here_installed(const CatalogModel& entry) {
  if (!entry.repo.starts_with(kMadeHere)) return false;
  const std::string variant = entry.repo.substr(kMadeHere.size());
  if (!plain_name(variant)) return false;
  return path_exists(home_folder() / ".vek" / "demo-model" / variant / "tokenizer_config.json");
}

// Returns the first non-empty model value inside the "mlx:" block, trimmed of blanks but with any
// quotes still on: a line `  model: "x"` gives `"x"` with its quotes. Callers have to allow for
// that.
std::optional<std::string> configured_model(const std::string& defaults_path) {
  auto text = read_text_file(expand_path_tilde(defaults_path), 4 << 20);
  if (!text) return std::nullopt;
  bool in_block = false;
  for (std::string_view line : lines(*text, true)) {
    if (line == "mlx:") {
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    // A non-empty line that does not start with a space ends the block; empty lines do not.
    if (!line.empty() && line[0] != ' ') return std::nullopt;
    const size_t at = line.find("model:");
    if (at == std::string_view::npos) continue;
    std::string_view v = line.substr(at + 6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

namespace {

// The last segment of a model name or folder, without quotes or trailing
// slashes: "~/.vek/demo-model/x/" and "vek-demo/x" both give "x".
std::string last_segment(std::string_view m) {
  // Quotes go before slashes, since a closing quote would hide a trailing slash. The size test
  // keeps a lone quote from being taken as a pair.
  if (m.size() >= 2 && (m.front() == '"' || m.front() == '\'') && m.back() == m.front()) m = m.substr(1, m.size() - 2);
  while (!m.empty() && m.back() == '/') m.remove_suffix(1);
  const size_t slash = m.rfind('/');
  return std::string(slash == std::string_view::npos ? m : m.substr(slash + 1));
}

}  // namespace

// Finds the first entry in walk order whose repo matches: "tiny" matches "org/tiny" by its ending,
// and a quoted or full folder path matches by its last segment. The release mark is not looked at
// here, so an unreleased entry can still be uninstalled, while install refuses it.
std::optional<std::string> catalog_slug(const std::string& model, const std::string& install_models_dir) {
  const std::string ending = "/" + model;
  const std::string last = last_segment(model);
  for (const auto& [file, slug] : entry_files(install_models_dir)) {
    auto text = read_text_file(file, 1 << 20);
    if (!text) continue;
    for (std::string_view line : lines(*text, false)) {
      if (line.rfind("repo", 0) != 0) continue;
      const size_t a = line.find('"');
      const size_t b = line.rfind('"');
      // Needs two different quotes on the line; with one, both searches land on the same place.
      if (a == std::string_view::npos || a == b) continue;
      std::string_view inner = line.substr(a + 1, b - a - 1);
      if (inner.size() >= ending.size() && inner.substr(inner.size() - ending.size()) == ending) return slug;
      // A model named by its folder (or its full repository id) matches
      // the entry whose repository ends in the same name.
      if (!last.empty() && last_segment(inner) == last) return slug;
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolved_slug(const std::string& project_dir, const std::string& defaults_path) {
  auto m = configured_model(defaults_path);
  if (!m || m->empty()) return std::nullopt;
  return catalog_slug(*m, install_models_dir(project_dir));
}

namespace {

// Shared by install and uninstall; the slug becomes the script's first argument. Both checks
// return an empty text when there is nothing to object to, and a refusal comes before anything is
// started.
ProcOut run_script(const std::string& dir, const std::string& script, const std::string& slug) {
  if (auto p = installers::ownership_problem(dir); !p.empty()) return ProcOut::refuse(p);
  // The folder being ours is not enough: another user's script in it must not run either.
  if (auto p = installers::script_problem(script); !p.empty()) return ProcOut::refuse(p);
  return run("/bin/bash", {script, slug},
             RunOptions{.cwd = dir, .env = installers::dev_tool_env(), .limit = kScriptLimit});
}

}  // namespace

ProcOut install(const std::string& slug, const std::string& project_dir) {
  const std::string dir = install_models_dir(project_dir);
  const std::string script = dir + "/install-one-model.command";
  if (!path_exists(script)) return ProcOut::refuse("no install-one-model.command under " + dir);
  // Only a slug of a released catalog entry reaches the script, so the
  // script never sees an option ("--") or a path of the caller's choosing.
  bool listed = false;
  // The empty or dashed slug is turned down even if the catalog lists it.
  if (!slug.empty() && slug[0] != '-')
    for (const auto& m : scan(dir)) listed = listed || m.slug == slug;
  if (!listed) return ProcOut::refuse("not a model of the catalog: " + coded_text(slug));
  return run_script(dir, script, slug);
}

// Writes the model into the defaults file and returns an empty text on success, otherwise the
// reason. The name is placed between double quotes without escaping, so characters that would
// break the line are refused before the file is touched.
std::string seed_defaults(const std::string& defaults_path, const std::string& model) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control character
  // test.
  for (unsigned char c : model)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '#')
      return "the model's name holds characters the defaults file cannot take: " + coded_text(model);
  const fs::path file = expand_path_tilde(defaults_path);
  std::string text;
  if (path_exists(file)) {
    auto old = read_text_file(file, 4 << 20);
    // Stopping here keeps an existing but unreadable file from being replaced by one holding just
    // the new block.
    if (!old) return "cannot read " + defaults_path;
    text = *old;
  }
  const std::string line = "  model: \"" + model + "\"";
  // The "mlx:" block's empty model line is replaced, or the line added to
  // the block, or a new block added at the end.
  std::vector<std::string> rows;
  // Unlike lines(), this gives no empty last row for a final newline. Each row gets its newline
  // back on writing, so repeated runs do not add blank lines at the end.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    rows.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // The first model row found in the block is the one replaced. Without one, the new line goes
  // directly under "mlx:", ahead of the block's other keys, so it is sure to lie inside the block.
  std::optional<size_t> block, model_row;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == "mlx:") {
      block = i;
      continue;
    }
    if (block && !model_row && !rows[i].empty() && rows[i][0] != ' ') break;
    if (block && !model_row && rows[i].find_first_not_of(' ') != std::string::npos &&
        rows[i].substr(rows[i].find_first_not_of(' ')).starts_with("model:"))
      model_row = i;
  }
  if (model_row) rows[*model_row] = line;
  else if (block) rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(*block) + 1, line);
  else {
    rows.push_back("mlx:");
    rows.push_back(line);
  }
  text.clear();
  for (const auto& r : rows) text += r + "\n";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The temporary file sits in the same folder so that rename can replace the defaults file in one
  // step; until then the old contents stay in place. O_TRUNC clears a leftover from an earlier
  // run, and O_NOFOLLOW makes the open fail if the name is a symbolic link.
  const fs::path tmp = file.parent_path() / ("." + file.filename().string() + ".seed");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + defaults_path + ": " + std::strerror(errno);
  // A short write counts as a failure, so a cut-off file is not renamed into place.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "cannot write " + defaults_path;
  }
  return "";
}

ProcOut install_configured(const std::string& project_dir, const std::string& defaults_path) {
  auto configured = configured_model(defaults_path);
  // configured_model leaves quotes on, so an empty quoted value arrives as two characters and is
  // tested for by itself.
  if (!configured || configured->empty() || *configured == "\"\"" || *configured == "''") {
    // A fresh home names no model yet: the catalog's first one is
    // installed and written into the defaults file.
    const auto models = scan(install_models_dir(project_dir));
    if (models.empty())
      return ProcOut::refuse("no mlx.model configured in " + defaults_path + ", or no catalog match");
    // Installing comes before seeding, so a failed install leaves the defaults file as it was.
    ProcOut r = install(models.front().slug, project_dir);
    if (!r.ok()) return r;
    // The install script says where it put the model ("installed SLUG at
    // FOLDER"); the defaults then name that folder, which the engine serves.
    std::string model = models.front().repo;
    const std::string said = "installed " + models.front().slug + " at ";
    if (size_t at = r.out.find(said); at != std::string::npos) {
      const size_t end = r.out.find('\n', at);
      // From "installed org/tiny at /m/tiny" this takes "/m/tiny", up to the line's end. If the
      // script prints no such line, the repo id is used instead.
      model = r.out.substr(at + said.size(), end == std::string::npos ? std::string::npos : end - at - said.size());
    }
    // The model is already installed at this point, so the script's output is kept alongside the
    // error.
    if (auto why = seed_defaults(defaults_path, model); !why.empty()) return ProcOut{1, r.out, why};
    r.out += "set mlx.model in " + defaults_path + " to " + coded_text(model) + " (the catalog's first model)\n";
    return r;
  }
  auto slug = resolved_slug(project_dir, defaults_path);
  if (!slug) return ProcOut::refuse("no mlx.model configured in " + defaults_path + ", or no catalog match");
  return install(*slug, project_dir);
}

// The script gets the slug of the matching catalog entry, not the text from the defaults file.
// Success here means the script's own result; remove_model checks the disk afterwards.
ProcOut uninstall_configured(const std::string& project_dir, const std::string& defaults_path) {
  auto m = configured_model(defaults_path);
  if (!m) return ProcOut::refuse("no mlx.model configured in " + defaults_path);
  const std::string dir = install_models_dir(project_dir);
  auto slug = catalog_slug(*m, dir);
  if (!slug) return ProcOut::refuse("no catalog entry found for model '" + *m + "'");
  return run_script(dir, dir + "/uninstall-model.command", *slug);
}

}  // namespace ostrel::model_catalog
