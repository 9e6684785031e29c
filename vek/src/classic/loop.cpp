/*
 * Turns input events into edits, commands and turns. The run method takes held-back events before
 * new ones and passes each to handle; keys go on to dispatch_key, which edits the line, moves the
 * cursor or calls handle_enter. A submit follows a fixed order: clear the chrome, commit the
 * buffer, run the command or turn, then draw the chrome again. While run_turn waits for its
 * thread, events it can't use go to pending_, and input_ended_ records that no more will come.
 */
#include "classic/loop.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "tui/text.hpp"
#include "tui/visible_stream.hpp"
#include "util/utf8.hpp"

namespace vek::classic {

namespace {

using tui::InputEvent;
using namespace std::chrono_literals;

// The longest wait for input between turns, and so about how late a resize or a Ctrl-C signal is
// noticed while nobody types.
constexpr auto kPollInterval = 250ms;
constexpr auto kTurnPoll = 20ms;
// After the second Ctrl-C of a turn, how long the turn has to come back (so
// its session is saved) before the program leaves without it.
constexpr auto kLeaveGrace = 2s;
// Two Ctrl-C presses between turns this close together end the loop.
constexpr auto kDoubleCtrlC = 2s;
// An answer to a permission question is a word; longer typing is cut.
constexpr size_t kMaxAnswer = 64;
constexpr std::string_view kAnswerHint = "(type y, n or always, then Enter) ";
constexpr std::string_view kInterruptedLine = "\x1b[2mInterrupted \u00b7 What should Vek do instead?\x1b[0m";

// Compares the whole event text, so a control byte inside a longer chunk does not count as that
// key.
bool is_one(std::string_view t, char c) { return t.size() == 1 && t[0] == c; }

bool any_of(std::string_view t, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (t == k) return true;
  return false;
}

}  // namespace

// The editor and the palette are held by reference and have to outlive the loop; the host and the
// terminal are taken over.
Loop::Loop(Host host, Term term, LineEditor& editor, Palette& palette, bool chrome)
    : host_(std::move(host)), term_(std::move(term)), editor_(editor), palette_(palette), chrome_(chrome) {}

// The command list is fetched only while the buffer is a palette query, so ordinary typing does
// not ask the host for it on every draw.
chrome::View Loop::view() {
  std::vector<CommandInfo> commands;
  if (is_palette_query(editor_.buffer) && host_.commands.list) commands = host_.commands.list();
  return chrome::View{editor_, palette_, term_, host_.mode_label ? host_.mode_label() : std::string(),
                      std::move(commands)};
}

void Loop::draw_line() {
  if (!chrome_) return;
  auto v = view();
  chrome::draw_editor_line(v);
}

// Remembers the size it drew at; handle_resize compares against it to tell whether the chrome is
// out of date.
void Loop::redraw_all() {
  if (!chrome_) return;
  auto v = view();
  last_size_ = term_.size();
  chrome::redraw_with_size(v, last_size_);
}

// Enough for keys that change no text. The computed row is relative to the first editor row, hence
// the added prompt_row.
void Loop::sync_cursor() {
  if (!chrome_) return;
  auto [col, row] = chrome::cursor_pos(editor_, term_.size().cols);
  term_.write(move_to(col, editor_.prompt_row + row));
}

void Loop::start() {
  if (!chrome_) return;
  on_screen_ = true;
  if (host_.raw_mode) host_.raw_mode(true);
  // Room for the chrome below what the screen already shows.
  term_.write("\x1b[?2004h\r\n\r\n\r\n\r\n");
  redraw_all();
}

void Loop::leave_screen() {
  // A second call does nothing. Ctrl-D and a quitting command call this before returning Quit, and
  // run calls it again on its way out.
  if (!chrome_ || !on_screen_) return;
  on_screen_ = false;
  palette_.hide();
  const Size size = term_.size();
  // Starts one row above the prompt, where the separator is: with prompt_row 21 on a 24-row
  // screen, rows 20 to 23 are erased. The scroll region is reset first, and the cursor is placed
  // by absolute moves after that.
  size_t from = editor_.prompt_row > 0 ? editor_.prompt_row - 1u : 0;
  std::string out = "\x1b[r";
  for (size_t r = from; r < size.rows; ++r) out += move_to(0, r) + "\x1b[2K";
  out += move_to(0, from) + "\x1b[?2004l";
  term_.write(out);
  if (host_.raw_mode) host_.raw_mode(false);
}

// --- the key handlers

void Loop::handle_text_insert(std::string_view text) {
  edit([&](LineEditor& e) { e.insert_str(text); });
}

void Loop::handle_paste(std::string_view text) {
  edit([&](LineEditor& e) { e.insert_str(normalize_inserted_text(text)); });
}

void Loop::edit(const std::function<void(LineEditor&)>& change) {
  // The selection is an index into the names matched by the old text, so it must not survive a
  // change of the text.
  palette_.selection.reset();
  change(editor_);
  draw_line();
}

void Loop::handle_home() {
  editor_.move_home();
  sync_cursor();
}

void Loop::handle_end() {
  editor_.move_end();
  sync_cursor();
}

void Loop::handle_left() {
  editor_.move_left();
  sync_cursor();
}

void Loop::handle_right() {
  editor_.move_right();
  sync_cursor();
}

void Loop::handle_word_left() {
  editor_.move_word_left();
  sync_cursor();
}

void Loop::handle_word_right() {
  editor_.move_word_right();
  sync_cursor();
}

void Loop::handle_up() {
  if (palette_.showing()) {
    if (!palette_.names.empty()) {
      // Up wraps round: with three names, no selection or index 0 becomes 3 and then 2, while
      // index 2 becomes 1. The check for an empty list above keeps the subtraction from going
      // below zero.
      size_t s = palette_.selection && *palette_.selection != 0 ? *palette_.selection : palette_.names.size();
      palette_.selection = s - 1;
    }
    palette_.redraw = true;
    draw_line();
    return;
  }
  editor_.history_prev();
  redraw_all();
}

void Loop::handle_down() {
  if (palette_.showing()) {
    if (!palette_.names.empty()) {
      // The mirror of handle_up: with three names, no selection or index 2 gives 0, and index 0
      // gives 1. While the palette shows, the key is used up even if the list is empty, so history
      // stays put.
      size_t s = palette_.selection && *palette_.selection + 1 < palette_.names.size() ? *palette_.selection + 1 : 0;
      palette_.selection = s;
    }
    palette_.redraw = true;
    draw_line();
    return;
  }
  editor_.history_next();
  redraw_all();
}

void Loop::handle_ctrl_c() {
  palette_.hide();
  palette_.selection.reset();
  editor_.discard();
  redraw_all();
}

void Loop::handle_ctrl_o() {
  if (!host_.show_last_turn) return;
  if (chrome_) {
    // The turn is shown in the scrolling area above the chrome.
    size_t last = editor_.prompt_row >= 2 ? editor_.prompt_row - 2u : 0;
    // With prompt_row 21 the separator is on row 20, so the cursor goes to row 19, and the line
    // break there gives the turn a fresh line.
    term_.write(move_to(0, last) + "\r\n");
  }
  host_.show_last_turn();
  redraw_all();
}

void Loop::handle_tab() {
  if (host_.commands.complete) host_.commands.complete(editor_);
  draw_line();
}

void Loop::handle_resize() {
  if (!chrome_) return;
  // Runs after each idle wait in run, so an unchanged size has to return without drawing.
  if (term_.size() == last_size_) return;
  redraw_all();
}

// --- dispatch

Result<Loop::Step> Loop::handle(const InputEvent& event) {
  switch (event.kind) {
    case InputEvent::Kind::Eof:
      return Step::Quit;
    case InputEvent::Kind::Paste:
      handle_paste(event.text);
      return Step::Continue;
    case InputEvent::Kind::Key:
      return dispatch_key(event);
  }
  return Step::Continue;
}

// Single control bytes are tried first, then escape sequences, then plain text. A case that breaks
// out of the switch falls through to the text path, which drops it if ctrl is set and types it
// otherwise.
Result<Loop::Step> Loop::dispatch_key(const InputEvent& key) {
  const std::string_view t = key.text;
  if (t.size() == 1) {
    switch (t[0]) {
      case 0x01:
        handle_home();
        return Step::Continue;
      case 0x03:
        if (key.ctrl) {
          handle_ctrl_c();
          return Step::Continue;
        }
        break;
      case 0x04:
        if (key.ctrl) {
          leave_screen();
          return Step::Quit;
        }
        break;
      case 0x05:
        handle_end();
        return Step::Continue;
      case 0x08:
      case 0x7F:
        edit([](LineEditor& e) { e.backspace(); });
        return Step::Continue;
      case 0x09:
        // Tab completes only in a buffer that starts with a slash; elsewhere it goes on to the
        // text path.
        if (!editor_.buffer.empty() && editor_.buffer.front() == '/') {
          handle_tab();
          return Step::Continue;
        }
        break;
      case 0x0B:
        edit([](LineEditor& e) { e.kill_to_end(); });
        return Step::Continue;
      case 0x0D:
        return handle_enter();
      case 0x0F:
        if (key.ctrl) {
          handle_ctrl_o();
          return Step::Continue;
        }
        break;
      case 0x15:
        edit([](LineEditor& e) { e.kill_to_start(); });
        return Step::Continue;
      case 0x17:
        edit([](LineEditor& e) { e.kill_word_back(); });
        return Step::Continue;
      case 0x19:
        edit([](LineEditor& e) { e.yank(); });
        return Step::Continue;
      default:
        break;
    }
  }
  // Arrow, Home and End keys have two spellings, because terminals send ESC O instead of ESC [ in
  // application cursor mode.
  if (any_of(t, {"\x1b[A", "\x1bOA"})) return handle_up(), Step::Continue;
  if (any_of(t, {"\x1b[B", "\x1bOB"})) return handle_down(), Step::Continue;
  if (any_of(t, {"\x1b[D", "\x1bOD"})) return handle_left(), Step::Continue;
  if (any_of(t, {"\x1b[C", "\x1bOC"})) return handle_right(), Step::Continue;
  if (any_of(t, {"\x1b[H", "\x1bOH", "\x1b[1~"})) return handle_home(), Step::Continue;
  if (any_of(t, {"\x1b[F", "\x1bOF", "\x1b[4~"})) return handle_end(), Step::Continue;
  if (t == "\x1b[3~") return edit([](LineEditor& e) { e.del(); }), Step::Continue;
  // The literal is split because b is a hex digit: written together, the escape would take it in
  // as part of the number. The same holds for f below.
  if (any_of(t, {"\x1b" "b", "\x1b[1;5D", "\x1b[1;3D"})) return handle_word_left(), Step::Continue;
  if (any_of(t, {"\x1b" "f", "\x1b[1;5C", "\x1b[1;3C"})) return handle_word_right(), Step::Continue;
  if (any_of(t, {"\x1b\x7f", "\x1b\x08"})) return edit([](LineEditor& e) { e.kill_word_back(); }), Step::Continue;

  // The text path.
  if (key.ctrl || t.empty()) return Step::Continue;
  if (t.size() == 1) {
    handle_text_insert(t);
    return Step::Continue;
  }
  // Escape sequences no key above names are dropped, not typed.
  if (t.front() == '\x1b') return Step::Continue;
  // Typed text and its Enter can arrive as one chunk: "ls\r" inserts "ls" and submits. With
  // another carriage return inside, as in "a\rb\r", the chunk is taken as pasted lines and nothing
  // is submitted.
  if (t.back() == '\r') {
    std::string_view body = t.substr(0, t.size() - 1);
    if (body.find('\r') != std::string_view::npos) {
      handle_paste(t);
      return Step::Continue;
    }
    handle_paste(body);
    return handle_enter();
  }
  handle_paste(t);
  return Step::Continue;
}

// --- Enter

bool Loop::handle_palette_selection() {
  // The index is checked against the current names, so one left over from a longer list counts as
  // no selection and Enter goes on to submit.
  if (!palette_.selection || *palette_.selection >= palette_.names.size()) return false;
  std::string name = palette_.names[*palette_.selection];
  palette_.hide();
  // Taken once: the next Enter submits the completed text.
  palette_.selection.reset();
  editor_.buffer = std::move(name);
  editor_.cursor = editor_.buffer.size();
  redraw_all();
  return true;
}

void Loop::clear_chrome_for_submit() {
  if (!chrome_) return;
  const Size size = term_.size();
  // Needs the buffer and the indent as they were typed, so this has to run before commit resets
  // them. The 3 stands for two separators and the status bar: a one-row prompt on 24 rows uses 4,
  // so rows 20 to 23 are erased, and then row 19, where the cursor stays.
  size_t in_use = editor_.buffer.empty() ? 4 : editor_.display_lines(size.cols, editor_.prompt_width()) + 3u;
  size_t start = size.rows > in_use ? size.rows - in_use : 0;
  std::string out;
  for (size_t r = start; r < size.rows; ++r) out += move_to(0, r) + "\x1b[2K";
  size_t above = start > 0 ? start - 1 : 0;
  out += move_to(0, above) + "\x1b[2K" + move_to(0, above);
  term_.write(out);
}

void Loop::restore_ui_after_submit(bool interrupted) {
  if (!chrome_) return;
  on_screen_ = true;
  if (host_.raw_mode) host_.raw_mode(true);
  const Size size = term_.size();
  std::string out = "\x1b[?2004h";
  if (interrupted) out += kInterruptedLine;
  // On 24 rows the prompt goes to row 21, with separators on 20 and 22 and the status bar on 23.
  // The minimum of 1 keeps top - 1 from wrapping below zero on a tiny screen.
  size_t top = std::max<size_t>(size.rows >= 3 ? size.rows - 3u : 0, 1);
  editor_.prompt_row = static_cast<uint16_t>(top);
  for (size_t r = top - 1; r < size.rows; ++r) out += move_to(0, r) + "\x1b[2K";
  term_.write(out);
  chrome::set_scroll_region(term_, size.rows, 4);
  std::string_view prompt = editor_.indent ? chrome::kWidePrompt : chrome::kNarrowPrompt;
  out = move_to(0, top - 1) + chrome::separator(size.cols);
  out += move_to(0, top) + std::string(prompt);
  out += move_to(0, top + 1) + chrome::separator(size.cols);
  out += move_to(0, top + 2) + chrome::status_bar_text(host_.mode_label ? host_.mode_label() : "", size.cols,
                                                       editor_.interrupted);
  // The prompt is written a second time so that the cursor ends right behind it. The buffer itself
  // is not drawn: the callers have just committed it, so it is empty.
  out += "\x1b[0m" + move_to(0, top) + std::string(prompt);
  term_.write(out);
  last_size_ = size;
}

Result<Loop::Step> Loop::handle_enter() {
  if (handle_palette_selection()) return Step::Continue;
  // A trailing backslash continues the prompt: it is replaced by a line break, and the cursor goes
  // to the end even if it stood elsewhere.
  if (!editor_.buffer.empty() && editor_.buffer.back() == '\\') {
    editor_.buffer.pop_back();
    editor_.buffer += '\n';
    editor_.cursor = editor_.buffer.size();
    palette_.hide();
    if (chrome_) draw_line();
    else term_.write("  ... ");
    return Step::Continue;
  }
  palette_.hide();
  palette_.selection.reset();
  clear_chrome_for_submit();
  std::string text = editor_.commit();
  if (text.empty()) {
    restore_ui_after_submit(false);
    return Step::Continue;
  }
  if (text.front() == '/') {
    // Recall shows the masked form, while the command below still gets the full text. The
    // comparison makes sure that the entry being replaced is the one just committed.
    if (host_.commands.masked && !editor_.history.empty() && editor_.history.back() == text)
      editor_.history.back() = host_.commands.masked(text);
    // The command runs outside raw mode. Afterwards restore_ui_after_submit turns it on again, or
    // leave_screen finishes the clean-up when the command quits or run receives its error.
    if (chrome_ && host_.raw_mode) host_.raw_mode(false);
    auto quit = host_.commands.run ? host_.commands.run(text) : Result<bool>(false);
    if (!quit) return Unexpected(quit.error());
    if (*quit) {
      leave_screen();
      return Step::Quit;
    }
    restore_ui_after_submit(false);
    return Step::Continue;
  }
  if (chrome_) {
    chrome::print_submitted_prompt(term_, text);
  } else {
    term_.write(fmt::format("\u276f {}\n", tui::visible(text, true)));
  }
  bool interrupted = run_turn(text);
  // Returns before the chrome is drawn again, since the program is about to leave; run then clears
  // the screen.
  if (left_by_interrupt_) return Step::Quit;
  // After an interrupted turn the prompt is drawn narrow and the status bar carries the mark,
  // until the next commit resets both.
  editor_.indent = !interrupted;
  editor_.interrupted = interrupted;
  // The turn's last line stays in the scrollback: the chrome goes on a
  // fresh row below it.
  term_.write(chrome_ ? "\r\n" : "\n");
  restore_ui_after_submit(interrupted);
  return Step::Continue;
}

// --- a running turn

bool Loop::run_turn(const std::string& text) {
  std::stop_source stop;
  // Without a receiver there is nothing to read meanwhile, so the turn runs on this thread and the
  // call blocks until it is over.
  if (!rx_) return host_.run_prompt ? host_.run_prompt(text, stop.get_token()) : false;
  std::atomic<bool> done{false};
  bool interrupted = false;
  std::exception_ptr failure;
  ctrl_c_in_turn_ = 0;
  std::jthread turn([&] {
    // An exception leaving a thread's function would terminate the program, so it is kept here and
    // thrown again on the loop's thread. The done flag is set outside the try block; otherwise a
    // failed turn would keep the loop below waiting forever.
    try {
      interrupted = host_.run_prompt ? host_.run_prompt(text, stop.get_token()) : false;
    } catch (...) {
      failure = std::current_exception();
    }
    done.store(true);
  });
  std::optional<std::chrono::steady_clock::time_point> leave_by;
  while (!done.load()) {
    // Comes first in each pass, so signals are still seen once input has ended or the loop is
    // leaving.
    signals_during_turn(stop);
    if (left_by_interrupt_) {
      // Every child group is ended and the turn is stopped: it comes back
      // at once unless something holds it, and then the program goes.
      if (!leave_by) leave_by = std::chrono::steady_clock::now() + kLeaveGrace;
      if (std::chrono::steady_clock::now() >= *leave_by && host_.leave_now) host_.leave_now();
      std::this_thread::sleep_for(kTurnPoll);
      continue;
    }
    if (input_ended_) {
      // Nobody can answer any more: a question the turn asks is a no.
      if (host_.question_waiting && host_.question_waiting() && host_.refuse) host_.refuse();
      std::this_thread::sleep_for(kTurnPoll);
      continue;
    }
    // This wait also paces the loop; the branches above, which read nothing, sleep for the same
    // time instead.
    auto event = rx_->recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kTurnPoll));
    if (event) {
      take_during_turn(*event, stop);
    } else if (rx_->finished()) {
      input_ended_ = true;
    } else if (!answer_.empty() && !(host_.question_waiting && host_.question_waiting())) {
      // The question went away (answered or dropped): so does the typing.
      answer_.clear();
      answer_echo_cols_ = 0;
    }
  }
  // The plain variables interrupted and failure are written by the turn's thread; joining first
  // makes it sound to read them here.
  turn.join();
  answer_.clear();
  answer_echo_cols_ = 0;
  if (failure) std::rethrow_exception(failure);
  return interrupted;
}

