#pragma once

// Shared by the built-in command sources of this module (not for callers).

#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <optional>

#include <fmt/format.h>

#include "commands/registry.hpp"

namespace vek::commands {

namespace sgr {
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace sgr

// The text wrapped in one colour span.
inline std::string paint(std::string_view colour, std::string_view text) {
  return fmt::format("{}{}{}", colour, text, sgr::kReset);
}
inline std::string red(std::string_view t) { return paint(sgr::kRed, t); }
inline std::string green(std::string_view t) { return paint(sgr::kGreen, t); }
inline std::string yellow(std::string_view t) { return paint(sgr::kYellow, t); }
inline std::string cyan(std::string_view t) { return paint(sgr::kCyan, t); }
inline std::string dim(std::string_view t) { return paint(sgr::kDim, t); }
inline std::string bold(std::string_view t) { return paint(sgr::kBold, t); }

// Writes the text and a line feed.
inline void line(std::ostream& os, std::string_view text) { os << text << '\n'; }

// The words of an argument text, split on runs of ASCII white space.
std::vector<std::string_view> words_of(std::optional<std::string_view> text);

// The red "error: ..." line of a failure the command reports itself.
void print_error(std::ostream& os, const Error& error);
// The notice of a command whose subsystem is not built yet; outcome false.
Result<bool> not_available(CommandContext& ctx, std::string_view command);
// The text without Unicode white space at either end.
std::string_view trim_ws(std::string_view s);
// Asks the question and reads one answer line (see Services::read_answer).
std::optional<std::string> read_answer(CommandContext& ctx, std::string_view question);
// An unsigned 64-bit decimal number: an optional leading "+", then digits
// only; anything else (a sign alone, "-", other characters, overflow) fails.
std::optional<uint64_t> parse_u64(std::string_view s);
// One engine turn through the services (Engine::run_turn by default).
Result<void> run_turn(CommandContext& ctx);

// The handlers, one per built-in command (defined in the sources by topic).
Result<bool> cmd_help(CommandContext&);
Result<bool> cmd_agents(CommandContext&);
Result<bool> cmd_skills(CommandContext&);
Result<bool> cmd_model(CommandContext&);
Result<bool> cmd_switch(CommandContext&);
Result<bool> cmd_auto_route(CommandContext&);
Result<bool> cmd_providers(CommandContext&);
Result<bool> cmd_why_model(CommandContext&);
Result<bool> cmd_detect(CommandContext&);
Result<bool> cmd_advisor(CommandContext&);
Result<bool> cmd_mode(CommandContext&);
Result<bool> cmd_plan(CommandContext&);
Result<bool> cmd_permissions(CommandContext&);
Result<bool> cmd_clear(CommandContext&);
Result<bool> cmd_undo(CommandContext&);
Result<bool> cmd_compact(CommandContext&);
Result<bool> cmd_context(CommandContext&);
Result<bool> cmd_exit(CommandContext&);
Result<bool> cmd_add_dir(CommandContext&);
Result<bool> cmd_config(CommandContext&);
Result<bool> cmd_tools(CommandContext&);
Result<bool> cmd_login(CommandContext&);
Result<bool> cmd_doctor(CommandContext&);
Result<bool> cmd_insights(CommandContext&);
Result<bool> cmd_diff(CommandContext&);
Result<bool> cmd_format(CommandContext&);
Result<bool> cmd_computer(CommandContext&);
Result<bool> cmd_monitor(CommandContext&);
Result<bool> cmd_rewind(CommandContext&);
Result<bool> cmd_settings(CommandContext&);
Result<bool> cmd_sampling(CommandContext&);
Result<bool> cmd_reasoning(CommandContext&);
Result<bool> cmd_toolchoice(CommandContext&);
Result<bool> cmd_preset(CommandContext&);
Result<bool> cmd_request(CommandContext&);
Result<bool> cmd_defaults(CommandContext&);
Result<bool> cmd_export(CommandContext&);
Result<bool> cmd_copy(CommandContext&);
Result<bool> cmd_commit(CommandContext&);
Result<bool> cmd_review(CommandContext&);
Result<bool> cmd_bughunter(CommandContext&);
Result<bool> cmd_session(CommandContext&);
Result<bool> cmd_recap(CommandContext&);
Result<bool> cmd_trace(CommandContext&);
Result<bool> cmd_events(CommandContext&);

}  // namespace vek::commands
