/*
 * Takes one key at a time through a table of predicate and action pairs that read and change the
 * AppState. route tries the bindings from the lowest priority number up; an action that returns
 * false has used the key, one that returns true lets later bindings see it. Actions don't run
 * turns: they leave a pending request, ask for an interrupt or answer a waiting question through
 * its reply channel. Answers to the permission dialog are also timed: a_perm holds the key and
 * settle_dialog applies it later, so settle_dialog must also be called while no key arrives.
 */
#include "repl/keys.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "util/interrupt.hpp"
#include "repl/paste.hpp"
#include "repl/prefs.hpp"
#include "repl/slash.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::repl::keys {

using tui::KeyCode;
using tui::KeyEvent;
namespace {

using namespace std::chrono_literals;

// Comparisons of modifiers look at these four bits; other bits in an event do not stop a binding
// from matching.
constexpr uint8_t kModMask = tui::kShift | tui::kControl | tui::kAlt | tui::kSuper;

uint8_t mods(const KeyEvent& k) { return k.mods & kModMask; }
bool no_mod(const KeyEvent& k) { return mods(k) == 0; }
// The test for keys that type text: "a" and Shift+"A" pass, while combinations with Ctrl, Alt or
// Super fall through to other bindings.
bool shift_at_most(const KeyEvent& k) { return (mods(k) & ~tui::kShift) == 0; }
bool exactly_ctrl(const KeyEvent& k) { return mods(k) == tui::kControl; }
// Looser than exactly_ctrl: Ctrl+Shift+C passes here and fails there.
bool with_ctrl(const KeyEvent& k) { return (k.mods & tui::kControl) != 0; }
bool with_shift(const KeyEvent& k) { return (k.mods & tui::kShift) != 0; }
bool is(const KeyEvent& k, KeyCode c) { return k.code == c; }
bool is_char(const KeyEvent& k) { return k.code == KeyCode::Char; }
bool is_char(const KeyEvent& k, char32_t c) { return k.code == KeyCode::Char && k.ch == c; }
bool ctrl_char(const KeyEvent& k, char32_t c) { return is_char(k, c) && exactly_ctrl(k); }

bool picker_open(const AppState& s) { return s.model_picker || s.provider_picker; }
Clock::time_point now() { return Clock::now(); }
// When the key being routed arrived (stamped by the input thread), else the
// present: paste decisions follow the user's timing, not the loop's.
Clock::time_point arrival(const AppState& s) {
  return s.key_origin.at == Clock::time_point{} ? now() : s.key_origin.at;
}

// The fallback is for prefs to use. Text that does not parse as a combination matches no key here.
bool configured(std::string_view setting, std::string_view fallback, const KeyEvent& k) {
  auto combo = keycombo::parse(prefs::load_keybinding(setting, fallback));
  return combo && keycombo::matches(*combo, k);
}

// The dock bit a key toggles, or 0.
uint8_t dock_bit(const KeyEvent& k, std::string* name = nullptr) {
  // The first entry whose combination matches ends the search, even when its dock name is unknown
  // and the bit is 0. The bits are distinct powers of two, so they can be combined in one mask.
  for (auto& [dock, text] : prefs::load_dock_keys()) {
    auto combo = keycombo::parse(text);
    if (!combo || !keycombo::matches(*combo, k)) continue;
    uint8_t bit = dock == "todo" ? 1 : dock == "question" ? 2 : dock == "permission" ? 4 : dock == "revert" ? 8 : 0;
    if (name) *name = dock;
    return bit;
  }
  return 0;
}

void interrupt_request() { util::interrupt::request(); }

// --- submission helpers

std::optional<bool> auto_route_next(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  // A command name has to end the text or be followed by a space, so "/ar x" matches and "/arx"
  // does not. The result is true or empty, which lets callers use it as a plain condition.
  if (text == "/ar" || text == "/auto-route" || text.starts_with("/ar ") || text.starts_with("/auto-route "))
    return true;
  return std::nullopt;
}

std::string trimmed(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// Steps 3 and 4 of a file drop, for a path that names a regular file.
// Whether the file, links resolved, lies inside the project folder.
bool inside_project(const AppState& s, const std::string& path) {
  // Each failure to resolve a path counts as outside, which leads to the extra confirmation. With
  // the root /p, the file /p/a/b gives "a/b" and is inside; /q/c gives "../q/c" and is outside.
  if (s.cwd.empty()) return false;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  auto root = std::filesystem::canonical(s.cwd, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

void submit_dropped_file(AppState& s, const std::string& path) {
  // A file from outside the project (a pasted "/etc/shadow") is sent only
  // after a second Enter on the same path: the first puts the line back
  // and says what would be sent.
  if (!inside_project(s, path) && s.drop_to_confirm != path) {
    // The path itself is remembered, not just that a question was asked, so an Enter on a
    // different outside path asks again.
    s.drop_to_confirm = path;
    s.composer.replace(path);
    s.push_notice("\u26a0 " + path + " is outside the project \u2014 press Enter again to send its content", 120);
    s.dirty = true;
    return;
  }
  // Cleared as soon as a drop goes ahead: the same outside path dropped later needs its two Enters
  // again.
  s.drop_to_confirm.reset();
  // An image goes out as its path with a fixed request, while other files are read here and their
  // text is placed in the message. If reading fails, no request is left pending.
  if (paste::is_image_file(path)) {
    s.set_pending(pending::SubmitContent{path, "Analyze this image and describe what it shows."});
    return;
  }
  auto content = util::read_text_file(path, 8u << 20);
  if (!content) {
    s.push_notice("Cannot read dropped file: " + content.error().display(), 60);
    return;
  }
  s.set_pending(pending::Submit{
      "I have dropped the file `" + path + "` into the chat. Its content is:\n\n```\n" + *content +
      "\n```\n\nPlease acknowledge this file and help me with any questions I have about it."});
}

// Tells a dropped path from ordinary text. status() follows links, so a link to a regular file
// counts, while a folder, a device or a missing path returns nothing and the text is treated as
// typed.
std::optional<std::string> dropped_regular_file(std::string_view text) {
  auto path = paste::normalize_pasted_path(text);
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  auto st = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  return path;
}

bool try_handle_file_drop(std::string_view text, AppState& s) {
  auto path = dropped_regular_file(text);
  if (!path) return false;
  submit_dropped_file(s, *path);
  return true;
}

void complete(AppState& s) {
  if (s.palette_matches.empty()) return;
  // Without a selection the first match is taken. A row beyond the current matches changes
  // nothing.
  size_t row = s.palette_selected.value_or(0);
  if (row >= s.palette_matches.size()) return;
  std::string text = s.palette_matches[row].completion;
  s.composer.replace(text);
  // These two take a name after them, so the cursor is left behind a blank and the hint shows what
  // is expected.
  if (text == "/remote" || text == "/remote-vek") {
    s.composer.insert(" ");
    s.composer.hint = "[name]";
  }
  s.dirty = true;
}

// 1 nothing to send, 2 send, 3 newline inserted.
int handle_enter(AppState& s) {
  auto t = arrival(s);
  // Characters may still be held back as a possible paste. They must reach the composer before it
  // is tested for being empty, or an Enter right after them would look like one with nothing to
  // send.
  paste::flush_paste_burst_now(s, t);
  // An Enter that arrives as part of a paste is one of its line breaks, so it goes into the text
  // instead of sending half of it.
  if (s.paste_guard.should_suppress_enter(t)) {
    s.composer.insert("\n");
    s.paste_guard.at.reset();
    s.dirty = true;
    return 3;
  }
  return s.composer.empty() ? 1 : 2;
}

// Replaces whatever the composer holds, so the bindings that call it first check that the composer
// is empty. steer_next makes the edited text go back through push_steer when it is sent during
// streaming.
void take_back_newest_steer(AppState& s) {
  if (s.steer_queue.empty()) return;
  std::string text = std::move(s.steer_queue.back().text);
  s.steer_queue.pop_back();
  s.composer.replace(text);
  s.composer.prompt_bar = false;
  s.composer.steer_next = true;
  s.dirty = true;
}

bool burst_idle(const AppState& s, Clock::time_point t) {
  const auto& b = s.paste_burst;
  // A flush deadline that has already passed counts as idle, although the flush itself has yet to
  // happen.
  return !b.active && b.buffer.empty() && (!b.flush_deadline || *b.flush_deadline <= t);
}

// --- the bindings (predicate, action)

// 1 ctrl_c
bool p_ctrl_c(const KeyEvent& k, const AppState&) { return is_char(k, 'c') && with_ctrl(k); }
// Has the lowest priority number, so an open dialog or picker cannot take the key first. During a
// turn the presses are counted in ctrl_c_in_turn; outside one, two presses within kDoubleCtrlC
// quit.
bool a_ctrl_c(const KeyEvent&, AppState& s) {
  auto t = now();
  if (s.turn_running) {
    // During a turn the first press stops it (and says no to a question
    // that waits); a second press leaves at once.
    if (++s.ctrl_c_in_turn >= 2) {
      // leave_now is what makes run_fullscreen end the program with status 130; quit alone lets it
      // return normally.
      s.leave_now = true;
      s.quit = true;
      return false;
    }
    // The stop comes first: the turn must not take the "no" and go on to
    // its next request before it sees the stop.
    interrupt_request();
    if (s.permission_dialog) {
      // The dialog is moved out and cleared before the reply goes, so the state no longer shows a
      // question when the asker continues.
      auto dialog = std::move(*s.permission_dialog);
      s.permission_dialog.reset();
      if (dialog.reply) (void)dialog.reply.send(permissions::PromptChoice::No);
    }
    // Stamped during a turn as well, so that a second press made just after the turn has ended
    // still finds the first one.
    s.last_ctrl_c = t;
    s.push_notice("Interrupting \xe2\x80\x94 press Ctrl+C again to exit", 40);
    s.dirty = true;
    return false;
  }
  if (s.last_ctrl_c && t - *s.last_ctrl_c <= kDoubleCtrlC) {
    // The turn the first press stopped may already be over: the second
    // press still leaves as one made during it.
    if (s.ctrl_c_in_turn) s.leave_now = true;
    s.quit = true;
    return false;
  }
  // Any stamp still here is older than the double-press window. Streaming without a running turn
  // is then interrupted and the stamp stays empty, so this press does not count as the first of
  // two.
  s.last_ctrl_c.reset();
  if (s.streaming) {
    interrupt_request();
    s.dirty = true;
    return false;
  }
  // Forgets presses from an earlier turn; otherwise leaving later from an idle prompt would set
  // leave_now and end with status 130.
  s.ctrl_c_in_turn = 0;
  s.last_ctrl_c = t;
  // The notice stays for as long as a second press quits.
  const uint32_t tick = std::max<uint32_t>(prefs::tick_ms(), 1);
  // Turns the window into ticks: a count of 2000 with a tick of 100 gives 20. The tick is at least
  // 1 to avoid dividing by zero, and the result is capped at 255 because it has to fit in a
  // uint8_t.
  s.push_notice("Press Ctrl+C again to exit",
                static_cast<uint8_t>(std::min<uint32_t>(255, static_cast<uint32_t>(kDoubleCtrlC.count()) / tick)));
  return false;
}

// 2 permission_dialog
bool p_perm(const KeyEvent&, const AppState& s) { return s.permission_dialog.has_value(); }

// Needs an open dialog, since it dereferences the optional unchecked.
void answer_dialog(AppState& s, permissions::PromptChoice choice) {
  auto dialog = std::move(*s.permission_dialog);
  s.permission_dialog.reset();
  if (dialog.reply) (void)dialog.reply.send(choice);
  s.dirty = true;
}

// Up, Down, PageUp, PageDown, Home and End scroll the question's text; the
// drawing clamps the offset.
bool scroll_dialog(const KeyEvent& k, PermissionDialogState& d) {
  // A page keeps one row of the previous view: 20 visible rows move the text by 19. With one row
  // or none it still moves by 1.
  const size_t page = d.page_rows > 1 ? d.page_rows - 1 : 1;
  // Upward moves stop at 0 instead of wrapping the unsigned offset. End uses half of SIZE_MAX,
  // which leaves room for a Down or PageDown before the drawing has clamped the value.
  if (is(k, KeyCode::Up)) d.scroll = d.scroll > 0 ? d.scroll - 1 : 0;
  else if (is(k, KeyCode::Down)) d.scroll += 1;
  else if (is(k, KeyCode::PageUp)) d.scroll = d.scroll > page ? d.scroll - page : 0;
  else if (is(k, KeyCode::PageDown)) d.scroll += page;
  else if (is(k, KeyCode::Home)) d.scroll = 0;
  else if (is(k, KeyCode::End)) d.scroll = SIZE_MAX / 2;
  else return false;
  return true;
}

bool is_answer_key(const KeyEvent& k, const AppState& s) {
  // Enter counts as an answer while the composer is empty. With text in it, Enter is passed on and
  // the text is handled as usual.
  return is_char(k, 'y') || is_char(k, 'Y') || is_char(k, 'n') || is_char(k, 'N') || is_char(k, 'a') ||
         is_char(k, 'A') || is(k, KeyCode::Esc) || (is(k, KeyCode::Enter) && s.composer.empty());
}

// What a deliberate answer key does once no other key followed it.
void apply_answer(const KeyEvent& k, AppState& s) {
  using permissions::PromptChoice;
  // The key is applied some time after it was pressed, and the dialog may be gone by then.
  if (!s.permission_dialog) return;
  auto& d = *s.permission_dialog;
  const bool yes = is_char(k, 'y') || is_char(k, 'Y');
  // Enter sits with the refusals, so pressing it out of habit does not let a call run.
  const bool no = is_char(k, 'n') || is_char(k, 'N') || is(k, KeyCode::Esc) || is(k, KeyCode::Enter);
  s.dirty = true;
  // In this second step y saves the rule, and a refusal goes back to the first question instead of
  // refusing the call. Another "a" changes nothing.
  if (d.confirming_always) {
    if (yes) answer_dialog(s, PromptChoice::Always);
    else if (no) d.confirming_always = false;
    return;
  }
  // Refusing is handled before the check for unread text, so a long question can be turned down
  // without scrolling through it.
  if (no) {
    answer_dialog(s, PromptChoice::No);
    return;
  }
  // Letting the call run needs its whole text shown first.
  if (!d.end_seen) {
    s.push_notice(fmt::format("{} more rows below: read to the end (\u2193 PgDn End) before allowing", d.rows_below),
                  40);
    return;
  }
  if (yes) {
    answer_dialog(s, PromptChoice::Yes);
    return;
  }
  // Of the answer keys, "a" and "A" are the ones left here. Without a rule to save, the dialog
  // stays open and the notice points to y.
  if (!d.always_rule) {
    s.push_notice("No rule can be saved for this call: y allows it this once", 40);
    return;
  }
  // "always" names the rule it saves and asks once more.
  d.confirming_always = true;
}

// A held answer key that another key followed within the typing gap was
// the start of typing: its character goes to the composer, as typed.
void release_as_typing(AppState& s) {
  // Needs an open dialog. A held Esc or Enter has no character to give back and is simply dropped.
  auto& d = *s.permission_dialog;
  if (!d.held) return;
  if (is_char(d.held->key)) s.composer.insert(util::utf8::encode(d.held->key.ch));
  d.held.reset();
  s.dirty = true;
}

// Deals with the key held from before, then decides whether this one scrolls, answers or belongs
// to typing. When "now" is typed quickly, n is held; o follows within the gap, so n goes into the
// composer and o is passed on to later bindings.
bool a_perm(const KeyEvent& k, AppState& s) {
  auto& d = *s.permission_dialog;
  if (d.held) {
    if (s.key_origin.at - d.held->at < kTypingGap) {
      release_as_typing(s);
    } else {
      // Enough time has passed for the held key to have been an answer, so it is applied before
      // the new key is looked at. If that closes the dialog, the new key goes on as an ordinary
      // one.
      settle_dialog(s, s.key_origin.at);
      if (!s.permission_dialog) return true;
    }
  }
  if (!is_answer_key(k, s)) {
    if (!scroll_dialog(k, *s.permission_dialog)) return true;
    s.dirty = true;
    return false;
  }
  // Typing (a key right after another, typed ahead of the dialog or within
  // its first moments, part of a paste) never answers: the key goes where it
  // would have gone without the dialog, so no typed text is lost either.
  if (!deliberate_answer(s)) return !is(k, KeyCode::Esc);
  // Nor does a key that starts a run of typing: a deliberate key is held
  // until the typing gap has passed with no key after it.
  s.permission_dialog->held = PermissionDialogState::HeldKey{k, s.key_origin.at};
  s.dirty = true;
  return false;
}

// 3 history_search_nav
bool p_hsearch_nav(const KeyEvent& k, const AppState& s) {
  // Ctrl+R is left out so that it gets through to the history_search binding, which moves on to
  // another match.
  return s.reverse_search.has_value() && !(is_char(k, 'r') && with_ctrl(k));
}
void preview(AppState& s) {
  if (!s.reverse_search) return;
  // Without a match the composer keeps the text of the last preview.
  if (auto i = s.reverse_search->match_idx(s.input_history)) s.composer.replace(s.input_history[*i]);
}
bool a_hsearch_nav(const KeyEvent& k, AppState& s) {
  auto& rs = *s.reverse_search;
  if (is(k, KeyCode::Backspace)) {
    // Steps back to the start of the last UTF-8 character, not one byte: "aé" is three bytes long
    // and is cut to one. The match is then looked for afresh from skip 0.
    if (!rs.query.empty()) rs.query.resize(util::utf8::boundary_before(rs.query, rs.query.size() - 1));
    rs.skip = 0;
    preview(s);
  } else if (is_char(k) && shift_at_most(k)) {
    rs.query += paste::utf8_of(k.ch);
    rs.skip = 0;
    preview(s);
  } else if (is(k, KeyCode::Enter)) {
    // The previewed line stays in the composer and this Enter is used up, so it takes another
    // Enter to send the line. Esc below empties the composer instead.
    s.reverse_search.reset();
  } else if (is(k, KeyCode::Esc)) {
    s.reverse_search.reset();
    s.composer.replace("");
  } else {
    // Other keys leave the search open and go on to later bindings.
    return true;
  }
  s.dirty = true;
  return false;
}

// 4 command_palette_nav: the candidates are recomputed from the query on
// every key.
bool p_cpal_nav(const KeyEvent& k, const AppState& s) {
  return s.command_palette_open && !(is_char(k, 'p') && with_ctrl(k));
}
bool a_cpal_nav(const KeyEvent& k, AppState& s) {
  auto candidates = slash::palette_candidates(s.command_palette_query);
  if (is(k, KeyCode::Backspace)) {
    auto& q = s.command_palette_query;
    if (!q.empty()) q.resize(util::utf8::boundary_before(q, q.size() - 1));
    // A changed query gives a different list, so the old row number would point at an unrelated
    // entry.
    s.command_palette_selected = 0;
  } else if (is(k, KeyCode::Enter)) {
    // The entry is put into the composer with a blank for arguments and is not run. If no row
    // fits, the palette closes and the composer keeps its text.
    if (s.command_palette_selected < candidates.size())
      s.composer.replace(candidates[s.command_palette_selected].completion + " ");
    s.command_palette_open = false;
    s.command_palette_query.clear();
    s.command_palette_selected = 0;
  } else if (is(k, KeyCode::Up)) {
    if (s.command_palette_selected > 0) --s.command_palette_selected;
  } else if (is(k, KeyCode::Down)) {
    // Stops at the last row and does not wrap: with three candidates the selection stays at 2. The
    // check for an empty list keeps size() - 1 from wrapping.
    if (!candidates.empty()) s.command_palette_selected = std::min(s.command_palette_selected + 1, candidates.size() - 1);
  } else if (is_char(k) && shift_at_most(k)) {
    s.command_palette_query += paste::utf8_of(k.ch);
    s.command_palette_selected = 0;
  } else if (is(k, KeyCode::Esc)) {
    s.command_palette_open = false;
    s.command_palette_query.clear();
    s.command_palette_selected = 0;
  } else {
    return true;
  }
  s.dirty = true;
  return false;
}

// 5..11 model picker
bool p_picker_fav(const KeyEvent& k, const AppState& s) {
  // Ranks just ahead of picker_char, so a small "f" does not reach push_char while the picker is
  // open; a capital "F" does.
  return s.model_picker && is_char(k, 'f') && shift_at_most(k);
}
bool a_picker_fav(const KeyEvent&, AppState& s) {
  s.model_picker->toggle_favorite();
  s.dirty = true;
  return false;
}
bool p_picker_char(const KeyEvent& k, const AppState& s) { return s.model_picker && is_char(k) && shift_at_most(k); }
bool a_picker_char(const KeyEvent& k, AppState& s) {
  s.model_picker->push_char(k.ch);
  s.dirty = true;
  return false;
}
// The suggestion keys stay off while the input is in use for something else and in the two listed
// modes. p_fkey then fails and the key is offered to later bindings.
bool suggestions_suppressed(const AppState& s) {
  return s.streaming || s.permission_dialog || s.needs_input || !s.composer.empty() || s.model_picker ||
         s.provider_picker || s.rewind || s.command_palette_open ||
         s.mode_label == "[PLAN]" || s.mode_label == "[ASK]";
}
bool p_fkey(const KeyEvent& k, const AppState& s) {
  return is(k, KeyCode::F) && k.f >= 1 && k.f <= 4 && s.suggestions && !s.suggestions->empty() &&
         !suggestions_suppressed(s);
}
bool a_fkey(const KeyEvent& k, AppState& s) {
  size_t n = k.f;
  // F1 stands for the first entry. With two suggestions F3 is used up without effect.
  if (n > s.suggestions->size()) return false;
  std::string text = (*s.suggestions)[n - 1];
  // Cleared after the text has been copied out, since the list owns it. The suggestions were meant
  // for the previous answer and are used once.
  s.suggestions.reset();
  s.auto_scroll = true;
  s.set_pending(pending::Submit{std::move(text)});
  s.dirty = true;
  return false;
}
bool p_picker_bs(const KeyEvent& k, const AppState& s) { return s.model_picker && is(k, KeyCode::Backspace); }
bool a_picker_bs(const KeyEvent&, AppState& s) {
  s.model_picker->pop_char();
  s.dirty = true;
  return false;
}
bool p_picker_down(const KeyEvent& k, const AppState& s) { return s.model_picker && is(k, KeyCode::Down); }
bool a_picker_down(const KeyEvent&, AppState& s) {
  auto n = s.model_picker->display_rows().size();
  // Wraps: with five rows, row 4 leads to row 0. The test of n avoids a modulo by zero when no row
  // is shown.
  if (n) s.model_picker->selected = (s.model_picker->selected + 1) % n;
  s.dirty = true;
  return false;
}
bool p_picker_up(const KeyEvent& k, const AppState& s) { return s.model_picker && is(k, KeyCode::Up); }
bool a_picker_up(const KeyEvent&, AppState& s) {
  auto n = s.model_picker->display_rows().size();
  auto& sel = s.model_picker->selected;
  // Row 0 is read as n before subtracting, so with five rows it leads to row 4.
  if (n) sel = (sel == 0 ? n : sel) - 1;
  s.dirty = true;
  return false;
}
bool p_picker_esc(const KeyEvent& k, const AppState& s) { return s.model_picker && is(k, KeyCode::Esc); }
bool a_picker_esc(const KeyEvent&, AppState& s) {
  s.model_picker.reset();
  s.dirty = true;
  return false;
}

// 12 history_search
bool p_hsearch(const KeyEvent& k, const AppState&) { return configured("history_search", "ctrl+r", k); }
bool a_hsearch(const KeyEvent&, AppState& s) {
  // The first press opens the search; each further one skips one more match for the same query.
  if (!s.reverse_search)
    s.reverse_search = RevSearch{};
  else
    ++s.reverse_search->skip;
  preview(s);
  s.dirty = true;
  return false;
}

// 13 steer_down_edit
bool p_steer_down(const KeyEvent& k, const AppState& s) {
  // Must rank ahead of history_down and scroll_down, since scroll_down also takes a plain Down on
  // an empty composer.
  return is(k, KeyCode::Down) && no_mod(k) && !s.palette_selected && !picker_open(s) && s.streaming &&
         s.composer.empty() && !s.steer_queue.empty();
}
bool a_steer_down(const KeyEvent&, AppState& s) {
  take_back_newest_steer(s);
  return false;
}

// 14 history_up
bool p_hist_up(const KeyEvent& k, const AppState& s) {
  if (!is(k, KeyCode::Up) || !no_mod(k) || s.palette_selected || picker_open(s)) return false;
  if (s.streaming && s.composer.empty() && !s.steer_queue.empty()) return true;
  // Text being typed is not overwritten: recall starts from an empty composer, and goes on over a
  // non-empty one when that text came from the history.
  return !s.input_history.empty() && (s.composer.empty() || s.history_index);
}
bool a_hist_up(const KeyEvent&, AppState& s) {
  if (s.streaming && s.composer.empty() && !s.steer_queue.empty()) {
    take_back_newest_steer(s);
    return false;
  }
  // Starts at the newest entry and stops at the oldest: with three entries, repeated presses give
  // 2, 1, 0, 0. The predicate has made sure that the history is not empty, so size() - 1 cannot
  // wrap.
  size_t i = s.history_index ? (*s.history_index == 0 ? 0 : *s.history_index - 1) : s.input_history.size() - 1;
  s.history_index = i;
  s.composer.replace(s.input_history[i]);
  s.dirty = true;
  return false;
}

// 15 history_down
bool p_hist_down(const KeyEvent& k, const AppState& s) {
  return is(k, KeyCode::Down) && !s.palette_selected && !picker_open(s) && s.history_index.has_value();
}
bool a_hist_down(const KeyEvent&, AppState& s) {
  size_t next = *s.history_index + 1;
  // Going past the newest entry ends the recall and empties the composer, which is how it was when
  // the recall began.
  if (next < s.input_history.size()) {
    s.history_index = next;
    s.composer.replace(s.input_history[next]);
  } else {
    s.history_index.reset();
    s.composer.replace("");
  }
  s.dirty = true;
  return false;
}

// 16..18 scrolling
bool p_scroll_down(const KeyEvent& k, const AppState& s) {
  // The provider picker is excluded because its own navigation ranks much later; without this
  // test, scrolling would take its arrow and page keys.
  return (is(k, KeyCode::Down) || is(k, KeyCode::PageDown)) && no_mod(k) && s.composer.empty() && !s.provider_picker;
}
bool a_scroll_down(const KeyEvent& k, AppState& s) {
  unsigned step = is(k, KeyCode::PageDown) ? 10 : 3;
  s.scroll += step;
  s.dirty = true;
  return false;
}
bool p_scroll_bottom(const KeyEvent& k, const AppState&) { return is(k, KeyCode::End) && exactly_ctrl(k); }
bool a_scroll_bottom(const KeyEvent&, AppState& s) {
  s.auto_scroll = true;
  s.dirty = true;
  return false;
}
bool p_scroll_up(const KeyEvent& k, const AppState& s) {
  return (is(k, KeyCode::Up) || is(k, KeyCode::PageUp)) && no_mod(k) && s.composer.empty() && !s.provider_picker;
}
bool a_scroll_up(const KeyEvent& k, AppState& s) {
  unsigned step = is(k, KeyCode::PageUp) ? 10 : 3;
  // Moving up gives up following the end of the transcript. The offset stops at the top: from 2, a
  // step of 3 gives 0.
  s.auto_scroll = false;
  s.scroll = s.scroll > step ? s.scroll - step : 0;
  s.dirty = true;
  return false;
}

// 19 shift_tab_mode
bool p_shift_tab(const KeyEvent& k, const AppState&) {
  // Terminals report Shift+Tab in one of two ways, as a key of its own or as Tab with the Shift
  // modifier.
  return is(k, KeyCode::BackTab) || (is(k, KeyCode::Tab) && with_shift(k));
}
bool a_shift_tab(const KeyEvent&, AppState& s) {
  // The mode is not switched here. The request is left pending, like other actions that need more
  // than the state.
  s.set_pending(pending::ToggleMode{});
  return false;
}

// 20..24 slash palette
bool p_pal_dismiss(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Esc) && !s.palette_matches.empty(); }
bool a_pal_dismiss(const KeyEvent&, AppState& s) {
  s.palette_matches.clear();
  s.palette_selected.reset();
  s.dirty = true;
  return false;
}
bool p_pal_enter(const KeyEvent& k, const AppState& s) {
  // Ranks ahead of the shift_enter binding, so a shifted Enter has to be left out here to still
  // insert a newline.
  return is(k, KeyCode::Enter) && !with_shift(k) && !s.palette_matches.empty();
}
bool a_pal_enter(const KeyEvent&, AppState& s) {
  // Characters held as a possible paste have to be in the composer before its text is read, or the
  // command would lose its end.
  paste::flush_paste_burst_now(s, arrival(s));
  std::string text = s.composer.text();
  // Asked of the text as typed, because complete() below may replace it with the selected entry.
  if (auto_route_next(text)) {
    std::string committed = s.composer.commit();
    s.history.add_prompt(committed);
    s.set_pending(pending::AutoRoute{1});
    s.dirty = true;
    return false;
  }
  // "/provider" opens the provider picker, which the palette does not list:
  // Enter runs it as typed instead of completing it to "/providers".
  if (trimmed(text) != "/provider") complete(s);
  std::string t = s.composer.commit();
  s.dirty = true;
  if (t == "/exit") {
    s.set_pending(pending::Quit{});
  } else if (auto path = dropped_regular_file(t)) {
    // Tested before the slash commands, because an absolute path such as "/home/u/a.txt" begins
    // with a slash as well.
    submit_dropped_file(s, *path);
  } else if (t.starts_with('/')) {
    s.history.add_prompt(slash::transcript_line(t));
    std::string tt = trimmed(t);
    if (tt == "/model")
      s.set_pending(pending::OpenModelPicker{});
    else if (tt == "/provider")
      s.set_pending(pending::OpenProviderPicker{});
    else if (tt == "/rewind")
      s.set_pending(pending::OpenRewind{});
    else if (auto_route_next(t))
      s.set_pending(pending::AutoRoute{1});
    else
      s.set_pending(pending::SlashCommand{t});
  } else {
    s.set_pending(pending::Submit{t});
  }
  return false;
}
bool p_pal_complete(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Tab) && !s.palette_matches.empty(); }
bool a_pal_complete(const KeyEvent&, AppState& s) {
  complete(s);
  return false;
}
bool p_pal_down(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Down) && !s.palette_matches.empty(); }
bool a_pal_down(const KeyEvent&, AppState& s) {
  // With nothing selected, Down goes to the first match and Up to the last. Both wrap: with three
  // matches, Down gives 0, 1, 2, 0.
  size_t next = s.palette_selected ? *s.palette_selected + 1 : 0;
  s.palette_selected = next < s.palette_matches.size() ? next : 0;
  s.dirty = true;
  return false;
}
bool p_pal_up(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Up) && !s.palette_matches.empty(); }
bool a_pal_up(const KeyEvent&, AppState& s) {
  if (s.palette_selected && *s.palette_selected > 0)
    s.palette_selected = *s.palette_selected - 1;
  else
    s.palette_selected = s.palette_matches.size() - 1;
  s.dirty = true;
  return false;
}

