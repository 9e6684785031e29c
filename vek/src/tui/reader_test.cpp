/*
 * Checks the decoder and the reader thread by feeding raw terminal bytes and comparing the events
 * that come out with expected lists. A table of byte strings drives the main decoder test: each
 * entry is decoded in one piece and again cut in two at each inner position, with an escape flush
 * at the end. Separate tests cover what the table cannot show: a waiting ESC, a half-read
 * character and the size limits. The reader tests put a pipe in the terminal's place and receive
 * from the channel until it reports closed.
 */
#include "tui/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vek::tui {

// Readable failures.
void PrintTo(const Event& e, std::ostream* os) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to stay in the
  // namespace of the event types. The casts to int keep byte-sized fields from printing as raw
  // characters, and std::dec undoes the sticky std::hex before the next number.
  if (auto* k = std::get_if<KeyEvent>(&e))
    *os << "Key(code=" << int(k->code) << " ch=U+" << std::hex << uint32_t(k->ch) << std::dec << " f=" << int(k->f)
        << " mods=" << int(k->mods) << " kind=" << int(k->kind) << ")";
  else if (auto* m = std::get_if<MouseEvent>(&e))
    *os << "Mouse(kind=" << int(m->kind) << " button=" << int(m->button) << " " << m->column << "," << m->row
        << " mods=" << int(m->mods) << ")";
  else if (auto* p = std::get_if<PasteEvent>(&e))
    *os << "Paste(" << ::testing::PrintToString(p->text) << ")";
  else if (auto* r = std::get_if<ResizeEvent>(&e))
    *os << "Resize(" << r->columns << "x" << r->rows << ")";
  else if (auto* f = std::get_if<FocusEvent>(&e))
    *os << "Focus(" << f->gained << ")";
}

