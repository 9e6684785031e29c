#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/events.hpp"
#include "permissions/answers.hpp"
#include "permissions/mode.hpp"
#include "permissions/oneshot.hpp"
#include "repl/catalog.hpp"
#include "render/history.hpp"
#include "tui/event.hpp"

namespace vek::render {
class TranscriptCache;
}

// The whole mutable state of the full-screen REPL. It lives on the loop's
// thread only and is never locked; everything else talks to the loop through
// the engine event channel it owns.
namespace vek::repl {

using render::CommandRunCell;
using render::ErrorCell;
using render::HistoryCell;
using render::HistoryState;
using render::ModelResponseCell;
using render::PromptCell;
using render::SystemInfoCell;
using render::ToolResultCell;

using Clock = std::chrono::steady_clock;

// --- deferred actions a key binding leaves for the loop

namespace pending {
struct Submit {
  std::string text;
};
struct SubmitContent {
  std::string image_path;
  std::string text;
};
struct SlashCommand {
  std::string text;
};
struct AutoRoute {
  uint8_t selector = 1;
};
struct Quit {};
struct OpenModelPicker {};
struct ApplyModel {
  std::string model;
};
struct OpenProviderPicker {};
struct ApplyProvider {
  std::string provider;
};
struct ToggleMode {};
struct Rewind {
  uint64_t position = 0;
};
// "/rewind" alone: the rewind modal, listing the conversation's prompts.
struct OpenRewind {};
}  // namespace pending

using PendingAsync = std::variant<pending::Submit, pending::SubmitContent, pending::SlashCommand, pending::AutoRoute,
                                  pending::Quit, pending::OpenModelPicker, pending::ApplyModel,
                                  pending::OpenProviderPicker, pending::ApplyProvider, pending::ToggleMode,
                                  pending::Rewind, pending::OpenRewind>;

// --- the steer queue

// 0: steer for the running turn; 1: steer the turn ended without taking;
// 2: a queued prompt for a later turn.
struct SteerItem {
  std::string text;
  uint8_t tier = 0;
  friend bool operator==(const SteerItem&, const SteerItem&) = default;
};

// --- the composer

// A multi-line input whose cursor stays at the end of the text (the REPL
// offers no cursor movement).
class TextArea {
 public:
  const std::string& text() const { return text_; }
  std::vector<std::string> lines() const;
  void insert(std::string_view s) { text_.append(s); }
  // Deletes the character before the cursor.
  void backspace();
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

struct ComposerState {
  TextArea textarea;
  std::optional<std::string> hint;
  bool prompt_bar = true;
  bool steer_next = false;