// 25 shift_enter
// Ctrl+J (a line feed) is the newline key of terminals that report no
// modifier with Enter.
bool p_shift_enter(const KeyEvent& k, const AppState&) {
  return (is(k, KeyCode::Enter) && with_shift(k)) || (is_char(k, 'j') && exactly_ctrl(k));
}
bool a_shift_enter(const KeyEvent&, AppState& s) {
  // Held characters were typed before this key, so they have to go in first or the newline would
  // land ahead of them.
  paste::flush_paste_burst_now(s, arrival(s));
  s.composer.insert("\n");
  s.dirty = true;
  return false;
}

// 26 enter_force_send
bool p_enter_force(const KeyEvent& k, const AppState& s) {
  auto t = arrival(s);
  // The paste tests matter because the composer looks empty while characters are still held. An
  // Enter then belongs to that text and must not interrupt the response.
  return is(k, KeyCode::Enter) && !with_shift(k) && !picker_open(s) && !s.needs_input && s.streaming &&
         s.composer.empty() && !s.steer_queue.empty() && !s.paste_guard.should_suppress_enter(t) && burst_idle(s, t);
}
// Serves both the Enter and the Esc binding. It leaves steer_queue as it is and just asks for the
// interrupt.
bool a_force_send(const KeyEvent&, AppState& s) {
  interrupt_request();
  s.push_notice("Interrupted \xe2\x80\x94 sending queued message now", 40);
  return false;
}

