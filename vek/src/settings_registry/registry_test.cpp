/*
 * Checks the toggle registry against the definitions linked into the program: which toggles exist
 * and in what order, what bridge exports for a given backend and set of stored states, and how
 * states and byte presets are read. The bridge test writes real process variables, so each case
 * first clears the known ones through CleanEnv, then sets its presets, runs bridge and compares
 * what is set afterwards. The resolving test works on a config in memory.
 */
#include "settings_registry/registry.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::settings_registry {
namespace {

// exported() looks at these names only, so a toggle that exports a variable missing from this list
// would go unseen by the bridge cases and leak from one case into the next.
const char* const kVars[] = {
    "VNXM_KV_REUSE", "VNXM_KV_TIER", "VNXM_EMBEDDINGS", "VNXM_RELOAD", "VNXM_MOE_STREAM",
    "VNXM_WEIGHT_STREAM_BUDGET", "VNXM_WEIGHT_STREAM_COMPRESS", "VNXM_WEIGHT_STREAM_PREFETCH",
    "VNXM_WEIGHT_STREAM_RESIDENT_EMBED", "VNXM_WEIGHT_STREAM_TIER", "VNXM_WEIGHT_STREAM",
    "VEK_TOOL_PROJECTION", "VEK_VISION_INPUT", "VEK_LSP_TIMEOUT_SECS"};

// Clears the toggles' variables and restores them afterwards.
class CleanEnv {
 public:
  // Saving and unsetting happen here, so an instance must exist before a test sets its own
  // variables; otherwise they would be saved as the old values and cleared.
  CleanEnv() {
    for (const char* v : kVars) {
      saved_.emplace_back(v, util::env::get(v));
      util::env::unset(v);
    }
  }
  // An empty optional marks a variable that was not set before, which is unset again rather than
  // left with a test's value.
  ~CleanEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        util::env::set(k, *v);
      } else {
        util::env::unset(k);
      }
    }
  }
  // The toggle variables that are set now.
  std::map<std::string, std::string> exported() const {
    std::map<std::string, std::string> out;
    for (const char* v : kVars) {
      if (auto val = util::env::get(v)) out[v] = *val;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Groups sort first (Cache, Inference Engine, Tools, Vision), then keys by byte. That puts
// weight_stream_tier before weight_streaming, since '_' (0x5F) is less than 'i' (0x69).
TEST(ToggleRegistry, AllFourteenRegisteredInGroupThenKeyOrder) {
  std::vector<std::string> keys;
  for (const ToggleDef* d : all()) keys.emplace_back(d->key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cross_request_prefix_reuse", "tiered_kv_storage", "embeddings_endpoint",
                      "explicit_model_reload", "moe_expert_streaming", "weight_stream_budget",
                      "weight_stream_compress", "weight_stream_prefetch",
                      "weight_stream_resident_embeddings", "weight_stream_tier", "weight_streaming",
                      "lsp_timeout", "tool_projection", "vision_input"}));
  for (const ToggleDef* d : all()) {
    bool default_is_state = false;
    // The default must match a listed state exactly, case included, because resolve_state hands it
    // out when the stored text is no state.
    for (auto s : d->states) default_is_state |= s == d->default_;
    EXPECT_TRUE(default_is_state) << d->key;
    EXPECT_FALSE(d->description.empty()) << d->key;
  }
  // ASSERT stops the test here on a null result, which the next line would dereference.
  ASSERT_NE(find("weight_stream_budget"), nullptr);
  // Auto plus eight sizes from 4 GB to 96 GB.
  EXPECT_EQ(find("weight_stream_budget")->states.size(), 9u);
  EXPECT_EQ(find("nope"), nullptr);
}

