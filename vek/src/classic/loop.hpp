#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "classic/chrome.hpp"
#include "classic/commands.hpp"
#include "classic/line_editor.hpp"
#include "classic/palette.hpp"
#include "classic/term.hpp"
#include "error/error.hpp"
#include "tui/input_event.hpp"
#include "util/channel.hpp"
#include "tui/text.hpp"

// The classic line-mode loop: takes input events one at a time, edits the
// line, draws the chrome and submits prompts and slash commands. A turn runs
// on a thread of its own while the loop keeps reading: Ctrl-C interrupts it,
// a typed line answers a permission question, and every other event waits
// until the turn is over.
namespace vek::classic {

using InputReceiver = util::Channel<tui::InputEvent>::Receiver;

// What the loop needs from the agent around it.
struct Host {
  // The permission mode's name: "ask", "accept-edits", "auto" or "bypass".
  std::function<std::string()> mode_label;
  // Runs one turn for a submitted prompt and prints it; a stop request ends
  // the turn like an interrupt. True when the turn was interrupted.
  std::function<bool(const std::string& prompt, std::stop_token stop)> run_prompt;
  // Asks the running turn to stop at its next check.
  std::function<void()> interrupt;
  // Ctrl-O: shows the last turn again, collapsed or detailed.
  std::function<void()> show_last_turn;
  // A permission question waits for its answer.
  std::function<bool()> question_waiting;
  // Hands a typed line to the waiting question; false when it is no answer.
  std::function<bool(std::string_view line)> answer;
  // Answers the waiting question with no (input ended, or Ctrl-C).
  std::function<void()> refuse;
  // Switches the terminal's raw mode and bracketed paste.
  std::function<void(bool on)> raw_mode;
  // Ctrl-C presses that arrived as SIGINT since the last call: in line mode
  // (a terminal that edits lines itself, or piped input) the key never
  // reaches the loop as a byte. Empty: none can arrive.
  std::function<int()> take_interrupt_signals;
  // Ends every child process group and refuses new ones: the program is
  // about to leave after a second such press.
  std::function<void()> end_children;
  // Leaves the program at once with status 130: the turn did not come back
  // in time after the second press.
  std::function<void()> leave_now;
  SlashCommands commands;
};

class Loop {
 public:
  enum class Step { Continue, Quit };

  // `chrome` off: no chrome and no cursor moves (standard input or output
  // is not a terminal).
  Loop(Host host, Term term, LineEditor& editor, Palette& palette, bool chrome);

  // Runs until input ends, Ctrl-D, a command that quits (success) or a
  // command that fails (its error). The terminal is handed back in every case.
  Result<void> run(InputReceiver& rx);

  // One event, as the loop handles it between turns. A prompt's turn reads
  // further events from the receiver given to `run` (none: the turn runs
  // without reading).
  Result<Step> handle(const tui::InputEvent& event);
  Result<Step> dispatch_key(const tui::InputEvent& key);
  Result<Step> handle_enter();

  // Line mode on a terminal that edits lines itself (a dumb terminal): the
  // banner line shows at the start and a plain prompt before every line is
  // read, and a submitted line is not echoed again (the terminal showed it
  // as it was typed).
  void show_prompts(std::string banner);

  // Draws the chrome for the first time, or shows the banner and the first
  // prompt in line mode.
  void start();
  // Erases the chrome, resets the scroll region and leaves raw mode.
  void leave_screen();

  // The key handlers.
  void handle_text_insert(std::string_view text);
  void handle_paste(std::string_view text);
  void handle_home();
  void handle_end();
  void handle_left();
  void handle_right();
  void handle_word_left();
  void handle_word_right();
  void handle_up();
  void handle_down();
  void handle_ctrl_c();
  void handle_ctrl_o();
  void handle_tab();
  // Clears the palette's selection, applies `edit`, redraws the line.
  void edit(const std::function<void(LineEditor&)>& edit);
  // A terminal resize: the chrome drawn again at the new size.
  void handle_resize();

  const std::deque<tui::InputEvent>& pending() const { return pending_; }
  // The loop ended because of a second Ctrl-C during a turn that arrived as
  // SIGINT: the caller leaves with status 130 (the turn's session is saved).
  bool left_by_interrupt() const { return left_by_interrupt_; }

  // Writes the question and reads one answer line from the loop's input,
  // echoing what is typed: the text before the first line break; an empty
  // answer for Ctrl-C or Ctrl-D; nothing when input ended.
  std::optional<std::string> read_answer_line(std::string_view question);

 private:
  chrome::View view();
  void draw_line();
  void redraw_all();
  void sync_cursor();
  bool handle_palette_selection();
  void clear_chrome_for_submit();
  void restore_ui_after_submit(bool interrupted);
  // Runs the prompt's turn while taking events; true when interrupted.
  bool run_turn(const std::string& text);
  // An event that arrived while a turn runs.
  void take_during_turn(const tui::InputEvent& event, std::stop_source& stop);
  // Ctrl-C while a turn runs: the first press interrupts it (and refuses a
  // question that waits), a second one stops it outright.
  void ctrl_c_during_turn(std::stop_source& stop);
  // Ctrl-C presses that came as signals while a turn runs; the second one
  // also ends every child group and has the loop leave once the turn is back.
  void signals_during_turn(std::stop_source& stop);
  // The same between turns: the line is dropped; a second press within a
  // moment ends the loop (as an interrupted one when the first press stopped
  // a turn that has come back since). True when it should end.
  bool signals_between_turns();
  void submit_answer();
  void erase_answer_echo();
  // The plain prompt of line mode, when prompts are shown.
  void prompt_line();

  Host host_;
  Term term_;
  LineEditor& editor_;
  Palette& palette_;
  bool chrome_;
  // Line mode with a banner and prompts (show_prompts).
  bool prompts_ = false;
  std::string banner_;
  // The chrome is drawn and the terminal is in raw mode.
  bool on_screen_ = false;
  InputReceiver* rx_ = nullptr;
  // Events held back while a turn ran, handled in order afterwards.
  std::deque<tui::InputEvent> pending_;
  bool input_ended_ = false;
  // The answer line being typed to a permission question, and the columns
  // its echo (and any hint) takes on the question's line.
  std::string answer_;
  size_t answer_echo_cols_ = 0;
  int ctrl_c_in_turn_ = 0;
  bool left_by_interrupt_ = false;
  // When the last Ctrl-C signal came, and whether a turn ran then.
  std::optional<std::chrono::steady_clock::time_point> last_signal_;
  bool last_signal_in_turn_ = false;
  Size last_size_{};
};

using tui::normalize_inserted_text;

}  // namespace vek::classic
