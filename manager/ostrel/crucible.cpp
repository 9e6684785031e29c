/*
 * Manages model weights that live in folder trees on several drives and are reached through
 * symbolic links. It finds the root folders, reports where links lead, points links elsewhere,
 * moves a node to another drive and leaves a link in its place, and writes the links out as text
 * that can be restored. Link changes end in swap_in_link, which builds the new link before it
 * moves the old item to the Trash. Operations return an Outcome or a list of results with a
 * message for the user, and they check the target before they touch a link.
 */
#include "ostrel/crucible.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "ostrel/paths.hpp"
#include "ostrel/proc.hpp"
#include "ostrel/trash.hpp"

namespace ostrel::crucible {

namespace {

// Shown as the volume of a site whose mount point is not known.
constexpr const char* kDash = "\u2014";

// Looks at the name itself without following it, so a dangling link counts as present.
bool lexists(const fs::path& p) {
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

bool is_link(const fs::path& p) {
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string p(const fs::path& x) { return x.string(); }

// The mount point that holds `path` (longest matching entry of the mount table).
std::string mount_point(const std::string& path) {
  auto text = read_text_file("/proc/self/mountinfo", 4 << 20);
  if (!text) return "";
  std::string best;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + start, nl - start);
    start = nl + 1;
    // Field 5 is the mount point.
    size_t pos = 0;
    // Four spaces come before the fifth field. In "36 35 98:0 / /mnt/x rw" the search stops at
    // positions 2, 5, 10 and 12, so the mount point starts at 13.
    for (int i = 0; i < 4 && pos != std::string_view::npos; ++i) pos = line.find(' ', pos + 1);
    if (pos == std::string_view::npos) continue;
    const size_t end = line.find(' ', pos + 1);
    std::string mp(line.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1));
    // The character after the prefix must be a slash, otherwise /mnt/a would seem to hold /mnt/ab.
    // The root is a case of its own because it already ends in one.
    const bool inside = mp == "/" || path == mp || (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 &&
                                                    path[mp.size()] == '/');
    if (inside && mp.size() >= best.size()) best = mp;
  }
  return best;
}

// Together with the process id this keeps temporary names apart, both between calls on several
// threads and between processes.
std::atomic<unsigned> temp_counter{0};

// The name lies in the link's own folder so that the later rename stays within one file system;
// across file systems it would fail.
fs::path temp_link_beside(const fs::path& link) {
  const fs::path l(path_text(link));
  return l.parent_path() /
         fmt::format(".{}.ostrel-{}-{}", l.filename().string(), ::getpid(), temp_counter.fetch_add(1));
}

// Puts a link to `to` at `link`: made beside it first, then renamed into
// place once what stood there is in the Trash. A real item at `link` goes to
// the Trash only when `replace_real` is set. Every failed step is undone.
Outcome swap_in_link(const fs::path& link, const fs::path& to, const std::string& label, bool replace_real) {
  struct stat st;
  // lstat does not follow the link, so a dangling one is also seen as occupying the place and goes
  // to the Trash first.
  const bool occupied = ::lstat(link.c_str(), &st) == 0;
  if (occupied && !S_ISLNK(st.st_mode) && !replace_real)
    return {false, p(link) + " is a real item, not a link — refusing to replace it."};
  const fs::path temp = temp_link_beside(link);
  if (::symlink(to.c_str(), temp.c_str()) != 0)
    return {false, std::string("Could not update the link: ") + std::strerror(errno)};
  TrashResult old;
  if (occupied) {
    old = trash_one(link);
    if (!old.trashed) {
      ::unlink(temp.c_str());
      return {false, "Could not replace the existing link: " + old.error.value_or("unknown")};
    }
  }
  // RENAME_NOREPLACE makes the rename fail if something else has appeared at the link's place
  // since the old item left; a plain rename could overwrite it.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE) != 0) {
    // The text is taken before unlink, which may set errno anew.
    const std::string err = std::strerror(errno);
    ::unlink(temp.c_str());
    // With nothing there before, nothing has to come back; otherwise the message depends on
    // whether the old item could be taken out of the Trash.
    const bool back = !occupied || untrash(old);
    return {false, "Could not update the link: " + err + (back ? "; nothing was changed" : "; the old item is in the Trash")};
  }
  return {true, label + ":\n" + p(to)};
}

}  // namespace

