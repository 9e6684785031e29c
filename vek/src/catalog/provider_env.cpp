/*
 * Finds a provider's env file, parses it and puts its values into the process environment.
 * load_provider_env runs the chain: provider_env_path picks the file, parse splits it into keys
 * and expands references, and the result is compared with what the same file set last time. That
 * record, shared under one mutex, lets a reload remove keys that left the file and lets
 * value_not_from_files tell file values from others.
 */
#include "catalog/provider_env.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::catalog::provider_env {
namespace {

// Returns a view into the same text, so the result lives no longer than the input.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  // An error, such as a folder that may not be searched, counts as not a folder.
  return std::filesystem::is_directory(p, ec);
}

bool name_char(char c) {
  // ASCII only, whatever the locale. A digit may also come first, so "$5" is read as a variable
  // named "5".
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// What each provider's file put into the environment at its last load, so a
// key that has left the file leaves the environment too.
struct Applied {
  // Guards by_file and is held while a load changes the environment, so that the two stay in step.
  std::mutex m;
  // File path, then key, then the value as it was set after expansion.
  std::map<std::string, std::map<std::string, std::string>> by_file;
};
Applied& applied() {
  static Applied a;
  return a;
}

}  // namespace

// Lower case without full stops: "Foo.Ai" becomes "fooai". Other characters, blanks included,
// stay.
std::string file_name(std::string_view provider) {
  std::string out;
  for (char c : util::utf8::lower(provider))
    if (c != '.') out += c;
  return out;
}

std::filesystem::path env_dir() {
  auto home = util::home_dir();
  std::filesystem::path base = home ? *home : std::filesystem::path(".");
  auto vek = base / ".vek" / "providers";
  if (is_dir(vek)) return vek;
  auto claude = base / ".claude" / "providers";
  if (is_dir(claude)) return claude;
  // With neither folder present the preferred path is returned all the same, and the search in it
  // then finds nothing.
  return vek;
}

std::optional<std::filesystem::path> provider_env_path(std::string_view provider) {
  auto dir = env_dir();
  std::string name = file_name(provider);
  // The plain name wins over any suffixed one: for "foo", "foo.env" is taken before "foo-eu.env"
  // is even looked for.
  auto exact = dir / (name + ".env");
  std::error_code ec;
  (void)std::filesystem::status(exact, ec);
  if (!ec && std::filesystem::exists(exact, ec)) return exact;
  std::vector<std::filesystem::path> kept;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // The hyphen belongs to the prefix, so "foobar.env" is not taken for provider "foo".
  const std::string prefix = name + "-";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".env") continue;
    std::string stem = p.stem().native();
    if (!util::utf8::valid(stem) || !stem.starts_with(prefix)) continue;
    kept.push_back(p);
  }
  // All paths share one folder, so the shortest path is the shortest name: "foo-eu.env" comes
  // before "foo-backup.env". Names of equal length keep the listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.native().size() < b.native().size();
  });
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

std::string expand_vars(std::string_view value, const std::map<std::string, std::string>& known) {
  // Names already read from the file come before the environment; an unknown name gives empty
  // text.
  auto lookup = [&](const std::string& name) -> std::string {
    if (auto it = known.find(name); it != known.end()) return it->second;
    auto v = util::env::get(name);
    if (v && util::utf8::valid(*v)) return *v;
    return {};
  };
  // One pass from left to right: inserted text is not scanned again, so a "$" inside a looked-up
  // value stays. With A set to "x", "${A}/b$A-c" gives "x/bx-c", since the hyphen ends the bare
  // name.
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '{') {
      // Without a closing brace the rest of the value is taken as the name and the scan ends.
      auto close = value.find('}', i + 2);
      std::string name(value.substr(i + 2, close == std::string_view::npos ? std::string_view::npos : close - i - 2));
      out += lookup(name);
      i = close == std::string_view::npos ? value.size() : close + 1;
      continue;
    }
    size_t j = i + 1;
    while (j < value.size() && name_char(value[j])) ++j;
    if (j > i + 1) out += lookup(std::string(value.substr(i + 1, j - i - 1)));
    // A lone "$" expands to nothing; the character after it is read next.
    i = j;
  }
  return out;
}