void Loop::erase_answer_echo() {
  // Terminals take a count of 0 as 1, so moving back with nothing echoed would erase a character
  // of the question.
  if (answer_echo_cols_ > 0) term_.write(fmt::format("\x1b[{}D\x1b[K", answer_echo_cols_));
  answer_echo_cols_ = 0;
}

void Loop::submit_answer() {
  // A moved-from string has an unspecified value, hence the explicit clear that follows.
  std::string line = std::move(answer_);
  answer_.clear();
  erase_answer_echo();
  if (host_.answer && host_.answer(line)) return;
  if (host_.question_waiting && host_.question_waiting()) {
    term_.write(fmt::format("\x1b[2m{}\x1b[0m", kAnswerHint));
    // The hint counts as echo, so the next submit erases it together with the typing: 34 columns
    // of hint and a typed "no" make 36.
    answer_echo_cols_ = tui::display_width(kAnswerHint);
  }
}

void Loop::ctrl_c_during_turn(std::stop_source& stop) {
  if (host_.question_waiting && host_.question_waiting() && host_.refuse) {
    answer_.clear();
    erase_answer_echo();
    host_.refuse();
  }
  if (host_.interrupt) host_.interrupt();
  // Key presses and signals share this count, which run_turn sets back to 0. Two key presses only
  // request the stop; leaving the program takes a signal as the second or a later press.
  if (++ctrl_c_in_turn_ >= 2) stop.request_stop();
}