fs::path local_root() {
  if (auto e = env_path("VEK_CRUCIBLE_LOCAL")) return *e;
  return expand_tilde("~/.vek-crucible");
}

// The default location may itself be a link and is followed one step; a path from the environment
// is used as given.
fs::path canonical_root() {
  if (auto e = env_path("VEK_CRUCIBLE_ROOT")) return *e;
  return follow_link_once(expand_tilde("~/.vek/crucible"));
}

// The local root comes first, and callers that take the first match rely on that order. Missing
// roots are left out. Duplicates are found by comparing normalized absolute paths as text, so
// links are not resolved for it, and the paths are returned in the form they were given.
std::vector<fs::path> all_roots() {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const fs::path& r : {local_root(), canonical_root()}) {
    if (!path_exists(r)) continue;
    fs::path abs = r.is_absolute() ? r : fs::current_path() / r;
    if (!seen.insert(path_text(abs.lexically_normal())).second) continue;
    out.push_back(r);
  }
  return out;
}

std::optional<fs::path> config_path() {
  for (const auto& r : all_roots())
    if (path_exists(r / "crucible.toml")) return r / "crucible.toml";
  return std::nullopt;
}

// A link reports its destination and whether that exists. A real item counts as its own target, so
// callers can treat both alike. When nothing is there, no target is set.
Link probe_link(const fs::path& location) {
  Link l;
  l.link = location;
  if (auto t = read_link(location)) {
    l.target = link_destination(location, *t);
    l.resolves = path_exists(*l.target);
  } else if (path_exists(location)) {
    l.target = location;
    l.resolves = true;
  }
  return l;
}

Site probe_site(const std::string& declared) {
  Site s;
  s.declared = declared;
  s.real = follow_link_once(expand_tilde(declared));
  s.exists = path_exists(s.real);
  s.volume = kDash;
  struct stat st, root;
  if (s.exists && ::stat(s.real.c_str(), &st) == 0 && ::stat("/", &root) == 0) {
    // The mount table lists real paths, so links in the site's path have to be resolved before the
    // lookup.
    const std::string mp = mount_point(resolved_path(s.real));
    s.volume = mp.empty() ? kDash : mp;
    // External means a different device number from that of "/", so a separate partition on the
    // same disk counts too.
    s.external = st.st_dev != root.st_dev;
  }
  s.size_bytes = s.exists ? size_of(s.real) : 0;
  return s;
}

// The first declared location doubles as the root link, with a default path when none is declared.
// Without a served model the active link stays empty and is not probed.
Topology topology(const Identity& identity, const ManagerActions& actions) {
  Topology t;
  for (const auto& d : identity.model_locations) t.sites.push_back(probe_site(d));
  t.root_link = probe_link(expand_tilde(identity.model_locations.empty() ? "~/.vek/crucible"
                                                                         : identity.model_locations.front()));
  if (actions.model_served.empty()) t.active_link.link = "";
  else t.active_link = probe_link(expand_tilde(actions.model_served));
  return t;
}

// Only a free place or an existing link is accepted, because replace_real is false; a real file or
// folder is left alone and reported.
Outcome repoint(const fs::path& link, const fs::path& to, const std::string& label) {
  return swap_in_link(link, to, label, false);
}

Outcome set_root(const fs::path& link, const fs::path& given) {
  // The link stores an absolute path: a relative one would be read from the
  // link's own folder later and dangle.
  std::error_code ec;
  // For example, "models/../w" given while working in /srv is stored as /srv/w.
  const fs::path to = fs::path(path_text((given.is_absolute() ? given : fs::current_path(ec) / given).lexically_normal()));
  if (auto why = protected_reason(to); !why.empty())
    return {false, "A crucible root cannot be " + why + ":\n" + p(to)};
  if (!path_exists(to)) return {false, "That folder does not exist:\n" + p(to)};
  // The folder is made only after the target has passed its checks, so a refused root leaves no
  // new folder behind.
  if (!fs::path(path_text(link)).parent_path().empty() && !lexists(fs::path(path_text(link)).parent_path())) {
    fs::create_directories(fs::path(path_text(link)).parent_path(), ec);
    if (ec) return {false, "Could not create the folder of the link: " + ec.message()};
  }
  // repoint would refuse this as well, but here the user also learns what to do about it.
  if (lexists(link) && !is_link(link))
    return {false, p(link) + " is a real folder, not a link.\nMove its contents first — refusing to orphan it."};
  return repoint(link, to, "Crucible root now points at");
}