// 27 enter
bool p_enter(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Enter) && !with_shift(k) && !picker_open(s); }
bool a_enter(const KeyEvent&, AppState& s) {
  // While a question waits, the whole line is its answer. An empty line, a file path or text with
  // a leading slash is passed on as it stands and does not become a message or a command.
  if (s.needs_input) {
    std::string text = s.composer.commit();
    auto q = std::move(*s.needs_input);
    s.needs_input.reset();
    if (q.reply) (void)q.reply.send(std::move(text));
    s.dirty = true;
    return false;
  }
  int outcome = handle_enter(s);
  if (outcome == 3) return false;
  if (outcome == 1) {
    // Enter on an empty composer also takes back steer_next, so the next message sent during
    // streaming waits for the end of the response.
    s.composer.prompt_bar = true;
    s.composer.steer_next = false;
    s.dirty = true;
    return false;
  }
  std::string text = s.composer.commit();
  s.dirty = true;
  if (text == "/exit") {
    s.set_pending(pending::Quit{});
    return false;
  }
  // Comes before the command test for the same reason as in a_pal_enter: a dropped absolute path
  // looks like a slash command.
  if (try_handle_file_drop(text, s)) return false;
  // Leading blanks do not hide a command ("  /models " opens the picker).
  size_t lead = text.find_first_not_of(" \t");
  if (lead == std::string::npos || text[lead] != '/') {
    // Slash commands do not enter the history. An immediate repeat is stored once: "a", "a" leaves
    // one entry, while "a", "b", "a" leaves three.
    if (s.input_history.empty() || s.input_history.back() != text) s.input_history.push_back(text);
    s.history_index.reset();
    s.auto_scroll = true;
    // While a response streams, no request is set; the text joins a queue. With steer_next it is
    // offered to the running turn, otherwise it waits for the response to end.
    if (s.streaming) {
      if (s.composer.steer_next) {
        s.push_steer(text, 0);
        s.push_notice("Steer \xe2\x80\x94 sends after next tool", 40);
      } else {
        s.push_steer_pending(text);
        s.push_notice("Queued \xe2\x80\x94 sends after response", 40);
      }
      return false;
    }
    s.set_pending(pending::Submit{std::move(text)});
    return false;
  }
  s.history.add_prompt(slash::transcript_line(text));
  // The pickers open for the bare command. With an argument, as in "/model x", the text matches
  // none of these names and runs as a slash command.
  std::string t = trimmed(text);
  if (t == "/model" || t == "/models")
    s.set_pending(pending::OpenModelPicker{});
  else if (t == "/provider")
    s.set_pending(pending::OpenProviderPicker{});
  else if (t == "/rewind")
    s.set_pending(pending::OpenRewind{});
  else if (auto_route_next(text))
    s.set_pending(pending::AutoRoute{1});
  else if (t == "/settings")
    s.set_pending(pending::SlashCommand{"/settings show"});
  else
    s.set_pending(pending::SlashCommand{text});
  return false;
}

