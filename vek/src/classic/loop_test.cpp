/*
 * Drives the classic terminal loop with made-up input events and checks what it does to the line
 * editor and palette, which host callbacks it calls and which bytes it writes. Simple key tests
 * hand events to the loop one at a time on the test's own thread. Tests that need input to arrive
 * while a turn is in progress queue events in a channel and let the loop's run method read them,
 * often with a second thread feeding it. Loop output and simulated command output collect in one
 * string, so their order can be checked, and tests clear it to look at one step alone. The screen
 * test replays that string through a virtual terminal to check rows and cursor instead of bytes.
 */
#include "classic/loop.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "permissions/answers.hpp"
#include "tui/vterm_screen.hpp"

namespace vek::classic {
namespace {

using tui::InputEvent;
using Step = Loop::Step;
using namespace std::chrono_literals;

// The control mark travels apart from the bytes: "\x03" with ctrl set is the Ctrl-C key, while the
// same byte without it is text that goes into the editor.
InputEvent key(std::string t, bool ctrl = false) { return InputEvent::key(std::move(t), ctrl); }

// A loop over a fake terminal (80 by 24) and a host that records what it
// is asked to do.
struct Harness {
  // Shared by the terminal's writer, the fake command and the tests' turn callbacks, so text from
  // all of them lands in the order it was written.
  std::string out;
  std::vector<std::string> prompts;
  std::vector<std::string> slash_lines;
  int completions = 0;
  int shown_turns = 0;
  // Atomic because feeder threads poll it while the loop is running.
  std::atomic<int> interrupts{0};
  // The value run_prompt returns; true tells the loop that the turn was interrupted.
  bool interrupt_turns = false;
  // Sampled once, after during_turn returns, so a stop request is noticed only if it comes before
  // the turn's callback ends.
  bool stop_seen = false;
  // What a command other than "/exit" returns: false keeps the loop going, true quits, and an
  // error comes back out of the loop's handle or run.
  Result<bool> slash_result = false;
  // What a slash command prints.
  std::string slash_output;
  // Runs inside the turn, on its thread.
  std::function<void()> during_turn;
  // An empty value plays a terminal whose size cannot be read.
  std::optional<Size> size = Size{80, 24};
  LineEditor editor;
  Palette palette;
  // Must stay the last member. Its initializer calls make_host and make_term and takes the editor
  // and palette, so the members above have to be constructed first, and they outlive it on
  // destruction.
  Loop loop;

  // With chrome false the loop works in line mode, without the fixed prompt area at the bottom.
  // The callbacks capture this, so a Harness must stay where it was built.
  explicit Harness(bool chrome = true) : loop(make_host(), make_term(), editor, palette, chrome) {}

  Term make_term() {
    Term t;
    t.out = [this](std::string_view s) { out += s; };
    t.query_size = [this] { return size; };
    return t;
  }

  // Builds a fresh Host on each call, with callbacks that record into this Harness. Tests that
  // need more callbacks take another one, add them and build their own Loop over the same editor
  // and palette.
  Host make_host() {
    Host h;
    h.mode_label = [] { return std::string("ask"); };
    h.run_prompt = [this](const std::string& p, std::stop_token stop) {
      prompts.push_back(p);
      if (during_turn) during_turn();
      if (stop.stop_requested()) stop_seen = true;
      return interrupt_turns;
    };
    h.interrupt = [this] { ++interrupts; };
    h.show_last_turn = [this] { ++shown_turns; };
    // Questions go through the real permission functions, which take no harness argument. A
    // question that a test's turn installs is therefore the one the loop finds, answers or
    // refuses.
    h.question_waiting = [] { return permissions::question_waiting(); };
    h.answer = [](std::string_view line) { return permissions::route_text_to_perm(line); };
    h.refuse = [] { permissions::route_choice_to_perm(permissions::PromptChoice::No); };
    h.raw_mode = [](bool) {};
    h.commands.list = [] {
      return std::vector<CommandInfo>{{"/alpha", {}, "first"}, {"/beta", {}, "second"}, {"/exit", {"/quit"}, "quit"}};
    };
    // Adds the command's text straight to the output, past the loop, as a command that prints for
    // itself would. "/exit" returns true whatever slash_result holds.
    h.commands.run = [this](std::string_view line) -> Result<bool> {
      slash_lines.emplace_back(line);
      out += slash_output;
      if (line == "/exit") return true;
      return slash_result;
    };
    // Stands in for the command registry's masking of secret words.
    h.commands.masked = [](std::string_view line) {
      return line.starts_with("/secret ") ? std::string("/secret ********") : std::string(line);
    };
    // Knows a single completion, "/he" to "/help ", and moves the cursor to the new end (6)
    // because the loop leaves both fields to this callback.
    h.commands.complete = [this](LineEditor& e) {
      ++completions;
      if (e.buffer == "/he") {
        e.buffer = "/help ";
        e.cursor = e.buffer.size();
      }
    };
    return h;
  }

