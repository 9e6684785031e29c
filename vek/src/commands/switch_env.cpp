#include "commands/switch_env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"

namespace vek::commands::switch_env {

namespace {

#define VEK_ANTHROPIC_LIKE(comment, base, token, api_key, model, small) \
  "# " comment "\n"                                                     \
  "export ANTHROPIC_BASE_URL=\"" base "\"\n"                            \
  "export ANTHROPIC_AUTH_TOKEN=\"" token "\"\n"                         \
  "export ANTHROPIC_API_KEY=\"" api_key "\"\n"                          \
  "export ANTHROPIC_MODEL=\"" model "\"\n"                              \
  "export ANTHROPIC_SMALL_FAST_MODEL=\"" small "\"\n"                   \
  "export API_TIMEOUT_MS=600000\n"                                      \
  "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"

std::vector<Profile> make_profiles() {
  return {
    {"anthropic", "Anthropic Claude", "online", "ANTHROPIC_API_KEY", "claude-sonnet-4-5", "ANTHROPIC_API_KEY={key}\n",
     "https://api.anthropic.com/v1/messages", "claude-3-5-haiku-latest"},
    {"kimi", "Kimi (Moonshot)", "online", "KIMI_API_KEY", "kimi-k2-0905-preview",
     VEK_ANTHROPIC_LIKE("Kimi (Moonshot AI Anthropic-compatible endpoint)", "https://api.moonshot.ai/anthropic",
                        "{key}", "{key}", "kimi-k2-0905-preview", "kimi-k2-0905-preview"),
     "https://api.moonshot.ai/anthropic/v1/messages", "kimi-k2-0905-preview"},
    {"zai", "Z.ai (GLM)", "online", "ZAI_API_KEY", "glm-5.1",
     VEK_ANTHROPIC_LIKE("Z.ai (Anthropic-compatible endpoint)", "https://api.z.ai/api/anthropic", "{key}", "{key}",
                        "glm-5.1", "glm-4.5-air"),
     "https://api.z.ai/api/anthropic/v1/messages", "glm-5.1"},
    {"aliyun", "Aliyun (Qwen)", "online", "ALIYUN_QWEN_API_KEY", "qwen3-coder-next",
     VEK_ANTHROPIC_LIKE("Aliyun (DashScope Anthropic-compatible endpoint)",
                        "https://dashscope-intl.aliyuncs.com/apps/anthropic", "{key}", "{key}", "qwen3-coder-next",
                        "qwen3-coder-next"),
     "https://dashscope-intl.aliyuncs.com/apps/anthropic/v1/messages", "qwen3-coder-next"},
    {"deepseek", "DeepSeek", "online", "DEEPSEEK_API_KEY", "deepseek-chat",
     VEK_ANTHROPIC_LIKE("DeepSeek Anthropic-compatible endpoint", "https://api.deepseek.com/anthropic", "{key}",
                        "{key}", "deepseek-chat", "deepseek-chat"),
     "https://api.deepseek.com/anthropic/v1/messages", "deepseek-chat"},
    {"openai", "OpenAI", "online", "OPENAI_API_KEY", "gpt-4o",
     VEK_ANTHROPIC_LIKE("OpenAI", "https://api.openai.com/v1", "{key}", "{key}", "gpt-4o", "gpt-4o-mini"),
     "https://api.openai.com/v1/chat/completions", "gpt-4o"},
    {"openrouter", "OpenRouter", "online", "OPENROUTER_API_KEY", "deepseek/deepseek-r1",
     VEK_ANTHROPIC_LIKE("OpenRouter Anthropic-compatible endpoint", "https://openrouter.ai/api/v1", "{key}", "{key}",
                        "deepseek/deepseek-r1", "deepseek/deepseek-r1"),
     "https://openrouter.ai/api/v1/models", ""},
    {"groq", "Groq", "online", "GROQ_API_KEY", "llama-3.3-70b-versatile",
     VEK_ANTHROPIC_LIKE("Groq", "https://api.groq.com/openai/v1", "{key}", "{key}", "llama-3.3-70b-versatile",
                        "llama-3.1-8b-instant"),
     "https://api.groq.com/openai/v1/chat/completions", "llama-3.3-70b-versatile"},
    {"ollama_cloud", "Ollama Cloud", "cloud", std::nullopt, "gemma4:cloud",
     VEK_ANTHROPIC_LIKE("Gemma 4 Cloud via Ollama", "http://localhost:11434", "ollama", "", "gemma4", "qwen3:1.7b"),
     "http://localhost:11434/api/tags", "gemma4"},
    {"ollama_offline", "Ollama Offline", "offline", std::nullopt, "qwen2.5-coder:7b",
     VEK_ANTHROPIC_LIKE("Qwen2.5-Coder-7B offline via Ollama", "http://localhost:11434", "ollama", "",
                        "qwen2.5-coder:7b", "qwen3:1.7b"),
     "http://localhost:11434/api/tags", "qwen2.5-coder:7b"},
    {"auto_route", "Auto-Route", "auto", std::nullopt, "auto",
     "# auto-route \u2014 managed by Vek\nexport VEK_PROVIDER=auto-route\n", "", ""},
  };
}

#undef VEK_ANTHROPIC_LIKE

}  // namespace

const std::vector<Profile>& profiles() {
  static const std::vector<Profile> table = make_profiles();
  return table;
}

const Profile* find_profile(std::string_view id) {
  for (const auto& p : profiles())
    if (p.id == id) return &p;
  return nullptr;
}

std::string shell_word(std::string_view value) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+,=-").find(c) != std::string_view::npos;
  };
  if (std::all_of(value.begin(), value.end(), plain)) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string render(const Profile& profile, std::string_view key) {
  constexpr std::string_view kPlaceholder = "{key}";
  std::string out;
  std::string_view t = profile.env_template;
  for (size_t pos; (pos = t.find(kPlaceholder)) != std::string_view::npos;) {
    out.append(t.substr(0, pos));
    if (pos > 0 && t[pos - 1] == '"') {
      // Inside double quotes the shell still expands $, ` and \ and ends at ".
      for (char c : key) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
      }
    } else {
      out += shell_word(key);
    }
    t.remove_prefix(pos + kPlaceholder.size());
  }
  out.append(t);
  return out;
}

