#include "commands/switch_env.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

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
    {"anthropic", "Anthropic Claude", "online", "ANTHROPIC_API_KEY", "claude-sonnet-4-5", "ANTHROPIC_API_KEY={key}\n"},
    {"kimi", "Kimi (Moonshot)", "online", "KIMI_API_KEY", "kimi-k2-0905-preview",
     VEK_ANTHROPIC_LIKE("Kimi (Moonshot AI Anthropic-compatible endpoint)", "https://api.moonshot.ai/anthropic",
                        "{key}", "{key}", "kimi-k2-0905-preview", "kimi-k2-0905-preview")},
    {"zai", "Z.ai (GLM)", "online", "ZAI_API_KEY", "glm-5.1",
     VEK_ANTHROPIC_LIKE("Z.ai (Anthropic-compatible endpoint)", "https://api.z.ai/api/anthropic", "{key}", "{key}",
                        "glm-5.1", "glm-4.5-air")},
    {"aliyun", "Aliyun (Qwen)", "online", "ALIYUN_QWEN_API_KEY", "qwen3-coder-next",
     VEK_ANTHROPIC_LIKE("Aliyun (DashScope Anthropic-compatible endpoint)",
                        "https://dashscope-intl.aliyuncs.com/apps/anthropic", "{key}", "{key}", "qwen3-coder-next",
                        "qwen3-coder-next")},
    {"deepseek", "DeepSeek", "online", "DEEPSEEK_API_KEY", "deepseek-chat",
     VEK_ANTHROPIC_LIKE("DeepSeek Anthropic-compatible endpoint", "https://api.deepseek.com/anthropic", "{key}",
                        "{key}", "deepseek-chat", "deepseek-chat")},
    {"openai", "OpenAI", "online", "OPENAI_API_KEY", "gpt-4o",
     VEK_ANTHROPIC_LIKE("OpenAI", "https://api.openai.com/v1", "{key}", "{key}", "gpt-4o", "gpt-4o-mini")},
    {"openrouter", "OpenRouter", "online", "OPENROUTER_API_KEY", "deepseek/deepseek-r1",
     VEK_ANTHROPIC_LIKE("OpenRouter Anthropic-compatible endpoint", "https://openrouter.ai/api/v1", "{key}", "{key}",
                        "deepseek/deepseek-r1", "deepseek/deepseek-r1")},
    {"groq", "Groq", "online", "GROQ_API_KEY", "llama-3.3-70b-versatile",
     VEK_ANTHROPIC_LIKE("Groq", "https://api.groq.com/openai/v1", "{key}", "{key}", "llama-3.3-70b-versatile",
                        "llama-3.1-8b-instant")},
    {"ollama_cloud", "Ollama Cloud", "cloud", std::nullopt, "gemma4:cloud",
     VEK_ANTHROPIC_LIKE("Gemma 4 Cloud via Ollama", "http://localhost:11434", "ollama", "", "gemma4", "qwen3:1.7b")},
    {"ollama_offline", "Ollama Offline", "offline", std::nullopt, "qwen2.5-coder:7b",
     VEK_ANTHROPIC_LIKE("Qwen2.5-Coder-7B offline via Ollama", "http://localhost:11434", "ollama", "",
                        "qwen2.5-coder:7b", "qwen3:1.7b")},
    {"auto_route", "Auto-Route", "auto", std::nullopt, "auto",
     "# auto-route \u2014 managed by Vek\nexport VEK_PROVIDER=auto-route\n"},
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

std::string render(const Profile& profile, std::string_view key) {
  constexpr std::string_view kPlaceholder = "{key}";
  std::string out;
  std::string_view t = profile.env_template;
  for (size_t pos; (pos = t.find(kPlaceholder)) != std::string_view::npos;) {
    out.append(t.substr(0, pos));
    out.append(key);
    t.remove_prefix(pos + kPlaceholder.size());
  }
  out.append(t);
  return out;
}

std::expected<std::string, std::string> write_switch_env(std::string_view id, std::string_view key) {
  const Profile* profile = find_profile(id);
  if (!profile) return std::unexpected(fmt::format("Unknown provider '{}'", id));
  auto home = util::env::get("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("HOME env var not set"));
  std::filesystem::path path = std::filesystem::path(*home) / ".vek" / "vek.env";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);

  std::string key_text(key);
  if (key_text.empty() && profile->env_key)
    if (auto v = util::env::get(std::string(*profile->env_key))) key_text = *v;

  // An existing file keeps its mode across the replacement; narrow it first
  // so the key never sits in a file others can read.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    if (::chmod(path.c_str(), 0600) != 0)
      return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), os_error_text(errno)));
  auto written = util::atomic::atomic_write(path, render(*profile, key_text));
  if (!written) return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), written.error().display()));
  return std::string(profile->active_model_label);
}

}  // namespace vek::commands::switch_env
