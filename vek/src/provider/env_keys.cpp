/*
 * Looks up provider credentials outside the program's own settings. An API key comes from the
 * environment first, then from a line scan of the shell start-up files under HOME; a login token
 * comes from a JSON file there. Failure at any stage, such as no HOME, an unreadable file or an
 * unexpected shape, ends as an absent value.
 */
#include "provider/env_keys.hpp"

#include <nlohmann/json.hpp>

#include "provider/text_util.hpp"

namespace vek::provider::factory {

const std::vector<std::string> kShellStartupFiles = {".zshrc",        ".zprofile", ".bashrc",
                                                     ".bash_profile", ".profile",  ".config/ai/env.sh"};

namespace {

// The first usable `export NAME=value` line of one file's text.
std::optional<std::string> find_export(std::string_view textv, const std::string& name) {
  size_t pos = 0;
  while (pos <= textv.size()) {
    size_t nl = textv.find('\n', pos);
    std::string_view line = textv.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Stepping past the end after the last line stops the loop, even when the text has no final
    // newline.
    pos = nl == std::string_view::npos ? textv.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // "export " is 7 characters, so substr(7) below begins at the name. Only a space matches, not
    // a tab.
    if (line.size() < 7 || !line.starts_with("export ")) continue;
    std::string_view rest = line.substr(7);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(rest.substr(0, eq)) != name) continue;
    std::string_view v = text::trim(rest.substr(eq + 1));
    // Order matters: "'v'" loses its double quotes, then its single ones, giving v.
    v = text::trim_matches(v, '"');
    v = text::trim_matches(v, '\'');
    v = text::trim_end_matches(v, '\\');
    v = text::trim(v);
    // Nothing expands variables here, so a value such as $OTHER is passed over and a later line
    // may still supply the key.
    if (!v.empty() && v.front() != '$') return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_key(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (auto v = text::env_nonempty(n)) return v;
  auto home = text::env_nonempty("HOME");
  if (!home) return std::nullopt;
  std::filesystem::path base(*home);
  for (const auto& n : names) {
    for (const auto& f : kShellStartupFiles) {
      // Each file is read afresh for each name: keys may be added while the
      // program runs, and nothing here is cached.
      auto textv = text::read_utf8_file(base / f);
      if (!textv) continue;
      if (auto v = find_export(*textv, n)) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_codex_token() {
  auto home = text::env_nonempty("HOME");
  if (!home) return std::nullopt;
  auto textv = text::read_utf8_file(std::filesystem::path(*home) / ".codex" / "auth.json");
  if (!textv) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(*textv, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("tokens");
  if (t == j.end() || !t->is_object()) return std::nullopt;
  auto a = t->find("access_token");
  if (a == t->end() || !a->is_string()) return std::nullopt;
  return a->get<std::string>();
}

}  // namespace vek::provider::factory
