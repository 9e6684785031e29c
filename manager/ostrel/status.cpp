/*
 * Gathers a snapshot of the installed program's version, whether its service runs, which model is
 * in use and the configured provider. gather() drives it: it parses the program's own output, asks
 * the service code for the running state and lets resolve() pick the first model candidate that
 * exists on disk. Each part fills its own fields, so a missing piece leaves the others intact. The
 * parsers accept loose text and fall back to kNotFound or to leaving a field alone.
 */
#include "ostrel/status.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "ostrel/catalog.hpp"
#include "ostrel/installers.hpp"
#include "ostrel/paths.hpp"
#include "ostrel/proc.hpp"
#include "ostrel/service.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {

namespace {

// Empty pieces are dropped, so `a::b` gives `a` and `b`, and text made of separators alone gives
// an empty list. The views point into text, which must outlive them.
std::vector<std::string_view> pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t c = text.find(sep, start);
    if (c == std::string_view::npos) c = text.size();
    if (c > start) out.push_back(text.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

// The casts are needed because std::isspace is undefined for negative char values.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace model_path {

// Reduces a name or path to a form that can be compared: `Org/Demo-7B-4bit` becomes `demo-7b-4bit`
// and then `demo-7b`. Only the part from the last dash is cut, and only if it contains `bit`, so
// `demo-v2` stays whole.
std::string model_key(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (auto dash = s.rfind('-'); dash != std::string::npos && s.find("bit", dash) != std::string::npos)
    s.erase(dash);
  return s;
}

std::optional<std::string> served_model_argument(const ManagerActions& actions) {
  if (actions.launch_agent.empty()) return std::nullopt;
  auto argv = service::exec_start(actions.launch_agent);
  if (!argv) return std::nullopt;
  auto it = std::find(argv->begin(), argv->end(), "--model");
  // A `--model` that is the last word has no value. The form `--model=x` is a single word and does
  // not match.
  if (it == argv->end() || it + 1 == argv->end()) return std::nullopt;
  return *(it + 1);
}

std::vector<std::string> crucible_final_matches(const Identity& identity, const ManagerActions& actions) {
  std::vector<std::string> out;
  auto model = model_catalog::configured_model(actions.defaults_path);
  if (!model) return out;
  const std::string key = model_key(*model);
  for (const auto& loc : identity.model_locations) {
    std::error_code ec;
    fs::recursive_directory_iterator it(expand_tilde(loc), fs::directory_options::skip_permission_denied, ec), end;
    size_t visited = 0;
    // Limits the walk to a million entries for each location. A location that cannot be opened
    // sets ec, and the loop body is not entered.
    for (; !ec && it != end && visited < 1000000; it.increment(ec), ++visited) {
      if (it.depth() >= 64) it.disable_recursion_pending();
      std::error_code sec;
      // Linked folders are passed over, so a folder is reported under its real place in the tree.
      if (!it->is_directory(sec) || sec || it->is_symlink(sec)) continue;
      if (!path_exists(it->path() / "config.json")) continue;
      bool has_key = false, has_final = false;
      for (const auto& comp : it->path()) {
        // Components are compared in the same reduced form as the key, in any order along the
        // path, including those of the location itself. `3_Final` has no dash and is merely
        // lowercased, so it matches too.
        const std::string k = model_key(comp.string());
        has_key = has_key || k == key;
        has_final = has_final || k == "3_final";
      }
      if (has_key && has_final) {
        out.push_back(it->path().string());
        // Nothing below a match is searched, so its subfolders add no further results.
        it.disable_recursion_pending();
      }
    }
  }
  // Directory order is unspecified. Sorting keeps the choice in resolve() the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> lm_studio_copies(const Identity& identity) {
  std::vector<std::string> out;
  auto text = read_text_file(home_folder() / ".lmstudio" / "settings.json", 4 << 20);
  if (!text) return out;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // treats like a missing file.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto it = doc.find("downloadsFolder");
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return out;
  const fs::path base = expand_tilde(it->get<std::string>());
  for (const auto& mp : identity.model_paths) {
    const fs::path p(path_text(expand_tilde(mp)));
    const std::string name = p.filename().string();
    const std::string parent = p.parent_path().filename().string();
    // Keeps the last two path parts: `/m/org/demo` with the folder `/dl` gives `/dl/org/demo`.
    // Existence is left to resolve().
    if (!name.empty() && !parent.empty()) out.push_back((base / parent / name).string());
  }
  return out;
}

std::optional<ModelResolution> resolve(const Identity& identity, const ManagerActions& actions) {
  // The order of insertion is the priority, and the flag travels with the chosen path into
  // ModelResolution.
  std::vector<std::pair<std::string, bool>> candidates;
  if (auto a = served_model_argument(actions)) candidates.emplace_back(*a, false);
  for (auto& m : crucible_final_matches(identity, actions)) candidates.emplace_back(m, true);
  candidates.emplace_back(actions.model_served, false);
  for (auto& m : lm_studio_copies(identity)) candidates.emplace_back(m, true);
  for (auto& m : identity.model_paths) candidates.emplace_back(m, true);
  for (const auto& [text, flag] : candidates) {
    if (text.empty()) continue;
    const fs::path p = expand_tilde(text);
    // A service argument naming a path that does not exist does not end the search; the next
    // candidate is tried.
    if (path_exists(p)) return ModelResolution{p, flag};
  }
  return std::nullopt;
}

}  // namespace model_path

namespace status_probe {

// version is filled only while it equals kNotFound, so the caller must pass it in that way. `demo
// 1.4.2` followed by `commit: 0123456789ab` gives `1.4.2` and `01234567`.
void parse_version(std::string_view output, std::string& version, std::string& commit) {
  for (std::string_view line : pieces(output, '\n')) {
    if (line.find("commit") != std::string_view::npos) {
      auto parts = pieces(line, ':');
      if (parts.empty()) {
        commit = kNotFound;
      } else {
        std::string_view c = trim_ws(parts.back());
        commit = std::string(c.substr(0, 8));
      }
    } else if (version == kNotFound) {
      auto words = pieces(line, ' ');
      if (!words.empty()) version = std::string(words.back());
    }
  }
}

// The first line containing `default:` decides, and the text after its last colon is the answer:
// `default: demo` gives `demo`.
std::string parse_provider(std::string_view text) {
  for (std::string_view line : pieces(text, '\n')) {
    if (line.find("default:") == std::string_view::npos) continue;
    auto parts = pieces(line, ':');
    if (parts.empty()) return kNotFound;
    return std::string(trim_ws(parts.back()));
  }
  return kNotFound;
}

Status gather(const Identity& identity, const ManagerActions& actions) {
  Status s;
  if (auto bin = installers::installed_binary(identity)) {
    s.installed = true;
    // The exit code is not consulted; empty output leaves version and commit as they were.
    ProcOut v = run(*bin, {"--version"}, RunOptions{.limit = kQuickLimit});
    parse_version(v.out, s.version, s.commit);
  }
  s.backend_running = !actions.launch_agent.empty() && service::running(actions.launch_agent);
  if (auto m = model_path::resolve(identity, actions)) {
    s.model_present = true;
    s.model_path = m->url.string();
    s.model_bytes = size_of(resolved_path(m->url));
    s.model_catalog_installed = m->catalog_installed;
  }
  if (!actions.defaults_path.empty()) {
    if (auto text = read_text_file(expand_tilde(actions.defaults_path), 4 << 20)) s.provider = parse_provider(*text);
  }
  return s;
}

}  // namespace status_probe
}  // namespace ostrel