  // For events expected to succeed: an error is recorded as a test failure and reported as Quit.
  // Tests that expect an error call the loop's handle directly.
  Step send(const InputEvent& e) {
    auto r = loop.handle(e);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Step::Quit;
  }
  // Sends one event per byte, as slow typing would, unlike a block such as key("hello\r"). Bytes
  // below 0x20 get the control mark, except the carriage return, which stays a plain Enter. Text
  // should be ASCII, since a multi-byte character would be split.
  void type(std::string_view text) {
    for (char c : text) send(key(std::string(1, c), static_cast<unsigned char>(c) < 0x20 && c != '\r'));
  }
};

// Each row starts from a fresh harness with the given text and cursor, sends its keys and checks
// the result. No row may submit a prompt or leave the loop.
TEST(ClassicKeys, DispatchTable) {
  struct Case {
    const char* name;
    std::string text;
    size_t cursor;
    std::vector<InputEvent> keys;
    std::string want_text;
    size_t want_cursor;
  };
  // Some rows traced: Ctrl-K at 2 in "ab cd" cuts " cd", Ctrl-A goes to 0 and Ctrl-Y puts the cut
  // text back there, giving " cdab" with the cursor at 3. Alt-b twice from 8 in "ab cd ef" stops
  // at 6 and 3, and Alt-f then goes to the word's end at 5. A block counts as submitted only when
  // its one carriage return is the last byte, so "ab\rcd\r" becomes two lines of text.
  const std::vector<Case> cases = {
      {"Ctrl-A home", "abc", 2, {key("\x01", true)}, "abc", 0},
      {"Ctrl-E end", "abc", 0, {key("\x05", true)}, "abc", 3},
      {"Home keys", "abc", 2, {key("\x1b[H"), key("\x1bOH"), key("\x1b[1~")}, "abc", 0},
      {"End keys", "abc", 0, {key("\x1b[F")}, "abc", 3},
      {"End keys SS3", "abc", 0, {key("\x1bOF")}, "abc", 3},
      {"End key tilde", "abc", 0, {key("\x1b[4~")}, "abc", 3},
      {"left and right", "abc", 1, {key("\x1b[C"), key("\x1b[C"), key("\x1bOD")}, "abc", 2},
      {"backspace", "abc", 2, {key("\x7f")}, "ac", 1},
      {"Ctrl-H", "abc", 2, {key("\x08", true)}, "ac", 1},
      {"delete", "abc", 1, {key("\x1b[3~")}, "ac", 1},
      {"Ctrl-K", "abc", 1, {key("\x0b", true)}, "a", 1},
      {"Ctrl-U", "abc", 1, {key("\x15", true)}, "bc", 0},
      {"Ctrl-W", "ab cd", 5, {key("\x17", true)}, "ab ", 3},
      {"Ctrl-K then Ctrl-Y", "ab cd", 2, {key("\x0b", true), key("\x01", true), key("\x19", true)}, " cdab", 3},
      {"Alt-b and Alt-f", "ab cd ef", 8, {key("\x1b" "b"), key("\x1b" "b"), key("\x1b" "f")}, "ab cd ef", 5},
      {"Ctrl-Left and Ctrl-Right", "ab cd", 5, {key("\x1b[1;5D"), key("\x1b[1;5D"), key("\x1b[1;5C")}, "ab cd", 2},
      {"Alt-Backspace", "ab cd", 5, {key("\x1b\x7f")}, "ab ", 3},
      {"Ctrl-C byte without the mark is text", "", 0, {key("\x03")}, "\x03", 1},
      {"Ctrl-O byte without the mark is text", "", 0, {key("\x0f")}, "\x0f", 1},
      {"other control keys do nothing", "a", 1, {key("\x02", true), key("\x12", true)}, "a", 1},
      {"a line feed on its own is a new line", "a", 1, {key("\n")}, "a\n", 2},
      {"unknown sequences are dropped", "a", 1, {key("\x1b[5~"), key("\x1b[24;5~"), key("\x1bx")}, "a", 1},
      {"typed text ending in a line feed stays", "", 0, {key("hello\n")}, "hello\n", 6},
      {"two carriage returns: pasted, not sent", "", 0, {key("ab\rcd\r")}, "ab\ncd\n", 6},
      {"carriage return and line feed: pasted", "", 0, {key("ab\r\n")}, "ab\n", 3},
      {"a paste", "x", 1, {InputEvent::paste("a\r\nb\rc")}, "xa\nb\nc", 6},
      {"Tab without a slash does nothing", "he", 2, {key("\t", true)}, "he", 2},
      {"Tab on a slash command completes", "/he", 3, {key("\t", true)}, "/help ", 6},
  };
  for (const auto& c : cases) {
    Harness h;
    h.editor.buffer = c.text;
    h.editor.cursor = c.cursor;
    for (const auto& k : c.keys) EXPECT_EQ(h.send(k), Step::Continue) << c.name;
    EXPECT_EQ(h.editor.buffer, c.want_text) << c.name;
    EXPECT_EQ(h.editor.cursor, c.want_cursor) << c.name;
    EXPECT_TRUE(h.prompts.empty()) << c.name;
  }
}

TEST(ClassicKeys, CtrlOShowsTheLastTurnAgain) {
  Harness h;
  h.send(key("\x0f", true));
  h.send(key("\x0f", true));
  EXPECT_EQ(h.shown_turns, 2);
  EXPECT_TRUE(h.editor.buffer.empty());
}

// The marked key quits even though the editor still holds text, and the end of input gives the
// same result.
TEST(ClassicKeys, CtrlDQuitsOnlyWithTheControlMark) {
  Harness h;
  h.editor.buffer = "text";
  h.editor.cursor = 4;
  EXPECT_EQ(h.send(key("\x04")), Step::Continue);
  EXPECT_EQ(h.editor.buffer, "text\x04");
  EXPECT_EQ(h.send(key("\x04", true)), Step::Quit);
  EXPECT_EQ(h.send(InputEvent::eof()), Step::Quit);
}

TEST(ClassicKeys, TypedBlockEndingInOneCarriageReturnIsSubmitted) {
  Harness h;
  EXPECT_EQ(h.send(key("hello\r")), Step::Continue);
  EXPECT_EQ(h.prompts, std::vector<std::string>{"hello"});
  EXPECT_TRUE(h.editor.buffer.empty());
  // A keyboard-protocol Enter with modifiers still submits.
  h.editor.buffer = "again";
  h.send(InputEvent::key("\r", true, true));
  EXPECT_EQ(h.prompts.back(), "again");
}

// Up walks from the newest entry to older ones, and the unfinished "dr" is kept aside: going Down
// past the newest entry brings it back, still ready to submit. The arrows are sent in both escape
// forms, "\x1bOA" and "\x1b[A".
TEST(ClassicKeys, HistoryUpDown) {
  Harness h;
  h.send(key("one\r"));
  h.send(key("two\r"));
  h.type("dr");
  h.send(key("\x1bOA"));
  EXPECT_EQ(h.editor.buffer, "two");
  h.send(key("\x1b[A"));
  EXPECT_EQ(h.editor.buffer, "one");
  h.send(key("\x1b[B"));
  h.send(key("\x1b[B"));
  EXPECT_EQ(h.editor.buffer, "dr");
  h.send(key("\r"));
  EXPECT_EQ(h.prompts, (std::vector<std::string>{"one", "two", "dr"}));

  Harness empty;
  empty.editor.buffer = "x";
  empty.out.clear();
  empty.send(key("\x1b[A"));
  EXPECT_EQ(empty.editor.buffer, "x");
  // The sequence sets the scroll region to rows 1 to 20: 24 rows less the chrome's four, which are
  // a separator, the prompt row, another separator and the status bar.
  EXPECT_NE(empty.out.find("\x1b[1;20r"), std::string::npos) << "the chrome is redrawn";
}

// The command itself must receive the real line; only the copy kept in the history goes through
// the host's masking.
TEST(ClassicKeys, HistoryKeepsSecretWordsMasked) {
  Harness h;
  h.send(key("/secret tok-123\r"));
  h.send(key("/alpha x\r"));
  EXPECT_EQ(h.slash_lines, (std::vector<std::string>{"/secret tok-123", "/alpha x"}));
  EXPECT_EQ(h.editor.history, (std::vector<std::string>{"/secret ********", "/alpha x"}));
}

TEST(ClassicKeys, CtrlCDiscardsTheLine) {
  Harness h;
  h.loop.start();
  h.type("a long line");
  // Set by hand to the state an interrupted turn leaves behind, so that the check below shows
  // Ctrl-C putting the indent back.
  h.editor.indent = false;
  EXPECT_EQ(h.send(key("\x03", true)), Step::Continue);
  EXPECT_TRUE(h.editor.buffer.empty());
  EXPECT_TRUE(h.editor.indent);
  EXPECT_TRUE(h.prompts.empty());
}

// Home and End cross line breaks here: they go to the start and end of the whole text. Comparing
// the full output also shows that only the cursor moves and nothing is redrawn.
TEST(ClassicKeys, HomePutsTheCursorOnThePromptRow) {
  Harness h;
  h.loop.start();
  h.send(InputEvent::paste("ab\ncd"));
  h.out.clear();
  h.send(key("\x01", true));
  // Text starts at column 4, after two blanks, the prompt sign and another blank. End then lands
  // behind "cd" at column 4 + 2 = 6, one row lower.
  EXPECT_EQ(h.out, move_to(4, h.editor.prompt_row));
  h.out.clear();
  h.send(key("\x05", true));
  EXPECT_EQ(h.out, move_to(6, h.editor.prompt_row + 1));
}

TEST(ClassicKeys, PaletteNavigationAndEnter) {
  Harness h;
  h.loop.start();
  h.send(key("/"));
  ASSERT_TRUE(h.palette.showing());
  // On the chrome's prompt row only one item fits under the rule.
  ASSERT_EQ(h.palette.names.size(), 1u);
  h.send(key("\x1b[A"));  // no selection: wraps to the last
  EXPECT_EQ(h.palette.selection, 0u);
  h.send(key("\x1b[B"));  // last: wraps to the first
  EXPECT_EQ(h.palette.selection, 0u);
  EXPECT_EQ(h.send(key("\r")), Step::Continue);
  EXPECT_EQ(h.editor.buffer, "/alpha");
  EXPECT_TRUE(h.slash_lines.empty()) << "the first Enter only takes the name";
  EXPECT_EQ(h.send(key("\r")), Step::Continue);
  EXPECT_EQ(h.slash_lines, std::vector<std::string>{"/alpha"});

  // A blank after the name closes the palette: Up is history again.
  h.type("/b");
  EXPECT_TRUE(h.palette.showing());
  h.type(" x");
  EXPECT_FALSE(h.palette.showing());
  // With the palette closed, Up recalls the "/alpha" submitted above instead of moving a
  // selection.
  h.send(key("\x1b[A"));
  EXPECT_EQ(h.editor.buffer, "/alpha");
}

TEST(ClassicKeys, PaletteWithManyRows) {
  // With several rows shown, Up and Down walk them and wrap.
  Harness h(false);
  // Fills in the palette by hand, because the default harness screen leaves room for a single
  // item. Up from index 0 wraps to 2, and Down from 2 wraps to 0.
  h.palette.rows_drawn = 4;
  h.palette.names = {"/a", "/b", "/c"};
  h.palette.selection = 0;
  h.editor.buffer = "/";
  h.send(key("\x1b[A"));
  EXPECT_EQ(h.palette.selection, 2u);
  h.send(key("\x1b[B"));
  EXPECT_EQ(h.palette.selection, 0u);
  // With no names there is no index to wrap to, so the selection has to stay empty.
  h.palette.names.clear();
  h.palette.rows_drawn = 1;
  h.palette.selection.reset();
  h.send(key("\x1b[A"));
  EXPECT_FALSE(h.palette.selection);
}

// A backslash at the end of the line turns Enter into a line break: the backslash goes, the blank
// before it stays, and nothing is submitted until a line ends without one.
TEST(ClassicEnter, ContinuationSpacesAndCommands) {
  Harness h;
  h.type("abc\\");
  h.send(key("\r"));
  EXPECT_EQ(h.editor.buffer, "abc\n");
  h.type("d \\");
  h.send(key("\r"));
  EXPECT_EQ(h.editor.buffer, "abc\nd \n");
  EXPECT_TRUE(h.prompts.empty());
  h.type("e");
  h.send(key("\r"));
  EXPECT_EQ(h.prompts, std::vector<std::string>{"abc\nd \ne"});

  // A line of blanks is neither run nor put in the history. It leaves nothing behind either, since
  // the next command arrives as exactly "/other thing".
  h.type("   ");
  size_t history = h.editor.history.size();
  EXPECT_EQ(h.send(key("\r")), Step::Continue);
  EXPECT_EQ(h.editor.history.size(), history);
  EXPECT_EQ(h.prompts.size(), 1u);

  h.type("/other thing");
  EXPECT_EQ(h.send(key("\r")), Step::Continue);
  EXPECT_EQ(h.slash_lines.back(), "/other thing");
  h.type("/exit");
  EXPECT_EQ(h.send(key("\r")), Step::Quit);

  h.slash_result = Unexpected(Error::cli("bad"));
  h.type("/broken");
  // Calls handle directly, because send would count the expected error as a test failure.
  auto r = h.loop.handle(key("\r"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), Error::cli("bad").display());
}

// The interrupted state outlasts the turn that caused it: the prompt loses its indent and stays
// that way until a later turn ends normally.
TEST(ClassicEnter, InterruptedTurnMarksTheChrome) {
  Harness h;
  h.loop.start();
  h.interrupt_turns = true;
  h.type("go");
  h.out.clear();
  h.send(key("\r"));
  EXPECT_NE(h.out.find("Interrupted \u00b7 What should Vek do instead?"), std::string::npos);
  EXPECT_FALSE(h.editor.indent);
  EXPECT_TRUE(h.editor.interrupted);
  EXPECT_NE(h.out.find(std::string(chrome::kNarrowPrompt)), std::string::npos);
  h.interrupt_turns = false;
  h.type("next");
  h.send(key("\r"));
  EXPECT_TRUE(h.editor.indent);
  EXPECT_FALSE(h.editor.interrupted);
}

TEST(ClassicEnter, PlainModeWritesNoEscapes) {
  Harness h(false);
  h.loop.start();
  h.send(key("hello\r"));
  h.send(key("\x1b[A"));
  h.send(key("\x04", true));
  EXPECT_EQ(h.prompts, std::vector<std::string>{"hello"});
  // Comparing the whole output shows that Up and Ctrl-D write nothing here. Without show_prompts
  // the loop echoes the submitted line itself and ends the turn with an empty line.
  EXPECT_EQ(h.out, "\u276f hello\n\n");
}

TEST(ClassicEnter, LineModeOnATerminalShowsTheBannerAndPrompts) {
  // A terminal that edits lines itself (TERM=dumb): the banner and a
  // prompt before the first line is read, a prompt after every turn, empty
  // line, command and dropped line; the typed line is not echoed again,
  // and nothing but text reaches the terminal.
  Harness h(false);
  h.slash_output = "command output\n";
  h.loop.show_prompts("Vek Code \u00b7 rev");
  h.loop.start();
  EXPECT_EQ(h.out, "Vek Code \u00b7 rev\n\u276f ");
  // Hides the file's Step alias inside this test. The rows run in order on one harness, so "two"
  // completes the line that "part \" began.
  struct Step {
    const char* what;
    InputEvent event;
    std::string out;
  } steps[] = {
      {"a prompt", key("hello\r"), "\n\u276f "},
      {"an empty line", key("\r"), "\u276f "},
      {"a command", key("/other\r"), "command output\n\u276f "},
      {"a continued line", key("part \\\r"), "  ... "},
      {"its end", key("two\r"), "\n\u276f "},
  };
  for (const auto& step : steps) {
    h.out.clear();
    h.send(step.event);
    EXPECT_EQ(h.out, step.out) << step.what;
  }
  EXPECT_EQ(h.prompts, (std::vector<std::string>{"hello", "part \ntwo"}));
  h.out.clear();
  h.loop.handle_ctrl_c();
  EXPECT_EQ(h.out, "\n\u276f ");
  // Chrome on, the banner and prompts are the chrome's business.
  Harness chrome;
  chrome.loop.show_prompts("banner");
  chrome.loop.start();
  EXPECT_EQ(chrome.out.find("banner"), std::string::npos);
}

// The screen as the user sees it: the chrome at the bottom, output
// scrolling above it, the palette over the chrome's lower rows.
TEST(ClassicScreen, ChromeOutputAndPalette) {
  Harness h;
  tui::testing::VtermScreen screen(80, 24);
  // Feeds only what is new and then clears it; feeding the same bytes twice would scroll the
  // screen a second time.
  auto show = [&] {
    screen.feed(h.out);
    h.out.clear();
  };
  // Text already on the screen before the loop starts, which drawing the chrome must leave in
  // place.
  h.out = "shell line\r\n";
  h.loop.start();
  show();
  EXPECT_EQ(screen.row(0), "shell line");
  EXPECT_EQ(screen.row(20), chrome::separator(80));
  EXPECT_EQ(screen.row(21), "  \u276f");
  EXPECT_EQ(screen.row(22), chrome::separator(80));
  EXPECT_TRUE(screen.row(23).starts_with("  \u23f5\u23f5 ask permissions on")) << screen.row(23);

  h.type("hello");
  show();
  EXPECT_EQ(screen.row(21), "  \u276f hello");
  // Column and row, both counted from 0: the prompt takes four columns and "hello" five, hence 9.
  EXPECT_EQ(screen.cursor(), (std::pair{9, 21}));

  // A turn's output scrolls above the chrome and stays there.
  h.during_turn = [&] { h.out += "  the \x1b[1manswer\x1b[0m\r\n  second line"; };
  h.send(key("\r"));
  show();
  EXPECT_EQ(screen.row(16), "  \u276f hello");
  EXPECT_EQ(screen.row(17), "  the answer");
  EXPECT_EQ(screen.row(18), "  second line");
  EXPECT_EQ(screen.row(19), "") << "the next output starts on a fresh row";
  EXPECT_EQ(screen.row(20), chrome::separator(80));
  EXPECT_EQ(screen.row(21), "  \u276f");
  EXPECT_EQ(screen.cursor(), (std::pair{4, 21}));
  // The next submission keeps what the last turn wrote.
  h.during_turn = [&] { h.out += "  more"; };
  h.type("again\r");
  show();
  EXPECT_EQ(screen.row(16), "  second line");
  EXPECT_EQ(screen.row(17), "  \u276f again");
  EXPECT_EQ(screen.row(18), "  more");
  // A command's output scrolls above the chrome the same way.
  h.slash_output = "command said\r\nsomething\r\n";
  h.type("/other\r");
  show();
  EXPECT_EQ(screen.row(17), "command said");
  EXPECT_EQ(screen.row(18), "something");
  EXPECT_EQ(screen.row(19), "");
  EXPECT_EQ(screen.row(20), chrome::separator(80));
  EXPECT_EQ(screen.row(21), "  \u276f");
  h.slash_output.clear();

  // The palette lies over the separator and the status bar; closing it
  // paints them again.
  h.type("/");
  show();
  EXPECT_TRUE(screen.row(22).starts_with("\u2500\u2500")) << screen.row(22);
  EXPECT_TRUE(screen.cell(0, 23).reverse == false);
  EXPECT_TRUE(screen.row(23).starts_with("  /alpha")) << screen.row(23);
  EXPECT_NE(screen.row(23).find("first"), std::string::npos);
  EXPECT_EQ(screen.cursor(), (std::pair{5, 21}));
  h.type(" ");
  show();
  EXPECT_EQ(screen.row(22), chrome::separator(80));
  EXPECT_TRUE(screen.row(23).starts_with("  \u23f5\u23f5 ask permissions on"));

  // A second line grows the chrome upwards.
  h.send(key("\x15", true));
  h.send(InputEvent::paste("a\nb"));
  show();
  // The chrome now takes five rows, 19 to 23. It grows over the empty row 19, so the output above
  // does not move, and the second line is indented by four blanks to stand under the first.
  EXPECT_EQ(screen.row(19), chrome::separator(80));
  EXPECT_EQ(screen.row(20), "  \u276f a");
  EXPECT_EQ(screen.row(21), "    b");
  EXPECT_EQ(screen.row(22), chrome::separator(80));
  EXPECT_EQ(screen.cursor(), (std::pair{5, 21}));

  // Leaving erases the chrome and gives the whole screen back.
  h.send(key("\x04", true));
  show();
  for (int r = 19; r < 24; ++r) EXPECT_EQ(screen.row(r), "") << r;
  EXPECT_EQ(screen.row(18), "something");
}

TEST(ClassicScreen, ResizeRedrawsAtTheNewSize) {
  Harness h;
  h.loop.start();
  h.size = Size{100, 30};
  h.out.clear();
  h.loop.handle_resize();
  // The chrome keeps its four rows: 30 - 4 = 26 is the last scrolling row, and the prompt is at 27
  // counted from 0. At 24 rows the same sum gives 20 and 21.
  EXPECT_NE(h.out.find("\x1b[1;26r"), std::string::npos);
  EXPECT_EQ(h.editor.prompt_row, 27);
  h.out.clear();
  h.loop.handle_resize();  // no change: nothing drawn
  EXPECT_TRUE(h.out.empty());
  h.size.reset();  // unreadable: 80 by 24
  h.loop.handle_resize();
  EXPECT_NE(h.out.find("\x1b[1;20r"), std::string::npos);
  EXPECT_EQ(h.editor.prompt_row, 21);
}

// --- while a turn runs

// Feeds events to a running loop from the test.
struct Driver {
  util::Channel<InputEvent>::Sender tx;
  InputReceiver rx;
  Driver() {
    auto [s, r] = util::Channel<InputEvent>::make();
    tx = std::move(s);
    rx = std::move(r);
  }
};

// Waits (bounded) for a condition another thread makes true.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(ClassicTurn, PermissionAnswerTakesAWholeLine) {
  Harness h;
  Driver d;
  std::optional<permissions::PromptChoice> choice;
  std::atomic<bool> asked{false};
  // This setting is not tied to the harness and would outlast the test, so it is put back to an
  // empty function after the run.
  permissions::set_answer_output([](std::string_view) {});
  h.during_turn = [&] {
    auto [tx, rx] = permissions::OneShot<permissions::PromptChoice>::make();
    permissions::install_perm_reply_text("bash(ls)", std::move(tx));
    // Set only after the question is installed. The feeder waits for it, so its keys meet a
    // waiting question and are not taken as typing ahead.
    asked = true;
    choice = rx.recv();
  };
  std::thread feeder([&] {
    d.tx.send(key("go\r"));
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    // A stray "a" is typing, not an answer; a paste never answers.
    d.tx.send(key("a"));
    d.tx.send(InputEvent::paste("always"));
    // Nothing should happen here, so there is no condition to poll for; the pause gives the loop
    // time to make a wrong move.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(permissions::question_waiting());
    d.tx.send(key("\x7f"));
    d.tx.send(key("n"));
    d.tx.send(key("o"));
    d.tx.send(key("p"));
    d.tx.send(key("e"));
    d.tx.send(key("\r"));  // "nope" is no answer: the question still waits
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(permissions::question_waiting());
    d.tx.send(key("y"));
    d.tx.send(key("e"));
    d.tx.send(key("s"));
    d.tx.send(key("\r"));
    // The end of input must wait for the answer to be taken, because reaching it with a question
    // still open answers No.
    ASSERT_TRUE(eventually([&] { return !permissions::question_waiting(); }));
    d.tx.send(InputEvent::eof());
  });
  auto r = h.loop.run(d.rx);
  feeder.join();
  permissions::set_answer_output({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(choice, permissions::PromptChoice::Yes);
  EXPECT_NE(h.out.find("(type y, n or always, then Enter)"), std::string::npos);
  // The paste waited for the turn's end and went into the editor.
  EXPECT_EQ(h.editor.buffer, "always");
}

TEST(ClassicTurn, LineModeAnswersAreNeitherEchoedNorErased) {
  // In line mode the terminal (or nobody, for a pipe) shows the typed
  // answer: the loop echoes nothing, moves no cursor, and a line that is
  // no answer gets the hint as plain text.
  for (bool prompts : {false, true}) {
    SCOPED_TRACE(prompts ? "dumb terminal" : "pipe");
    Harness h(false);
    if (prompts) h.loop.show_prompts("banner");
    Driver d;
    std::optional<permissions::PromptChoice> choice;
    std::atomic<bool> asked{false};
    permissions::set_answer_output([](std::string_view) {});
    h.during_turn = [&] {
      auto [tx, rx] = permissions::OneShot<permissions::PromptChoice>::make();
      permissions::install_perm_reply_text("bash(ls)", std::move(tx));
      asked = true;
      choice = rx.recv();
    };
    std::thread feeder([&] {
      d.tx.send(key("go\r"));
      ASSERT_TRUE(eventually([&] { return asked.load(); }));
      // In line mode a whole line arrives as one event, unlike the single keys of the test above.
      d.tx.send(key("nope\r"));
      std::this_thread::sleep_for(100ms);
      d.tx.send(key("yes\r"));
      ASSERT_TRUE(eventually([&] { return !permissions::question_waiting(); }));
      d.tx.send(InputEvent::eof());
    });
    auto r = h.loop.run(d.rx);
    feeder.join();
    permissions::set_answer_output({});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(choice, permissions::PromptChoice::Yes);
    EXPECT_NE(h.out.find("(type y, n or always, then Enter)"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find('\x1b'), std::string::npos) << h.out;
    // The hint contains neither "nope" nor "yes", so finding one would mean the answer had been
    // echoed.
    EXPECT_EQ(h.out.find("nope"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("yes"), std::string::npos) << h.out;
  }
}

// A command's question reads its answer line from the loop's own input:
// typed keys (with Backspace), the line break ending it, Ctrl-C giving an
// empty answer, and the end of input giving none.
TEST(ClassicAnswers, CommandQuestionsReadALineFromTheLoopsInput) {
  Harness h;
  Driver d;
  SlashCommands::AnswerReader reader;
  // The loop hands its reader over when it starts; a command then asks.
  std::vector<std::optional<std::string>> answers;
  auto host = h.make_host();
  host.commands.set_answer_reader = [&](SlashCommands::AnswerReader r) { reader = std::move(r); };
  host.commands.run = [&](std::string_view) -> Result<bool> {
    // One command asks three times. "n", "o", Backspace and "Y\r" give "nY", Ctrl-C gives an empty
    // string and the end of input gives no value.
    for (int i = 0; i < 3; ++i) answers.push_back(reader("Sure? [y/N]: "));
    return true;
  };
  // A second loop over the harness's editor and palette; the harness's own loop is not run here.
  Loop asking(std::move(host), h.make_term(), h.editor, h.palette, true);
  for (const char* k : {"/", "x", "\r"}) d.tx.send(key(k));
  d.tx.send(key("n"));
  d.tx.send(key("o"));
  d.tx.send(key("\x7f", true));
  d.tx.send(key("Y\r"));
  d.tx.send(key("\x03", true));
  d.tx.send(InputEvent::eof());
  auto r = asking.run(d.rx);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::optional<std::string>("nY"));
  EXPECT_EQ(answers[1], std::optional<std::string>(""));
  EXPECT_EQ(answers[2], std::nullopt);
  EXPECT_NE(h.out.find("Sure? [y/N]: "), std::string::npos);
}

// The turn blocks in recv until somebody answers, so run can return only because the end of input
// refuses the question. The half-typed "a" does not count as an answer.
TEST(ClassicTurn, InputEndingRefusesAWaitingQuestion) {
  Harness h;
  Driver d;
  std::optional<permissions::PromptChoice> choice;
  permissions::set_answer_output([](std::string_view) {});
  h.during_turn = [&] {
    auto [tx, rx] = permissions::OneShot<permissions::PromptChoice>::make();
    permissions::install_perm_reply_text("bash(ls)", std::move(tx));
    choice = rx.recv();
  };
  d.tx.send(key("go\r"));
  d.tx.send(key("a"));
  d.tx.send(InputEvent::eof());
  auto r = h.loop.run(d.rx);
  permissions::set_answer_output({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(choice, permissions::PromptChoice::No);
}

TEST(ClassicTurn, CtrlCInterruptsAndKeysWaitForTheTurn) {
  Harness h;
  Driver d;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  h.during_turn = [&] {
    started = true;
    // The first turn is held until the feeder releases it. The flag stays set, so the turn started
    // by "xy" returns at once.
    eventually([&] { return release.load(); });
  };
  std::thread feeder([&] {
    d.tx.send(key("first\r"));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    d.tx.send(key("x"));
    d.tx.send(key("\x03", true));
    // Waiting for the first interrupt before pressing again keeps the two presses apart.
    ASSERT_TRUE(eventually([&] { return h.interrupts == 1; }));
    d.tx.send(key("\x03", true));
    d.tx.send(key("y"));
    d.tx.send(key("\r"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.prompts.size(), 1u) << "typed-ahead keys wait for the turn";
    release = true;
    // Comes after the held "x", "y" and Enter in the queue, so their prompt still runs before the
    // loop ends.
    d.tx.send(InputEvent::eof());
  });
  auto r = h.loop.run(d.rx);
  feeder.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.interrupts, 2);
  EXPECT_TRUE(h.stop_seen) << "a second Ctrl-C stops the turn";
  EXPECT_EQ(h.prompts, (std::vector<std::string>{"first", "xy"}));
}

// Ctrl-C as SIGINT (line mode): the first press during a turn interrupts
// it, the second ends every child group and the loop, which leaves as an
// interrupted one once the turn is back; keys typed ahead never run. A turn
// that does not come back has the program leave without it.
TEST(ClassicSignals, SecondPressDuringATurnEndsChildrenAndTheLoop) {
  for (bool turn_comes_back : {true, false}) {
    Harness h(false);
    Driver d;
    std::atomic<int> signals{0};
    std::atomic<int> ended_children{0};
    std::atomic<bool> left_now{false};
    std::atomic<bool> started{false};
    auto host = h.make_host();
    // Reading also resets the count, so each press is handed to the loop once.
    host.take_interrupt_signals = [&] { return signals.exchange(0); };
    host.end_children = [&] { ++ended_children; };
    // Only raises a flag where a real host would end the program; that lets the held turn finish,
    // so run returns and can be checked.
    host.leave_now = [&] { left_now = true; };
    // The turn's tool runs until its children are ended (or, held, until
    // the program leaves).
    h.during_turn = [&] {
      started = true;
      eventually([&] { return turn_comes_back ? ended_children > 0 : left_now.load(); });
    };
    Loop loop(std::move(host), h.make_term(), h.editor, h.palette, false);
    d.tx.send(key("go\r"));
    d.tx.send(key("typed ahead\r"));
    std::thread feeder([&] {
      ASSERT_TRUE(eventually([&] { return started.load(); }));
      signals = 1;
      // Without this wait the second store could overwrite the first before the loop had read it,
      // and two presses would count as one.
      ASSERT_TRUE(eventually([&] { return h.interrupts == 1; }));
      EXPECT_EQ(ended_children, 0) << "the first press only interrupts";
      signals = 1;
    });
    auto r = loop.run(d.rx);
    feeder.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(loop.left_by_interrupt()) << turn_comes_back;
    EXPECT_EQ(h.interrupts, 2);
    EXPECT_EQ(ended_children, 1);
    EXPECT_TRUE(h.stop_seen);
    EXPECT_EQ(left_now, !turn_comes_back);
    EXPECT_EQ(h.prompts, std::vector<std::string>{"go"});
  }
}

// Between turns a press drops the line; a second one soon after ends the
// loop, as an interrupted one only when the first had stopped a turn.
TEST(ClassicSignals, PressesBetweenTurns) {
  // press_in_turn sends one press while the turn runs, idle_presses is the count delivered
  // afterwards, and ends tells whether the loop should be gone before "second" arrives.
  struct Case {
    const char* name;
    bool press_in_turn;
    int idle_presses;
    bool ends;
    bool interrupted;
  };
  const Case cases[] = {
      {"one press keeps the loop", false, 1, false, false},
      {"two presses leave", false, 2, true, false},
      {"a press after an interrupted turn leaves as interrupted", true, 1, true, true},
  };
  for (const auto& c : cases) {
    Harness h(false);
    Driver d;
    std::atomic<int> signals{0};
    std::atomic<bool> started{false};
    auto host = h.make_host();
    host.take_interrupt_signals = [&] { return signals.exchange(0); };
    host.end_children = [] {};
    host.leave_now = [] {};
    h.during_turn = [&] {
      started = true;
      eventually([&] { return !c.press_in_turn || h.interrupts > 0; });
    };
    Loop loop(std::move(host), h.make_term(), h.editor, h.palette, false);
    d.tx.send(key("first\r"));
    std::thread feeder([&] {
      ASSERT_TRUE(eventually([&] { return started.load(); }));
      if (c.press_in_turn) signals = 1;
      // The turn comes back at once (after the press, if one is made).
      std::this_thread::sleep_for(300ms);
      // Both presses of the second row arrive as a single count of 2. The pause after it lets the
      // loop act on them before the next line comes, so "second" runs only if the loop is still
      // there.
      signals = c.idle_presses;
      std::this_thread::sleep_for(600ms);
      d.tx.send(key("second\r"));
      d.tx.send(InputEvent::eof());
    });
    auto r = loop.run(d.rx);
    feeder.join();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(h.prompts.size(), c.ends ? 1u : 2u) << c.name;
    EXPECT_EQ(loop.left_by_interrupt(), c.interrupted) << c.name;
  }
}

// The end of input takes its place in the queue: keys before it are handled, and "never" behind it
// is not.
TEST(ClassicTurn, EofEndsTheLoopOnlyWhenReached) {
  Harness h;
  Driver d;
  d.tx.send(key("a"));
  d.tx.send(key("b"));
  d.tx.send(key("\r"));
  d.tx.send(InputEvent::eof());
  d.tx.send(key("never\r"));
  ASSERT_TRUE(h.loop.run(d.rx).has_value());
  EXPECT_EQ(h.prompts, std::vector<std::string>{"ab"});

  // A closed channel ends the loop too.
  Harness closed;
  Driver c;
  c.tx.send(key("z\r"));
  // Closing does not discard what is queued, so "z" is still submitted first.
  c.tx.close();
  ASSERT_TRUE(closed.loop.run(c.rx).has_value());
  EXPECT_EQ(closed.prompts, std::vector<std::string>{"z"});
}

// The error comes back from run, and the line queued behind the failing command is not submitted.
TEST(ClassicTurn, FailingCommandEndsTheLoopWithItsError) {
  Harness h;
  Driver d;
  h.slash_result = Unexpected(Error::cli("broken"));
  d.tx.send(key("/x\r"));
  d.tx.send(key("after\r"));
  auto r = h.loop.run(d.rx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(h.prompts.empty());
}

TEST(ClassicText, NormalizeInsertedText) {
  EXPECT_EQ(normalize_inserted_text("a\r\nb\rc\n"), "a\nb\nc\n");
  // Three bytes give two line breaks: the first carriage return stands alone, and the second forms
  // a pair with the line feed.
  EXPECT_EQ(normalize_inserted_text("\r\r\n"), "\n\n");
}

}  // namespace
}  // namespace vek::classic
