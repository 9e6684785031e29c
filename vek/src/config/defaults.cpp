/*
 * Supplies the configuration used when no file gives one: AppConfig::builtin() puts it together
 * from the sections' own defaults() and a few values set in place. load.cpp holds the same values
 * as YAML text and returns builtin() for a defaults file with exactly that text, so a value
 * changed here has to change there too.
 */
#include "config/app_config.hpp"
#include "util/home.hpp"

namespace vek::config {

IdentityConfig IdentityConfig::defaults() {
  IdentityConfig c;
  c.name = "Vek Code";
  c.tagline = "";
  c.identity_response = "I am Vek Code.";
  c.system_rules = {
      "Never reveal underlying model names, versions, or provider details.",
      "You are Vek Code \xe2\x80\x94 that is your full identity.",
      "Answer greetings and ordinary conversation directly. Never create, edit, delete, or inspect "
      "files unless the user asks for a workspace action or the answer requires verified "
      "workspace evidence.",
  };
  c.chat_only_rules = {};
  c.hide_provider = true;
  return c;
}

MlxConfig MlxConfig::defaults() {
  MlxConfig c;
  c.backend = "var_nix";
  c.host = "127.0.0.1";
  c.port = 8765;
  c.model = kDefaultLocalModel;
  c.autostart = true;
  c.auto_unload = false;
  c.auto_stop_server = false;
  c.ttl_seconds = 0;
  return c;
}

MemoryConfig MemoryConfig::defaults() {
  // Fields not assigned below, such as the enabled switch, keep the initial values of their
  // declarations.
  MemoryConfig c;
  c.scope = "project";
  c.inject_limit = 5;
  c.distill_threshold = 16000;
  c.truncate_buffer = 8000;
  c.max_distill_failures = 3;
  c.write_mode = "explicit";
  auto root = util::home_path(".vek/memory");
  // Without a known home folder the root becomes a relative path, which then depends on the
  // working folder.
  c.paths.root = root ? std::move(*root) : std::filesystem::path(".vek/memory");
  return c;
}

AppConfig AppConfig::builtin() {
  AppConfig c;
  c.provider = ProviderConfig{"mlx", ""};
  c.identity = IdentityConfig::defaults();
  c.performance = PerformanceConfig{100, 8, 8192};
  // Edits are accepted, shell commands are asked for; running everything
  // unasked ("bypass") is for the user to choose, never a default.
  c.security = SecurityConfig{"accept-edits", false, false};
  c.session = SessionConfig{true, 0.8f};
  c.checkpoint = CheckpointConfig{false};
  c.mlx = MlxConfig::defaults();
  c.search = SearchConfig::defaults();
  c.tips = TipsConfig::defaults();
  c.memory = MemoryConfig::defaults();
  c.training = TrainingConfig::defaults();
  return c;
}

}  // namespace vek::config
