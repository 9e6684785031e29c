#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/events.hpp"
#include "repl/state.hpp"

// Applies what the engine, the ask-user tool, subagents and model detection
// report to the REPL state. Never waits and never draws; the loop redraws
// when the state is dirty.
namespace vek::repl {

void handle_engine_event(engine::EngineEvent event, AppState& app);

// Hides <think> sections of streamed answer text; `buffer` carries an open
// section's text between deltas.
std::string filter_think(std::string& buffer, bool& in_think, std::string_view delta);

// The answer without its <suggestions> block, and at most four distinct,
// non-empty entries of it cut to 24 characters.
std::pair<std::string, std::vector<std::string>> extract_suggestions(std::string_view text);

// "✻ Completed in ..." for the turn that just ended; nothing without a start.
std::optional<std::string> turn_metrics_line(const AppState& app, Clock::time_point now);

// The context window the catalog records for a model (0 when unknown).
uint64_t context_window_of(std::string_view model);

}  // namespace vek::repl