void Loop::signals_during_turn(std::stop_source& stop) {
  int presses = host_.take_interrupt_signals ? host_.take_interrupt_signals() : 0;
  for (; presses > 0 && !left_by_interrupt_; --presses) {
    last_signal_ = std::chrono::steady_clock::now();
    last_signal_in_turn_ = true;
    ctrl_c_during_turn(stop);
    if (ctrl_c_in_turn_ < 2) continue;
    // The second press leaves: nothing the turn started may outlive it.
    left_by_interrupt_ = true;
    if (host_.end_children) host_.end_children();
  }
}

bool Loop::signals_between_turns() {
  int presses = host_.take_interrupt_signals ? host_.take_interrupt_signals() : 0;
  for (; presses > 0; --presses) {
    const auto now = std::chrono::steady_clock::now();
    // The earlier press may date from a turn: one press during it and another 1.5 s later, after
    // the turn came back, end the loop as interrupted. Two presses between turns end it too, but
    // without that mark.
    if (last_signal_ && now - *last_signal_ <= kDoubleCtrlC) {
      // The turn the first press stopped came back quickly: the second
      // press still leaves as one made during it.
      left_by_interrupt_ = last_signal_in_turn_;
      return true;
    }
    last_signal_ = now;
    last_signal_in_turn_ = false;
    handle_ctrl_c();
  }
  return false;
}