TEST(ToggleRegistry, BridgeExportsApplicableStates) {
  struct Case {
    const char* name;
    std::string backend;
    config::ToggleMap toggles;
    std::map<std::string, std::string> preset;  // already in the environment
    std::map<std::string, std::string> expected;
  };
  // The language servers' time limit applies whatever the backend.
  const std::map<std::string, std::string> every = {{"VEK_LSP_TIMEOUT_SECS", "10"}};
  // Both Auto defaults are exported although nothing is stored, because their states are passed on
  // as text.
  const std::map<std::string, std::string> agent = {{"VEK_TOOL_PROJECTION", "Auto"},
                                                    {"VEK_VISION_INPUT", "Auto"},
                                                    {"VEK_LSP_TIMEOUT_SECS", "10"}};
  // insert keeps a key that is already there, so extra can add variables but not change one of the
  // three in agent. A case that needs another value for one of those spells out its whole map, as
  // "others" does for VEK_VISION_INPUT.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = agent;
    m.insert(extra.begin(), extra.end());
    return m;
  };
  // Stored states match whatever their case, backend names do not: "ON" still yields "on", while
  // VAR_NIX gets only the time limit. Text that is no state, such as "maybe" or "32GB", falls back
  // to the default. In the last case the preset "auto" beats the stored On, but the empty
  // VEK_VISION_INPUT counts as free and is filled with Auto.
  const Case cases[] = {
      {"built-in", "var_nix", {}, {}, agent},
      {"lmstudio", "lmstudio", {{"weight_streaming", "On"}}, {}, every},
      {"mlx_lm", "mlx_lm", {}, {}, every},
      {"case-sensitive backend", "VAR_NIX", {{"weight_streaming", "On"}}, {}, every},
      {"language server limit", "lmstudio", {{"lsp_timeout", "30 S"}}, {}, {{"VEK_LSP_TIMEOUT_SECS", "30"}}},
      {"chat backend: agent toggles only", "openai-compat", {{"weight_streaming", "On"}}, {}, agent},
      {"weight streaming ON", "var_nix", {{"weight_streaming", "ON"}}, {}, with({{"VNXM_WEIGHT_STREAM", "on"}})},
      {"weight streaming auto", "auto", {{"weight_streaming", "auto"}}, {}, with({{"VNXM_WEIGHT_STREAM", "auto"}})},
      {"not a state", "var_nix", {{"weight_streaming", "maybe"}}, {}, agent},
      {"resident embeddings off", "var_nix", {{"weight_stream_resident_embeddings", "off"}}, {},
       with({{"VNXM_WEIGHT_STREAM_RESIDENT_EMBED", "0"}})},
      {"resident embeddings On", "var_nix", {{"weight_stream_resident_embeddings", "On"}}, {}, agent},
      {"prefix reuse Auto", "varnix", {{"cross_request_prefix_reuse", "Auto"}}, {}, with({{"VNXM_KV_REUSE", "1"}})},
      {"prefix reuse On", "vrnx", {{"cross_request_prefix_reuse", "On"}}, {}, with({{"VNXM_KV_REUSE", "1"}})},
      {"budget", "var_nix", {{"weight_stream_budget", "32 GB"}}, {},
       with({{"VNXM_WEIGHT_STREAM_BUDGET", "34359738368"}})},
      {"budget without space", "var_nix", {{"weight_stream_budget", "32GB"}}, {}, agent},
      {"compress nf4", "var_nix", {{"weight_stream_compress", "NF4"}}, {}, with({{"VNXM_WEIGHT_STREAM_COMPRESS", "nf4"}})},
      {"tier ram", "var_nix", {{"weight_stream_tier", "Ram"}}, {}, with({{"VNXM_WEIGHT_STREAM_TIER", "ram"}})},
      {"others", "var_nix",
       {{"tiered_kv_storage", "on"}, {"embeddings_endpoint", "On"}, {"explicit_model_reload", "On"},
        {"moe_expert_streaming", "On"}, {"weight_stream_prefetch", "On"}, {"vision_input", "off"}},
       {},
       {{"VNXM_KV_TIER", "1"}, {"VNXM_EMBEDDINGS", "1"}, {"VNXM_RELOAD", "1"}, {"VNXM_MOE_STREAM", "1"},
        {"VNXM_WEIGHT_STREAM_PREFETCH", "1"}, {"VEK_TOOL_PROJECTION", "Auto"}, {"VEK_VISION_INPUT", "off"},
        {"VEK_LSP_TIMEOUT_SECS", "10"}}},
      {"user environment wins", "var_nix", {{"weight_streaming", "On"}},
       {{"VNXM_WEIGHT_STREAM", "auto"}, {"VEK_VISION_INPUT", ""}},
       with({{"VNXM_WEIGHT_STREAM", "auto"}})},
  };
  for (const auto& c : cases) {
    // Built anew for each case and before the presets, so that no case sees the exports of the one
    // before.
    CleanEnv env;
    for (const auto& [k, v] : c.preset) util::env::set(k, v);
    testing::TempHome home;
    config::AppConfig cfg = config::AppConfig::builtin();
    cfg.mlx.backend = c.backend;
    cfg.toggles = c.toggles;
    bridge(cfg);
    EXPECT_EQ(env.exported(), c.expected) << c.name;
  }
}