namespace {

std::vector<Event> decode(std::string_view bytes) {
  EventDecoder d;
  std::vector<Event> out;
  d.feed(bytes, out);
  // A trailing ESC would otherwise stay inside the decoder and be missing from the result.
  d.flush_escape(out);
  return out;
}

// The same bytes fed in two pieces, cut at `at`.
std::vector<Event> decode_split(std::string_view bytes, size_t at) {
  // One decoder takes both pieces, because the state carried from the first to the second is what
  // is tested. There is no flush between them: a cut right after the ESC of an arrow key would
  // then give Esc, "[" and "A" instead of Up.
  EventDecoder d;
  std::vector<Event> out;
  d.feed(bytes.substr(0, at), out);
  d.feed(bytes.substr(at), out);
  d.flush_escape(out);
  return out;
}

KeyEvent k(KeyCode c, uint8_t m = kModNone) { return KeyEvent::key(c, m); }
KeyEvent ch(char32_t c, uint8_t m = kModNone) { return KeyEvent::chr(c, m); }
// Function keys share one key code and differ only in the number, so f(5) and f(12) are both
// KeyCode::F.
KeyEvent f(uint8_t n, uint8_t m = kModNone) {
  KeyEvent e = KeyEvent::key(KeyCode::F, m);
  e.f = n;
  return e;
}
KeyEvent kind(KeyEvent e, KeyKind kd) {
  e.kind = kd;
  return e;
}
// Positions are zero-based while terminal reports count from 1: the SGR report 0;10;5 is expected
// at column 9, row 4.
MouseEvent mouse(MouseKind kd, MouseButton b, uint16_t x, uint16_t y, uint8_t m = kModNone) {
  return MouseEvent{kd, b, x, y, m};
}

struct Case {
  const char* name;
  // A std::string, not a C string, since input may hold a NUL: the control letters entry passes
  // its length, 5, to keep the final zero byte, which is Ctrl+Space.
  std::string bytes;
  std::vector<Event> want;
};

// Malformed input has its entries too. A lead byte cut short by "(" gives one U+FFFD and the "("
// survives; an unfinished paste end marker stays in the pasted text.
const std::vector<Case>& cases() {
  // Modifier parameters are one more than a bit set: 5 means 4 (Control), 2 Shift, 3 Alt, 9 Super.
  // SGR mouse reports add modifiers and motion to the button, so 18 is 16 (Control) plus 2 (right)
  // and 32 is a left drag; urxvt and X10 offset the button by 32, so 32 there is a plain left
  // press. Some literals are split after the ESC because a hex escape would swallow a following
  // "b" or "a".
  static const std::vector<Case> c = {
      {"plain text", "ab", {ch('a'), ch('b')}},
      {"enter tab backspace", "\r\t\x7f\x08", {k(KeyCode::Enter), k(KeyCode::Tab), k(KeyCode::Backspace), k(KeyCode::Backspace, kControl)}},
      {"control letters", std::string("\x01\x03\n\x1c\0", 5), {ch('a', kControl), ch('c', kControl), ch('j', kControl), ch('4', kControl), ch(' ', kControl)}},
      {"utf-8 whole", "日é😀", {ch(U'日'), ch(U'é'), ch(U'😀')}},
      {"invalid bytes replaced once each", "a\xff\xc3(b", {ch('a'), ch(U'\uFFFD'), ch(U'\uFFFD'), ch('('), ch('b')}},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", {ch(U'\uFFFD'), ch(U'\uFFFD'), ch(U'\uFFFD'), ch(U'\uFFFD'), ch(U'\uFFFD')}},
      {"lone escape", "\x1b", {k(KeyCode::Esc)}},
      {"double escape", "\x1b\x1b", {k(KeyCode::Esc), k(KeyCode::Esc)}},
      {"alt letter", "\x1b" "b", {ch('b', kAlt)}},
      {"alt enter and alt utf-8", "\x1b\r\x1b" "é", {k(KeyCode::Enter, kAlt), ch(U'é', kAlt)}},
      {"arrows csi and ss3", "\x1b[A\x1b[B\x1bOC\x1bOD", {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)}},
      {"arrow with modifiers", "\x1b[1;5A\x1b[1;2D\x1b[1;3H\x1b[1;9F", {k(KeyCode::Up, kControl), k(KeyCode::Left, kShift), k(KeyCode::Home, kAlt), k(KeyCode::End, kSuper)}},
      {"tilde keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[3;5~", {k(KeyCode::Insert), k(KeyCode::Delete), k(KeyCode::PageUp), k(KeyCode::PageDown), k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Delete, kControl)}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~\x1b[1;2Q\x1b[1;5R", {f(1), f(5), f(12), f(2, kShift), f(3, kControl)}},
      {"back tab", "\x1b[Z", {k(KeyCode::BackTab, kShift)}},
      {"kitty csi-u", "\x1b[97;5u\x1b[13u\x1b[13;2u\x1b[27u\x1b[127;3u\x1b[9;2u", {ch('a', kControl), k(KeyCode::Enter), k(KeyCode::Enter, kShift), k(KeyCode::Esc), k(KeyCode::Backspace, kAlt), k(KeyCode::BackTab, kShift)}},
      {"kitty shifted and events", "\x1b[97;2u\x1b[97:65;2u\x1b[97;1:2u\x1b[97;1:3u", {ch('A', kShift), ch('A', kShift), kind(ch('a'), KeyKind::Repeat), kind(ch('a'), KeyKind::Release)}},
      {"kitty keypad and modifier-only keys", "\x1b[57399u\x1b[57414u\x1b[57441;2u", {ch('0'), k(KeyCode::Enter)}},
      {"modifyOtherKeys", "\x1b[27;5;13~\x1b[27;2;65~", {k(KeyCode::Enter, kControl), ch('A')}},
      {"sgr mouse", "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<32;11;5M\x1b[<35;1;1M\x1b[<64;3;4M\x1b[<65;3;4M\x1b[<18;2;2M",
       {mouse(MouseKind::Down, MouseButton::Left, 9, 4), mouse(MouseKind::Up, MouseButton::Left, 9, 4),
        mouse(MouseKind::Drag, MouseButton::Left, 10, 4), mouse(MouseKind::Moved, MouseButton::None, 0, 0),
        mouse(MouseKind::ScrollUp, MouseButton::None, 2, 3), mouse(MouseKind::ScrollDown, MouseButton::None, 2, 3),
        mouse(MouseKind::Down, MouseButton::Right, 1, 1, kControl)}},
      {"urxvt and x10 mouse", "\x1b[32;5;6M\x1b[M !!", {mouse(MouseKind::Down, MouseButton::Left, 4, 5), mouse(MouseKind::Down, MouseButton::Left, 0, 0)}},
      {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      {"paste", "\x1b[200~hi\r\nthere\x1b[201~x", {PasteEvent{"hi\r\nthere"}, ch('x')}},
      {"paste keeps escapes and utf-8", "\x1b[200~\x1b[31m\x1b" "a日\x1b[20\x1b[201~", {PasteEvent{"\x1b[31m\x1b" "a日\x1b[20"}}},
      {"paste invalid bytes replaced", "\x1b[200~a\xff" "b\x1b[201~", {PasteEvent{"a\xEF\xBF\xBD" "b"}}},
      {"empty paste gives nothing", "\x1b[200~\x1b[201~", {}},
      {"strings and reports dropped", "\x1b]0;title\x07\x1b]11;rgb:0/0/0\x1b\\\x1bPxyz\x1b\\\x1b[?1u\x1b[?62;c\x1b[12;40Rq", {ch('q')}},
      {"unknown csi dropped", "\x1b[99X\x1b[1;2;3A" "z", {ch('z')}},
      {"string without terminator then key", "\x1b]0;t\x1b" "b", {ch('b', kAlt)}},
  };
  return c;
}

// Every case decodes as expected, and the same bytes cut at every place
// into two reads decode the same: sequences and UTF-8 characters split
// across reads come out whole, never dropped or doubled.
TEST(EventDecoder, TableWholeAndSplitAtEveryByte) {
  // Cuts run from 1 to size minus 1, so neither piece is empty and a one-byte case is only decoded
  // whole.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.want);
    // A lone trailing ESC is held until flushed; other cuts change nothing.
    for (size_t at = 1; at < c.bytes.size(); ++at) EXPECT_EQ(decode_split(c.bytes, at), c.want) << "cut at " << at;
  }
}

// The decoder has no clock; it holds the ESC until more bytes or a flush arrive, so both outcomes
// can be played here without sleeping.
TEST(EventDecoder, EscapeWaitsUntilFlushed) {
  EventDecoder d;
  std::vector<Event> out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.escape_pending());
  d.feed("[A", out);  // the rest came in time: one key, no Esc
  EXPECT_EQ(out, (std::vector<Event>{k(KeyCode::Up)}));
  EXPECT_FALSE(d.escape_pending());
  out.clear();
  d.feed("\x1b", out);
  d.flush_escape(out);
  d.feed("[", out);  // after the timeout: Esc, then a plain "["
  EXPECT_EQ(out, (std::vector<Event>{k(KeyCode::Esc), ch('[')}));
}

TEST(EventDecoder, IncompleteCharacterWaitsAcrossReads) {
  EventDecoder d;
  std::vector<Event> out;
  // The first two of the three bytes of U+65E5 (E6 97 A5).
  d.feed("\xe6\x97", out);
  d.flush_escape(out);  // a pause changes nothing for a character in progress
  EXPECT_TRUE(out.empty());
  d.feed("\xa5", out);
  EXPECT_EQ(out, (std::vector<Event>{ch(U'日')}));
}

TEST(EventDecoder, LongSequencesAndPastesAreBounded) {
  EventDecoder d;
  std::vector<Event> out;
  d.feed("\x1b[", out);
  // That is 8192 parameter digits and no final byte yet. The decoder must go on treating them as
  // one sequence past the limit, or the surplus digits would come out as typed characters.
  d.feed(std::string(EventDecoder::kMaxSequence * 2, '1'), out);
  d.feed("Az", out);  // the oversized sequence is dropped whole
  EXPECT_EQ(out, (std::vector<Event>{ch('z')}));

  out.clear();
  d.feed("\x1b[200~", out);
  const std::string chunk(1 << 20, 'x');
  // Division rounds down, so adding 2 puts more than one whole chunk beyond the limit, whatever
  // the limit is.
  for (size_t i = 0; i < EventDecoder::kMaxPaste / chunk.size() + 2; ++i) d.feed(chunk, out);
  // The end marker must still be recognised once the text is full; otherwise no event would come
  // and the decoder would stay in the paste.
  d.feed("日\x1b[201~", out);
  ASSERT_EQ(out.size(), 1u);
  const auto& p = std::get<PasteEvent>(out[0]);
  EXPECT_EQ(p.text.size(), EventDecoder::kMaxPaste);
  EXPECT_FALSE(d.in_paste());
}

TEST(EventReader, ReadsAPipeAndClosesAtItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [tx, rx] = util::Channel<Event>::make();
  EventReader::Options o;
  o.in_fd = fds[0];
  o.watch_resize = false;
  o.escape_timeout = std::chrono::milliseconds(10);
  EventReader reader(std::move(tx), o);
  ASSERT_EQ(::write(fds[1], "a\x1b", 2), 2);
  EXPECT_EQ(rx.recv(), Event(ch('a')));
  // Esc has to be received before more is written: bytes that arrive while the ESC still waits
  // would be decoded together with it.
  EXPECT_EQ(rx.recv(), Event(k(KeyCode::Esc)));  // the lone ESC after its pause
  ASSERT_EQ(::write(fds[1], "\xe6\x97", 2), 2);
  // Finishes the character begun by the previous write and adds a whole sequence, so the events
  // are the same whether the thread reads the two writes apart or together.
  ASSERT_EQ(::write(fds[1], "\xa5\x1b[B", 4), 4);
  EXPECT_EQ(rx.recv(), Event(ch(U'日')));
  EXPECT_EQ(rx.recv(), Event(k(KeyCode::Down)));
  ::close(fds[1]);
  EXPECT_EQ(rx.recv(), std::nullopt);  // closed at end of input
  ::close(fds[0]);
}

TEST(EventReader, StopsWhenAsked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [tx, rx] = util::Channel<Event>::make();
  EventReader::Options o;
  o.in_fd = fds[0];
  o.watch_resize = false;
  {
    // The write end stays open, so the thread sees no end of input and only the destructor can end
    // it; a stop that went unnoticed would hang the test here.
    EventReader reader(std::move(tx), o);
  }  // joins without any input
  EXPECT_EQ(rx.recv(), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vek::tui