// 28..31 pickers' Enter, navigation and Esc
bool p_pp_enter(const KeyEvent& k, const AppState& s) {
  return is(k, KeyCode::Enter) && !with_shift(k) && s.provider_picker.has_value();
}
bool a_pp_enter(const KeyEvent&, AppState& s) {
  auto p = std::move(*s.provider_picker);
  s.provider_picker.reset();
  // Enter on a heading, or with no row to choose, closes the picker and changes nothing.
  if (p.selected < p.items.size() && !p.items[p.selected].header)
    s.set_pending(pending::ApplyProvider{p.items[p.selected].id});
  s.dirty = true;
  return false;
}
bool p_pp_nav(const KeyEvent& k, const AppState& s) {
  return s.provider_picker && !with_ctrl(k) &&
         (is(k, KeyCode::Up) || is(k, KeyCode::Down) || is(k, KeyCode::PageUp) || is(k, KeyCode::PageDown));
}
bool a_pp_nav(const KeyEvent& k, AppState& s) {
  auto& p = *s.provider_picker;
  if (is(k, KeyCode::Up)) p.step(false);
  if (is(k, KeyCode::Down)) p.step(true);
  if (is(k, KeyCode::PageUp)) p.page(false);
  if (is(k, KeyCode::PageDown)) p.page(true);
  s.dirty = true;
  return false;
}
bool p_pp_esc(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Esc) && s.provider_picker.has_value(); }
bool a_pp_esc(const KeyEvent&, AppState& s) {
  s.provider_picker.reset();
  s.dirty = true;
  return false;
}
bool p_mp_enter(const KeyEvent& k, const AppState& s) {
  return is(k, KeyCode::Enter) && !with_shift(k) && s.model_picker.has_value();
}
bool a_mp_enter(const KeyEvent&, AppState& s) {
  auto& p = *s.model_picker;
  auto rows = p.display_rows();
  s.dirty = true;
  // Rows that are not models fold or unfold their group, and the picker stays open.
  if (p.selected < rows.size() && rows[p.selected].kind != PickerRow::Kind::Model) {
    p.toggle_collapse();
    return false;
  }
  auto id = p.selected_model_id();
  // The detect entry is applied with the picker left open; choosing a model closes it.
  if (id && *id == catalog::kDetectId) {
    s.set_pending(pending::ApplyModel{*id});
    return false;
  }
  // p refers into the picker, so the id has to be taken before this reset.
  s.model_picker.reset();
  if (id) s.set_pending(pending::ApplyModel{*id});
  return false;
}

