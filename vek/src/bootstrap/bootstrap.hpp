#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "insights/insights.hpp"
#include "permissions/mode.hpp"
#include "permissions/rules.hpp"
#include "provider/provider.hpp"
#include "session/session.hpp"

// Builds everything a front end needs once the model client is known: the
// permission rules with their effective mode, the engine, a new session
// stamped with provider and model, the process-wide diagnostic and
// model-behaviour flags from the user's settings files, the session's
// event log, the teaching narrator and the memory runtime.
namespace vek::bootstrap {

// Owned by the dispatcher until the front end returns. The engine is held
// by pointer because it is neither copied nor moved.
struct BootContext {
  std::unique_ptr<engine::Engine> engine;
  session::Session session;
};

// Never fails: unreadable files and settings fall back to their defaults.
BootContext bootstrap(const config::LoadedConfig& loaded, provider::ProviderPtr provider, const cli::Cli& cli);

// The permission mode a run starts with: a rules file's own mode, else a
// configured mode that parses; then a command-line mode that parses wins.
// Texts that do not parse are ignored.
permissions::PermissionMode effective_mode(const permissions::PermissionRules::Loaded& loaded,
                                           std::string_view configured,
                                           const std::optional<std::string>& command_line);

// The diagnostic switches of ~/.vek/insights.toml (table "insights"); a
// missing file, or one that does not read, gives the defaults.
using InsightsFlags = insights::config::InsightsConfig;
InsightsFlags load_insights();

}  // namespace vek::bootstrap