std::expected<std::filesystem::path, std::string> env_file_path() {
  auto home = util::env::get("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("HOME env var not set"));
  return std::filesystem::path(*home) / ".vek" / "vek.env";
}

std::expected<void, std::string> write_env_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), os_error_text(ec.value())));
  // An existing file keeps its mode across the replacement; narrow it first
  // so a key never sits in a file others can read.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    if (::chmod(path.c_str(), 0600) != 0)
      return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), os_error_text(errno)));
  auto written = util::atomic::atomic_write(path, text);
  if (!written) return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), written.error().display()));
  return {};
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The line's entry name when it is "NAME=..." or "export NAME=...".
std::string_view entry_name(std::string_view line) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  line.remove_prefix(b);
  if (line.starts_with("export ")) {
    line.remove_prefix(7);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return line.substr(0, eq);
}

}  // namespace

std::string with_env_entry(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  bool matched = false;
  auto lines = split_lines(text);
  for (auto l : lines) {
    if (entry_name(l) == name) {
      out += fmt::format("{}={}\n", name, shell_word(value));
      matched = true;
    } else {
      out.append(l).push_back('\n');
    }
  }
  if (!matched) {
    if (!lines.empty()) out += '\n';
    out += fmt::format("{}={}\n", name, shell_word(value));
  }
  return out;
}

bool is_mirror_entry(std::string_view line) {
  std::string_view name = entry_name(line);
  return name.starts_with("VEK_MLX_") || name == "VEK_SEARCH_BACKEND";
}

std::expected<void, std::string> set_env_entry(std::string_view name, std::string_view value) {
  auto path = env_file_path();
  if (!path) return std::unexpected(path.error());
  std::string old;
  if (auto text = util::read_text_file(*path, util::kMaxSettingsFileBytes)) old = std::move(*text);
  return write_env_file(*path, with_env_entry(old, name, value));
}

std::expected<std::string, std::string> write_switch_env(std::string_view id, std::string_view key) {
  const Profile* profile = find_profile(id);
  if (!profile) return std::unexpected(fmt::format("Unknown provider '{}'", id));
  auto path = env_file_path();
  if (!path) return std::unexpected(path.error());

  std::string key_text(key);
  if (key_text.empty() && profile->env_key)
    if (auto v = util::env::get(std::string(*profile->env_key))) key_text = *v;
  for (unsigned char c : key_text)
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("the key holds a control character"));

  std::string text = render(*profile, key_text);
  if (auto old = util::read_text_file(*path, util::kMaxSettingsFileBytes)) {
    std::string kept;
    for (auto l : split_lines(*old))
      if (is_mirror_entry(l)) kept.append(l).push_back('\n');
    if (!kept.empty()) text += "\n# settings saved with /settings\n" + kept;
  }
  if (auto w = write_env_file(*path, text); !w) return std::unexpected(w.error());
  return std::string(profile->active_model_label);
}

}  // namespace vek::commands::switch_env
