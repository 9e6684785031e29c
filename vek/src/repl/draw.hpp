#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repl/loop.hpp"
#include "repl/state.hpp"
#include "tui/buffer.hpp"

// One frame of the full-screen REPL from its state: the transcript, the
// activity line, the queued preview, the slash palette, the composer with
// its separators and status line, and the open dialogs and pickers above
// them.
namespace vek::repl {

void draw_ui(tui::Buffer& buffer, std::optional<CursorPos>& cursor, AppState& app);

// The transcript as screen lines (before wrapping).
std::vector<tui::Line> transcript_lines(const AppState& app);

// The dock lines for the visible docks (todo 1, question 2, permission 4,
// revert 8), in that order.
std::vector<tui::Line> dock_lines(const AppState& app);


}  // namespace vek::repl