  std::string text() const { return textarea.text(); }
  bool empty() const { return textarea.empty(); }
  void insert(std::string_view s) { textarea.insert(s); }
  // Takes the text, leaves a fresh area, sets `prompt_bar`, clears the hint.
  std::string commit();
  // A fresh area (prompt bar set, no hint) holding `text`.
  void replace(std::string_view text);
};

// --- paste detection

struct PasteBurst {
  std::string buffer;
  std::optional<char32_t> pending_char;
  Clock::time_point pending_at{};
  std::optional<Clock::time_point> last_char_at;
  std::optional<Clock::time_point> flush_deadline;
  uint16_t fast_count = 0;
  bool active = false;
  bool pending_inserted = false;
};

struct PasteGuard {
  std::optional<Clock::time_point> at;
  bool should_suppress_enter(Clock::time_point now) const;
};

// --- dialogs, pickers and searches

// The open permission question. The dialog shows `detail` whole, wrapped
// and scrollable; an answer that lets the call run is taken only once a
// frame has shown its last row, and only from a deliberate key press.
struct PermissionDialogState {
  permissions::ChoiceSender reply;
  std::string prompt;  // the one-line summary (the dock shows it)
  // When a frame showing the dialog was first drawn; keys read before that
  // (or within the grace period after it) never answer it.
  std::optional<Clock::time_point> drawn_at;
  std::string detail;  // everything the call will do, raw
  std::optional<std::string> always_rule;
  std::string tool;
  // Scrolling: the first body row shown (the drawing clamps it) and what the
  // last frame showed.
  size_t scroll = 0;
  size_t page_rows = 1;
  size_t rows_below = 0;
  bool end_seen = false;
  // "always" was chosen: the dialog now asks to confirm the rule it saves.
  bool confirming_always = false;
  // A deliberate answer key waiting out the typing gap.
  struct HeldKey {
    tui::KeyEvent key;
    Clock::time_point at;
  };
  std::optional<HeldKey> held;
};

struct NeedsInputState {
  permissions::OneShot<std::string>::Sender reply;
  std::string question;
};

struct RevSearch {
  std::string query;
  size_t skip = 0;
  std::optional<size_t> match_idx(const std::vector<std::string>& entries) const;
};

struct AgentStatusEntry {
  std::string agent_id;
  std::string agent_name;
  std::string message;
  Clock::time_point started{};
  uint8_t state = 0;
};

// A tool call that runs now: shown with its elapsed time and, when it
// reports any (an MCP server), its progress.
struct RunningTool {
  std::string call_id;
  std::string name;
  std::string summary;
  std::string progress;
  Clock::time_point started{};
};

struct RewindEntry {
  std::string label;
  uint64_t position = 0;
};
struct RewindModalState {
  std::vector<RewindEntry> entries;
  size_t selected = 0;
};

struct CommandMatch {
  std::string completion;
  std::string description;
};

// Rows of the model picker.
struct PickerRow {
  enum class Kind { FavoritesHeader, Group, Model } kind = Kind::Model;
  std::string provider;  // Group
  bool collapsed = false;
  size_t index = 0;  // Model: into `items`
  friend bool operator==(const PickerRow&, const PickerRow&) = default;
};

struct ModelPickerState {
  std::string query;
  std::vector<catalog::ModelEntry> items;
  std::string current_model;
  std::string status;
  std::set<std::string> collapsed;
  std::set<std::string> favorites;
  size_t selected = 0;
  std::pair<uint64_t, uint64_t> progress{0, 0};
  uint64_t working = 0;
  bool detecting = false;

  // Fresh picker over the whole catalog with the stored favourites.
  static ModelPickerState open();
  std::vector<PickerRow> display_rows() const;
  std::optional<std::string> selected_model_id() const;
  void update_query(std::string text);
  void push_char(char32_t c);
  void pop_char();
  void refresh_items();
  void toggle_collapse();
  void toggle_favorite();
  // Rebuilds what depends on detection progress (the rows are computed on
  // demand, so only the selection is clamped).
  void rebuild_rows() { clamp_selection(); }

 private:
  void clamp_selection();
};

struct ProviderPickerItem {
  bool header = false;
  std::string id;     // item
  std::string label;  // header text or display name
  friend bool operator==(const ProviderPickerItem&, const ProviderPickerItem&) = default;
};

struct ProviderPickerState {
  std::vector<ProviderPickerItem> items;
  std::string current;
  size_t selected = 0;

