/*
 * Checks how environment text becomes local-server settings: defaults, backend names, numbers,
 * switches, the base URL and pinning. Each case sets variables through a guard, resolves the
 * settings afresh and compares the fields. The loops create a new guard for every row, so one
 * row's variables are not meant to reach the next.
 */
#include "local/settings.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "local/test_fakes.hpp"

namespace vek::local {
namespace {

using testing::EnvGuard;

TEST(LocalSettings, DefaultsWithNoVariables) {
  EnvGuard env;
  env.clear_local();
  auto s = MlxSettings::resolve();
  EXPECT_EQ(s.backend, BackendKind::VarNix);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8765);
  EXPECT_EQ(s.model, config::kDefaultLocalModel);
  EXPECT_TRUE(s.autostart);
  EXPECT_FALSE(s.auto_unload);
  EXPECT_FALSE(s.auto_stop);
  EXPECT_EQ(s.ttl, 0u);
  EXPECT_EQ(default_base_url(), "http://127.0.0.1:8765");
}

// Covers mixed letter case, the accepted spellings and the fallback. Unknown, empty, absent and
// invalid UTF-8 text all have to select var_nix; the single byte 0xff stands for the last of
// these.
TEST(LocalSettings, BackendNamesAndLabels) {
  const std::pair<std::optional<std::string>, BackendKind> cases[] = {
      {"LM_Studio", BackendKind::LmStudio}, {"lms", BackendKind::LmStudio},  {"lmstudio", BackendKind::LmStudio},
      {"MLX-LM", BackendKind::MlxLm},       {"mlxlm", BackendKind::MlxLm},    {"mlx_lm", BackendKind::MlxLm},
      {"ollama", BackendKind::VarNix},      {"", BackendKind::VarNix},        {"var_nix", BackendKind::VarNix},
      {std::nullopt, BackendKind::VarNix},  {"\xff", BackendKind::VarNix},
  };
  for (const auto& [text, kind] : cases) {
    EnvGuard env;
    env.set("VEK_MLX_BACKEND", text);
    EXPECT_EQ(MlxSettings::resolve().backend, kind) << text.value_or("<absent>");
  }
  EXPECT_EQ(label(BackendKind::LmStudio), "lmstudio");
  EXPECT_EQ(label(BackendKind::MlxLm), "mlx_lm");
  EXPECT_EQ(label(BackendKind::VarNix), "var_nix");
}

// The same text goes to a 16-bit and a 32-bit setting, so a row can split: 70000 exceeds 65535 and
// leaves the port at 8765, yet is a valid TTL. 4294967296 is one more than 32 bits hold, so both
// fall back. Spaces on either side are refused, not trimmed.
TEST(LocalSettings, NumbersParseStrictly) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
    std::uint32_t ttl;
  } cases[] = {
      {"+8080", 8080, 8080},  {"70000", 8765, 70000}, {"-1", 8765, 0},        {" 8080", 8765, 0},
      {"8080 ", 8765, 0},     {"abc", 8765, 0},       {"", 8765, 0},          {"+", 8765, 0},
      {"65535", 65535, 65535}, {"4294967296", 8765, 0}, {std::nullopt, 8765, 0},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("VEK_MLX_PORT", c.text);
    env.set("VEK_MLX_TTL", c.text);
    auto s = MlxSettings::resolve();
    EXPECT_EQ(s.port, c.port) << c.text.value_or("<absent>");
    EXPECT_EQ(s.ttl, c.ttl) << c.text.value_or("<absent>");
  }
}

// The two readers differ on purpose here: "abc" gives the default port in the settings but appears
// unchanged in the URL. An empty port counts as unset in both.
TEST(LocalSettings, BaseUrlUsesTheTextsAsTheyStand) {
  EnvGuard env;
  env.clear_local();
  env.set("VEK_MLX_PORT", "abc");
  EXPECT_EQ(MlxSettings::resolve().port, 8765);
  EXPECT_EQ(default_base_url(), "http://127.0.0.1:abc");
  env.set("VEK_MLX_HOST", "10.0.0.2");
  env.set("VEK_MLX_PORT", "");
  EXPECT_EQ(default_base_url(), "http://10.0.0.2:8765");
}

// The two switches have opposite defaults, true for autostart and false for auto-stop, so the
// absent row shows that the fallback is used and the other rows show that it is not.
TEST(LocalSettings, Switches) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"", false},   {"0", false},    {"no", false},   {"Yes", true},  {"1", true},
      {"ON", true},  {"true", true},  {"TRUE", true},  {"2", false},   {std::nullopt, true},
  };
  for (const auto& [text, want] : cases) {
    EnvGuard env;
    env.set("VEK_MLX_AUTOSTART", text);
    env.set("VEK_MLX_AUTO_STOP", text);
    auto s = MlxSettings::resolve();
    EXPECT_EQ(s.autostart, want) << text.value_or("<absent>");
    // An absent switch takes its own default.
    EXPECT_EQ(s.auto_stop, text ? want : false) << text.value_or("<absent>");
  }
}

TEST(LocalSettings, EmptyAndInvalidTextsFallBack) {
  EnvGuard env;
  env.set("VEK_MLX_HOST", "");
  // The byte 0xc3 opens a two-byte UTF-8 sequence that never ends, so the whole value counts as
  // absent rather than being cut to "bad".
  env.set("VEK_MLX_MODEL", "bad\xc3");
  auto s = MlxSettings::resolve();
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.model, config::kDefaultLocalModel);
}

// All three variables start with values that differ from the pinned ones, so each assertion fails
// if its variable is left alone. The model is checked twice: the variable is gone, and resolving
// then gives the default.
TEST(LocalSettings, PinningTheVarNixEndpoint) {
  EnvGuard env;
  env.set("VEK_MLX_BACKEND", "lmstudio");
  env.set("VEK_MLX_PORT", "1234");
  env.set("VEK_MLX_MODEL", "org/other");
  pin_var_nix_endpoint();
  EXPECT_EQ(util::env::get("VEK_MLX_MODEL"), std::nullopt);
  auto s = MlxSettings::resolve();
  EXPECT_EQ(s.backend, BackendKind::VarNix);
  EXPECT_EQ(s.port, 8765);
  EXPECT_EQ(s.model, config::kDefaultLocalModel);
}

}  // namespace
}  // namespace vek::local