void Loop::take_during_turn(const InputEvent& event, std::stop_source& stop) {
  if (event.kind == InputEvent::Kind::Eof) {
    input_ended_ = true;
    // The end of input is queued behind the events already held back, so those are still handled
    // before it makes the loop quit.
    pending_.push_back(event);
    return;
  }
  const bool asking = host_.question_waiting && host_.question_waiting();
  const std::string_view t = event.text;
  const bool ctrl_c = event.kind == InputEvent::Kind::Key && event.ctrl && is_one(t, 0x03);
  if (ctrl_c) {
    ctrl_c_during_turn(stop);
    return;
  }
  // A lone Esc interrupts the turn but is not counted as a Ctrl-C press, so repeating it never
  // forces a stop.
  if (event.kind == InputEvent::Kind::Key && is_one(t, 0x1b)) {
    if (host_.interrupt) host_.interrupt();
    return;
  }
  // A paste is held back even while a question waits, so pasted text can't answer it.
  if (!asking || event.kind != InputEvent::Kind::Key) {
    pending_.push_back(event);
    return;
  }
  // Typing for the permission question: a whole line, ended by Enter, is
  // the answer; a single key never is.
  if (is_one(t, 0x7F) || is_one(t, 0x08)) {
    if (!answer_.empty()) {
      // Steps back to the start of the last character, so that one of several bytes goes as a
      // whole. Its width has to be measured before the resize drops those bytes.
      size_t cut = util::utf8::boundary_before(answer_, answer_.size() - 1);
      size_t cols = tui::display_width(tui::visible(answer_.substr(cut)));
      answer_.resize(cut);
      if (cols > 0 && answer_echo_cols_ >= cols) {
        term_.write(fmt::format("\x1b[{}D\x1b[K", cols));
        answer_echo_cols_ -= cols;
      }
    }
    return;
  }
  if (is_one(t, 0x15)) {
    answer_.clear();
    erase_answer_echo();
    return;
  }
  size_t end = t.find_first_of("\r\n");
  std::string_view typed = t.substr(0, end);
  // Control keys and escape sequences are not added to the answer. The line break is checked apart
  // from this, so Enter submits even when its event is marked as ctrl: "y\r" adds y and submits, a
  // lone "\r" submits what was typed before.
  const bool typed_text = !event.ctrl && (typed.empty() || typed.front() != '\x1b');
  if (typed_text && !typed.empty() && answer_.size() < kMaxAnswer) {
    std::string add(typed.substr(0, kMaxAnswer - answer_.size()));
    std::string shown = tui::visible(add);
    answer_ += add;
    term_.write(shown);
    answer_echo_cols_ += tui::display_width(shown);
  }
  if (end != std::string_view::npos) submit_answer();
}

