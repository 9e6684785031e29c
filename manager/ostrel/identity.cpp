/*
 * Turns a small TOML-like text into a flat string table and fills the product identity and the
 * manager settings from it. Both load functions read the file, require UTF-8, and pass the text
 * through parse_flat_toml to their from_table. The table keeps raw values, so quotes and brackets
 * are taken off only when a field is read, by unquote or toml_array. Identity::load reports why it
 * failed, while ManagerActions::load falls back to empty settings.
 */
#include "ostrel/identity.hpp"

#include <cstdlib>

#include "ostrel/paths.hpp"

namespace ostrel {

namespace {

// The line feed is left out because text is already split or joined at it; the carriage return is
// included so files with CRLF line ends read the same.
bool horizontal_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && horizontal_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && horizontal_space(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them. With keep_empty, "a\n" gives "a" and "",
// so joining with line feeds restores the text; without it only zero-length lines drop out, not
// lines of spaces.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_empty) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (keep_empty || !line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The fallback applies only to an absent key: a line such as `name =` stores an empty value, and
// that is returned.
std::string string_field(const FlatTable& t, const char* key, const std::string& fallback) {
  auto it = t.find(key);
  return it == t.end() ? fallback : unquote(it->second);
}

}  // namespace

// Works in three passes: cut comments, join bracketed lists, split into keys. Comments must go
// first, or a '#' after one list element would swallow the rest of the joined list, and brackets
// within comments would count towards the depth.
FlatTable parse_flat_toml(std::string_view text) {
  // Comments are cut per line first; a '#' inside quotes also starts one.
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  for (std::string_view line : split_lines(text, true)) {
    if (!first) joined += '\n';
    first = false;
    joined.append(line.substr(0, line.find('#')));
  }
  // Line feeds inside brackets become spaces, so a list over several lines
  // reads as one line. The depth is not clamped at zero.
  long depth = 0;
  // Brackets inside quotes count as well. A header such as [tools] opens and closes on one line,
  // so the line feed after it survives.
  for (char& c : joined) {
    if (c == '[') ++depth;
    else if (c == ']') --depth;
    else if (c == '\n' && depth >= 1) c = ' ';
  }
  FlatTable table;
  for (std::string_view line : split_lines(joined, false)) {
    // Only the first '=' separates, so "a = b = c" gives key "a" and value "b = c". Section
    // headers have no '=' and are skipped, which puts the keys of all sections in one table.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    table[std::string(key)] = std::string(trim(line.substr(eq + 1)));
  }
  return table;
}

std::string unquote(std::string_view raw) {
  // The length test keeps a lone quote from serving as both ends. Escapes are not decoded: a
  // backslash inside the quotes stays.
  if (raw.size() >= 2 && ((raw.front() == '"' && raw.back() == '"') || (raw.front() == '\'' && raw.back() == '\'')))
    return std::string(raw.substr(1, raw.size() - 2));
  return std::string(raw);
}

// Splits at every comma, quoted or not: ['a,b'] becomes the two elements 'a and b', each with its
// unmatched quote.
std::vector<std::string> toml_array(const FlatTable& table, const std::string& key) {
  std::vector<std::string> out;
  auto it = table.find(key);
  if (it == table.end()) return out;
  std::string_view v = it->second;
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return out;
  v = v.substr(1, v.size() - 2);
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    std::string_view piece = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      std::string element = unquote(trim(piece));
      // Dropping empty elements makes a trailing comma harmless: the blank left after it trims to
      // nothing.
      if (!element.empty()) out.push_back(std::move(element));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

fs::path expand_tilde(std::string_view path) {
  if (path == "~") return home_folder();
  // The slash is cut off with the tilde, because appending an absolute path with `/` would replace
  // the home folder. "~other" does not match and stays a relative path.
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home_folder() / std::string(path.substr(2));
  return fs::path(std::string(path));
}

const Identity& Identity::empty() {
  static const Identity e;
  return e;
}

// The fallbacks for name, display and model_display repeat the member initialisers in the header,
// so a change to one needs the same change in the other.
Identity Identity::from_table(const FlatTable& t) {
  Identity id;
  id.name = string_field(t, "name", "app");
  id.display = string_field(t, "display", "Code");
  id.bundle_prefix = string_field(t, "bundle_prefix", "");
  id.app_paths = toml_array(t, "app_paths");
  id.binaries = toml_array(t, "binaries");
  id.config_dirs = toml_array(t, "config_dirs");
  id.model_paths = toml_array(t, "model_paths");
  id.model_locations = toml_array(t, "model_locations");
  id.model_display = string_field(t, "model_display", "Model");
  id.editor_extension_id = string_field(t, "editor_extension_id", "");
  id.marker = string_field(t, "identity_marker", "");
  id.sweep_names = toml_array(t, "sweep_names");
  id.sweep_dirs = toml_array(t, "sweep_dirs");
  return id;
}

bool Identity::load(const fs::path& file, Identity& out, std::string& error) {
  auto text = read_text_file(file, 1 << 20);
  if (!text) {
    error = "cannot read the identity file " + file.string();
    return false;
  }
  if (!valid_utf8(*text)) {
    error = "the identity file " + file.string() + " is not UTF-8 text";
    return false;
  }
  // `out` is assigned only after both checks, so a failed load leaves the caller's value alone.
  // The flag has to follow, since this assignment resets it to false.
  out = from_table(parse_flat_toml(*text));
  out.from_file = true;
  return true;
}

const ManagerActions& ManagerActions::empty() {
  static const ManagerActions e;
  return e;
}

ManagerActions ManagerActions::from_table(const FlatTable& t) {
  ManagerActions a;
  a.defaults_path = string_field(t, "defaults_path", "");
  a.launch_agent = string_field(t, "launch_agent", "");
  a.server_bin = string_field(t, "server_bin", "");
  a.server_port = string_field(t, "server_port", "");
  a.server_log = string_field(t, "server_log", "");
  a.model_served = string_field(t, "model_served", "");
  return a;
}

// Callers cannot tell a failed read from a file without these keys; both give empty strings.
ManagerActions ManagerActions::load(const fs::path& file) {
  auto text = read_text_file(file, 1 << 20);
  if (!text || !valid_utf8(*text)) return ManagerActions{};
  return from_table(parse_flat_toml(*text));
}

std::optional<fs::path> identity_file() {
  if (const char* v = std::getenv("OSTREL_IDENTITY_TOML")) return fs::path(v);
  fs::path p = xdg_dir("XDG_CONFIG_HOME", ".config") / "ostrel" / "identity.toml";
  if (path_exists(p)) return p;
  return std::nullopt;
}

}  // namespace ostrel