  static ProviderPickerState open(std::string_view current);
  static ProviderPickerState from_specs(std::string_view current,
                                        const std::vector<std::pair<std::string, std::string>>& specs);
  // One step over item rows, wrapping and skipping headers.
  void step(bool down);
  void page(bool down) {
    for (int i = 0; i < 5; ++i) step(down);
  }
};

struct Notice {
  std::string text;
  uint8_t ticks = 0;
};

// What the loop knows about the key being routed, for bindings that must
// tell a deliberate press from stray input.
struct KeyOrigin {
  Clock::time_point at{};
  // The key came alone in its read from the terminal (not part of a burst of
  // bytes such as a paste on a terminal without bracketed paste).
  bool alone = true;
};

// --- the state

struct AppState {
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ComposerState composer;
  std::vector<std::string> input_history;
  std::optional<size_t> history_index;
  PasteBurst paste_burst;
  PasteGuard paste_guard;
  std::optional<RevSearch> reverse_search;
  std::vector<CommandMatch> palette_matches;
  std::optional<size_t> palette_selected;
  std::string palette_typed;  // the composer text the matches were made for
  // A dropped file outside the project waiting for a second Enter.
  std::optional<std::string> drop_to_confirm;
  bool command_palette_open = false;
  std::string command_palette_query;
  size_t command_palette_selected = 0;
  std::optional<PermissionDialogState> permission_dialog;
  std::optional<NeedsInputState> needs_input;
  std::optional<ModelPickerState> model_picker;
  std::optional<ProviderPickerState> provider_picker;
  std::optional<RewindModalState> rewind;
  HistoryState history;
  // First transcript row shown when scrolled up (64-bit: transcripts of
  // more than 65,535 rows scroll as far as any other).
  uint64_t scroll = 0;
  bool auto_scroll = true;
  // The transcript's rendered rows kept between frames (made by the first
  // draw); it checks the cells itself, so nothing else has to tell it of a
  // change.
  std::shared_ptr<render::TranscriptCache> transcript_rows;
  struct JumpRect {
    uint16_t x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<JumpRect> jump_button;
  bool render_raw = false;
  bool layout_focus = false;
  uint8_t docks_visible = 0;
  std::vector<Notice> notices;
  std::optional<std::vector<std::string>> suggestions;
  std::vector<AgentStatusEntry> agent_status;
  std::vector<RunningTool> running_tools;
  std::string mode_label;
  std::string model;
  std::string provider;
  std::string cwd;
  std::string session_short_id;
  bool streaming = false;
  uint64_t spinner_tick = 0;

  // Turn timing and usage.
  std::optional<Clock::time_point> turn_started;
  std::optional<Clock::time_point> first_delta_at;
  std::optional<Clock::time_point> first_answer_at;
  std::optional<Clock::time_point> stream_started;
  uint64_t streamed_ms = 0;
  // Tokens of the rounds whose streaming time is in `streamed_ms`: a round
  // that streamed nothing visible (a tool call) adds neither.
  uint64_t streamed_tokens = 0;
  uint64_t reasoning_chars = 0;
  uint64_t output_token_total = 0;
  uint64_t reasoning_token_total = 0;
  struct LastUsage {
    uint64_t input = 0, output = 0, context_window = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  } last_usage;
  bool usage_seen_stream = false;  // cleared when the model finishes an answer
  bool usage_seen_turn = false;    // cleared when the next turn starts
  std::string think_buffer;
  bool in_think = false;

  std::optional<Clock::time_point> last_ctrl_c;
  // A turn runs (its answer streams, or a tool or a question holds it):
  // Ctrl-C and Esc stop it. Set by the loop around each turn.
  bool turn_running = false;
  // Ctrl-C presses during the running turn; the second one leaves at once.
  uint8_t ctrl_c_in_turn = 0;
  // The user pressed Ctrl-C twice during a turn: end everything, status 130.
  bool leave_now = false;
  std::optional<PendingAsync> pending;
  std::vector<SteerItem> steer_queue;
  bool detection_running = false;
  KeyOrigin key_origin;
  // When the key before the one being routed was read: a key that follows
  // another closely is typing, which never answers a permission question.
  std::optional<Clock::time_point> last_key_at;
  // Model catalog as seen by this REPL (the picker, the usage line).
  bool dirty = true;
  bool clear_requested = false;
  bool quit = false;

  engine::EventSender events_tx;
  engine::EventReceiver events_rx;

  void push_notice(std::string text, uint8_t ticks) {
    notices.push_back({std::move(text), ticks});
    dirty = true;
  }
  void push_steer(std::string text, uint8_t tier);
  void push_steer_pending(std::string text) { push_steer(std::move(text), 2); }
  std::vector<std::string> drain_tier(uint8_t tier);
  std::optional<SteerItem> pop_front_tier(uint8_t tier);
  void set_pending(PendingAsync p) { pending = std::move(p); }
};

// "[ASK]", "[BUILD]", ... for the engine's agent mode.
std::string agent_mode_to_label(permissions::AgentMode mode);

// The `[tui]` preferences that seed a new state (auto_scroll, render_mode,
// layout_mode, docks_visible).
void apply_preferences(AppState& state);

}  // namespace vek::repl