std::map<std::string, std::string> parse(std::string_view text) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  // The bound includes text.size() so that a last line without a line break is read; position size
  // + 1 then ends the loop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // Only the first "=" splits, so "A=b=c" gives key "A" and value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // One matching pair of quotes is removed. The length test keeps a lone quote from being taken
    // as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The blank is part of the mark, so "a#b" stays whole while "a #b" becomes "a".
    if (auto cut = value.find(" #"); cut != std::string_view::npos) value = trim(value.substr(0, cut));
    // Lines above are visible to this one: after HOST=h, the line URL=$HOST/v1 gives "h/v1". A key
    // defined further down is not known yet.
    std::string expanded = expand_vars(value, values);
    // The environment cannot hold a NUL: such a line is skipped.
    if (key.find('\0') != std::string_view::npos || expanded.find('\0') != std::string::npos) continue;
    // A key given twice keeps its last value.
    values[std::string(key)] = std::move(expanded);
  }
  return values;
}

Result<std::map<std::string, std::string>> load_provider_env(std::string_view provider) {
  auto path = provider_env_path(provider);
  // This failure and an unreadable file return before the environment or the record is touched, so
  // an earlier load stays in force.
  if (!path)
    return Unexpected(Error::config(fmt::format("No env file found for provider '{}' in ~/.vek/providers/", provider)));
  auto text = util::read_text_file(*path, util::kMaxSettingsFileBytes);
  if (!text) {
    // The reader's text begins with the path already.
    std::string why = text.error().message();
    std::string prefix = path->string() + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return Unexpected(Error::config(fmt::format("Cannot read {}: {}", path->string(), why)));
  }
  auto values = parse(*text);
  auto& a = applied();
  std::lock_guard lock(a.m);
  // The first load of a file creates an empty record here, so there is nothing to remove.
  auto& before = a.by_file[path->string()];
  // A key this file set earlier and no longer holds goes, unless something
  // else has changed the variable since. A key left empty keeps its value.
  std::map<std::string, std::string> now;
  for (const auto& [key, value] : before) {
    auto it = values.find(key);
    if (it == values.end()) {
      // If the last load set K to "a" and K has left the file, K is unset while it still holds
      // "a"; if it now holds "b", it stays.
      if (util::env::get(key) == value) util::env::unset(key);
    } else if (it->second.empty()) {
      // The old value stays on record, so the key can still be removed once its line is gone.
      now[key] = value;
    }
  }
  for (const auto& [key, value] : values) {
    if (value.empty()) continue;
    util::env::set(key, value);
    if (util::tool_child::looks_secret(key)) util::tool_child::mark_secret(key);
    now[key] = value;
  }
  before = std::move(now);
  // The result includes keys with an empty value, although those were not set in the environment.
  return values;
}

std::optional<std::string> value_not_from_files(const std::string& name) {
  auto& a = applied();
  // Under the lock every load holds while it changes the environment, so
  // the value and the record of who set it agree.
  std::lock_guard lock(a.m);
  auto value = util::env::get(name);
  if (!value) return std::nullopt;
  // Files are matched by value, so a variable that held the same text before the load also counts
  // as coming from the file.
  for (const auto& [file, set] : a.by_file)
    if (auto it = set.find(name); it != set.end() && it->second == *value) return std::nullopt;
  return value;
}

bool provider_has_key(std::string_view provider) {
  auto vars = catalog::key_vars(provider);
  // No list of variables gives false; it is not taken to mean that no key is needed.
  if (!vars) return false;
  for (const auto& v : *vars) {
    auto value = util::env::get(v);
    if (value && !value->empty() && util::utf8::valid(*value)) return true;
  }
  return false;
}

}  // namespace vek::catalog::provider_env
