#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/events.hpp"

// The `ask_user` tool: one question to the user in the middle of a turn.
// While the full-screen interface runs, the question goes to it as an event
// and the answer comes back over a one-shot channel; otherwise the question
// is printed and one line is read from a terminal. It lives with the engine
// because it talks to the full-screen loop through engine events; like any
// tool it registers itself with the tool registry.
namespace vek::tool::ask_user {

// The full-screen loop's event sender, stored once the interactive loop has
// built its state; a later call replaces the earlier sender.
void set_ui_sender(engine::EventSender sender);
std::optional<engine::EventSender> ui_sender();

// Set while the full-screen loop runs; the question then goes to it.
void set_tui_active(bool active);
bool tui_active();

// The answer text, or an error text.
struct Outcome {
  std::string text;
  bool is_error = false;
};

// The error answered when no terminal is there to ask on.
extern const std::string_view kNoTerminal;

// Asks through the full-screen loop and waits for its reply.
Outcome ask_tui(const std::string& question);

// Asks on the terminal behind `in_fd`, printing the question on `out_fd`.
// Nothing is printed or read when `in_fd` is not a terminal: nobody could
// answer (one-shot and JSON runs, piped input), and waiting on such input
// would hang the turn or eat the next prompt.
Outcome ask_terminal(const std::string& question, int in_fd = 0, int out_fd = 1);

}  // namespace vek::tool::ask_user