// Keeps the model's path below the drive and changes only the drive: with target /a/m/x, from /a
// and to /b, the link will point at /b/m/x. The copy must already exist there, since nothing is
// copied here.
Outcome switch_served(const fs::path& active_link, const fs::path& current_target, const fs::path& from,
                      const fs::path& to) {
  auto rel = relative_path(current_target, from);
  if (!rel) return {false, "The served model is not inside " + p(from) + " — cannot map it across drives."};
  const fs::path candidate = to / *rel;
  if (!path_exists(candidate)) return {false, "No copy of these weights on that drive:\n" + p(candidate)};
  return repoint(active_link, candidate, "Now serving from");
}

// Collects the links below a root, both dangling and working ones. The walk does not enter the
// folders that links point to. An error during the walk ends it without an exception, and what was
// found up to then is returned.
std::vector<Finding> scan(const fs::path& root) {
  std::vector<Finding> out;
  if (!path_exists(root)) return out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  size_t visited = 0;
  for (; !ec && it != end && visited < 2000000; it.increment(ec), ++visited) {
    // Entries at depth 64 are still looked at, but folders there are not entered; with the limit
    // on visited entries this bounds the walk.
    if (it.depth() >= 64) it.disable_recursion_pending();
    auto text = read_link(it->path());
    if (!text) continue;
    const fs::path target = link_destination(it->path(), *text);
    out.push_back(Finding{it->path(), target, path_exists(target)});
    it.disable_recursion_pending();
  }
  return out;
}

