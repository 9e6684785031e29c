#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/env.hpp"

namespace vek::provider::testing {

// Clears the named environment variables for a test and restores them
// afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      saved_[n] = util::env::get(n);
      util::env::unset(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) {
        util::env::set(n, *v);
      } else {
        util::env::unset(n);
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the provider definitions read.
inline std::vector<std::string> provider_variables() {
  return {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "KIMI_API_KEY",
          "ZAI_API_KEY", "ALIYUN_QWEN_API_KEY", "DEEPSEEK_API_KEY", "OPENAI_API_KEY", "GROQ_API_KEY",
          "OPENROUTER_API_KEY", "OLLAMA_HOST", "ORBIN_HOST", "ORBIN_PORT", "VEK_MLX_MODEL", "VEK_MLX_HOST",
          "VEK_MLX_PORT"};
}

}  // namespace vek::provider::testing