// 32 command_palette_toggle
bool p_cpal_toggle(const KeyEvent& k, const AppState&) { return configured("command_palette", "ctrl+p", k); }
bool a_cpal_toggle(const KeyEvent&, AppState& s) {
  s.command_palette_open = !s.command_palette_open;
  // Each opening starts with an empty query and the first row. Closing through this key keeps the
  // old query until then.
  if (s.command_palette_open) {
    s.command_palette_query.clear();
    s.command_palette_selected = 0;
  }
  s.push_notice(std::string("command palette: ") + (s.command_palette_open ? "open" : "closed"), 60);
  return false;
}

// 33 esc_force_send
bool p_esc_force(const KeyEvent& k, const AppState& s) {
  // Ranks ahead of esc_default, so that with messages queued the user is told that the interrupt
  // sends them.
  return is(k, KeyCode::Esc) && s.palette_matches.empty() && s.streaming && !s.steer_queue.empty();
}

// 34 toggle_docks
bool p_docks(const KeyEvent& k, const AppState&) { return dock_bit(k) != 0; }
bool a_docks(const KeyEvent& k, AppState& s) {
  std::string name;
  uint8_t bit = dock_bit(k, &name);
  // Flips one dock and keeps the others: a mask of 5 with bit 2 becomes 7, and the same key again
  // gives 5. The whole mask is saved, not the single dock.
  s.docks_visible ^= bit;
  prefs::set_key("docks_visible", int64_t{s.docks_visible});
  s.push_notice("dock " + name + ": " + ((s.docks_visible & bit) ? "on" : "off"), 60);
  return false;
}

