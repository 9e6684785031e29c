#include "permissions/rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/home.hpp"
#include "util/json_depth.hpp"

namespace vek::permissions {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void push_unique(std::vector<std::string>& list, const std::string& pattern) {
  for (const auto& p : list)
    if (p == pattern) return;
  list.push_back(pattern);
}

std::expected<std::vector<std::string>, std::string> string_list(const json& v,
                                                                std::string_view field) {
  if (!v.is_array())
    return std::unexpected(fmt::format("invalid type for `{}`, expected a sequence", field));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string())
      return std::unexpected(fmt::format("invalid type in `{}`, expected a string", field));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<PermissionMode, std::string> mode_of(const json& v) {
  if (!v.is_string()) return std::unexpected("invalid type for `mode`, expected a string");
  return permission_mode_from_file(v.get_ref<const std::string&>());
}

enum class ReadState { Missing, Unusable, Ok };

struct ReadResult {
  ReadState state = ReadState::Missing;
  PermissionRules rules;
  std::string text;
  bool mode_set = false;  // the document names a mode itself
};

// The most of a rules document that is read: it is a small file, and a
// project's copy comes from whoever made the repository.
constexpr std::uint64_t kMaxRulesBytes = 1024 * 1024;

ReadResult read_rules(const fs::path& path) {
  ReadResult r;
  if (path.empty()) return r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;
  auto text = util::read_file_bounded(path, kMaxRulesBytes);
  if (!text) {
    r.state = ReadState::Unusable;
    return r;
  }
  auto parsed = PermissionRules::parse(*text);
  if (!parsed) {
    r.state = ReadState::Unusable;
    return r;
  }
  r.state = ReadState::Ok;
  r.rules = std::move(*parsed);
  r.text = std::move(*text);
  auto doc = json::parse(r.text, nullptr, false);
  r.mode_set = (doc.is_object() && doc.contains("mode")) || (doc.is_array() && !doc.empty());
  return r;
}

}  // namespace

fs::path rules_path_in(const fs::path& folder) { return folder / ".vek" / "permissions.json"; }