TEST(ToggleRegistry, ResolvingStates) {
  testing::TempHome home;
  const ToggleDef& ws = *find("weight_streaming");
  config::AppConfig cfg = config::AppConfig::builtin();
  EXPECT_EQ(resolve_state(cfg, ws), "Off");
  cfg.toggles["weight_streaming"] = "on";
  EXPECT_EQ(resolve_state(cfg, ws), "on");  // as stored
  // The outer key is provider and model joined by a slash, the inner key is the toggle's.
  cfg.toggles_by_model["mlx/big"]["weight_streaming"] = "Auto";
  cfg.toggles_by_model["mlx/bad"]["weight_streaming"] = "sometimes";
  EXPECT_EQ(resolve_state_for_model(cfg, ws, {"mlx", "big"}), "Auto");
  EXPECT_EQ(resolve_state_for_model(cfg, ws, {"mlx", "small"}), "on");
  // "sometimes" is no state, so the lookup goes on to the global "on" instead of straight to the
  // default.
  EXPECT_EQ(resolve_state_for_model(cfg, ws, {"mlx", "bad"}), "on");
  // Now neither map holds a valid state for mlx/small, which leaves the default Off.
  cfg.toggles["weight_streaming"] = "never";
  EXPECT_EQ(resolve_state_for_model(cfg, ws, {"mlx", "small"}), "Off");

  EXPECT_EQ(*canonical_state(*find("weight_stream_compress"), "nf4"), "NF4");
  EXPECT_EQ(*canonical_state(ws, "auto"), "Auto");
  // Input is not trimmed: the leading space makes " On" unknown, and it is echoed as typed, hence
  // the two spaces after "got:".
  EXPECT_EQ(canonical_state(*find("tiered_kv_storage"), " On").error(),
            "tiered_kv_storage expects one of [\"Off\", \"On\"], got:  On");

  // Each value is the number times 2^30, for example 16 * 1073741824 = 17179869184.
  const std::pair<const char*, const char*> budgets[] = {
      {"4 GB", "4294967296"},   {"8 GB", "8589934592"},   {"16 gb", "17179869184"},
      {"24 GB", "25769803776"}, {"32 GB", "34359738368"}, {"48 GB", "51539607552"},
      {"64 GB", "68719476736"}, {"96 GB", "103079215104"}};
  for (const auto& [label, bytes] : budgets) EXPECT_EQ(env_bytes_for(label), bytes) << label;
  EXPECT_FALSE(env_bytes_for("Auto"));
  // The space between number and unit is required.
  EXPECT_FALSE(env_bytes_for("16GB"));
}

}  // namespace
}  // namespace vek::settings_registry