// 35 esc_default
bool p_esc(const KeyEvent& k, const AppState& s) { return is(k, KeyCode::Esc) && s.palette_matches.empty(); }
bool a_esc(const KeyEvent&, AppState& s) {
  // A running response is stopped first, and the composer and the queue stay untouched. With
  // nothing running, Esc brings queued messages back, or clears the composer when none are queued.
  if (s.streaming || s.turn_running) {
    interrupt_request();
    return false;
  }
  if (s.steer_queue.empty()) {
    if (!s.composer.empty()) s.composer.replace("");
    s.dirty = true;
    return false;
  }
  // Queued messages come back as one text in the order they were queued: "a" and "b" become two
  // lines of a single message.
  std::string joined;
  for (size_t i = 0; i < s.steer_queue.size(); ++i) {
    if (i) joined += '\n';
    joined += s.steer_queue[i].text;
  }
  s.steer_queue.clear();
  s.composer.replace(joined);
  s.composer.prompt_bar = false;
  s.composer.steer_next = true;
  s.dirty = true;
  return false;
}

// 36 backspace
bool p_backspace(const KeyEvent& k, const AppState&) { return is(k, KeyCode::Backspace); }
bool a_backspace(const KeyEvent&, AppState& s) {
  // A held character is the one the user wants to delete, so it has to be in the text area first.
  // Otherwise the character before it would go.
  paste::flush_paste_burst_now(s, arrival(s));
  s.composer.textarea.backspace();
  s.dirty = true;
  return false;
}