std::optional<std::string> Loop::read_answer_line(std::string_view question) {
  // A command's question may name a file, a skill or a server: only its
  // colours reach the terminal.
  tui::ControlFilter filter;
  term_.write(filter.feed(question) + filter.finish());
  std::string text;
  for (;;) {
    std::optional<InputEvent> event;
    // Events held back during a turn came earlier than those in the receiver, so they are used up
    // first.
    if (!pending_.empty()) {
      event = std::move(pending_.front());
      pending_.pop_front();
    } else if (rx_ && !input_ended_) {
      event = rx_->recv();
    }
    if (!event || event->kind == InputEvent::Kind::Eof) {
      // Recorded for run as well, which stops once pending_ is empty instead of waiting on the
      // receiver again.
      input_ended_ = true;
      term_.write("\r\n");
      return std::nullopt;
    }
    if (event->kind == InputEvent::Kind::Paste) {
      // Only the first pasted line becomes part of the answer; what follows its line break is
      // dropped. A paste without a break is added and reading goes on.
      const std::string body = normalize_inserted_text(event->text);
      const size_t end = body.find('\n');
      text += body.substr(0, end);
      term_.write(tui::visible(body.substr(0, end)));
      if (end == std::string::npos) continue;
      term_.write("\r\n");
      return text;
    }
    if (event->escaped) continue;
    if (event->ctrl || event->text == "\x7f" || event->text == "\b") {
      if (event->text == "\x03" || event->text == "\x04") {
        term_.write("\r\n");
        // An empty answer is not the same as no answer: the command can tell a cancelled question
        // from ended input.
        return std::string();
      }
      if ((event->text == "\x7f" || event->text == "\b") && !text.empty()) {
        text.resize(util::utf8::boundary_before(text, text.size() - 1));
        term_.write("\b \b");
      }
      continue;
    }
    const std::string_view chunk = event->text;
    const size_t end = chunk.find_first_of("\r\n");
    text += chunk.substr(0, end);
    term_.write(tui::visible(chunk.substr(0, end)));
    if (end != std::string_view::npos) {
      term_.write("\r\n");
      return text;
    }
  }
}

// --- the loop

Result<void> Loop::run(InputReceiver& rx) {
  // Lets run_turn and read_answer_line read from the same receiver; it is cleared at the end,
  // since the reference is good only during this call.
  rx_ = &rx;
  if (host_.commands.set_answer_reader)
    host_.commands.set_answer_reader([this](std::string_view q) { return read_answer_line(q); });
  start();
  Result<void> result;
  for (;;) {
    if (signals_between_turns()) break;
    std::optional<InputEvent> event;
    if (!pending_.empty()) {
      event = std::move(pending_.front());
      pending_.pop_front();
    } else if (input_ended_) {
      break;
    } else {
      event = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval));
      if (!event) {
        // An empty result means either a timeout or a closed channel; only a timeout goes on to
        // the resize check.
        if (rx.finished()) break;
        handle_resize();
        continue;
      }
    }
    auto step = handle(*event);
    if (!step) {
      // The error is kept rather than returned at once, so that leave_screen still runs before the
      // caller sees it.
      result = Unexpected(step.error());
      break;
    }
    if (*step == Step::Quit) break;
  }
  leave_screen();
  rx_ = nullptr;
  return result;
}

}  // namespace vek::classic
