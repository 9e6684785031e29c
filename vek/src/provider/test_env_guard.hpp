#pragma once

#include <string>
#include <vector>

#include "testing/env_guard.hpp"

namespace vek::provider::testing {

// Clears the named environment variables for a test and restores them
// afterwards.
using EnvGuard = vek::testing::EnvGuard;

// Every variable the provider definitions read.
inline std::vector<std::string> provider_variables() {
  return {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "KIMI_API_KEY",
          "ZAI_API_KEY", "ALIYUN_QWEN_API_KEY", "DEEPSEEK_API_KEY", "OPENAI_API_KEY", "GROQ_API_KEY",
          "OPENROUTER_API_KEY", "OLLAMA_HOST", "ORBIN_HOST", "ORBIN_PORT", "VEK_MLX_MODEL", "VEK_MLX_HOST",
          "VEK_MLX_PORT"};
}

}  // namespace vek::provider::testing