// 37, 38 render and layout modes
bool p_render_mode(const KeyEvent& k, const AppState&) { return ctrl_char(k, 'g'); }
bool a_render_mode(const KeyEvent&, AppState& s) {
  s.render_raw = !s.render_raw;
  prefs::set_key("render_mode", s.render_raw ? "raw" : "rich");
  s.push_notice(s.render_raw ? "render: raw" : "render: rich", 60);
  return false;
}
bool p_layout_mode(const KeyEvent& k, const AppState&) { return ctrl_char(k, 'f'); }
bool a_layout_mode(const KeyEvent&, AppState& s) {
  s.layout_focus = !s.layout_focus;
  prefs::set_key("layout_mode", s.layout_focus ? "focus" : "normal");
  s.push_notice(std::string("layout: ") + (s.layout_focus ? "focus" : "normal"), 60);
  return false;
}

// 39 toggle_tool
bool p_toggle_tool(const KeyEvent& k, const AppState&) { return ctrl_char(k, 'o'); }
bool a_toggle_tool(const KeyEvent&, AppState& s) {
  auto* t = s.history.last_tool_result();
  // Without a tool result the key counts as unused and later bindings may take it.
  if (!t) return true;
  t->collapsed = !t->collapsed;
  s.dirty = true;
  return false;
}

// 40 diff_zone_nav
bool p_diff_nav(const KeyEvent& k, const AppState&) {
  // The bindings for command_palette and history_search rank earlier, so Ctrl+P and Ctrl+R arrive
  // here when those two are set to other keys.
  return ctrl_char(k, 'n') || ctrl_char(k, 'p') || ctrl_char(k, 'r') || ctrl_char(k, 'y');
}
bool a_diff_nav(const KeyEvent& k, AppState& s) {
  auto* t = s.history.last_tool_result_with_zone();
  if (!t || !t->diff) return true;
  auto& z = *t->diff;
  if (k.ch == 'n') z.select_next();
  if (k.ch == 'p') z.select_previous();
  if (k.ch == 'y') z.mark_selected(render::HunkMark::Accepted);
  if (k.ch == 'r') z.mark_selected(render::HunkMark::Rejected);
  s.dirty = true;
  return false;
}

// 41 char_input
bool p_char(const KeyEvent& k, const AppState&) { return is_char(k) && shift_at_most(k); }
bool a_char(const KeyEvent& k, AppState& s) {
  // Typing shows that the user has chosen to write, so the offered suggestions and the argument
  // hint go away.
  s.suggestions.reset();
  s.composer.hint.reset();
  // Characters go through the paste code with their arrival time, not straight into the composer,
  // because a fast run of them may be a paste.
  paste::handle_char_input(s, k.ch, arrival(s));
  return false;
}

// rewind_nav: placed before every binding that also takes its keys (Enter,
// Esc, arrows, j/k) so the open modal receives them.
bool p_rewind(const KeyEvent&, const AppState& s) { return s.rewind.has_value(); }
bool a_rewind(const KeyEvent& k, AppState& s) {
  auto& r = *s.rewind;
  if (is(k, KeyCode::Enter)) {
    if (r.selected < r.entries.size()) {
      // The position is copied before the reset, since r refers into the modal. Enter without an
      // entry to select leaves the modal open.
      auto pos = r.entries[r.selected].position;
      s.rewind.reset();
      s.set_pending(pending::Rewind{pos});
    }
  } else if (is(k, KeyCode::Up) || (is_char(k, 'k') && no_mod(k))) {
    // The selection stops at both ends of the list and does not wrap.
    if (r.selected > 0) --r.selected;
  } else if (is(k, KeyCode::Down) || (is_char(k, 'j') && no_mod(k))) {
    if (r.selected + 1 < r.entries.size()) ++r.selected;
  } else if (is(k, KeyCode::Esc)) {
    s.rewind.reset();
  } else {
    return true;
  }
  s.dirty = true;
  return false;
}

// The last number is the priority, lowest first; entries with equal numbers keep the order listed
// here. A new binding must rank ahead of each one that takes the same key and returns false, as
// enter_force_send at 25 does before enter at 30.
std::vector<KeyBinding> build() {
  return {
      {"ctrl_c", p_ctrl_c, a_ctrl_c, INT32_MIN},
      {"permission_dialog", p_perm, a_perm, 0},
      {"rewind_nav", p_rewind, a_rewind, 1},
      {"history_search_nav", p_hsearch_nav, a_hsearch_nav, 2},
      {"command_palette_nav", p_cpal_nav, a_cpal_nav, 3},
      {"picker_favorite", p_picker_fav, a_picker_fav, 4},
      {"picker_char", p_picker_char, a_picker_char, 5},
      {"f_key_suggestions", p_fkey, a_fkey, 5},
      {"picker_backspace", p_picker_bs, a_picker_bs, 5},
      {"picker_down", p_picker_down, a_picker_down, 5},
      {"picker_up", p_picker_up, a_picker_up, 5},
      {"picker_esc", p_picker_esc, a_picker_esc, 5},
      {"history_search", p_hsearch, a_hsearch, 6},
      {"steer_down_edit", p_steer_down, a_steer_down, 7},
      {"history_up", p_hist_up, a_hist_up, 7},
      {"history_down", p_hist_down, a_hist_down, 8},
      {"scroll_down", p_scroll_down, a_scroll_down, 8},
      {"scroll_bottom", p_scroll_bottom, a_scroll_bottom, 8},
      {"scroll_up", p_scroll_up, a_scroll_up, 8},
      {"shift_tab_mode", p_shift_tab, a_shift_tab, 10},
      {"palette_dismiss", p_pal_dismiss, a_pal_dismiss, 10},
      {"palette_enter", p_pal_enter, a_pal_enter, 10},
      {"palette_complete", p_pal_complete, a_pal_complete, 10},
      {"palette_down", p_pal_down, a_pal_down, 10},
      {"palette_up", p_pal_up, a_pal_up, 10},
      {"shift_enter", p_shift_enter, a_shift_enter, 20},
      {"enter_force_send", p_enter_force, a_force_send, 25},
      {"enter", p_enter, a_enter, 30},
      {"provider_picker_enter", p_pp_enter, a_pp_enter, 40},
      {"provider_picker_nav", p_pp_nav, a_pp_nav, 40},
      {"provider_picker_esc", p_pp_esc, a_pp_esc, 40},
      {"picker_enter", p_mp_enter, a_mp_enter, 40},
      {"command_palette_toggle", p_cpal_toggle, a_cpal_toggle, 45},
      {"esc_force_send", p_esc_force, a_force_send, 45},
      {"toggle_docks", p_docks, a_docks, 50},
      {"esc_default", p_esc, a_esc, 50},
      {"backspace", p_backspace, a_backspace, 50},
      {"toggle_render_mode", p_render_mode, a_render_mode, 50},
      {"toggle_layout_mode", p_layout_mode, a_layout_mode, 50},
      {"toggle_tool", p_toggle_tool, a_toggle_tool, 50},
      {"diff_zone_nav", p_diff_nav, a_diff_nav, 50},
      {"char_input", p_char, a_char, 50},
  };
}

}  // namespace