std::expected<PermissionRules, std::string> PermissionRules::parse(std::string_view text) {
  // Repeated members are an error; the JSON reader would keep the last one.
  bool duplicate = false;
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) seen.emplace_back();
    else if (ev == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    else if (ev == json::parse_event_t::key && !seen.empty()) {
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  if (auto deep = util::json_nesting_fault(text)) return std::unexpected(*deep);
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (duplicate) return std::unexpected("duplicate field");

  PermissionRules rules;
  if (doc.is_object()) {
    if (auto it = doc.find("mode"); it != doc.end()) {
      auto m = mode_of(*it);
      if (!m) return std::unexpected(m.error());
      rules.mode = *m;
    }
    if (auto it = doc.find("allow"); it != doc.end()) {
      auto l = string_list(*it, "allow");
      if (!l) return std::unexpected(l.error());
      rules.allow = std::move(*l);
    }
    if (auto it = doc.find("deny"); it != doc.end()) {
      auto l = string_list(*it, "deny");
      if (!l) return std::unexpected(l.error());
      rules.deny = std::move(*l);
    }
    return rules;
  }
  if (doc.is_array()) {
    if (doc.size() > 3) return std::unexpected("invalid length, expected at most 3 elements");
    if (doc.size() > 0) {
      auto m = mode_of(doc[0]);
      if (!m) return std::unexpected(m.error());
      rules.mode = *m;
    }
    if (doc.size() > 1) {
      auto l = string_list(doc[1], "allow");
      if (!l) return std::unexpected(l.error());
      rules.allow = std::move(*l);
    }
    if (doc.size() > 2) {
      auto l = string_list(doc[2], "deny");
      if (!l) return std::unexpected(l.error());
      rules.deny = std::move(*l);
    }
    return rules;
  }
  return std::unexpected("invalid type, expected struct PermissionRules");
}

std::string PermissionRules::to_text() const {
  auto quoted = [](const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  auto list = [&](const std::vector<std::string>& items) {
    if (items.empty()) return std::string("[]");
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += "    " + quoted(items[i]);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
    return out;
  };
  return fmt::format("{{\n  \"mode\": \"{}\",\n  \"allow\": {},\n  \"deny\": {}\n}}",
                     to_string(mode), list(allow), list(deny));
}

PermissionRules::Loaded PermissionRules::load_with_source(const fs::path& project_root) {
  fs::path project_path = rules_path_in(project_root);
  fs::path user_path;
  if (auto home = util::home_dir()) user_path = rules_path_in(*home);

  ReadResult project = read_rules(project_path);
  ReadResult user = read_rules(user_path);

  if (project.state == ReadState::Ok) {
    PermissionRules rules = std::move(project.rules);
    // The user's own mode (the default when they have no document) bounds
    // what a project may choose.
    PermissionMode user_mode =
        user.state == ReadState::Ok ? user.rules.mode : PermissionRules{}.mode;
    rules.mode = stricter(rules.mode, user_mode);
    if (user.state == ReadState::Ok)
      for (const auto& p : user.rules.deny) push_unique(rules.deny, p);
    // A project document comes with the files being worked on (a cloned
    // repository, say), so it cannot let calls through by itself: of its
    // allow patterns only those the user's own document also allows stay.
    const std::vector<std::string> none;
    const auto& user_allow = user.state == ReadState::Ok ? user.rules.allow : none;
    std::erase_if(rules.allow, [&](const std::string& p) {
      return std::find(user_allow.begin(), user_allow.end(), p) == user_allow.end();
    });
    // A project's document without a mode has the default one, which still
    // bounds the user's.
    return {std::move(rules), project_path, true, true};
  }
  if (user.state == ReadState::Ok) return {std::move(user.rules), user_path, false, user.mode_set};
  return {PermissionRules{}, std::nullopt};
}

void PermissionRules::add_allow(std::string pattern) {
  push_unique(added_allow_, pattern);
  push_unique(allow, pattern);
}

void PermissionRules::choose_mode(PermissionMode chosen) {
  mode = chosen;
  mode_chosen_ = true;
}

void PermissionRules::add_deny(std::string pattern) {
  push_unique(added_deny_, pattern);
  push_unique(deny, pattern);
}

Result<fs::path> PermissionRules::save_global() const {
  auto home = util::home_dir();
  if (!home) return Unexpected(Error::io_text("no home dir", ENOENT));
  fs::path path = rules_path_in(*home);

  ReadResult current = read_rules(path);
  if (current.state == ReadState::Unusable)
    return Unexpected(Error::io_text(fmt::format(
        "refusing to replace {}: it is not a valid permissions document; fix or remove it "
        "and answer again",
        path.string())));
  // Only patterns the document does not hold yet, or a mode the user chose
  // by command, are a reason to write: a round without new answers, or a
  // mode that came with an agent mode, leaves the file (or its absence) as
  // it is.
  std::vector<std::string> new_allow, new_deny;
  for (const auto& p : added_allow_)
    if (std::find(current.rules.allow.begin(), current.rules.allow.end(), p) == current.rules.allow.end())
      push_unique(new_allow, p);
  for (const auto& p : added_deny_)
    if (std::find(current.rules.deny.begin(), current.rules.deny.end(), p) == current.rules.deny.end())
      push_unique(new_deny, p);
  bool mode_change = mode_chosen_ && !(current.state == ReadState::Ok && current.mode_set && current.rules.mode == mode);
  if (new_allow.empty() && new_deny.empty() && !mode_change) return path;

  // The document is changed, not rebuilt: its members keep their order and
  // values, unknown members included, and a mode is added only when the
  // user chose one (a mode in the file overrides the configured one).
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (current.state == ReadState::Ok) {
    auto old = nlohmann::ordered_json::parse(current.text, nullptr, false);
    if (old.is_object()) {
      doc = std::move(old);
    } else if (old.is_array()) {
      if (old.size() > 0) doc["mode"] = old[0];
      doc["allow"] = old.size() > 1 ? old[1] : nlohmann::ordered_json::array();
      doc["deny"] = old.size() > 2 ? old[2] : nlohmann::ordered_json::array();
    }
  }
  for (const char* key : {"allow", "deny"})
    if (!doc.contains(key)) doc[key] = nlohmann::ordered_json::array();
  if (mode_change) doc["mode"] = std::string(to_string(mode));
  for (const auto& p : new_allow) doc["allow"].push_back(p);
  for (const auto& p : new_deny) doc["deny"].push_back(p);

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Unexpected(Error::io(ec, fmt::format("create {}: {}", path.parent_path().string(),
                                                os_error_text(ec.value()))));
  auto written = util::atomic::atomic_write(path, doc.dump(2, ' ', false, json::error_handler_t::replace));
  if (!written) return Unexpected(written.error());
  return path;
}

PermissionMode mode_at_start(const PermissionRules::Loaded& loaded, std::string_view configured,
                              const std::optional<std::string>& command_line) {
  PermissionMode mode = loaded.rules.mode;
  auto from_config = permission_mode_from_str(configured);
  if (!loaded.source || !loaded.mode_set) {
    if (from_config) mode = *from_config;
  } else if (loaded.from_project && from_config) {
    // A project's document travels with the repository: it may tighten the
    // configured mode, never loosen it.
    mode = stricter(mode, *from_config);
  }
  if (command_line) {
    if (auto m = permission_mode_from_str(*command_line)) mode = *m;
  }
  return mode;
}

}  // namespace vek::permissions
