#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "engine/engine.hpp"
#include "error/error.hpp"
#include "session/session.hpp"

// `vek run --auto`: one task, no interaction, reported as JSON lines between
// a start event and a result event, with a small TOML record of the run (the
// tombstone) left under ~/.vek/runs.
namespace vek::app::run_auto {

namespace task {
// The task file's whole text, else a prompt that is not only white space,
// else all of `in` when it is not only white space.
Result<std::string> resolve(const std::optional<std::filesystem::path>& task_file,
                            const std::optional<std::string>& prompt, std::istream& in);
}  // namespace task

// One runner event: {"run_id","status","tombstone","type"} and a line feed;
// `tombstone` null when absent.
std::string event_line(std::string_view type, std::string_view status, std::string_view run_id,
                       const std::optional<std::string>& tombstone);

namespace tombstone {
// The task's first line (a carriage return before the line feed dropped),
// double quotes turned into apostrophes, cut to 200 characters.
std::string summary(std::string_view task);
// The five keys run_id, status, exit_code, epoch_secs and task as a TOML
// document; every text value is escaped, so any task reads back.
std::string render(std::string_view run_id, std::string_view status, int32_t exit_code, uint64_t epoch_secs,
                   std::string_view task);
// Writes <home>/.vek/runs/<run id>.toml (./.vek/runs without a home folder)
// and returns its path.
Result<std::filesystem::path> write(std::string_view run_id, std::string_view task, std::string_view status,
                                    int32_t exit_code);
}  // namespace tombstone

// The whole run on the boot context's engine and session; events go to the
// engine's console. Returns the turn's result.
Result<void> run(engine::Engine& engine, session::Session& session, const cli::Cli& cli, std::istream& in);

}  // namespace vek::app::run_auto
