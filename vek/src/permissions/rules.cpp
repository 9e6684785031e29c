#include "permissions/rules.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/home.hpp"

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
};

ReadResult read_rules(const fs::path& path) {
  ReadResult r;
  if (path.empty()) return r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    r.state = fs::exists(path, ec) ? ReadState::Unusable : ReadState::Missing;
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = PermissionRules::parse(ss.str());
  if (!parsed) {
    r.state = ReadState::Unusable;
    return r;
  }
  r.state = ReadState::Ok;
  r.rules = std::move(*parsed);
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
    return {std::move(rules), project_path};
  }
  if (user.state == ReadState::Ok) return {std::move(user.rules), user_path};
  return {PermissionRules{}, std::nullopt};
}

void PermissionRules::add_allow(std::string pattern) {
  push_unique(added_allow_, pattern);
  push_unique(allow, pattern);
}

void PermissionRules::add_deny(std::string pattern) {
  push_unique(added_deny_, pattern);
  push_unique(deny, pattern);
}

Result<fs::path> PermissionRules::save_global() const {
  auto home = util::home_dir();
  if (!home) return Unexpected(Error::io_text("no home dir", ENOENT));
  fs::path path = rules_path_in(*home);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Unexpected(Error::io(ec, fmt::format("create {}: {}", path.parent_path().string(),
                                                os_error_text(ec.value()))));

  ReadResult current = read_rules(path);
  if (current.state == ReadState::Unusable)
    return Unexpected(Error::io_text(fmt::format(
        "refusing to replace {}: it is not a valid permissions document; fix or remove it "
        "and answer again",
        path.string())));
  PermissionRules merged = std::move(current.rules);
  for (const auto& p : added_allow_) push_unique(merged.allow, p);
  for (const auto& p : added_deny_) push_unique(merged.deny, p);
  auto written = util::atomic::atomic_write(path, merged.to_text());
  if (!written) return Unexpected(written.error());
  return path;
}

}  // namespace vek::permissions