std::vector<Finding> scan_all(const std::vector<fs::path>& roots) {
  std::vector<Finding> out;
  for (const auto& r : roots) {
    auto f = scan(r);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Points each dangling link at the item with the same relative path on the first candidate root
// that has one. With link root /v, the link /v/a/b gives "a/b" and is looked for as /d/a/b on a
// candidate /d. Working links are passed over and get no result, while each dangling one gets
// exactly one.
std::vector<RepairResult> repair(const std::vector<Finding>& findings, const fs::path& link_root,
                                 const std::vector<fs::path>& candidate_roots) {
  std::vector<RepairResult> out;
  for (const auto& f : findings) {
    if (f.resolves) continue;
    const std::string a = canonical_path(f.link);
    std::string b = canonical_path(link_root);
    // The closing slash keeps /v from matching /vx; a root of "/" already has it.
    if (b.empty() || b.back() != '/') b += '/';
    if (a.compare(0, b.size(), b) != 0) {
      out.push_back({f.link, false, "not under " + p(link_root) + " — skipped"});
      continue;
    }
    const std::string rel = a.substr(b.size());
    std::optional<fs::path> chosen;
    for (const auto& r : candidate_roots)
      if (path_exists(r / rel)) {
        chosen = r / rel;
        break;
      }
    if (!chosen) {
      out.push_back({f.link, false, "no drive has " + rel + " — cannot repair without inventing a path"});
      continue;
    }
    Outcome o = repoint(f.link, *chosen, "repaired");
    out.push_back({f.link, o.ok, o.message});
  }
  return out;
}

Verdict check_destination(const fs::path& destination, const fs::path& node) {
  auto text = read_link(destination);
  // Both questions are needed: a dangling link has link text although nothing exists behind it,
  // and must not pass for a free place.
  const bool there = path_exists(destination);
  if (!text && !there) return {Verdict::Kind::free, {}, {}};
  if (!text)
    return {Verdict::Kind::occupied, {},
            "Destination already exists as a real item — refusing to overwrite:\n" + p(destination)};
  const fs::path t = link_destination(destination, *text);
  // A link that leads back to the very node being moved holds no data of its own, so it may be
  // cleared. Both sides are resolved first, so different spellings of one place compare equal.
  if (resolved_path(t) == resolved_path(node)) return {Verdict::Kind::shim_to_trash, destination, {}};
  return {Verdict::Kind::occupied, {},
          "Destination is a link to something else — refusing to replace it:\n" + p(destination) + " -> " + p(t)};
}

// Keeps the node's path relative to its drive: /a/m/x moved from /a to /b lands at /b/m/x. Every
// refusal comes before the first change on disk, and the copying itself is left to
// copy_verify_and_link.
Outcome relocate(const fs::path& node, const fs::path& from, const fs::path& to) {
  if (read_link(node)) return {false, p(node) + " is already a link — nothing to move."};
  if (!path_exists(node)) return {false, "No such node: " + p(node)};
  auto rel = relative_path(node, from);
  if (!rel) return {false, p(node) + " is not under " + p(from) + "."};
  const fs::path destination = to / *rel;
  Verdict v = check_destination(destination, node);
  if (v.kind == Verdict::Kind::occupied) return {false, v.message};
  // The back-link has to leave before the copy starts, because cp needs that name for the real
  // data.
  if (v.kind == Verdict::Kind::shim_to_trash) {
    TrashResult r = trash_one(v.shim);
    if (!r.trashed) return {false, "Could not clear the old back-link: " + r.error.value_or("?")};
  }
  return copy_verify_and_link(node, destination);
}

// Copies, compares, and only then puts the link in place of the original, so until the comparison
// has passed the original stays where it is.
Outcome copy_verify_and_link(const fs::path& node, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return {false, "Copy failed (original untouched): " + ec.message()};
  // With -a links stay links and modes and times are kept. With -T the destination names the copy
  // itself, so cp does not nest it inside an existing folder. After -- a path that begins with a
  // dash is not read as an option.
  ProcOut cp = run("/bin/cp", {"-a", "-T", "--", node.string(), destination.string()},
                   RunOptions{.limit = kScriptLimit});
  if (!cp.ok()) return {false, "Copy failed (original untouched): " + (cp.err.empty() ? "cp failed" : cp.err)};
  // Allocated sizes differ between file systems (sparse files, block
  // sizes), so the copy is compared by logical bytes and entry counts.
  const TreeTally a = tally(node);
  const TreeTally b = tally(destination);
  auto text = [](const TreeTally& t) { return fmt::format("{} in {} items", human_size(t.bytes), t.entries); };
  // A tally that could not be completed proves nothing, even if both sides show equal numbers.
  if (!(a == b) || !a.complete || !b.complete)
    return {false, "Copy verification FAILED (" + text(a) + " vs " + text(b) + ").\nOriginal kept at " + p(node) +
                       "; inspect " + p(destination) + " yourself."};
  // This is the one call that may replace a real item: the original goes to the Trash, and a link
  // to the copy takes its name.
  return swap_in_link(node, destination, "Moved (" + human_size(a.bytes) + ") and linked", true);
}

namespace {

// A TOML basic string on one line: quotes, backslashes and control
// characters escaped, so no text inside it (a configuration holding `"""`,
// `[[link]]` or `link =` lines, a path with a newline) reads as a record.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as signed char, the bytes of a UTF-8 sequence could be negative and
  // be taken for control characters.
  for (unsigned char c : text) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

// The configuration text inside a multi-line string: quotes and
// backslashes escaped, so no line of it can close the string early (a line
// `"""` followed by `link =` lines would otherwise read as link records).
std::string body_text(std::string_view text) {
  std::string out;
  // Unlike in toml_string, newlines and tabs stay as they are, so the configuration remains
  // readable line by line.
  for (unsigned char c : text) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) out += fmt::format("\\u{:04X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// The value of a toml_string() string; none when the text is not exactly one.
std::optional<std::string> unquoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string out;
  // Walks only the characters between the outer quotes.
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    const char c = v[i];
    // A bare quote inside means the text is more than one string, so it is not read as one.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Here the backslash is the last inner character and would escape the closing quote: in "a\"
    // it stands at index 2 of 4 characters, so the string never ends.
    if (i + 2 >= v.size()) return std::nullopt;
    const char e = v[++i];
    if (e == '"' || e == '\\') out += e;
    else if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'u' && i + 4 < v.size() - 1) {
      const std::string hex(v.substr(i + 1, 4));
      char* end = nullptr;
      const long cp = std::strtol(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 4 || cp >= 0x80) return std::nullopt;
      out += static_cast<char>(cp);
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string export_topology(const std::vector<fs::path>& roots, const std::optional<fs::path>& config) {
  std::string doc =
      "# vek crucible link topology — restore with `ostrelctl crucible restore`\n"
      "# Weights are NOT included; this records only which node is real and where links aim.\n";
  if (config) {
    // A configuration that cannot be read, or is not valid UTF-8 as TOML requires, is left out,
    // and the link records are still written.
    if (auto text = read_text_file(*config, 4 << 20); text && valid_utf8(*text))
      doc += "\n[config]\npath = " + toml_string(config->string()) + "\nbody = \"\"\"\n" + body_text(*text) + "\n\"\"\"\n";
  }
  // The resolved_at_backup line is for the reader; topology_entries passes over that key.
  for (const auto& f : scan_all(roots))
    doc += "\n[[link]]\nlink = " + toml_string(f.link.string()) + "\ntarget = " + toml_string(f.target.string()) +
           "\nresolved_at_backup = " + (f.resolves ? "true" : "false") + "\n";
  return doc;
}

// A line scanner for the link records, not a full TOML parser: it pairs each link line with the
// next target line and ignores other keys and headers.
std::vector<std::pair<std::string, std::string>> topology_entries(std::string_view document) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> pending;
  bool in_body = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  size_t start = 0;
  // The comparison includes the end, so a last line without a newline is handled too. After a
  // final newline this gives one empty line, which has no equals sign and is skipped.
  while (start <= document.size()) {
    size_t nl = document.find('\n', start);
    if (nl == std::string_view::npos) nl = document.size();
    std::string_view line = trim(document.substr(start, nl - start));
    start = nl + 1;
    // The embedded configuration text is data, never link entries. The
    // export escapes every quote in it, so only the closing line is `"""`.
    if (in_body) {
      if (line == "\"\"\"") in_body = false;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "body" && value == "\"\"\"") {
      in_body = true;
      continue;
    }
    std::string text;
    if (auto exact = unquoted(value)) {
      text = std::move(*exact);
    } else {
      // Hand-written documents: the outer quotes are dropped as they are.
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      text = std::string(value);
    }
    if (key == "link") {
      // A second link line before any target replaces the first, which is then dropped.
      pending = std::move(text);
    } else if (key == "target" && pending) {
      out.emplace_back(*pending, std::move(text));
      // Clearing it means that a further target line without a link of its own is ignored.
      pending.reset();
    }
  }
  return out;
}

// Sets each recorded link again, with one result per record in document order. A record that is
// skipped or fails does not stop the rest, and a real item standing at a link's place is refused
// by repoint.
std::vector<RepairResult> restore(std::string_view document, const std::vector<fs::path>& roots) {
  std::vector<RepairResult> out;
  for (const auto& [l, t] : topology_entries(document)) {
    const fs::path link(l), target(t);
    bool inside = false;
    // The link must lie below at least one of the given roots, so a document cannot place links
    // elsewhere.
    for (const auto& r : roots) inside = inside || relative_path(link, r).has_value();
    if (!inside) {
      out.push_back({link, false, "outside the crucible roots, skipped: " + l});
      continue;
    }
    // A missing target, such as one on a drive that is not mounted, is skipped, so the existing
    // link is not exchanged for a dangling one.
    if (!path_exists(target)) {
      out.push_back({link, false, "target missing, skipped: " + t});
      continue;
    }
    Outcome o = repoint(link, target, "restored");
    out.push_back({link, o.ok, o.message});
  }
  return out;
}

}  // namespace ostrel::crucible
