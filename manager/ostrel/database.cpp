/*
 * Reads database descriptors from small TOML files and installs or removes the data they describe.
 * Descriptors are read from disk again on each listing or lookup, so nothing here is cached
 * between calls. Installing copies the source to the destination, and uninstalling moves the
 * destination to the Trash; both ask `destination_problem` first and refuse when it returns a
 * text.
 */
#include "ostrel/database.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "ostrel/identity.hpp"
#include "ostrel/paths.hpp"

namespace ostrel {

namespace {

// A leading tilde expanded: "~" and "~/…" to the home folder, "~user…" to
// that user's home folder.
fs::path expand_any_tilde(const std::string& p) {
  if (p.empty() || p[0] != '~') return fs::path(p);
  const size_t slash = p.find('/');
  // For "~db/x" the slash is at 3, so the user is "db" and the rest, from position 4, is "x". An
  // unknown user leaves the text unchanged, tilde included.
  const std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  if (user.empty()) return expand_tilde(p);
  const passwd* pw = ::getpwnam(user.c_str());
  if (!pw || !pw->pw_dir) return fs::path(p);
  return slash == std::string::npos ? fs::path(pw->pw_dir) : fs::path(pw->pw_dir) / p.substr(slash + 1);
}

// A key that is present wins even with an empty value; the fallback serves only a missing key.
std::string field(const FlatTable& t, const char* key, const std::string& fallback) {
  auto it = t.find(key);
  return it == t.end() ? fallback : unquote(it->second);
}

}  // namespace

fs::path Database::source_path() const { return expand_any_tilde(source); }
fs::path Database::dest_path() const { return expand_any_tilde(dest); }
bool Database::installed() const {
  struct stat st;
  const fs::path p = dest_path();
  // `lstat` does not follow links, so a dangling link at the destination still counts as
  // installed.
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

std::optional<Database> Database::load(const fs::path& file) {
  auto text = read_text_file(file, 1 << 20);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  const FlatTable t = parse_flat_toml(*text);
  auto id = t.find("id");
  if (id == t.end()) return std::nullopt;
  Database db;
  db.id = unquote(id->second);
  db.name = field(t, "name", db.id);
  db.detail = field(t, "description", "");
  const std::string var = "OSTREL_DB_SOURCE_" + db.id;
  // The id is appended as written, so "wiki" reads OSTREL_DB_SOURCE_wiki. A variable that is set
  // but empty still overrides the descriptor's source.
  if (const char* v = std::getenv(var.c_str())) db.source = v;
  else db.source = field(t, "source", "");
  db.dest = field(t, "dest", "");
  return db;
}

namespace databases {

std::optional<fs::path> folder() {
  if (const char* v = std::getenv("OSTREL_DATABASES_DIR")) return fs::path(v);
  return xdg_dir("XDG_DATA_HOME", ".local/share") / "ostrel" / "databases";
}

std::vector<Database> load_all() {
  std::vector<Database> out;
  auto dir = folder();
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  size_t seen = 0;
  // The limit counts directory entries of every kind, not just descriptors. A read error ends the
  // loop and keeps what was gathered; a missing folder gives an empty list.
  for (; !ec && it != end && seen < 10000; it.increment(ec), ++seen) {
    if (it->path().extension() != ".toml") continue;
    if (auto db = Database::load(it->path())) out.push_back(std::move(*db));
  }
  std::stable_sort(out.begin(), out.end(), [](const Database& a, const Database& b) { return a.name < b.name; });
  return out;
}

std::optional<Database> find(const std::string& id) {
  // If two descriptors share an id, the first in name order is returned.
  for (auto& db : load_all())
    if (db.id == id) return db;
  return std::nullopt;
}

std::string destination_problem(const Database& db) {
  auto dir = folder();
  if (!dir) return "no databases folder";
  const fs::path dest = db.dest_path();
  if (db.dest.empty()) return "the descriptor names no destination";
  // The destination is judged where it really lies: a link in its place or
  // along its path is resolved (a dangling one too) before the test.
  const fs::path abs = dest.is_absolute() ? dest : fs::current_path() / dest;
  const std::string where = resolved_path(follow_link_once(fs::path(canonical_path(abs))));
  std::string root = resolved_path(*dir);
  if (root.back() != '/') root += '/';
  // The slash added to the root keeps "/d/db2/x" from matching "/d/db", and the strict size test
  // rules out the folder itself.
  if (where.size() > root.size() && where.compare(0, root.size(), root) == 0) return "";
  return "destination " + dest.string() + " lies outside the databases folder " + dir->string();
}

ProcOut install(const Database& db) {
  const fs::path src = db.source_path();
  if (!path_exists(src)) return ProcOut::refuse("source not found: " + src.string());
  if (auto p = destination_problem(db); !p.empty()) return ProcOut::refuse(p);
  const fs::path dest = db.dest_path();
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    TrashResult r = trash_one(dest);
    if (!r.trashed)
      return ProcOut::refuse("could not move the old " + dest.string() + " to the Trash: " + r.error.value_or("unknown"));
  }
  // The old item is gone by now, so `-T` writes to exactly this path instead of merging with or
  // nesting inside an existing folder. `--` keeps a path starting with a dash from being read as
  // an option.
  return run("/bin/cp", {"-a", "-T", "--", src.string(), dest.string()}, RunOptions{.limit = kScriptLimit});
}

std::vector<TrashResult> uninstall(const Database& db) {
  if (auto p = destination_problem(db); !p.empty()) return {TrashResult{db.dest_path().string(), false, p, "", ""}};
  return {trash_one(db.dest_path())};
}

}  // namespace databases
}  // namespace ostrel
