/*
 * Checks ControlFilter on its own and then behind VisibleStreamBuf, against literal expected
 * bytes. `filtered` gives the result for input fed in one piece; other tests feed the same kind of
 * input byte by byte or cut in two and expect the same answer, since what the filter holds between
 * calls must not change its output. The last test also plays the result into a VtermScreen, so the
 * terminal's reaction is checked besides the bytes.
 */
#include "tui/visible_stream.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "tui/text.hpp"
#include "tui/vterm_screen.hpp"

namespace vek::tui {
namespace {

using Allow = ControlFilter::Allow;

std::string filtered(std::string_view text, Allow allow) {
  ControlFilter f(allow);
  std::string out = f.feed(text);
  return out + f.finish();
}

TEST(ControlFilter, PassesColoursAndShowsEveryOtherSequence) {
  struct Case {
    const char* why;
    std::string in;
    Allow allow;
    std::string out;
  };
  // The C1 case splits its literal after \x9b because a hex escape swallows every hex digit that
  // follows, and the 2 would become part of it.
  const Case cases[] = {
      {"plain text and line ends", "a\tb\nc\r\nd", Allow::Colours, "a\tb\nc\r\nd"},
      {"colours pass", "\x1b[1;32mok\x1b[0m", Allow::Colours, "\x1b[1;32mok\x1b[0m"},
      {"a title and the clipboard", "\x1b]0;PWNED\x07\x1b]52;c;SGFja2Vk\x07", Allow::Colours,
       "\u241b]0;PWNED\u2407\u241b]52;c;SGFja2Vk\u2407"},
      {"clearing the screen in text", "\x1b[2J\x1b[H", Allow::Colours, "\u241b[2J\u241b[H"},
      {"cursor movement", "\x1b[5A\x1b[10;1H", Allow::Screen, "\u241b[5A\u241b[10;1H"},
      {"private modes other than the cursor's", "\x1b[?1049h\x1b[?1000h", Allow::Screen,
       "\u241b[?1049h\u241b[?1000h"},
      {"a colour with odd parameters", "\x1b[>4m", Allow::Colours, "\u241b[>4m"},
      {"a lone carriage return in text", "safe\rEVIL", Allow::Colours, "safe\u240dEVIL"},
      {"a picker's frame", "\x1b[H\x1b[2J\x1b[?25lrow\r\n\x1b[?25h\b \b\rx", Allow::Screen,
       "\x1b[H\x1b[2J\x1b[?25lrow\r\n\x1b[?25h\b \b\rx"},
      {"backspace in text", "a\bb", Allow::Colours, "a\u2408b"},
      {"C1 controls and invalid bytes", "\xc2\x9b" "2J\xff", Allow::Colours, "\ufffd2J\ufffd"},
      {"an unfinished sequence at the end", "x\x1b[31", Allow::Colours, "x\u241b[31"},
      {"a lone ESC at the end", "x\x1b", Allow::Colours, "x\u241b"},
      {"wide text untouched", "日本 \xf0\x9f\x98\x80", Allow::Colours, "日本 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(filtered(c.in, c.allow), c.out) << c.why;
}

// Invisible format characters that make text read other than it is are
// shown by their code wherever text passes the filter (one piece or one
// byte at a time); joiners that words and emoji need stay as they are.
TEST(ControlFilter, ShowsInvisibleFormatCharacters) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"right-to-left override", "Bob\u202eRTL", "Bob<U+202E>RTL"},
      {"embeddings and pop", "\u202a\u202b\u202c\u202d", "<U+202A><U+202B><U+202C><U+202D>"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "<U+2066>a<U+2067>b<U+2068>c<U+2069>"},
      {"bidi marks", "\u200e\u200f\u061c", "<U+200E><U+200F><U+061C>"},
      {"zero-width space and word joiner", "ad\u200bmin\u2060", "ad<U+200B>min<U+2060>"},
      {"byte order mark", "\ufeffname", "<U+FEFF>name"},
      {"tag characters hiding text", "ok\U000e0069\U000e0067", "ok<U+E0069><U+E0067>"},
      {"a flag's tag sequence stays",
       "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f",
       "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f"},
      {"joiners stay", "\U0001f469\u200d\U0001f4bb \u0645\u200c\u0646", "\U0001f469\u200d\U0001f4bb \u0645\u200c\u0646"},
      {"colours still pass", "\x1b[31m\u202e\x1b[0m", "\x1b[31m<U+202E>\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filtered(c.in, Allow::Colours), c.out);
    ControlFilter f(Allow::Colours);
    std::string bytes;
    // One byte per call makes every multi-byte character and escape sequence cross a call
    // boundary; the flag's tags must stay held until the cancel tag U+E007F arrives.
    for (char ch : c.in) bytes += f.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes + f.finish(), c.out);
    EXPECT_EQ(visible(c.in), c.out.find('\x1b') == std::string::npos ? c.out : visible(c.out));
  }
}

// Sequences and characters cut between two writes are judged whole.
TEST(ControlFilter, JudgesWhatIsCutBetweenPiecesWhole) {
  const std::string text = "\x1b[1;32m日本\x1b]0;T\x07\r\nend";
  const std::string whole = filtered(text, Allow::Colours);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    ControlFilter f(Allow::Colours);
    std::string out = f.feed(text.substr(0, cut));
    out += f.feed(text.substr(cut));
    out += f.finish();
    EXPECT_EQ(out, whole) << "cut at " << cut;
  }
  // The loop only shows that all cuts agree with the uncut result; this pins that result itself.
  EXPECT_EQ(whole, "\x1b[1;32m日本\u241b]0;T\u2407\r\nend");
}

// Through a stream, as the commands print: the terminal's title and the
// clipboard are never reached, the colours still show.
TEST(ControlFilter, StreamKeepsTheTerminalsStateAndColours) {
  std::ostringstream sink;
  {
    // The inner block matters: the buffer's destructor writes what the filter still holds, here
    // the ESC after "tail", so `sink` is complete only once the block has ended.
    VisibleStreamBuf buf(sink.rdbuf(), Allow::Colours);
    std::ostream out(&buf);
    out << "\x1b[33mname:\x1b[0m " << "\x1b]0;PWNED\x07\x1b]52;c;SGFja2Vk\x07" << '\n';
    out << "tail\x1b";
  }
  testing::VtermScreen screen(60, 3);
  screen.feed(sink.str());
  EXPECT_EQ(screen.row(0), "name: \u241b]0;PWNED\u2407\u241b]52;c;SGFja2Vk\u2407");
  EXPECT_TRUE(screen.cell(0, 0).fg.has_value()) << "the command's own colour still applies";
  // A bare line feed moves down without returning to column 0, so "tail" starts below the end of
  // the first line and only the row's end is compared.
  EXPECT_TRUE(screen.row(1).ends_with("tail\u241b")) << screen.row(1);
  EXPECT_EQ(sink.str().find("\x1b]"), std::string::npos);
}

}  // namespace
}  // namespace vek::tui
