#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "repl/auto_distill.hpp"
#include "repl/state.hpp"
#include "tui/buffer.hpp"
#include "tui/event.hpp"
#include "util/channel.hpp"

namespace vek::engine {
class Engine;
}
namespace vek::session {
class Session;
}
namespace vek::config {
struct LoadedConfig;
}

// The full-screen loop: terminal input, engine events and the UI tick on one
// thread; turns run on a thread of their own while the loop keeps the
// screen alive.
namespace vek::repl {

// One terminal event with where it came from.
struct InputItem {
  tui::Event event;
  KeyOrigin origin;
};
using InputChannel = util::Channel<InputItem>;

struct CursorPos {
  uint16_t x = 0, y = 0;
};

// Where frames go: the terminal, or a test's buffer.
class Screen {
 public:
  virtual ~Screen() = default;
  using DrawFn = std::function<void(tui::Buffer& buffer, std::optional<CursorPos>& cursor)>;
  virtual Result<void> draw(const DrawFn& fn) = 0;
  // Clears the terminal; the next frame is drawn whole.
  virtual Result<void> clear() = 0;
  // The screen's size changed since the last call.
  virtual bool resized() { return false; }
};

struct LoopContext {
  engine::Engine& engine;
  session::Session& session;
  Screen& screen;
  InputChannel::Receiver& input;
  const config::LoadedConfig* loaded = nullptr;
  // Checked on every wake-up: a request to leave (a signal).
  std::function<bool()> stop_requested;
};

Result<void> run_loop(AppState& app, LoopContext& ctx);

// --- pieces of the loop, public for tests

// One tick: spinner, queued console lines, notice ageing.
void handle_tick(AppState& app);
// Lines written by the engine's console while the screen is owned.
void push_console_line(std::string_view line);
// Lines that belong in the transcript (the router's placements), shown at
// the next tick.
void push_transcript_line(std::string_view line);
// The transcript prompt, the session message and the per-turn reset.
void prepare_submission(AppState& app, const std::string& text, session::Session& session);
void mark_streaming(AppState& app);
// The REPL side of a finished turn (steer tiers, drained events, metrics).
void finish_turn(AppState& app, const Result<void>& result, bool interrupted = false);
// Applies an event of the terminal outside a turn (mouse, paste, resize).
void apply_mouse(AppState& app, const tui::MouseEvent& m);
// Finished background monitors into the transcript and the session (not
// while a turn streams).
void drain_monitors(AppState& app, session::Session& session);
// The completion list follows the composer.
void palette_refresh(AppState& app, const std::string& cwd);
// ESC [ ... letter sequences removed.
std::string strip_ansi(std::string_view bytes);
// Runs a pending action that needs no turn (pickers, mode, model, provider,
// rewind, slash commands, quit); false when the action is a turn.
bool run_simple_pending(AppState& app, LoopContext& ctx, PendingAsync& action);

// The user's side of the automatic-distillation gate: the composer is empty
// when it holds no text and no fast typing waits as a possible paste; no
// steer text or prompt is queued when the steer queue is empty and no action
// waits to run (Enter pressed as the turn ended sends the prompt after it).
void fill_input_gate(const AppState& app, auto_distill::Gate& gate);

}  // namespace vek::repl
