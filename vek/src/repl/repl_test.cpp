/*
 * Exercises the REPL from single helpers up to the whole loop. Most tests put keys through
 * keys::route on a bare AppState and look at the composer, the pending action, the notices or a
 * drawn buffer. Arrival times are passed in as data, so most timing rules are tested without
 * sleeping. DialogHarness holds an open permission question; LoopHarness joins a scripted
 * provider, an engine and a screen in memory for run_loop on a second thread. Environment
 * variables, the model catalogue, the slash runner and the effort flag outlive a test, so a test
 * that sets one puts it back.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "util/interrupt.hpp"
#include "monitor/monitor.hpp"
#include "provider/fake_provider.hpp"
#include "provider/reasoning.hpp"
#include "commands/registry.hpp"
#include "render/status_bar.hpp"
#include "render/transcript.hpp"
#include "repl/desktop_ctl.hpp"
#include "repl/detection.hpp"
#include "repl/draw.hpp"
#include "repl/engine_events.hpp"
#include "repl/fullscreen.hpp"
#include "config/loaded_config.hpp"
#include "repl/keys.hpp"
#include "repl/prefs.hpp"
#include "repl/loop.hpp"
#include "repl/paste.hpp"
#include "repl/plan.hpp"
#include "repl/slash.hpp"
#include "repl/state.hpp"
#include "session/session.hpp"
#include "testing/test_support.hpp"
#include "tui/terminal.hpp"
#include "tui/vterm_screen.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace vek::repl {
namespace {

using namespace std::chrono_literals;
using tui::KeyCode;
using tui::KeyEvent;

KeyEvent ch(char32_t c, uint8_t m = 0) { return KeyEvent::chr(c, m); }
KeyEvent key(KeyCode k, uint8_t m = 0) { return KeyEvent::key(k, m); }

// Takes ASCII only, because each byte is routed as a character of its own. The stamps run ahead of
// the real clock: three letters end 150 ms after the call.
void type(AppState& s, std::string_view text) {
  // Keys far enough apart that the burst detector sees typing, not a paste.
  auto t = Clock::now();
  for (char c : text) {
    // 50 ms is well over the 8 ms that counts as fast, and the flush 20 ms after each key clears
    // the detector's pending character before the next one comes.
    t += 50ms;
    s.key_origin = KeyOrigin{t, true};
    keys::route(ch(static_cast<unsigned char>(c)), s);
    paste::flush_paste_if_due(s, t + 20ms);
  }
  // Cleared so that a key routed later by the test does not inherit the stamp of the last letter.
  s.key_origin = {};
}

// Null both when no action waits and when the waiting one is of another kind, so one ASSERT_TRUE
// checks both. The pointer leads into s.pending and is good until that changes.
template <class T>
const T* pending_as(const AppState& s) {
  return s.pending ? std::get_if<T>(&*s.pending) : nullptr;
}

// --- key combinations

TEST(Keycombo, ParsesAndRejects) {
  using keys::keycombo::Combo;
  using keys::keycombo::parse;
  struct Case {
    const char* text;
    std::optional<Combo> want;
  };
  // The Combo fields are key code, character, function-key number and modifiers. In the less plain
  // rows, ctrl+a+b keeps the last key and means ctrl+b, a lone f is a letter, f01 loses its
  // leading zero, and f256 is refused although f0 passes. The word for a modifier may be in either
  // case and have blanks around it.
  const Case cases[] = {
      {"Ctrl+R", Combo{KeyCode::Char, U'r', 0, tui::kControl}},
      {" ctrl + r ", Combo{KeyCode::Char, U'r', 0, tui::kControl}},
      {"control+r", Combo{KeyCode::Char, U'r', 0, tui::kControl}},
      {"ctrl+", std::nullopt},
      {"+", std::nullopt},
      {"f12", Combo{KeyCode::F, 0, 12, 0}},
      {"f0", Combo{KeyCode::F, 0, 0, 0}},
      {"f01", Combo{KeyCode::F, 0, 1, 0}},
      {"f256", std::nullopt},
      {"f", Combo{KeyCode::Char, U'f', 0, 0}},
      {"ctrl+enter", std::nullopt},
      {"cmd+k", std::nullopt},
      {"shift+a", Combo{KeyCode::Char, U'a', 0, tui::kShift}},
      {"ctrl+a+b", Combo{KeyCode::Char, U'b', 0, tui::kControl}},
      {"alt+1", Combo{KeyCode::Char, U'1', 0, tui::kAlt}},
      {"option+é", Combo{KeyCode::Char, U'é', 0, tui::kAlt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
  // The character is compared exactly. A terminal event that carries a capital A with Shift
  // therefore does not match shift+a, whose parsed character is the small letter.
  auto shift_a = *parse("shift+a");
  EXPECT_FALSE(keys::keycombo::matches(shift_a, ch(U'A', tui::kShift)));
  EXPECT_TRUE(keys::keycombo::matches(shift_a, ch(U'a', tui::kShift)));
}

TEST(KeyRegistry, HasEveryBindingInRoutingOrder) {
  const auto& reg = keys::registry();
  // Adding or removing a binding means changing this count, which forces a look at where the new
  // one stands in the order.
  ASSERT_EQ(reg.size(), 42u);
  EXPECT_STREQ(reg.front().name, "ctrl_c");
  EXPECT_STREQ(reg[1].name, "permission_dialog");
  // Neighbours may share a priority, so the check is "not greater" rather than "less". The ends
  // matter most: ctrl_c comes before the dialog, and char_input comes last so that bindings for
  // particular keys are offered a key before it can be typed as text.
  for (size_t i = 1; i < reg.size(); ++i) EXPECT_LE(reg[i - 1].priority, reg[i].priority) << reg[i].name;
  EXPECT_STREQ(reg.back().name, "char_input");
}

// --- Ctrl+C

TEST(CtrlC, DoublePressQuitsHintOtherwiseInterruptWhileStreaming) {
  AppState s;
  keys::route(ch('c', tui::kControl), s);
  EXPECT_FALSE(s.quit);
  ASSERT_FALSE(s.notices.empty());
  EXPECT_EQ(s.notices.back().text, "Press Ctrl+C again to exit");
  // Shown for the whole time a second press quits, not for a few frames.
  EXPECT_GE(uint64_t(s.notices.back().ticks) * prefs::tick_ms(), 800u - prefs::tick_ms());
  keys::route(ch('c', tui::kControl | tui::kShift), s);
  EXPECT_TRUE(s.quit) << "a second press within 800 ms leaves, Shift+Ctrl+C counts";

  // One millisecond past the 800 ms window, so this press counts as a first one again and must not
  // quit.
  AppState late;
  late.last_ctrl_c = Clock::now() - 801ms;
  keys::route(ch('c', tui::kControl), late);
  EXPECT_FALSE(late.quit);

  AppState busy;
  busy.streaming = true;
  // While `open` lives, an interrupt raised by the router reaches `turn`, so its stop request
  // shows whether the key interrupted anything.
  std::stop_source turn;
  util::interrupt::OpenTurn open(turn);
  keys::route(ch('c', tui::kControl), busy);
  EXPECT_TRUE(turn.stop_requested());
  EXPECT_FALSE(busy.last_ctrl_c) << "a press during a turn never arms the double press";
  EXPECT_FALSE(busy.quit);
}

// --- the permission dialog

struct DialogHarness {
  AppState s;
  permissions::ChoiceReceiver rx;
  Clock::time_point drawn;
  // The starting point is a dialog that would accept a deliberate answer: it was drawn ten seconds
  // ago, past any grace period, and its end has been seen. Tests then spoil one condition at a
  // time.
  DialogHarness() {
    // The sender moves into the dialog, so the answer comes through the dialog alone and the
    // harness keeps just the receiving end.
    auto [tx, r] = permissions::OneShot<permissions::PromptChoice>::make();
    rx = std::move(r);
    drawn = Clock::now() - 10s;
    s.permission_dialog = PermissionDialogState{std::move(tx), "bash(ls)", drawn};
    s.permission_dialog->detail = "ls\n";
    s.permission_dialog->tool = "bash";
    s.permission_dialog->always_rule = "Bash(ls)";
    s.permission_dialog->end_seen = true;
  }
  // One key pressed alone at `at`, then the typing gap left to pass.
  void press(const KeyEvent& k, Clock::time_point at) {
    s.key_origin = KeyOrigin{at, true};
    keys::route(k, s);
    s.key_origin = {};
    // An answer key is held until the typing gap has passed with no other key after it.
    // settle_dialog plays the tick that comes at that moment; without it the key would still be
    // waiting.
    keys::settle_dialog(s, at + keys::kTypingGap);
  }
  // Looks at the dialog before the channel, since an open question has sent nothing yet. A result
  // of nothing therefore means, in the tables below, that the question is still being asked.
  std::optional<permissions::PromptChoice> answer() {
    if (s.permission_dialog) return std::nullopt;
    return rx.recv();
  }
};

// While a turn runs but nothing streams (a tool runs, a question waits),
// Ctrl-C and Esc stop the turn; Ctrl-C also says no to an open dialog, and a
// second Ctrl-C in the turn leaves at once.
TEST(TurnKeys, CtrlCAndEscStopTheRunningTurn) {
  using permissions::PromptChoice;
  struct Case {
    KeyEvent k;
    bool dialog;
    std::optional<PromptChoice> answer;  // the dialog's answer
    bool stops;
  };
  // The last two rows differ on purpose. With a dialog open, Ctrl-C answers No and stops the turn
  // as well, while Esc answers No and leaves the turn running.
  const Case cases[] = {
      {ch('c', tui::kControl), false, std::nullopt, true},
      {key(KeyCode::Esc), false, std::nullopt, true},
      {ch('c', tui::kControl), true, PromptChoice::No, true},
      {key(KeyCode::Esc), true, PromptChoice::No, false},  // Esc only answers the dialog
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.k.code == KeyCode::Esc ? "esc" : "ctrl-c") << " dialog " << c.dialog);
    DialogHarness h;
    // Without a dialog the harness serves only as a source of stamped keys.
    if (!c.dialog) h.s.permission_dialog.reset();
    h.s.turn_running = true;
    h.s.streaming = false;
    std::stop_source turn;
    util::interrupt::OpenTurn open(turn);
    // A key pressed alone, after the typing gap, as a deliberate answer.
    h.press(c.k, Clock::now());
    EXPECT_EQ(turn.stop_requested(), c.stops);
    EXPECT_FALSE(h.s.quit);
    if (c.dialog) {
      EXPECT_EQ(h.answer(), c.answer);
    }
  }
  AppState twice;
  // No dialog is open here, so the two presses test the turn rule alone: the first asks the turn
  // to stop, the second sets both leave_now and quit.
  twice.turn_running = true;
  std::stop_source turn;
  util::interrupt::OpenTurn open(turn);
  keys::route(ch('c', tui::kControl), twice);
  EXPECT_FALSE(twice.leave_now);
  keys::route(ch('c', tui::kControl), twice);
  EXPECT_TRUE(twice.leave_now) << "the second press in a turn leaves";
  EXPECT_TRUE(twice.quit);
}

// An interrupted turn is marked as such in the transcript, as text.
TEST(TurnKeys, InterruptedTurnIsMarkedInterrupted) {
  for (bool interrupted : {false, true}) {
    AppState s;
    // turn_metrics_line gives nothing for a turn with no start time, so one is set to get a
    // closing line to check.
    s.turn_started = Clock::now();
    finish_turn(s, Result<void>{}, interrupted);
    ASSERT_FALSE(s.history.cells.empty());
    auto* info = std::get_if<render::SystemInfoCell>(&s.history.cells.back());
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->text.starts_with(interrupted ? "\xe2\x9c\xbb Interrupted after " : "\xe2\x9c\xbb Completed in "))
        << info->text;
    // The cell holds plain text; an escape byte here would mean that colouring had been stored in
    // the transcript.
    EXPECT_EQ(info->text.find('\x1b'), std::string::npos);
  }
}

TEST(PermissionDialog, DeliberateKeysAnswer) {
  using permissions::PromptChoice;
  struct Case {
    std::vector<KeyEvent> keys;
    std::optional<PromptChoice> want;
  };
  // Enter is a No, so a stray press of the usual confirming key grants nothing. The letter a only
  // moves to a confirmation: y then gives Always, while n goes back to the question, where a
  // further y is a plain Yes. Capitals count with or without the Shift flag.
  const Case cases[] = {
      {{ch('y')}, PromptChoice::Yes},
      {{ch('Y', tui::kShift)}, PromptChoice::Yes},
      {{ch('n')}, PromptChoice::No},
      {{ch('N')}, PromptChoice::No},
      {{key(KeyCode::Enter)}, PromptChoice::No},
      {{key(KeyCode::Esc)}, PromptChoice::No},
      {{ch('a')}, std::nullopt},  // asks to confirm the rule first
      {{ch('a'), ch('y')}, PromptChoice::Always},
      {{ch('A'), ch('Y')}, PromptChoice::Always},
      {{ch('a'), ch('n')}, std::nullopt},  // back to the question
      {{ch('a'), ch('n'), ch('y')}, PromptChoice::Yes},
  };
  for (const auto& c : cases) {
    DialogHarness h;
    auto at = h.drawn;
    // `at` moves on by two seconds before each press, so every key stands alone and neither the
    // grace period nor the previous key disqualifies it.
    for (const auto& k : c.keys) h.press(k, at += 2s);
    EXPECT_EQ(h.answer(), c.want) << c.keys.size();
    EXPECT_TRUE(h.s.composer.empty()) << "the answer key is not typed into the composer";
  }
  DialogHarness other;
  other.press(key(KeyCode::Up), other.drawn + 2s);
  EXPECT_TRUE(other.s.permission_dialog) << "other keys leave the question open";
}

TEST(PermissionDialog, AlwaysNamesTheRuleAndWantsAConfirmation) {
  DialogHarness h;
  h.press(ch('a'), h.drawn + 2s);
  ASSERT_TRUE(h.s.permission_dialog);
  EXPECT_TRUE(h.s.permission_dialog->confirming_always);
  // The question is drawn as the user would see it, because the rule has to be on screen before y
  // can save it.
  tui::Buffer buf(tui::Rect{0, 0, 80, 24});
  std::optional<CursorPos> cursor;
  draw_ui(buf, cursor, h.s);
  std::string all;
  for (auto& r : buf.rows()) all += r + "\n";
  EXPECT_NE(all.find("Bash(ls)"), std::string::npos) << all;
  EXPECT_NE(all.find("exact command"), std::string::npos) << all;
  EXPECT_NE(all.find("[y] save the rule"), std::string::npos) << all;

  DialogHarness none;
  // With no rule to save, a must not enter the confirmation; if it did, the y that follows would
  // answer Always instead of Yes.
  none.s.permission_dialog->always_rule.reset();
  none.press(ch('a'), none.drawn + 2s);
  none.press(ch('y'), none.drawn + 4s);
  EXPECT_EQ(none.answer(), permissions::PromptChoice::Yes) << "without a rule, a is no grant and y allows once";
}

TEST(PermissionDialog, TypingNeverAnswers) {
  struct Case {
    const char* why;
    // Changes the harness, the arrival time of the key, or both, so that one condition for a
    // deliberate answer fails.
    std::function<void(DialogHarness&, Clock::time_point&)> setup;
    bool typed = true;  // the key lands in the composer (a paste keeps it in its own buffer)
  };
  // Each row starts from a key five seconds after drawing, which would be accepted, and then
  // breaks it: 1 ms before drawing, 150 ms after it, 110 ms after another key, or 10 ms after a
  // paste. Clearing drawn_at stands for a dialog that no frame has shown yet.
  const Case cases[] = {
      {"read before the dialog was drawn", [](DialogHarness& h, auto& at) { at = h.drawn - 1ms; }},
      {"within the grace period after drawing", [](DialogHarness& h, auto& at) { at = h.drawn + 150ms; }},
      {"dialog never drawn",
       [](DialogHarness& h, auto& at) {
         h.s.permission_dialog->drawn_at.reset();
         at = Clock::now();
       }},
      {"right after another key", [](DialogHarness& h, auto& at) { h.s.last_key_at = at - 110ms; }},
      {"inside a paste burst", [](DialogHarness& h, auto&) { h.s.paste_burst.active = true; }, false},
      {"right after a paste", [](DialogHarness& h, auto& at) { h.s.paste_guard.at = at - 10ms; }},
  };
  for (char c : {'y', 'n', 'a'}) {
    for (const auto& cs : cases) {
      DialogHarness h;
      Clock::time_point at = h.drawn + 5s;
      cs.setup(h, at);
      h.s.key_origin = KeyOrigin{at, true};
      keys::route(ch(static_cast<unsigned char>(c)), h.s);
      // Ten seconds is far beyond the typing gap, so a key held as a possible answer would have
      // taken effect by now. The question still being open shows that the key was never taken as
      // one.
      keys::settle_dialog(h.s, at + 10s);
      EXPECT_TRUE(h.s.permission_dialog) << cs.why << " " << c << ": the question stays open";
      EXPECT_FALSE(h.s.permission_dialog && h.s.permission_dialog->confirming_always) << cs.why;
      // In the burst row the character sits in the paste buffer until a flush, so the composer
      // cannot be checked there.
      if (cs.typed) {
        EXPECT_EQ(h.s.composer.text(), std::string(1, c)) << cs.why << ": the typed key is kept";
      }
    }
    DialogHarness h;
    // The time is a good one; only the `alone` flag is false, so that flag by itself must be
    // enough to refuse the key.
    h.s.key_origin = KeyOrigin{h.drawn + 5s, false};
    keys::route(ch(static_cast<unsigned char>(c)), h.s);
    EXPECT_TRUE(h.s.permission_dialog) << "a key sharing its read with others";
  }
}

// A sentence typed while the dialog is up, from its first letter on: the
// first key waits out the typing gap, and the next one makes it typing.
TEST(PermissionDialog, ASentenceTypedIntoTheDialogGrantsNothing) {
  // The first and last sentences begin with a letter that is itself an answer, and the second has
  // an a in the middle, where it could open the confirmation.
  for (std::string_view sentence : {"you should try it", "please also make sure", "no way, and yes"}) {
    DialogHarness h;
    auto at = h.drawn + 3s;
    for (char c : sentence) {
      at += 110ms;  // about 9 characters a second
      h.s.key_origin = KeyOrigin{at, true};
      keys::route(ch(static_cast<unsigned char>(c)), h.s);
      h.s.key_origin = {};
      // The tick comes 100 ms after a key and the next key at 110 ms. The typing gap has to be
      // longer than that 100 ms, or the first y would answer before the second letter could mark
      // it as typing.
      keys::settle_dialog(h.s, at + 100ms);  // the ticks between keys
    }
    ASSERT_TRUE(h.s.permission_dialog) << sentence;
    EXPECT_FALSE(h.s.permission_dialog->confirming_always) << sentence;
    EXPECT_EQ(h.s.composer.text(), sentence) << "nothing typed is lost";
  }
}

TEST(PermissionDialog, AllowingWaitsForTheEndOfTheText) {
  DialogHarness h;
  std::string command;
  // Thirty lines plus the last one cannot fit in a dialog on a 24-row screen, so the dangerous
  // line starts out of sight.
  for (int i = 0; i < 30; ++i) command += "echo harmless\n";
  command += "touch pwned_lines";
  h.s.permission_dialog->detail = command;
  // Undoes the harness's shortcut: the dialog now has to learn from drawing that its end was
  // shown.
  h.s.permission_dialog->end_seen = false;
  h.s.streaming = true;
  // Drawing is part of the behaviour under test and not just a way to read the text, since y is
  // accepted only after a frame has shown the last row.
  auto draw = [&] {
    tui::Buffer buf(tui::Rect{0, 0, 80, 24});
    std::optional<CursorPos> cursor;
    draw_ui(buf, cursor, h.s);
    std::string all;
    for (auto& r : buf.rows()) all += r + "\n";
    return all;
  };
  std::string first = draw();
  EXPECT_EQ(first.find("touch pwned_lines"), std::string::npos) << first;
  EXPECT_NE(first.find("more rows below"), std::string::npos) << "the dialog says how much is hidden: " << first;
  auto at = h.drawn;
  h.press(ch('y'), at += 2s);
  EXPECT_TRUE(h.s.permission_dialog) << "y before the end was shown does not run the command";
  // End scrolls the text, but the scrolled rows still have to be drawn, hence the draw between
  // this key and the second y.
  h.press(key(KeyCode::End), at += 2s);
  std::string end = draw();
  EXPECT_NE(end.find("touch pwned_lines"), std::string::npos) << end;
  h.press(ch('y'), at += 2s);
  EXPECT_EQ(h.answer(), permissions::PromptChoice::Yes);
}

// --- Enter, steering and Esc

TEST(Enter, ClassifiesSubmissions) {
  struct Case {
    const char* text;
    size_t want_index;  // PendingAsync alternative
    std::string want_text;
  };
  // The indexes are positions in the PendingAsync variant, so reordering its alternatives changes
  // this table. Blanks around /models are ignored, yet "/exit " with a trailing blank is passed on
  // as a slash command. /ar and /auto-route are one action, while /arx is merely another command,
  // and a bare /settings is completed to "/settings show".
  const Case cases[] = {
      {"hello", 0, "hello"},
      {"/exit", 4, ""},
      {"/exit ", 2, "/exit "},
      {"  /models ", 5, ""},
      {"/model", 5, ""},
      {"/provider", 7, ""},
      {"/ar", 3, ""},
      {"/auto-route gpt", 3, ""},
      {"/arx", 2, "/arx"},
      {"/settings", 2, "/settings show"},
      {"/help x", 2, "/help x"},
  };
  for (const auto& c : cases) {
    AppState s;
    s.composer.insert(c.text);
    keys::route(key(KeyCode::Enter), s);
    ASSERT_TRUE(s.pending) << c.text;
    EXPECT_EQ(s.pending->index(), c.want_index) << c.text;
    if (auto* sub = pending_as<pending::Submit>(s)) { EXPECT_EQ(sub->text, c.want_text); }
    if (auto* sl = pending_as<pending::SlashCommand>(s)) { EXPECT_EQ(sl->text, c.want_text); }
    EXPECT_TRUE(s.composer.empty());
  }
}

TEST(Enter, HistoryOnceAndSlashNotRecorded) {
  AppState s;
  // The prompt is entered twice and recorded once; the slash command leaves no entry at all.
  for (const char* t : {"same", "same", "/help"}) {
    s.composer.insert(t);
    keys::route(key(KeyCode::Enter), s);
  }
  EXPECT_EQ(s.input_history, std::vector<std::string>{"same"});
}

TEST(Enter, PasteGuardTurnsEnterIntoNewline) {
  AppState s;
  s.composer.insert("pasted");
  // The two times bracket the guard: 50 ms after a paste Enter is still taken as part of it and
  // becomes a line feed, at 100 ms it sends. The line feed from the first Enter stays in the text
  // that is then sent.
  s.paste_guard.at = Clock::now() - 50ms;
  keys::route(key(KeyCode::Enter), s);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.composer.text(), "pasted\n");
  s.paste_guard.at = Clock::now() - 100ms;
  keys::route(key(KeyCode::Enter), s);
  ASSERT_TRUE(pending_as<pending::Submit>(s));
}

// Shift+Enter (as modified-key reports deliver it) and Ctrl+J start a new
// line; neither sends.
TEST(Enter, ShiftEnterAndCtrlJInsertANewline) {
  AppState s;
  s.composer.insert("one");
  auto shift_enter = key(KeyCode::Enter);
  shift_enter.mods = tui::kShift;
  keys::route(shift_enter, s);
  s.composer.insert("two");
  keys::route(ch('j', tui::kControl), s);
  s.composer.insert("three");
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.composer.text(), "one\ntwo\nthree");
}

TEST(Enter, SteersThenQueuesDuringATurn) {
  AppState s;
  s.streaming = true;
  // Enter on an empty composer with an empty queue switches steer_next off. "and docs" is
  // therefore queued with tier 2, and setting the flag again gives "fix tests" tier 0, which waits
  // for the next tool.
  s.composer.steer_next = true;
  keys::route(key(KeyCode::Enter), s);  // empty: later entries queue
  s.composer.insert("and docs");
  keys::route(key(KeyCode::Enter), s);
  s.composer.steer_next = true;
  s.composer.insert("fix tests");
  keys::route(key(KeyCode::Enter), s);
  EXPECT_FALSE(s.pending);
  // The queue keeps the order of entry; the tier decides when an item is sent, not where it
  // stands.
  ASSERT_EQ(s.steer_queue.size(), 2u);
  EXPECT_EQ(s.steer_queue[0], (SteerItem{"and docs", 2}));
  EXPECT_EQ(s.steer_queue[1], (SteerItem{"fix tests", 0}));
  EXPECT_EQ(s.notices.back().text, "Steer \xe2\x80\x94 sends after next tool");

  {
    std::stop_source turn;
    util::interrupt::OpenTurn open(turn);
    // The same key on an empty composer now does something else, because messages are waiting: it
    // interrupts the turn so that they go out sooner.
    keys::route(key(KeyCode::Enter), s);  // empty composer, queue waiting: force send
    EXPECT_TRUE(turn.stop_requested());
  }
  EXPECT_EQ(s.notices.back().text, "Interrupted \xe2\x80\x94 sending queued message now");

  // Down removes the newest item from the queue, so it cannot be sent while it is edited, and its
  // tier 0 comes back as steer_next.
  keys::route(key(KeyCode::Down), s);  // take the newest back for editing
  EXPECT_EQ(s.composer.text(), "fix tests");
  EXPECT_TRUE(s.composer.steer_next);
  EXPECT_EQ(s.steer_queue.size(), 1u);
}

// Automatic distillation waits while the user has input that has not run:
// text in the composer, typing held as a possible paste, queued steer text,
// and a prompt whose Enter came after the answer had streamed but before the
// turn ended (it waits as the pending action, the composer already empty).
TEST(Enter, InputThatHasNotRunHoldsBackDistillation) {
  struct Case {
    const char* what;
    std::function<void(AppState&)> setup;
    bool composer_empty, steer_empty;
  };
  const Case cases[] = {
      {"nothing typed", [](AppState&) {}, true, true},
      {"text in the composer", [](AppState& s) { type(s, "draft"); }, false, true},
      {"a key held as a possible paste",
       [](AppState& s) {
         s.key_origin = KeyOrigin{Clock::now(), true};
         keys::route(ch('d'), s);
         s.key_origin = {};
       },
       false, true},
      {"queued steer text",
       [](AppState& s) {
         s.streaming = true;
         type(s, "and docs");
         keys::route(key(KeyCode::Enter), s);
       },
       true, false},
      {"Enter after the answer streamed",
       [](AppState& s) {
         // Nothing streams here, so Enter sets the pending action instead of queueing. The
         // composer is already empty and steer_empty alone has to report the waiting prompt.
         type(s, "draft");
         keys::route(key(KeyCode::Enter), s);
       },
       true, false},
  };
  for (const auto& c : cases) {
    AppState s;
    c.setup(s);
    auto_distill::Gate gate;
    fill_input_gate(s, gate);
    EXPECT_EQ(gate.composer_empty, c.composer_empty) << c.what;
    EXPECT_EQ(gate.steer_empty, c.steer_empty) << c.what;
  }
}

TEST(Esc, InterruptsOrRecallsOrClears) {
  AppState busy;
  busy.streaming = true;
  {
    std::stop_source turn;
    util::interrupt::OpenTurn open(turn);
    keys::route(key(KeyCode::Esc), busy);
    EXPECT_TRUE(turn.stop_requested());
  }
  EXPECT_TRUE(busy.notices.empty()) << "an empty queue: interrupt only";

  AppState idle;
  // With no turn running, Esc takes back the whole queue at once, whatever the tiers, and joins
  // the texts with a line feed in queue order.
  idle.push_steer("one", 1);
  idle.push_steer("two", 2);
  keys::route(key(KeyCode::Esc), idle);
  EXPECT_EQ(idle.composer.text(), "one\ntwo");
  EXPECT_TRUE(idle.steer_queue.empty());
  // Two more presses must leave the composer empty; the test does not say what it holds between
  // them.
  keys::route(key(KeyCode::Esc), idle);
  keys::route(key(KeyCode::Esc), idle);
  EXPECT_TRUE(idle.composer.empty());
}

TEST(FileDrop, SubmitsTextFilesAndImages) {
  // Recognising an image reads the extension lists under the home folder and writes the defaults
  // when they are missing, so the test needs a home of its own.
  testing::TempHome home;
  testing::TempDir dir;
  testing::write_file(dir.path() / "notes.txt", "line \\n one\n");
  testing::write_file(dir.path() / "shot one.PNG", "png");
  {
    AppState s;
    // The working folder decides what counts as inside the project; a file in it is sent on the
    // first Enter.
    s.cwd = dir.path().string();
    s.composer.insert((dir.path() / "notes.txt").string());
    keys::route(key(KeyCode::Enter), s);
    auto* sub = pending_as<pending::Submit>(s);
    ASSERT_TRUE(sub) << s.pending->index();
    // The backslash and n in the file must arrive as two characters, not as a line break. The
    // file's own final line feed is kept and another is put before the closing fence, hence the
    // blank line.
    EXPECT_NE(sub->text.find("```\nline \\n one\n\n```"), std::string::npos) << sub->text;
    EXPECT_TRUE(s.input_history.empty());
  }
  {
    AppState s;
    s.cwd = dir.path().string();
    // Covers three things in one path: the quotes are removed, the blank inside survives, and the
    // capital extension still names an image.
    s.composer.insert("\"" + (dir.path() / "shot one.PNG").string() + "\"");
    keys::route(key(KeyCode::Enter), s);
    auto* img = pending_as<pending::SubmitContent>(s);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->text, "Analyze this image and describe what it shows.");
  }
  {
    AppState s;
    // The path starts with a slash, so once it is found not to be a file it is treated like any
    // other slash command.
    s.composer.insert(dir.path().string());
    keys::route(key(KeyCode::Enter), s);
    ASSERT_TRUE(pending_as<pending::SlashCommand>(s)) << "a folder is not a drop";
  }
  // A file outside the project, or reached through a link out of it, is
  // sent only after a second Enter on the same line.
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.txt", "top secret\n");
  std::filesystem::create_symlink(outside.path() / "secret.txt", dir.path() / "link.txt");
  // The link lies inside the project but its target does not, so the check has to follow the link
  // rather than compare the path as written.
  for (auto target : {outside.path() / "secret.txt", dir.path() / "link.txt"}) {
    AppState s;
    s.cwd = dir.path().string();
    s.composer.insert(target.string());
    keys::route(key(KeyCode::Enter), s);
    // The first Enter leaves the line as it was and starts nothing. The same line entered again
    // counts as consent and the content goes out.
    EXPECT_FALSE(s.pending) << target;
    EXPECT_EQ(s.composer.text(), target.string());
    keys::route(key(KeyCode::Enter), s);
    auto* sub = pending_as<pending::Submit>(s);
    ASSERT_TRUE(sub) << target;
    EXPECT_NE(sub->text.find("top secret"), std::string::npos);
  }
}

// --- history recall and reverse search

TEST(History, UpDownRecall) {
  AppState s;
  s.input_history = {"first", "second"};
  keys::route(key(KeyCode::Up), s);
  EXPECT_EQ(s.composer.text(), "second");
  keys::route(key(KeyCode::Up), s);
  // A third Up with two entries stays on the oldest instead of wrapping round to the newest.
  keys::route(key(KeyCode::Up), s);
  EXPECT_EQ(s.composer.text(), "first");
  keys::route(key(KeyCode::Down), s);
  EXPECT_EQ(s.composer.text(), "second");
  // Down past the newest entry leaves the history: the composer is emptied and the index cleared,
  // so the next Up starts from the newest again.
  keys::route(key(KeyCode::Down), s);
  EXPECT_TRUE(s.composer.empty());
  EXPECT_FALSE(s.history_index);
}

TEST(ReverseSearch, FindsOlderMatches) {
  AppState s;
  // The search runs from the newest entry back and ignores case, so "GIT" finds "git push" first.
  // Ctrl+R then passes over "make test" to "git status".
  s.input_history = {"git status", "make test", "git push"};
  keys::route(ch('r', tui::kControl), s);
  EXPECT_TRUE(s.reverse_search);
  EXPECT_TRUE(s.composer.empty());
  type(s, "GIT");
  EXPECT_EQ(s.composer.text(), "git push");
  keys::route(ch('r', tui::kControl), s);
  EXPECT_EQ(s.composer.text(), "git status");
  keys::route(ch('r', tui::kControl), s);
  EXPECT_EQ(s.composer.text(), "git status") << "no third match leaves the composer";
  // Typing adds to the query, making it "GIT s". "git status" matches and "git push" does not, so
  // the text stays where it is.
  type(s, " s");
  EXPECT_EQ(s.composer.text(), "git status");
  keys::route(key(KeyCode::Enter), s);
  EXPECT_FALSE(s.reverse_search);
  EXPECT_FALSE(s.pending) << "Enter keeps the match for editing";
  EXPECT_EQ(s.composer.text(), "git status");

  // Unlike Enter, Esc gives up the match: the composer ends empty, not with "make test" in it.
  keys::route(ch('r', tui::kControl), s);
  type(s, "make");
  keys::route(key(KeyCode::Esc), s);
  EXPECT_TRUE(s.composer.empty());
}

// --- pickers

TEST(ProviderPicker, CategoriesSelectionAndWrap) {
  auto p = ProviderPickerState::from_specs(
      "ollama", {{"auto", "Auto"}, {"openai", "OpenAI"}, {"ollama", "Ollama"}, {"groq", "Groq"}, {"foo", "Foo"}});
  // Headings are rows of the same list, marked with # here. The groups follow a fixed order that
  // differs from the order of the input, and a provider that fits no group, such as foo, falls
  // under Other.
  std::vector<std::string> shown;
  for (auto& it : p.items) shown.push_back(it.header ? "#" + it.label : it.id);
  EXPECT_EQ(shown, (std::vector<std::string>{"#Auto-Route", "auto", "#Offline / Local", "ollama", "#Paid", "openai",
                                             "#Free", "groq", "#Other", "foo"}));
  EXPECT_EQ(p.items[p.selected].id, "ollama");
  // Row 9 is the last of ten. One step down wraps to row 0, which is a heading and cannot be
  // selected, so the selection lands on row 1, auto.
  p.selected = 9;
  p.step(true);
  EXPECT_EQ(p.items[p.selected].id, "auto") << "wraps past the heading";

  // The current provider is not in the list, so the first selectable row is taken. A page down in
  // so short a list stops at the last entry and does not wrap.
  auto three = ProviderPickerState::from_specs("none", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  EXPECT_EQ(three.items[three.selected].id, "a");
  three.page(true);
  EXPECT_EQ(three.items[three.selected].id, "c");

  AppState s;
  // With nothing to choose, Enter must close the picker without reading a selected entry and
  // without leaving an action.
  s.provider_picker = ProviderPickerState::from_specs("x", {});
  keys::route(key(KeyCode::Enter), s);
  EXPECT_FALSE(s.provider_picker);
  EXPECT_FALSE(s.pending);
}

TEST(ModelPicker, FavouritesGroupsAndFile) {
  testing::TempHome home;
  // The source is global to the process and stays in force until the call at the end of the test
  // clears it.
  catalog::set_catalog_source([] {
    return std::vector<catalog::ModelEntry>{{"A1", "a1", "alpha"}, {"A2", "a2", "alpha"}, {"O1", "o1", "ollama"},
                                            {"Detect", std::string(catalog::kDetectId), "Detect"}};
  });
  // Valid JSON of the wrong shape: it must be read as no favourites, and toggling one later
  // replaces the file with an array.
  testing::write_file(home.path() / ".vek/favorites.json", "{\"a\": 1}");
  auto p = ModelPickerState::open();
  EXPECT_TRUE(p.favorites.empty()) << "an object is not a favourites list";
  // Row 0 is the heading of the alpha group, so rows 1 and 2 are a1 and a2. `selected` counts
  // displayed rows, headings included, while a row's own `index` leads into `items`.
  p.selected = 2;  // Group alpha, a1, a2 ...
  ASSERT_EQ(p.selected_model_id(), "a2");
  p.toggle_favorite();
  auto rows = p.display_rows();
  ASSERT_EQ(rows[0].kind, PickerRow::Kind::FavoritesHeader);
  size_t a2_rows = 0;
  // Once marked, a2 moves to the favourites section. Counting its rows makes sure that it does not
  // stay in its group as well.
  for (auto& r : rows)
    if (r.kind == PickerRow::Kind::Model && p.items[r.index].model_id == "a2") ++a2_rows;
  EXPECT_EQ(a2_rows, 1u) << "a favourite is listed only in its section";
  auto saved = nlohmann::json::parse(testing::read_file(home.path() / ".vek/favorites.json"));
  EXPECT_EQ(saved, nlohmann::json::array({"a2"}));

  // Collapse "ollama" through Enter on its heading; filtering shows it again.
  AppState s;
  s.model_picker = std::move(p);
  // The rows moved when the favourites section appeared, so the heading is looked up again instead
  // of being reached by a fixed number.
  auto r2 = s.model_picker->display_rows();
  for (size_t i = 0; i < r2.size(); ++i)
    if (r2[i].kind == PickerRow::Kind::Group && r2[i].provider == "ollama") s.model_picker->selected = i;
  // On a heading Enter folds the group and keeps the picker open; on a model it applies the choice
  // and closes it.
  keys::route(key(KeyCode::Enter), s);
  ASSERT_TRUE(s.model_picker);
  for (auto& r : s.model_picker->display_rows())
    if (r.kind == PickerRow::Kind::Model) { EXPECT_NE(s.model_picker->items[r.index].provider, "ollama"); }
  // The letter goes into the query. A folded group must not hide matches, so o1 shows although its
  // heading is still collapsed.
  keys::route(ch('o'), s);
  bool o1 = false;
  for (auto& r : s.model_picker->display_rows())
    if (r.kind == PickerRow::Kind::Model && s.model_picker->items[r.index].model_id == "o1") o1 = true;
  EXPECT_TRUE(o1);
  keys::route(ch('f'), s);
  EXPECT_EQ(s.model_picker->query, "o") << "'f' marks a favourite and is not typed";
  // Up from the first row wraps to the last one, which is o1 under the current filter, so the
  // Enter that follows picks it.
  keys::route(key(KeyCode::Up), s);  // wraps to the last row
  keys::route(key(KeyCode::Enter), s);
  auto* apply = pending_as<pending::ApplyModel>(s);
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->model, "o1");
  EXPECT_FALSE(s.model_picker);
  // Later tests in this process would otherwise see these four made-up models.
  catalog::set_catalog_source({});
}

// --- paste handling

TEST(Paste, BurstDecisions) {
  AppState s;
  // The times are passed in, so the test needs no sleep and does not depend on how fast the
  // machine is.
  auto t0 = Clock::now();
  paste::handle_char_input(s, 'a', t0);
  paste::handle_char_input(s, 'b', t0 + 100ms);
  EXPECT_EQ(s.composer.text(), "ab") << "typing 100 ms apart inserts at once";

  AppState fast;
  // The a goes in at once because nothing marks it as part of a paste yet. The b, 3 ms later,
  // starts the burst, and from there characters collect in the buffer.
  paste::handle_char_input(fast, 'a', t0);
  paste::handle_char_input(fast, 'b', t0 + 3ms);
  EXPECT_EQ(fast.composer.text(), "a");
  EXPECT_TRUE(fast.paste_burst.active);
  paste::handle_char_input(fast, 'c', t0 + 5ms);
  // This is 3 ms after c and inside the 8 ms pace, so more may follow. At 20 ms the gap is 15 ms,
  // and "bc" joins the a that was already there.
  paste::flush_paste_if_due(fast, t0 + 8ms);
  EXPECT_EQ(fast.composer.text(), "a") << "not yet quiet";
  paste::flush_paste_if_due(fast, t0 + 20ms);
  EXPECT_EQ(fast.composer.text(), "abc");
  EXPECT_TRUE(fast.paste_guard.at);
}

TEST(Paste, NormalisesTextAndPaths) {
  // The pair of carriage return and line feed becomes one line feed, not two, and a lone carriage
  // return also becomes one.
  EXPECT_EQ(paste::normalize_inserted_text("a\r\nb\rc"), "a\nb\nc");
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // The rows that give nothing are text of two words, a quote that is never closed, and the empty
  // string. Blanks around a quoted path are trimmed before the quotes are looked at.
  const Case cases[] = {
      {"\"/tmp/a b.png\"", "/tmp/a b.png"}, {"/tmp/a\\ b.png", "/tmp/a b.png"}, {"two words", std::nullopt},
      {"C:\\Users\\x.png", "C:\\Users\\x.png"}, {"  '/x/y'  ", "/x/y"}, {"'unclosed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paste::normalize_pasted_path(c.in), c.want) << c.in;

  AppState s;
  paste::handle_explicit_paste(s, "one\r\ntwo\rthree", Clock::now());
  EXPECT_EQ(s.composer.text(), "one\ntwo\nthree");
}

TEST(Paste, ImageExtensionsFromFiles) {
  testing::TempHome home;
  // This first call also creates defaults.toml, which the comparison a few lines down reads back.
  EXPECT_TRUE(paste::is_image_file("photo.PNG"));
  EXPECT_FALSE(paste::is_image_file("notes.txt"));
  EXPECT_FALSE(paste::is_image_file("Makefile"));
  EXPECT_EQ(testing::read_file(home.path() / ".vek/file_types/defaults.toml"), paste::kDefaultFileTypes);
  // Pins the length of the built-in text, so any edit to it has to change this number too.
  EXPECT_EQ(paste::kDefaultFileTypes.size(), 359u);
  EXPECT_FALSE(paste::is_image_file("shot.cr2"));
  // The same process answers differently right after the file appears, because the folder is read
  // on each call.
  testing::write_file(home.path() / ".vek/file_types/raw.toml", "image_extensions = [\"cr2\"]\n");
  EXPECT_TRUE(paste::is_image_file("shot.cr2"));
  // The file is valid but has no image list, so the built-in list is not used in its place and png
  // is gone. The entry from raw.toml still applies.
  testing::write_file(home.path() / ".vek/file_types/defaults.toml", "other = 1\n");
  EXPECT_FALSE(paste::is_image_file("a.png"));
  EXPECT_TRUE(paste::is_image_file("a.cr2"));
}

// --- state

TEST(State, SteerTiersAndCommit) {
  // drain_tier takes all items of one tier in the order they were queued and leaves the rest in
  // order: b and d come out, a and c remain.
  AppState s;
  for (auto [t, tier] : std::vector<std::pair<const char*, uint8_t>>{{"a", 2}, {"b", 1}, {"c", 2}, {"d", 1}})
    s.push_steer(t, tier);
  EXPECT_EQ(s.drain_tier(1), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(s.steer_queue, (std::vector<SteerItem>{{"a", 2}, {"c", 2}}));
  AppState q;
  q.push_steer("0", 0);
  q.push_steer("2a", 2);
  q.push_steer("2b", 2);
  // pop_front_tier takes just the oldest item of the tier, passing over the tier 0 item in front
  // of it.
  EXPECT_EQ(q.pop_front_tier(2), (SteerItem{"2a", 2}));
  EXPECT_EQ(q.steer_queue, (std::vector<SteerItem>{{"0", 0}, {"2b", 2}}));

  ComposerState c;
  c.insert("a\nb");
  // commit hands back the text and also resets the composer's flags, so the next entry starts with
  // its prompt bar on.
  c.prompt_bar = false;
  EXPECT_EQ(c.commit(), "a\nb");
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(c.prompt_bar);

  AppState p;
  // There is one slot for a pending action; the second call replaces the first and the prompt is
  // dropped.
  p.set_pending(pending::Submit{"x"});
  p.set_pending(pending::ApplyModel{"m"});
  EXPECT_TRUE(pending_as<pending::ApplyModel>(p));
  EXPECT_EQ(agent_mode_to_label(permissions::AgentMode::FastLocal), "[FAST]");
}

// --- engine events

TEST(EngineEvents, ThinkFilter) {
  struct Case {
    std::vector<std::string> deltas;
    std::vector<std::string> shown;
  };
  // What has been shown is never taken back. A tag that completes after visible text has gone out
  // stays visible, a block at the very start is swallowed together with the blank lines after it,
  // and only the first whole block within one delta is removed.
  const Case cases[] = {
      {{"Hi <thi", "nk>x</think>there"}, {"Hi <thi", "nk>x</think>there"}},
      {{"<think>abc", "def</think>\n\nAnswer"}, {"", "Answer"}},
      {{"A<think>x</think>B<think>y</think>C"}, {"AB<think>y</think>C"}},
  };
  for (const auto& c : cases) {
    // Both carry over from one delta to the next: they are what lets a block opened in one delta
    // be closed in another.
    std::string buf;
    bool in = false;
    for (size_t i = 0; i < c.deltas.size(); ++i) EXPECT_EQ(filter_think(buf, in, c.deltas[i]), c.shown[i]);
  }
}

TEST(EngineEvents, SuggestionsAreTakenFromTheAnswer) {
  auto [text, list] = extract_suggestions(
      "Answer\n<suggestions><s> one </s><s>one</s><s></s><s>a suggestion that is far too long to fit</s>"
      "</suggestions>\n");
  EXPECT_EQ(text, "Answer");
  // The names are trimmed before they are compared, so " one " and "one" are the same suggestion.
  // Empty ones are dropped, and the long one is cut to 24 characters.
  EXPECT_EQ(list, (std::vector<std::string>{"one", "a suggestion that is far"}));
  auto five = extract_suggestions("<suggestions><s>1</s><s>2</s><s>3</s><s>4</s><s>5</s></suggestions>");
  // At most four are kept, the number that fits the function-key hints offered.
  EXPECT_EQ(five.second.size(), 4u);

  AppState s;
  handle_engine_event({engine::EngineEvent::TextDelta{"Hi<suggestions><s>next</s></suggestions>"}}, s);
  // The block arrives as ordinary answer text; once the turn completes it has left the transcript
  // and sits in s.suggestions instead.
  handle_engine_event({engine::EngineEvent::TurnComplete{}}, s);
  EXPECT_EQ(s.history.last_model_response_plain(), "Hi");
  ASSERT_TRUE(s.suggestions);
  keys::route(key(KeyCode::F, 0), s);  // F0 is not a suggestion key
  auto f1 = key(KeyCode::F);
  // Suggestion keys count from one: F1 sends the first entry as a prompt, exactly as if it had
  // been typed.
  f1.f = 1;
  keys::route(f1, s);
  ASSERT_TRUE(pending_as<pending::Submit>(s));
  EXPECT_EQ(pending_as<pending::Submit>(s)->text, "next");
}

TEST(EngineEvents, MetricsLine) {
  AppState s;
  // All times are offsets from one instant, so the line can be compared as a whole.
  auto start = Clock::now();
  s.turn_started = start;
  s.first_delta_at = start + 850ms;
  s.first_answer_at = start + 2400ms;
  s.output_token_total = 1200;
  s.streamed_ms = 12000;
  s.streamed_tokens = 1200;
  s.usage_seen_turn = true;
  s.last_usage.cache_read = 300;
  // The rate comes from the streamed tokens and time, not from the length of the turn: 1200 tokens
  // in 12,000 ms make 100.0 a second, where 14.25 s would give about 84. The input count is still
  // unset here and shows as 0.
  EXPECT_EQ(turn_metrics_line(s, start + 14250ms),
            "\xe2\x9c\xbb Completed in 14.25s \xc2\xb7 TTFT 850ms \xc2\xb7 answer at 2.40s \xc2\xb7 0 in / 1200 out "
            "\xc2\xb7 100.0 tok/s \xc2\xb7 cache hit 300");
  s.last_usage.input = 5000;
  EXPECT_NE(turn_metrics_line(s, start + 14250ms)->find("5000 in / 1200 out"), std::string::npos);
  AppState none;
  EXPECT_FALSE(turn_metrics_line(none, start));

  // A tool round's tokens arrive with no streamed text; they are not set
  // against the short final round's time (which gave rates in the millions).
  AppState rounds;
  rounds.turn_started = Clock::now();
  handle_engine_event({engine::EngineEvent::Usage{10, 5000, 0, 0, 0}}, rounds);
  handle_engine_event({engine::EngineEvent::TextDelta{"done"}}, rounds);
  // Leaves a measurable streaming time between the text and the usage report, which the check for
  // at least 20 ms relies on.
  std::this_thread::sleep_for(20ms);
  handle_engine_event({engine::EngineEvent::Usage{10, 2, 0, 0, 0}}, rounds);
  handle_engine_event({engine::EngineEvent::TurnComplete{}}, rounds);
  EXPECT_EQ(rounds.streamed_tokens, 2u);
  EXPECT_GE(rounds.streamed_ms, 20u);
  auto line = turn_metrics_line(rounds, Clock::now());
  ASSERT_TRUE(line);
  // The totals still include both rounds, 5000 and 2 tokens; it is only the rate that leaves the
  // first round out.
  EXPECT_NE(line->find("5002 out"), std::string::npos) << *line;
  // Two tokens measure nothing: no rate at all.
  EXPECT_EQ(line->find(" tok/s"), std::string::npos) << *line;

  // A rate is shown only when measured over enough tokens and time.
  struct Case {
    uint64_t tokens, ms;
    const char* rate;  // nullptr: none shown
  } cases[] = {
      {175, 35, nullptr},   // a 35 ms turn (5000 tok/s) measures the pipe
      {5, 2000, nullptr},   // a handful of tokens
      {19, 1000, nullptr},
      {20, 1000, "20.0 tok/s"},
      {100, 249, nullptr},
      {100, 250, "400.0 tok/s"},
  };
  // A rate needs 20 tokens and 250 ms, both at once. 19 tokens in a second show none, and 100
  // tokens show none at 249 ms but 400.0 at 250 ms, which is 100 divided by a quarter second.
  for (const Case& c : cases) {
    AppState r;
    r.turn_started = start;
    r.first_delta_at = start + 10ms;
    r.output_token_total = c.tokens;
    r.streamed_tokens = c.tokens;
    r.streamed_ms = c.ms;
    auto text = turn_metrics_line(r, start + std::chrono::milliseconds(c.ms + 10));
    ASSERT_TRUE(text);
    if (c.rate) EXPECT_NE(text->find(c.rate), std::string::npos) << *text;
    else EXPECT_EQ(text->find("tok/s"), std::string::npos) << *text;
  }
}

// Every command the status hints advertise is one the registry knows.
TEST(StatusHints, NameRegisteredCommands) {
  std::vector<std::string> texts;
  render::StatusRecord r;
  r.mode_label = "BUILD";
  r.effort = "medium";
  for (const auto& seg : render::status_segments(r)) texts.push_back(seg.text);
  // The hints differ with and without an effort in force, so both forms are collected.
  r.effort.clear();
  for (const auto& seg : render::status_segments(r)) texts.push_back(seg.text);
  texts.push_back(render::classic_status_text("ASK", 300, false, "high", false));
  texts.push_back(render::classic_status_text("ASK", 300, false, "", false));
  size_t named = 0;
  for (const std::string& t : texts) {
    for (size_t at = t.find('/'); at != std::string::npos; at = t.find('/', at + 1)) {
      // A slash in the middle of a word, as between a provider and its model, is not a command. A
      // command starts the text or follows a blank, and ends at a blank or an escape byte.
      if (at > 0 && t[at - 1] != ' ') continue;
      size_t end = t.find_first_of(" \x1b", at);
      const std::string word = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_NE(commands::find_command(word), nullptr) << word << " in: " << t;
      ++named;
    }
  }
  // Without this count the loop would also pass if the hints named no command at all.
  EXPECT_GE(named, 4u);
  EXPECT_NE(commands::find_command(render::kEffortCommand.substr(0, render::kEffortCommand.find(' '))), nullptr);

  // The effort hint, typed as shown, answers with the setting in force
  // rather than an error.
  testing::TempHome home;
  testing::TempDir work;
  // No turn is run, so the provider is given no replies. The engine is here because the command
  // context needs one.
  engine::Engine engine(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                        permissions::PermissionRules{}, work.path(), config::IdentityConfig{});
  auto session = session::Session::create(work.path());
  config::LoadedConfig loaded;
  loaded.workdir = work.path();
  commands::Services services;
  std::ostringstream out, err;
  commands::CommandContext ctx{engine, session, loaded, services, out, err};
  ASSERT_TRUE(commands::handle_cmd(ctx, render::kEffortCommand).has_value());
  EXPECT_EQ(out.str().find("error"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("effort \x1b[36m"), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");
}

TEST(EngineEvents, DialogsAndAgents) {
  AppState s;
  // recv on the first channel tells an answered question from one that was closed without an
  // answer.
  auto [tx1, rx1] = permissions::OneShot<permissions::PromptChoice>::make();
  auto [tx2, rx2] = permissions::OneShot<permissions::PromptChoice>::make();
  // The event gets a copy of the sender, so the test drops its own right after. Otherwise the
  // first channel would still have a sender when the second question replaces the first.
  handle_engine_event({engine::EngineEvent::PermissionRequest{tx1, "first"}}, s);
  { auto drop = std::move(tx1); }
  handle_engine_event({engine::EngineEvent::PermissionRequest{tx2, "second"}}, s);
  EXPECT_EQ(s.permission_dialog->prompt, "second");
  EXPECT_FALSE(rx1.recv()) << "the replaced question's channel closes";

  using AS = engine::EngineEvent::AgentStatus;
  // The last number is the phase: 1 adds the agent, 0 updates its message and must keep the start
  // time, 2 removes it. A finish for an agent that is not listed changes nothing.
  handle_engine_event({AS{"a-1", "one", "start", 1}}, s);
  auto started = s.agent_status.at(0).started;
  handle_engine_event({AS{"a-1", "one", "step", 0}}, s);
  EXPECT_EQ(s.agent_status.at(0).started, started);
  EXPECT_EQ(s.agent_status.at(0).message, "step");
  handle_engine_event({AS{"nobody", "x", "", 2}}, s);
  EXPECT_EQ(s.agent_status.size(), 1u);
  handle_engine_event({AS{"a-1", "one", "", 2}}, s);
  EXPECT_TRUE(s.agent_status.empty());
  handle_engine_event({engine::EngineEvent::AgentResult{"agent-7", "helper", "done", false}}, s);
  // The id in the result is what follows the dash in "agent-7", and the false flag turns into the
  // status "success".
  auto& cell = std::get<ToolResultCell>(s.history.cells.back());
  EXPECT_EQ(cell.name, "subagent:helper");
  EXPECT_EQ(cell.output, "<subagent_result id=\"7\" status=\"success\">\ndone\n</subagent_result>");
}

// --- loop helpers

TEST(LoopHelpers, TicksAgeNoticesAndStripAnsi) {
  AppState s;
  // A notice lasts as many ticks as it was given. The first tick removes "short"; "long" has then
  // used 1 of 80, 78 more make 79, and the one after that takes it away.
  s.push_notice("short", 1);
  s.push_notice("long", 80);
  handle_tick(s);
  ASSERT_EQ(s.notices.size(), 1u);
  for (int i = 0; i < 78; ++i) handle_tick(s);
  EXPECT_EQ(s.notices.size(), 1u);
  handle_tick(s);
  EXPECT_TRUE(s.notices.empty());
  EXPECT_EQ(strip_ansi("\x1b[1;31mred\x1b[0m ok"), "red ok");
  // An escape byte that starts no bracket sequence is dropped alone and the letter after it stays.
  // The literal is split because \x1bb would be read as a single, longer hex number.
  EXPECT_EQ(strip_ansi("a\x1b" "b"), "ab");
}

TEST(LoopHelpers, TranscriptLinesBecomeTranscriptCellsAtTheNextTick) {
  AppState s;
  // No AppState is passed in, so the line waits outside it until a tick collects it; the state
  // that ticks next gets it.
  push_transcript_line("router: part#0 -> box [Illusion] model m");
  EXPECT_TRUE(s.history.cells.empty()) << "nothing before the tick";
  handle_tick(s);
  ASSERT_EQ(s.history.cells.size(), 1u);
  EXPECT_EQ(std::get<SystemInfoCell>(s.history.cells[0]).text, "router: part#0 -> box [Illusion] model m");
  EXPECT_TRUE(s.notices.empty()) << "a transcript line is not a passing notice";
  handle_tick(s);
  EXPECT_EQ(s.history.cells.size(), 1u) << "each line once";
}

TEST(LoopHelpers, FinishTurnReturnsSteerAndFlagsBlankAnswers) {
  AppState s;
  // Tier 0 waits for a tool to finish. No tool will follow once the turn is over, so finish_turn
  // moves the item to tier 1 to have it sent.
  s.push_steer("later", 0);
  s.streaming = true;
  s.turn_started = Clock::now();
  // Blanks and a line feed count as no answer, although the model did send text.
  s.history.add_model_delta("  \n");
  finish_turn(s, Result<void>{});
  EXPECT_EQ(s.steer_queue[0].tier, 1);
  EXPECT_FALSE(s.streaming);
  bool no_response = false;
  for (auto& c : s.history.cells)
    if (auto* e = std::get_if<ErrorCell>(&c)) no_response = e->text.starts_with("No response from model.");
  EXPECT_TRUE(no_response);
}

TEST(Detection, GenericBaseUrlServesOnlyItsOwnProvider) {
  // The variable is set for the whole process; both are unset again at the end so that later tests
  // do not pick up these addresses.
  util::env::set("BASE_URL", "http://127.0.0.1:9/v1");
  util::env::unset("OPEN_ROUTER_BASE_URL");
  // The name is put in capitals, a blank becomes an underscore, and a dot is dropped.
  EXPECT_EQ(detection::base_url_variable("Open Router"), "OPEN_ROUTER_BASE_URL");
  EXPECT_EQ(detection::base_url_variable("z.ai"), "ZAI_BASE_URL");
  EXPECT_FALSE(detection::base_url_for("Open Router", "openai")) << "another provider's key never goes there";
  EXPECT_EQ(detection::base_url_for("openai", "openai"), "http://127.0.0.1:9/v1");
  // The provider's own variable comes before the generic one, which is still set at this point.
  util::env::set("OPEN_ROUTER_BASE_URL", "http://127.0.0.1:8/v1");
  EXPECT_EQ(detection::base_url_for("Open Router", "openai"), "http://127.0.0.1:8/v1");
  util::env::unset("BASE_URL");
  util::env::unset("OPEN_ROUTER_BASE_URL");
}

// --- drawing

// The dialog as a terminal shows it: as wide as the terminal, every
// character of the command on some row (none cut with "…"), its controls as
// pictures, the rule "always" saves named before it is saved.
TEST(Draw, DialogShowsTheWholeCallAcrossTheTerminal) {
  const std::string command = "ls -la /tmp/lookin01/lookin02/lookin03/lookin04/lookin05/lookin06/lookin07/"
                              "lookin08/lookin09/lookin10/lookin11/lookin12/lookin13/lookin14/lookin15/lookin16"
                              "/lookin17/lookin18/lookin19; touch pwned_wide \x1b]0;T\x07";
  // The frame goes through the writer's bytes into an emulated terminal, so the test sees what the
  // escape output produces and not merely what the buffer holds.
  auto show = [&](int cols, int rows, AppState& s) {
    auto screen = std::make_unique<tui::testing::VtermScreen>(cols, rows);
    tui::FrameWriter writer(tui::Size{uint16_t(cols), uint16_t(rows)}, true);
    std::string bytes;
    writer.draw(
        [&](tui::Frame& f) {
          std::optional<CursorPos> cursor;
          draw_ui(f.buffer(), cursor, s);
        },
        bytes);
    screen->feed(bytes);
    return screen;
  };
  struct Case {
    int cols, rows;
  };
  for (const Case& c : {Case{200, 30}, Case{80, 24}, Case{40, 20}}) {
    AppState s;
    s.permission_dialog = PermissionDialogState{{}, "bash(...)", std::nullopt};
    s.permission_dialog->detail = command;
    s.permission_dialog->tool = "bash";
    s.permission_dialog->always_rule = "Bash(" + command + ")";
    auto screen = show(c.cols, c.rows, s);
    std::string joined;
    int box_rows = 0;
    for (int y = 0; y < c.rows; ++y) {
      std::string row = screen->row(y);
      // The box border takes three bytes in UTF-8 and the blank one more, hence the 4 below. Rows
      // without both borders are not part of the dialog.
      size_t l = row.find("\u2502 "), r = row.rfind(" \u2502");
      if (l == std::string::npos || r == std::string::npos || r <= l) continue;
      ++box_rows;
      // The rows are joined with nothing between them, so a command wrapped over several rows can
      // be found as one piece, and a character lost at a wrap would break the match.
      joined += row.substr(l + 4, r - l - 4);
    }
    // The escape byte and the bell must appear as their picture characters, so a command cannot
    // drive the terminal that displays it.
    std::string shown = command.substr(0, command.find('\x1b')) + "\u241b]0;T\u2407";
    EXPECT_NE(joined.find(shown), std::string::npos) << c.cols << ": " << joined;
    EXPECT_EQ(joined.find("\u2026"), std::string::npos) << "nothing is cut: " << joined;
    // At 40 columns the full line of controls does not fit and a shorter wording takes its place.
    EXPECT_NE(joined.find(c.cols >= 80 ? "[y] allow once  [a] always allow  [n/Esc] deny" : "y: once  a: always  n: deny"),
              std::string::npos)
        << joined;
    EXPECT_GT(box_rows, 2);
    // The box takes the terminal's width, less two columns each side.
    bool top = false;
    for (int y = 0; y < c.rows; ++y) {
      std::string row = screen->row(y);
      size_t l = row.find("\u256d"), r = row.find("\u256e");
      if (l == std::string::npos || r == std::string::npos || row.find("Permission Required") == std::string::npos)
        continue;
      top = true;
      // The 3 takes in the bytes of the right corner. Width is counted in columns, not bytes: 196
      // on a terminal of 200.
      EXPECT_EQ(tui::display_width(row.substr(l, r + 3 - l)), size_t(c.cols - 4)) << row;
    }
    EXPECT_TRUE(top);
  }
}

TEST(Draw, FrameShowsTranscriptComposerAndDialog) {
  AppState s;
  s.mode_label = "[BUILD]";
  s.provider = "fake";
  s.model = "m1";
  s.history.add_prompt("hello");
  s.history.add_model_delta("world");
  s.composer.insert("typing");
  tui::Buffer buf(tui::Rect{0, 0, 120, 30});
  std::optional<CursorPos> cursor;
  draw_ui(buf, cursor, s);
  std::string all;
  for (auto& r : buf.rows()) all += r + "\n";
  EXPECT_NE(all.find("❯ hello"), std::string::npos) << all;
  EXPECT_NE(all.find("world"), std::string::npos);
  EXPECT_NE(all.find("▎ typing"), std::string::npos);
  EXPECT_NE(all.find("BUILD"), std::string::npos) << all;
  EXPECT_NE(all.find("fake/m1"), std::string::npos) << all;
  ASSERT_TRUE(cursor);
  // The bar and the blank take two columns and "typing" six, so the cursor stands in column 8,
  // just after the last letter.
  EXPECT_EQ(cursor->x, 8);

  // The status bar shows the reasoning effort in force.
  const std::string saved_effort = reasoning::flags::effort();
  reasoning::flags::set_effort("high");
  tui::Buffer with_effort(tui::Rect{0, 0, 120, 30});
  draw_ui(with_effort, cursor, s);
  reasoning::flags::set_effort(saved_effort);
  std::string effort_rows;
  for (auto& r : with_effort.rows()) effort_rows += r + "\n";
  EXPECT_NE(effort_rows.find("◐ high · /reasoning"), std::string::npos) << effort_rows;

  // The dialog has no channel behind it; drawing needs only its texts.
  s.permission_dialog = PermissionDialogState{{}, "bash(ls -la)", std::nullopt};
  s.permission_dialog->always_rule = "Bash(ls -la)";
  tui::Buffer b2(tui::Rect{0, 0, 60, 20});
  draw_ui(b2, cursor, s);
  all.clear();
  for (auto& r : b2.rows()) all += r + "\n";
  EXPECT_NE(all.find("Permission Required"), std::string::npos) << all;
  EXPECT_NE(all.find("Allow bash to run this command?"), std::string::npos) << all;
  EXPECT_NE(all.find("bash(ls -la)"), std::string::npos) << all;
  EXPECT_NE(all.find("[y] allow once  [a] always allow  [n/Esc] deny"), std::string::npos) << all;
}

// Scrolling a transcript longer than 65,535 rows: one PageUp from the
// bottom shows the rows just above the bottom, not a row near 65,535.
TEST(Draw, ScrollingUpALongTranscriptStaysNearTheBottom) {
  AppState s;
  std::string answer;
  for (int i = 0; i < 100000; ++i) answer += "row " + std::to_string(i) + "\n";
  s.history.add_model_delta(answer);
  tui::Buffer buf(tui::Rect{0, 0, 80, 30});
  std::optional<CursorPos> cursor;
  draw_ui(buf, cursor, s);
  // While auto_scroll is on, drawing sets s.scroll to the bottom, so a frame has to come first to
  // learn where that is.
  const uint64_t bottom = s.scroll;
  EXPECT_GT(bottom, 99000u);
  s.auto_scroll = false;
  // Scrolling by hand means switching auto_scroll off as well, or the next frame would go back to
  // the bottom.
  s.scroll = bottom - 10;
  draw_ui(buf, cursor, s);
  EXPECT_EQ(s.scroll, bottom - 10);
  std::string all;
  for (auto& r : buf.rows()) all += r + "\n";
  // "row 9997" matches rows 99970 to 99979, near the end. "row 6547" would match 65470 to 65479,
  // where a position held in 16 bits would have ended up.
  EXPECT_NE(all.find("row 9997"), std::string::npos) << all;
  EXPECT_EQ(all.find("row 6547"), std::string::npos) << all;
}

// Scrolled up, a resize keeps the text at the top of the view there (the
// rows are counted again at the new width, so the old row number would
// show another place).
TEST(Draw, ResizeKeepsTheScrolledPlace) {
  AppState s;
  std::string answer;
  for (int i = 0; i < 400; ++i) {
    // Each line is longer than the widest view, so it wraps at every width tried, and each word is
    // unique and can mark a place.
    for (int k = 0; k < 25; ++k) answer += fmt::format("w{}_{} ", i, k);
    answer += "\n";
  }
  s.history.add_prompt("many words");
  s.history.add_model_delta(answer);
  std::optional<CursorPos> cursor;
  // Draws a frame, which may move s.scroll to suit the new width, and then wraps the transcript
  // afresh to name the row at that position. The kept rows and the fresh ones must agree.
  auto top_row = [&](uint16_t width) {
    tui::Buffer buf(tui::Rect{0, 0, width, 30});
    draw_ui(buf, cursor, s);
    std::vector<std::string> fresh;
    for (const auto& l : render::build_transcript(s.history.cells, s.render_raw))
      for (const auto& r : tui::wrap(l, width)) fresh.push_back(r.plain());
    return fresh.at(s.scroll);
  };
  // This call is made for its effect: it leaves s.scroll at the bottom, from which the next lines
  // count back.
  top_row(120);
  s.auto_scroll = false;
  s.scroll -= 57;  // PageUp, twice
  const std::string before = top_row(120);
  // The first word of the top row is the anchor. At other widths it may stand in the middle of a
  // row, so the loop looks for it anywhere in that row.
  const std::string first_word = before.substr(0, before.find(' '));
  ASSERT_EQ(first_word.front(), 'w');
  for (uint16_t width : {60, 33, 119, 60}) {
    SCOPED_TRACE(width);
    const std::string after = top_row(width);
    EXPECT_NE(after.find(first_word), std::string::npos) << after;
  }
  // Back at the first width, the same row as before the resizes.
  EXPECT_EQ(top_row(120), before);
  EXPECT_FALSE(s.auto_scroll);
}

// The transcript rows a frame shows, kept between frames, against the
// transcript rendered afresh: after each change the screen's transcript
// rows are the fresh rows from the scroll position on.
TEST(Draw, TranscriptRowsFollowChangesBetweenFrames) {
  AppState s;
  std::string answer;
  for (int i = 0; i < 300; ++i)
    answer += "row " + std::to_string(i) + (i % 9 == 0 ? " with a long tail of words that wraps at narrow widths" : "") + "\n";
  s.history.add_prompt("show me rows");
  s.history.add_model_delta(answer);
  uint16_t width = 80;
  struct Frame {
    const char* what;
    std::function<void(AppState&, uint16_t&)> apply;
  };
  // The steps build on one another: state and width carry over, so "raw" is drawn at width 50 and
  // scrolled up. Each step changes something that could make rows kept from the last frame out of
  // date.
  const std::vector<Frame> frames = {
      {"following the bottom", [](AppState&, uint16_t&) {}},
      {"a page up", [](AppState& a, uint16_t&) { a.auto_scroll = false; a.scroll -= 10; }},
      {"deltas while scrolled up", [](AppState& a, uint16_t&) { a.history.add_model_delta("more\n```\nfenced\n"); }},
      {"narrower", [](AppState&, uint16_t& w) { w = 50; }},
      {"raw", [](AppState& a, uint16_t&) { a.render_raw = true; }},
      {"the top", [](AppState& a, uint16_t&) { a.scroll = 0; }},
      {"a cell cut off above the view", [](AppState& a, uint16_t&) { a.history.cells.erase(a.history.cells.begin()); }},
      {"following again after a delta",
       [](AppState& a, uint16_t&) { a.auto_scroll = true; a.history.add_model_delta("last words\n"); }},
  };
  std::optional<CursorPos> cursor;
  std::optional<std::ptrdiff_t> area_top;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    f.apply(s, width);
    tui::Buffer buf(tui::Rect{0, 0, width, 30});
    draw_ui(buf, cursor, s);
    std::vector<std::string> fresh;
    for (const auto& l : render::build_transcript(s.history.cells, s.render_raw))
      for (const auto& r : tui::wrap(l, width)) fresh.push_back(r.plain());
    // Guards the lookups below: a scroll position past the end would read outside the fresh rows.
    ASSERT_LT(s.scroll, fresh.size());
    std::vector<std::string> screen;
    // Buffer rows are padded to the full width, while freshly wrapped rows are not, so the
    // trailing blanks go before the comparison.
    for (auto r : buf.rows()) screen.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
    // The first frame (the bottom of a full transcript) finds where the
    // transcript area begins; every later frame shows the row at the
    // scroll position there.
    if (!area_top) {
      auto found = std::find(screen.begin(), screen.end(), fresh[s.scroll]);
      ASSERT_NE(found, screen.end()) << "row " << s.scroll << ": " << fresh[s.scroll];
      area_top = found - screen.begin();
    }
    auto top = screen.begin() + *area_top;
    // Compare the rows above the last (the jump hint may cover it).
    for (size_t i = 0; i + 1 < 10; ++i)
      EXPECT_EQ(top[static_cast<std::ptrdiff_t>(i)], fresh[s.scroll + i]) << "row " << s.scroll + i;
  }
}

// --- the loop end to end against a scripted provider

class BufferScreen : public Screen {
 public:
  // The frame is built without the lock, which is taken only to publish the rows. The loop draws
  // on its own thread while the test reads.
  Result<void> draw(const DrawFn& fn) override {
    tui::Buffer buf(tui::Rect{0, 0, 80, 24});
    std::optional<CursorPos> cursor;
    fn(buf, cursor);
    std::lock_guard l(m_);
    rows_ = buf.rows();
    ++frames_;
    return {};
  }
  Result<void> clear() override { return {}; }
  // Builds the text under the same lock, so a reader gets one whole frame and never parts of two.
  std::string text() {
    std::lock_guard l(m_);
    std::string all;
    for (auto& r : rows_) all += r + "\n";
    return all;
  }

 private:
  std::mutex m_;
  std::vector<std::string> rows_;
  int frames_ = 0;
};

// The order of the members matters. The temporary home comes first, so it is in place before the
// session and engine are made and outlasts them, and `session` reads `work`, which has to be built
// before it.
struct LoopHarness {
  testing::TempHome home;
  testing::TempDir work;
  // Borrowed: the engine owns the provider, and the pointer is kept to count the calls made to it.
  provider::FakeProvider* fake = nullptr;
  std::unique_ptr<engine::Engine> engine;
  session::Session session = session::Session::create(work.path());
  AppState app;
  BufferScreen screen;
  InputChannel::Sender keys_tx;
  InputChannel::Receiver keys_rx;

  explicit LoopHarness(std::vector<provider::FakeReply> script) {
    auto p = std::make_unique<provider::FakeProvider>(std::move(script));
    fake = p.get();
    permissions::PermissionRules rules;
    engine = std::make_unique<engine::Engine>(std::move(p), rules, work.path(), config::IdentityConfig{});
    // The engine's own console output is swallowed, so it does not mix with the test's.
    engine->set_console(engine::Console{[](std::string_view) {}, [](std::string_view) {}});
    // Connects the engine to the app: what a turn reports arrives in app.events_rx, where the loop
    // or a test takes it out.
    engine->set_ui_sender(app.events_tx);
    auto [tx, rx] = InputChannel::make();
    keys_tx = std::move(tx);
    keys_rx = std::move(rx);
  }
  void send(KeyEvent k) { keys_tx.send(InputItem{k, KeyOrigin{Clock::now(), true}}); }
  // Sends with 12 ms between keys, above the 8 ms that marks a paste. The real pause is needed
  // because send() stamps each key with the present.
  void send_text(std::string_view t) {
    for (char c : t) {
      send(ch(static_cast<unsigned char>(c)));
      std::this_thread::sleep_for(12ms);
    }
  }
  // Looks at the screen every 5 ms and gives up at the limit, so a broken loop fails the check
  // instead of hanging the test there.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (screen.text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(Loop, RunsATurnAndQuitsOnDoubleCtrlC) {
  LoopHarness h({provider::FakeReply::text({"Hello ", "from the model"})});
  Result<void> result;
  // From here until join the loop's thread owns h.app and h.session; the test touches just the key
  // channel and the screen, which are made for two threads.
  std::thread loop([&] {
    LoopContext ctx{*h.engine, h.session, h.screen, h.keys_rx, nullptr, {}};
    result = run_loop(h.app, ctx);
  });
  h.send_text("hi there");
  h.send(key(KeyCode::Enter));
  EXPECT_TRUE(h.wait_for("Hello from the model")) << h.screen.text();
  // The turn has to be over before Ctrl+C is sent. During a turn the first press would interrupt
  // it instead of arming the exit.
  EXPECT_TRUE(h.wait_for("Completed in"));
  h.send(ch('c', tui::kControl));
  h.send(ch('c', tui::kControl));
  // Joined before the result, the calls and the session are read, since the loop's thread writes
  // them.
  loop.join();
  EXPECT_TRUE(result);
  ASSERT_EQ(h.fake->calls().size(), 1u);
  EXPECT_EQ(h.session.last_user_text(), "hi there");
}

// Enter pressed after an answer has streamed but before its turn has ended
// leaves the prompt as the loop's pending action (the composer already
// empty). It runs once the turn has ended, without waiting for another key:
// the loop starts here with such an action waiting and no key to come.
TEST(Loop, AnActionLeftWhenATurnEndsRunsWithoutAnotherKey) {
  LoopHarness h({provider::FakeReply::text({"second ", "answer"})});
  h.app.set_pending(pending::Submit{"sent as the turn ended"});
  // Atomic because this thread sets it while the loop's thread reads it through stop_requested. It
  // ends the loop without a key, which would spoil the point of the test.
  std::atomic<bool> stop{false};
  Result<void> result;
  std::thread loop([&] {
    LoopContext ctx{*h.engine, h.session, h.screen, h.keys_rx, nullptr, [&] { return stop.load(); }};
    result = run_loop(h.app, ctx);
  });
  EXPECT_TRUE(h.wait_for("second answer")) << h.screen.text();
  EXPECT_TRUE(h.wait_for("Completed in"));
  stop = true;
  loop.join();
  EXPECT_TRUE(result);
  ASSERT_EQ(h.fake->calls().size(), 1u);
  EXPECT_EQ(h.session.last_user_text(), "sent as the turn ended");
}

// Keys are judged by when they arrived, not by when the loop handled them.
// Here every key has waited in the channel (as behind a slow frame) and is
// handled at once: text that came in one read is a paste, text typed key by
// key is typing, and an Enter that came well after either sends it; an
// Enter that came within the paste guard of a paste is a newline.
TEST(Loop, QueuedKeysAreJudgedByTheirArrival) {
  struct Case {
    const char* what;
    bool one_read;                      // the text came in one read
    std::chrono::milliseconds key_gap;  // between typed keys
    std::chrono::milliseconds enter_after;
    bool sends;
  } cases[] = {
      {"pasted in one read, Enter 300 ms later", true, 0ms, 300ms, true},
      {"typed, Enter 300 ms later", false, 40ms, 300ms, true},
      {"typed fast, Enter 100 ms later", false, 3ms, 100ms, true},
      {"pasted in one read, Enter 20 ms later", true, 0ms, 20ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopHarness h({provider::FakeReply::text({"tool ran"})});
    // Far enough back that all the stamps lie in the past, so the loop finds the keys queued and
    // has to go by their stamps.
    auto at = Clock::now() - 5s;
    for (char c2 : std::string_view("run tool")) {
      h.keys_tx.send(InputItem{ch(static_cast<unsigned char>(c2)), KeyOrigin{at, !c.one_read}});
      at += c.key_gap;
    }
    // `at` is already one gap past the last key, so the fast typist's Enter comes 103 ms after the
    // final letter. That is outside the paste guard, while the 20 ms of the last case is inside
    // it.
    h.keys_tx.send(InputItem{key(KeyCode::Enter), KeyOrigin{at + c.enter_after, true}});
    std::atomic<bool> stop{false};
    Result<void> result;
    std::thread loop([&] {
      LoopContext ctx{*h.engine, h.session, h.screen, h.keys_rx, nullptr, [&] { return stop.load(); }};
      result = run_loop(h.app, ctx);
    });
    if (c.sends) {
      EXPECT_TRUE(h.wait_for("tool ran")) << h.screen.text();
      EXPECT_TRUE(h.wait_for("Completed in"));
    } else {
      // Nothing will appear to wait for, so the loop gets 300 ms in which a prompt sent by mistake
      // would show up as a call.
      std::this_thread::sleep_for(300ms);
    }
    stop = true;
    loop.join();
    EXPECT_TRUE(result);
    if (c.sends) {
      ASSERT_EQ(h.fake->calls().size(), 1u);
      EXPECT_EQ(h.session.last_user_text(), "run tool");
    } else {
      EXPECT_TRUE(h.fake->calls().empty());
      // The text and the line feed are both still in the composer: the Enter was taken as part of
      // the paste, not lost.
      EXPECT_EQ(h.app.composer.text(), "run tool\n");
    }
  }
}

}  // namespace
}  // namespace vek::repl

namespace vek::repl {
namespace {

TEST(Loop, ModeLabelFollowsTheModeInForce) {
  LoopHarness h({});
  LoopContext ctx{*h.engine, h.session, h.screen, h.keys_rx, nullptr, {}};
  h.engine->set_agent_mode(permissions::AgentMode::Yolo);
  // The label is made wrong on purpose. The toggle must start from the engine's mode, Yolo, and
  // write the label anew.
  h.app.mode_label = "[STALE]";
  PendingAsync toggle = pending::ToggleMode{};
  ASSERT_TRUE(run_simple_pending(h.app, ctx, toggle));
  EXPECT_EQ(h.engine->agent_mode(), permissions::AgentMode::Ask);
  EXPECT_EQ(h.app.mode_label, "[ASK]");
  // The mode is changed behind the app's back again; from Review the toggle goes on to the mode
  // labelled FAST.
  h.engine->set_agent_mode(permissions::AgentMode::Review);
  ASSERT_TRUE(run_simple_pending(h.app, ctx, toggle));
  EXPECT_EQ(h.app.mode_label, "[FAST]");
  // A slash command that changed the mode shows the new one too.
  slash::set_runner([](slash::Context& c, std::string_view) -> Result<bool> {
    c.engine.set_agent_mode(permissions::AgentMode::Plan);
    // Written to standard output directly, as a command may do. The output has to be caught, freed
    // of its escapes and its last line feed, and put in the command's cell.
    std::printf("\x1b[1mmode\x1b[0m changed\n");
    return false;
  });
  PendingAsync cmd = pending::SlashCommand{"/mode plan"};
  ASSERT_TRUE(run_simple_pending(h.app, ctx, cmd));
  // The replacement runner is global and would otherwise answer the slash commands of the tests
  // that follow.
  slash::set_runner({});
  EXPECT_EQ(h.app.mode_label, "[PLAN]");
  auto& run = std::get<CommandRunCell>(h.app.history.cells.back());
  EXPECT_EQ(run.command, "/mode plan");
  EXPECT_EQ(run.output, "mode changed") << "printed output is captured without its escapes";
}

TEST(Loop, SlashCommandsRunThroughTheRegistryWithSecretsMasked) {
  LoopHarness h({});
  LoopContext ctx{*h.engine, h.session, h.screen, h.keys_rx, nullptr, {}};
  PendingAsync help = pending::SlashCommand{"/help"};
  ASSERT_TRUE(run_simple_pending(h.app, ctx, help));
  auto& run = std::get<CommandRunCell>(h.app.history.cells.back());
  EXPECT_EQ(run.command, "/help");
  EXPECT_NE(run.output.find("/model"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);

  // This goes through the composer and Enter, unlike /help above, so the echo of the typed line is
  // covered as well as the command's own cell.
  h.app.composer.insert("/switch groq sk-very-secret");
  keys::route(key(KeyCode::Enter), h.app);
  ASSERT_TRUE(h.app.pending);
  ASSERT_TRUE(run_simple_pending(h.app, ctx, *h.app.pending));
  // Looks through the whole transcript, since the key could show in either the prompt cell or the
  // command cell; other kinds of cell are passed over.
  for (auto& cell : h.app.history.cells) {
    std::visit([](auto& c) {
      using T = std::decay_t<decltype(c)>;
      if constexpr (std::is_same_v<T, PromptCell>) { EXPECT_EQ(c.text.find("sk-very-secret"), std::string::npos) << c.text; }
      if constexpr (std::is_same_v<T, CommandRunCell>) { EXPECT_EQ(c.command.find("sk-very-secret"), std::string::npos); }
    }, cell);
  }
}

// "/rewind" alone opens the modal over the conversation's prompts; the
// modal's Enter leaves the rewind to the loop, which truncates.
TEST(Loop, SlashRewindOpensTheModalAndItsEnterRewinds) {
  LoopHarness h({});
  LoopContext ctx{*h.engine, h.session, h.screen, h.keys_rx, nullptr, {}};
  auto enter_line = [&](std::string_view text) {
    // The slot is cleared first, so that an action found afterwards comes from this Enter and not
    // from an earlier one.
    h.app.pending.reset();
    h.app.composer.replace(std::string(text));
    keys::route(key(KeyCode::Enter), h.app);
  };

  enter_line("/rewind");  // nothing said yet
  ASSERT_TRUE(h.app.pending);
  EXPECT_TRUE(std::holds_alternative<pending::OpenRewind>(*h.app.pending));
  // With no prompts to list, the modal stays closed and a notice says why.
  ASSERT_TRUE(run_simple_pending(h.app, ctx, *h.app.pending));
  EXPECT_FALSE(h.app.rewind);
  ASSERT_FALSE(h.app.notices.empty());
  EXPECT_EQ(h.app.notices.back().text, "Nothing to rewind yet");

  for (const char* prompt : {"first question", "second\nwith a second line"}) {
    // Each prompt goes into both the session, which the rewind truncates, and the transcript. No
    // turn is run, so nothing makes a checkpoint.
    h.session.push_user(prompt);
    h.app.history.add_prompt(prompt);
    h.session.push_assistant("answer", {});
  }
  struct Step {
    std::string line;
    bool opens;
  };
  // Blanks around the bare command do not matter, but an argument or another letter makes it an
  // ordinary slash command.
  for (const Step& step : std::vector<Step>{{"  /rewind  ", true}, {"/rewind 1", false}, {"/rewindx", false}}) {
    h.app.rewind.reset();
    enter_line(step.line);
    ASSERT_TRUE(h.app.pending) << step.line;
    EXPECT_EQ(std::holds_alternative<pending::OpenRewind>(*h.app.pending), step.opens) << step.line;
  }
  enter_line("/rewind");
  ASSERT_TRUE(run_simple_pending(h.app, ctx, *h.app.pending));
  ASSERT_TRUE(h.app.rewind);
  ASSERT_EQ(h.app.rewind->entries.size(), 2u);
  EXPECT_EQ(h.app.rewind->entries[0].label, "1. first question");
  // A label is the prompt's number and its first line; the rest of a longer prompt is left out.
  EXPECT_EQ(h.app.rewind->entries[1].label, "2. second");
  EXPECT_EQ(h.app.rewind->selected, 1u) << "the newest prompt is selected";

  // The modal takes the keys while open: Up, then Enter chooses the first.
  h.app.pending.reset();
  keys::route(key(KeyCode::Up), h.app);
  keys::route(key(KeyCode::Enter), h.app);
  EXPECT_FALSE(h.app.rewind);
  ASSERT_TRUE(h.app.pending);
  auto* chosen = std::get_if<pending::Rewind>(&*h.app.pending);
  ASSERT_TRUE(chosen);
  // Positions count from zero while the labels count from one, so the entry "1. first question" is
  // position 0.
  EXPECT_EQ(chosen->position, 0u);
  ASSERT_TRUE(run_simple_pending(h.app, ctx, *h.app.pending));
  // Rewinding to a prompt removes that prompt too, so going back to the first leaves the session
  // empty.
  EXPECT_TRUE(h.session.messages.empty());
  auto* last = std::get_if<render::SystemInfoCell>(&h.app.history.cells.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "rewind: no checkpoint \xe2\x80\x94 conversation truncated only");
}

TEST(PlanFile, ReadsPlanMdOnlyInsideTheFolder) {
  testing::TempDir dir;
  EXPECT_FALSE(plan::Plan::read(dir.path()));
  EXPECT_EQ(plan::show_text(std::nullopt), "\x1b[33mNo plan.md found.\x1b[0m\n");
  testing::write_file(dir.path() / "plan.md", "");
  // An empty file is still a plan: it is read as empty text and shown as a lone line feed, unlike
  // a missing one.
  auto empty = plan::Plan::read(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(plan::show_text(empty), "\n");
  testing::write_file(dir.path() / "plan.md", "# Steps\n1. a\n");
  EXPECT_EQ(plan::Plan::read(dir.path())->content, "# Steps\n1. a\n") << "read afresh every time";
  // These two bytes cannot occur in UTF-8. A file that can be read but not decoded counts as no
  // plan.
  testing::write_file(dir.path() / "plan.md", std::string("\xff\xfe", 2));
  EXPECT_FALSE(plan::Plan::read(dir.path()));
  testing::TempDir other;
  testing::write_file(other.path() / "secret.md", "secret");
  std::filesystem::remove(dir.path() / "plan.md");
  // The path is inside the folder but its target is not, and the target is readable text, so only
  // the check on the folder can refuse it.
  std::filesystem::create_symlink(other.path() / "secret.md", dir.path() / "plan.md");
  EXPECT_FALSE(plan::Plan::read(dir.path())) << "a link out of the folder is not followed";
  std::filesystem::remove(dir.path() / "plan.md");
  // A folder of that name exists but is not a regular file, so it too gives no plan.
  std::filesystem::create_directory(dir.path() / "plan.md");
  EXPECT_FALSE(plan::Plan::read(dir.path()));
}

// Standard output into a temporary file while the object lives.
class CaptureStdout {
 public:
  // Works on descriptor 1 itself, so output that bypasses the C stream is caught as well. The
  // flush comes first, or text printed earlier and still buffered would land in the file.
  CaptureStdout() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
  }
  // Standard output is put back before the file closes, so descriptor 1 goes back to its old
  // target even if text() was never called.
  ~CaptureStdout() {
    restore();
    if (file_) std::fclose(file_);
  }
  // Ends the capture as well as reading it: what is printed after this call goes to the real
  // output.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // May be called twice; -1 marks that the work is done. The flush has to come before the switch,
  // or buffered text would go to the real output and be missing from the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};

TEST(DesktopClient, SocketPathAndRequest) {
  testing::TempDir dir;
  auto uid = std::to_string(::getuid());
  // The extra slashes must be reduced to one, since the path appears word for word in the error
  // message checked below.
  util::env::set("TMPDIR", dir.path().string() + "//");
  EXPECT_EQ(desktop_ctl::socket_path(), dir.path().string() + "/vek-desktop-" + uid + ".sock");
  // No socket exists yet, so this tests the message for a desktop that is not running.
  auto none = desktop_ctl::run({"ping"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().display().starts_with("no live Vek desktop at " + desktop_ctl::socket_path() + " ("));
  EXPECT_TRUE(none.error().display().ends_with("). Launch the desktop app first."));
  EXPECT_EQ(desktop_ctl::run({}).error().display(), "usage: vek desktop <open|goto|view|state|plugins|ping> [args]");

  int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = desktop_ctl::socket_path();
  // The length includes the closing zero byte.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The test listens before the client runs, so the connection succeeds even if the thread has not
  // reached accept.
  ASSERT_EQ(::listen(srv, 1), 0);
  std::string got;
  std::thread companion([&] {
    int c = ::accept(srv, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    // A request may arrive in several pieces, so reading goes on until the line feed that ends it.
    // Waiting for the end of the stream instead could block both sides, as the client is waiting
    // for its reply.
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.find('\n') != std::string::npos) break;
    }
    (void)!::write(c, "ok", 2);
    ::close(c);
  });
  CaptureStdout out;
  auto r = desktop_ctl::run({"goto", "a b", "0x10"});
  // The thread writes `got`, so it has to be finished before the request is compared.
  companion.join();
  ::close(srv);
  EXPECT_TRUE(r);
  // The words are joined by single blanks and closed by one line feed; "a b" keeps its blank, and
  // 0x10 is passed on as text.
  EXPECT_EQ(got, "goto a b 0x10\n");
  EXPECT_EQ(out.text(), "ok");
  util::env::unset("TMPDIR");
}

// A word that would end the request line early never reaches the
// companion, in any of its forms; a companion that never answers is given
// up on at the deadline.
TEST(DesktopClient, LineBreaksRefusedAndSilenceTimedOut) {
  testing::TempDir dir;
  util::env::set("TMPDIR", dir.path().string());
  int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = desktop_ctl::socket_path();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 8), 0);
  // Besides the ASCII breaks, the list holds the two- and three-byte forms of the Unicode
  // next-line, line-separator and paragraph-separator characters, which a test for bytes below
  // 0x20 would miss.
  std::vector<std::string> breaks = {"\n", "\r", "\r\n", "\v", "\f", "\x1b", "\x7f", "\xc2\x85", "\xe2\x80\xa8",
                                     "\xe2\x80\xa9"};
  // Starts at 1, which leaves the zero byte untested. The two arguments build a string of one such
  // character.
  for (int c = 1; c < 0x20; ++c) breaks.emplace_back(1, static_cast<char>(c));
  for (const auto& brk : breaks) {
    // The break is tried in the middle of a word, as the whole word, and at its end, where
    // careless trimming could hide it.
    for (const std::string& word : {"hex" + brk + "ping", brk, "a" + brk}) {
      SCOPED_TRACE(::testing::PrintToString(word));
      auto r = desktop_ctl::run({"view", word}, std::chrono::milliseconds(50));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "vek desktop: a word holds a line break or another control character");
    }
  }
  // Nothing was sent: no connection waits to be accepted.
  pollfd waiting{srv, POLLIN, 0};
  // A listening socket is readable when a connection waits. Zero after all those calls shows that
  // the words were refused before connecting.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  // Words that only look unusual still go.
  std::thread silent([&] {
    // Reads and never replies, so the client has to run into its deadline. The loop ends when the
    // client closes its side, which lets the join below return.
    int c = ::accept(srv, nullptr, nullptr);
    char buf[256];
    std::string got;
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
  });
  // The message names whole seconds, so a limit of 300 ms reads as 1s.
  auto r = desktop_ctl::run({"view", "caf\xc3\xa9 \xe2\x80\x94 tab"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: the desktop companion did not answer within 1s");
  silent.join();
  ::close(srv);
  util::env::unset("TMPDIR");
}

}  // namespace
}  // namespace vek::repl

namespace vek::repl {
namespace {

TEST(LoopHelpers, FinishedMonitorsWaitForTheTurnToEnd) {
  testing::TempDir work;
  auto session = session::Session::create(work.path());
  AppState s;
  // The report waits outside the AppState. The fields are name, command, output, number and exit
  // code, as the expected texts below show.
  monitor::push_completed({"tests", "make test", "all passed", 7, 2});
  s.streaming = true;
  // Called while streaming, it must leave the report where it is, so that the second call can
  // still deliver it.
  drain_monitors(s, session);
  EXPECT_TRUE(s.history.cells.empty());
  s.streaming = false;
  drain_monitors(s, session);
  ASSERT_EQ(s.history.cells.size(), 1u);
  auto& cell = std::get<ToolResultCell>(s.history.cells[0]);
  EXPECT_EQ(cell.summary, "monitor #7 tests \xe2\x80\x94 exit 2");
  // The exit code of 2 is what makes this an error.
  EXPECT_TRUE(cell.is_error);
  // The report enters the session as a user message, so the model sees it on the next turn.
  EXPECT_EQ(session.last_user_text(),
            "[background monitor #7 \"tests\" finished, exit 2]\ncommand: make test\noutput (tail):\nall passed");
  EXPECT_EQ(s.notices.back().text, "monitor #7 done (exit 2)");
}

}  // namespace
}  // namespace vek::repl

namespace vek::repl {
namespace {

TEST(EngineEvents, ReasoningLengthCountsCharacters) {
  using provider::Event;
  LoopHarness h({provider::FakeReply::events({Event::thinking("h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\xbb"), Event::text("x"),
                                              Event::done("end_turn")})});
  h.session.push_user("think");
  // Runs on this thread without a loop, so the events stay in the channel until the lines below
  // take them out.
  ASSERT_TRUE(h.engine->run_turn(h.session));
  uint64_t chars = 0;
  while (auto ev = h.app.events_rx.try_recv()) {
    // Counted before the event is moved into the handler, since `p` points into it.
    if (auto* p = ev->as<engine::EngineEvent::TokenProgress>()) chars += p->chars;
    handle_engine_event(std::move(*ev), h.app);
  }
  // Five letters, a blank, five letters, a blank and the star: 5 + 1 + 5 + 1 + 1 = 13.
  EXPECT_EQ(chars, 13u) << "characters, not the 16 bytes";
  EXPECT_EQ(h.app.reasoning_chars, 0u) << "reset when the answer completes";
}

}  // namespace
}  // namespace vek::repl

namespace vek::repl {
namespace {

TEST(Draw, DocksAndSuggestionLine) {
  testing::TempHome home;
  AppState s;
  s.cwd = home.path().string();
  EXPECT_TRUE(dock_lines(s).empty());
  // Each bit switches on one dock. Three are on here, and a dock with nothing to report adds no
  // line, so two appear.
  s.docks_visible = 2 | 4 | 8;
  s.permission_dialog = PermissionDialogState{{}, "bash(make)", std::nullopt};
  auto lines = dock_lines(s);
  std::vector<std::string> plain;
  for (auto& l : lines) plain.push_back(l.plain());
  EXPECT_EQ(plain, (std::vector<std::string>{"▌ permission  1 pending", "  bash(make)", "▌ revert  /rewind N"}))
      << "no question is pending, so its dock shows nothing";

  AppState q;
  q.suggestions = std::vector<std::string>{"run tests", "explain"};
  tui::Buffer buf(tui::Rect{0, 0, 60, 12});
  std::optional<CursorPos> cursor;
  draw_ui(buf, cursor, q);
  std::string all;
  for (auto& r : buf.rows()) all += r + "\n";
  EXPECT_NE(all.find("[F1] run tests  [F2] explain"), std::string::npos) << all;
  // One character is enough to hide the line; the suggestions themselves stay in the state.
  q.composer.insert("x");
  tui::Buffer b2(tui::Rect{0, 0, 60, 12});
  draw_ui(b2, cursor, q);
  all.clear();
  for (auto& r : b2.rows()) all += r + "\n";
  EXPECT_EQ(all.find("[F1]"), std::string::npos) << "typing hides the suggestions";
}

}  // namespace
}  // namespace vek::repl

namespace vek::repl {
namespace {

TEST(PermissionDialog, OneReadOneKey) {
  // Some terminals report the release of a key as well as the press. It is the same key, so it
  // must not count as a second one.
  auto release = ch('a');
  release.kind = tui::KeyKind::Release;
  struct Case {
    std::vector<tui::Event> events;
    bool alone;
  };
  // A key is alone when its read held one press. The same letter twice is two keys, a whole paste
  // is a single event, and an empty read has no key that could be alone.
  const Case cases[] = {
      {{ch('a')}, true},
      {{ch('a'), ch('a')}, false},
      {{ch('y'), ch('a')}, false},
      {{ch('a'), release}, true},
      {{tui::PasteEvent{"a"}}, true},
      {{}, false},
  };
  auto at = Clock::now();
  for (const auto& c : cases) {
    auto o = keys::origin_of_read(c.events, at);
    EXPECT_EQ(o.alone, c.alone) << c.events.size();
    // The arrival time is passed on unchanged, even for an empty read.
    EXPECT_EQ(o.at, at);
  }
}

}  // namespace
}  // namespace vek::repl

namespace vek::repl {
namespace {

TEST(InstanceFile, WrittenForTheSessionAndRemovedAfter) {
  LoopHarness h({});
  config::LoadedConfig loaded;
  loaded.config.provider.default_ = "lmstudio";
  loaded.workdir = h.work.path();
  // The name is the process id, so sessions running side by side do not share a file.
  auto file = h.home.path() / ".vek" / "instances" / (std::to_string(::getpid()) + ".yaml");
  {
    // The file lives as long as this object, so the inner block is what lets the test see both its
    // creation and its removal.
    InteractiveSession session(*h.engine, loaded);
    auto text = testing::read_file(file);
    // The config sets only the provider, and its name appears twice, as provider and as backend.
    EXPECT_NE(text.find("provider: lmstudio\nmodel: fake-model\nbackend: lmstudio\nport: 0\n"), std::string::npos)
        << text;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vek::repl