// Decides whether the key being routed may answer the dialog. It goes by when the key was read,
// not by when the loop gets to it, so a key typed before the question appeared is refused even if
// it is handled late.
bool deliberate_answer(const AppState& s) {
  // A dialog that has not been drawn yet cannot have been read by the user.
  if (!s.permission_dialog || !s.permission_dialog->drawn_at) return false;
  const Clock::time_point at = s.key_origin.at;
  if (!s.key_origin.alone) return false;
  if (at < *s.permission_dialog->drawn_at + kDialogGrace) return false;
  if (s.last_key_at && at - *s.last_key_at < kTypingGap) return false;
  const auto& b = s.paste_burst;
  // Recent input that looks like a paste also rules out an answer, even when this key arrived
  // alone in its read.
  if (b.active || !b.buffer.empty()) return false;
  if (s.paste_guard.should_suppress_enter(at)) return false;
  return true;
}

// May be called at any time: without a dialog, without a held key or before the typing gap has
// passed, it does nothing.
void settle_dialog(AppState& s, Clock::time_point now) {
  if (!s.permission_dialog || !s.permission_dialog->held) return;
  if (now - s.permission_dialog->held->at < kTypingGap) return;
  // The key is copied and the hold cleared before the answer is applied, because the answer may
  // destroy the dialog that holds it.
  KeyEvent key = s.permission_dialog->held->key;
  s.permission_dialog->held.reset();
  apply_answer(key, s);
}

KeyOrigin origin_of_read(const std::vector<tui::Event>& events, Clock::time_point at) {
  size_t presses = 0;
  for (auto& e : events) {
    auto* k = std::get_if<KeyEvent>(&e);
    // Releases are not counted; other events, such as a resize, are. A "y" and its release in one
    // read give 1 and count as alone, "yy" gives 2, and a lone release gives 0, so neither of
    // those counts as alone.
    presses += !(k && k->kind == tui::KeyKind::Release);
  }
  return KeyOrigin{at, presses == 1};
}

const std::vector<KeyBinding>& registry() {
  static const std::vector<KeyBinding> kRegistry = [] {
    auto v = build();
    // The sort has to be stable, because bindings that share a priority rely on their order in
    // build().
    std::stable_sort(v.begin(), v.end(), [](const KeyBinding& a, const KeyBinding& b) { return a.priority < b.priority; });
    return v;
  }();
  return kRegistry;
}

// Returns true when no action used the key. Predicates are tested one by one against the current
// state, so an action that returns true may change which later bindings apply. last_key_at is
// updated after the actions, since deliberate_answer compares the current key with the one before
// it.
bool route(const KeyEvent& key, AppState& state) {
  bool unused = true;
  for (const auto& b : registry()) {
    if (!b.predicate(key, state)) continue;
    if (!b.action(key, state)) {
      unused = false;
      break;
    }
  }
  // The next key measures its distance from this one (typing or not).
  if (state.key_origin.at != Clock::time_point{}) state.last_key_at = state.key_origin.at;
  return unused;
}

namespace keycombo {

// Splits at plus signs and ignores case, blanks and empty pieces: "Ctrl + P" gives the character p
// with kControl. Modifiers may stand before or after the key, the last key named wins, and text
// without a key gives nothing.
std::optional<Combo> parse(std::string_view text) {
  std::optional<Combo> key;
  uint8_t m = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t plus = text.find('+', i);
    std::string_view piece = text.substr(i, plus == std::string_view::npos ? std::string_view::npos : plus - i);
    // At the last piece the index moves past size(), which ends the loop.
    i = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    std::string p = trimmed(piece);
    if (p.empty()) continue;
    for (auto& c : p)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (p == "alt" || p == "option") {
      m |= tui::kAlt;
    } else if (p == "ctrl" || p == "control") {
      m |= tui::kControl;
    } else if (p == "shift") {
      m |= tui::kShift;
    } else if (p.size() >= 2 && p[0] == 'f' &&
               std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      unsigned n = 0;
      // Stops adding digits once the number is over 255, so a long run of them cannot overflow:
      // "f300" is refused, "f12" gives 12. A single "f" has no digits and is read as the letter.
      for (size_t j = 1; j < p.size() && n <= 255; ++j) n = n * 10 + unsigned(p[j] - '0');
      if (n > 255) return std::nullopt;
      key = Combo{KeyCode::F, 0, static_cast<uint8_t>(n), 0};
    } else {
      size_t pos = 0;
      char32_t c = tui::next_char(p, pos);
      // A piece of more than one character that is no known name, such as "enter", makes the whole
      // text invalid.
      if (pos != p.size()) return std::nullopt;
      key = Combo{KeyCode::Char, c, 0, 0};
    }
  }
  if (!key) return std::nullopt;
  // Set at the end, because each key piece creates a new Combo without modifiers.
  key->mods = m;
  return key;
}

bool matches(const Combo& combo, const KeyEvent& key) {
  if (combo.code != key.code) return false;
  if (combo.code == KeyCode::F && combo.f != key.f) return false;
  if (combo.code == KeyCode::Char && combo.ch != key.ch) return false;
  // Modifiers have to be the same, not just included: "ctrl+p" does not match Ctrl+Shift+P.
  return combo.mods == mods(key);
}

}  // namespace keycombo
}  // namespace vek::repl::keys
