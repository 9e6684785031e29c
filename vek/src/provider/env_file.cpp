#include "provider/env_file.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "provider/text_util.hpp"
#include "util/env.hpp"
#include "util/tool_child.hpp"

namespace vek::provider::env_parser {

std::optional<std::string> shell_unquote(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\'') {
      size_t end = v.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(v.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < v.size() && v[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only these.
        if (v[j] == '\\' && j + 1 < v.size() && std::string_view("\"\\$`").find(v[j + 1]) != std::string_view::npos)
          ++j;
        out += v[j];
      }
      if (j >= v.size()) return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= v.size()) return std::nullopt;
      out += v[++i];
    } else if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
               c == ')' || c == '`' || c == '$') {
      // Not one plain word: read the old, forgiving way.
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> parse_env_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return Unexpected(Error::io_text(fmt::format("{}: Is a directory (os error 21)", path.string()), 21));
  auto content = text::read_utf8_file(path);
  if (!content) {
    if (!std::filesystem::exists(path, ec))
      return Unexpected(Error::io_text(fmt::format("{}: No such file or directory (os error 2)", path.string()), 2));
    return Unexpected(Error::io_text(fmt::format("{}: stream did not contain valid UTF-8", path.string())));
  }
  std::map<std::string, std::string> out;
  std::string_view all = *content;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text::trim(line.substr(0, eq)));
    std::string_view raw = line.substr(eq + 1);
    if (auto word = shell_unquote(raw)) {
      out[std::move(name)] = std::move(*word);
      continue;
    }
    std::string_view v = text::trim_matches(raw, '"');
    v = text::trim_matches(v, '\'');
    out[std::move(name)] = std::string(v);
  }
  return out;
}

namespace {

bool valid_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool is_provider_variable(std::string_view name) {
  if (!valid_name(name)) return false;
  // Loader, shell and interpreter hooks are refused even when a suffix
  // below would match (LD_PRELOAD_MODEL is still a loader variable).
  static constexpr std::string_view kRefusedPrefixes[] = {"LD_", "DYLD_", "BASH_", "PYTHON", "PERL", "RUBY",
                                                           "NODE_", "GIT_", "SSH_", "GCONV_", "MALLOC_"};
  for (auto p : kRefusedPrefixes)
    if (name.starts_with(p)) return false;
  static constexpr std::string_view kPrefixes[] = {"ANTHROPIC_", "OPENAI_",   "OLLAMA_", "ORBIN_",
                                                   "KIMI_",      "ZAI_",      "ALIYUN_", "DEEPSEEK_",
                                                   "GROQ_",      "OPENROUTER_", "CLAUDE_CODE_", "VEK_MLX_"};
  for (auto p : kPrefixes)
    if (name.starts_with(p)) return true;
  static constexpr std::string_view kSuffixes[] = {"_API_KEY", "_AUTH_TOKEN", "_API_TOKEN", "_BASE_URL",
                                                   "_MODEL"};
  for (auto s : kSuffixes)
    if (name.size() > s.size() && name.ends_with(s)) return true;
  static constexpr std::string_view kExact[] = {"VEK_PROVIDER", "API_TIMEOUT_MS"};
  for (auto e : kExact)
    if (name == e) return true;
  return false;
}

namespace {

// Reports refused names once per file and process: sourcing repeats (each
// auto-route delegate build reloads the file) and must not flood the screen.
void report_refused(const std::filesystem::path& path, const std::vector<std::string>& names) {
  if (names.empty()) return;
  static std::mutex m;
  static std::set<std::string> reported;
  {
    std::lock_guard l(m);
    if (!reported.insert(path.string()).second) return;
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  std::fprintf(stderr, "vek: ignored non-provider variables in %s: %s\n", path.c_str(), list.c_str());
}

// What each file's last load put into the environment, by path: a reload
// removes what the file no longer holds, so a key of the provider switched
// away from cannot reach the next one.
struct Loaded {
  std::mutex m;
  std::map<std::string, std::map<std::string, std::string>> by_path;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

Result<void> source(const std::filesystem::path& path, bool replace) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (ec || !exists) return {};
  auto vars = parse_env_file(path);
  if (!vars) return Unexpected(vars.error());
  std::lock_guard lock(loaded().m);
  auto& before = loaded().by_path[path.string()];
  // A variable still holding what this file set earlier is the file's own;
  // one changed since belongs to whoever changed it.
  auto owned = [&](const std::string& name) {
    auto it = before.find(name);
    return it != before.end() && util::env::get(name) == it->second;
  };
  std::map<std::string, std::string> now;
  std::vector<std::string> refused;
  for (const auto& [name, value] : *vars) {
    // The process environment cannot hold an empty name or a NUL byte.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      continue;
    if (!is_provider_variable(name)) {
      refused.push_back(name.size() > 64 ? name.substr(0, 64) + "..." : name);
      continue;
    }
    if (!replace && !owned(name)) {
      auto cur = util::env::get(name);
      if (cur && !cur->empty() && text::is_utf8(*cur)) continue;
    }
    util::env::set(name, value);
    if (util::tool_child::looks_secret(name)) util::tool_child::mark_secret(name);
    now[name] = value;
  }
  for (const auto& [name, value] : before)
    if (!now.count(name) && util::env::get(name) == value) util::env::unset(name);
  before = std::move(now);
  report_refused(path, refused);
  return {};
}

}  // namespace

Result<void> source_env_file(const std::filesystem::path& path) { return source(path, true); }
Result<void> source_env_defaults(const std::filesystem::path& path) { return source(path, false); }

}  // namespace vek::provider::env_parser
