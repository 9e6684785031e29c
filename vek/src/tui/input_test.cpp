/*
 * Checks keyboard input at three levels: the parser alone, the per-read rules of `InputChunks`,
 * and the real thread reading from a pipe. Parser cases compare whole event lists, so an extra,
 * missing or reordered event fails as surely as a wrong one. The chunk tests pass literal reads,
 * because the result there depends on where one read ends and the next begins. The thread test
 * must control that boundary too, and does so by waiting for each effect before writing more.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tui/input_parser.hpp"
#include "tui/input_thread.hpp"

namespace vek::tui {

// GoogleTest finds this printer by argument-dependent lookup, so it stands in the namespace of
// `InputEvent` and outside the unnamed one. The names are indexed by `Kind` and must keep its
// order.
void PrintTo(const InputEvent& e, std::ostream* os) {
  static const char* kinds[] = {"Key", "Paste", "Eof"};
  *os << kinds[int(e.kind)] << "(" << ::testing::PrintToString(e.text) << (e.ctrl ? ", ctrl" : "")
      << (e.escaped ? ", escaped" : "") << ")";
}

namespace {

using Events = std::vector<InputEvent>;

InputEvent key(std::string t, bool c = false, bool e = false) { return InputEvent::key(std::move(t), c, e); }
InputEvent paste(std::string t) { return InputEvent::paste(std::move(t)); }

// Both pieces go to the same parser, so whatever the first leaves unfinished must be carried into
// the second. A cut of 0 feeds the input in one piece.
Events parse(std::string_view bytes, size_t cut = 0) {
  Events out;
  InputParser p([&](InputEvent e) { out.push_back(std::move(e)); });
  if (cut == 0) {
    p.feed(bytes);
  } else {
    p.feed(bytes.substr(0, cut));
    p.feed(bytes.substr(cut));
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  Events want;
};

TEST(InputParser, TableWholeAndSplitAtEveryByte) {
  const std::vector<Case> cases = {
      {"arrow csi", "\x1b[A", {key("\x1b[A", false, true)}},
      {"arrow ss3", "\x1bOA", {key("\x1bOA")}},
      {"escape then arrow", "\x1b\x1b[B", {key("\x1b", true), key("\x1b[B", false, true)}},
      {"alt letter", "\x1bx", {key("\x1bx")}},
      {"alt with a whole character", "\x1b日", {key("\x1b日")}},
      {"paste of five letters", "\x1b[200~hello\x1b[201~", {paste("hello")}},
      {"empty paste", "\x1b[200~\x1b[201~", {}},
      {"paste keeps a colour sequence", "\x1b[200~a\x1b[31mb\x1b[201~", {paste("a\x1b[31mb")}},
      {"paste keeps escape and letter", "\x1b[200~\x1bq\x1b[201~", {paste("\x1bq")}},
      {"paste with a cut sequence before its end", "\x1b[200~x\x1b[20\x1b[201~", {paste("x\x1b[20")}},
      {"paste decodes characters whole", "\x1b[200~日本\xff\x1b[201~", {paste("日本\xEF\xBF\xBD")}},
      {"osc ended by bell", "\x1b]0;title\x07z", {key("z")}},
      {"osc ended by string terminator", "\x1b]0;title\x1b\\z", {key("z")}},
      {"dcs dropped", "\x1bPabc\x1b\\z", {key("z")}},
      {"three-byte csi u is raw", "\x1b[u", {key("\x1b[u", false, true)}},
      {"kitty enter", "\x1b[13u", {key("\r")}},
      {"kitty shift enter", "\x1b[13;2u", {key("\n")}},
      {"kitty ctrl+shift+alt enter", "\x1b[13;8u", {key("\n")}},
      {"kitty alt enter", "\x1b[13;3u", {key("\r", false, true)}},
      {"kitty ctrl enter", "\x1b[13;5u", {key("\r", true, false)}},
      {"kitty ctrl alt enter", "\x1b[13;7u", {key("\r", true, true)}},
      {"kitty modifier only plus", "\x1b[13;+u", {key("\r")}},
      {"kitty plus code", "\x1b[+13u", {key("\r")}},
      {"kitty other key is raw", "\x1b[97;5u", {key("\x1b[97;5u", false, true)}},
      {"kitty overflowing code is raw", "\x1b[99999999999u", {key("\x1b[99999999999u", false, true)}},
      {"control byte", "\x03", {key("\x03", true)}},
      {"delete byte", "\x7f", {key("\x7f")}},
      {"carriage return", "\r", {key("\r")}},
      {"line feed", "\n", {key("\n")}},
      {"utf-8 characters whole", "é日😀", {key("é"), key("日"), key("😀")}},
      {"invalid bytes replaced once", "a\xff\xe6\x97z", {key("a"), key("\xEF\xBF\xBD"), key("\xEF\xBF\xBD"), key("z")}},
      {"broken character before escape", "\xe6\x1b[A", {key("\xEF\xBF\xBD"), key("\x1b[A", false, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes), c.want);
    // Starts at 1 because 0 means uncut. For "\x1b[A" the cuts fall after ESC and after "[", and
    // both must give the same single key as the whole input.
    for (size_t at = 1; at < c.bytes.size(); ++at) EXPECT_EQ(parse(c.bytes, at), c.want) << "cut at " << at;
  }
}

TEST(InputParser, LongSequencesAndPastesAreBounded) {
  Events out;
  InputParser p([&](InputEvent e) { out.push_back(std::move(e)); });
  p.feed("\x1b[");
  // The sequence passes the bound at 4097 bytes, ESC and "[" included, which is after 4095 of the
  // 4106 digits. The other 11 are skipped, "A" ends the skipping, and "z" is plain text again.
  p.feed(std::string(InputParser::kMaxSequence + 10, '1'));
  p.feed("Az");  // the oversized sequence is dropped up to its final byte
  EXPECT_EQ(out, Events{key("z")});
  EXPECT_TRUE(p.idle());

  out.clear();
  p.feed("\x1b[200~");
  const std::string chunk(1 << 20, 'x');
  // With a 16 MiB bound this feeds 15 chunks of 1 MiB. The "y" run below then stops one byte short
  // of the bound, so a three-byte character cannot fit.
  for (size_t i = 0; i < InputParser::kMaxPaste / chunk.size() - 1; ++i) p.feed(chunk);
  p.feed(std::string(chunk.size() - 1, 'y'));
  p.feed("日日\x1b[201~");  // the first 日 would cross the bound: cut before it
  ASSERT_EQ(out.size(), 1u);
  // One byte stays unused, since filling it would leave a third of a character in the body.
  EXPECT_EQ(out[0].text.size(), InputParser::kMaxPaste - 1);
  EXPECT_EQ(out[0].text.back(), 'y');
}

// The reads as the input thread gets them.
struct Reads {
  Events out;
  int escapes = 0;
  std::vector<std::string> routed;
  std::vector<std::string> answers;  // what the router accepts
  // The callbacks hold `this`, so a `Reads` must stay where it was built; a copy would still
  // record into the first object.
  InputChunks chunks{[this](InputEvent e) { out.push_back(std::move(e)); }, [this] { ++escapes; },
                     [this](std::string_view r) {
                       for (const auto& a : answers)
                         if (r == a) {
                           routed.emplace_back(r);
                           return true;
                         }
                       return false;
                     }};
};

TEST(InputChunks, ReadsInOrderOfTheirRules) {
  {
    Reads r;
    r.chunks.chunk("\x1b");  // a lone Escape: interrupt, no event
    EXPECT_EQ(r.escapes, 1);
    EXPECT_TRUE(r.out.empty());
    r.chunks.chunk("\x1b[A");  // with more bytes: a key
    EXPECT_EQ(r.escapes, 1);
    EXPECT_EQ(r.out, Events{key("\x1b[A", false, true)});
  }
  {
    Reads r;
    r.answers = {"y", "yes\r"};
    r.chunks.chunk("y");
    r.chunks.chunk("yes\r");
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.routed, (std::vector<std::string>{"y", "yes\r"}));
  }
  {
    Reads r;  // nobody waits for an answer
    r.chunks.chunk("y");
    // Several bytes with a line break make one key, where the parser alone would give four: "y",
    // "e", "s" and "\r".
    r.chunks.chunk("yes\r");
    EXPECT_EQ(r.out, (Events{key("y"), key("yes\r")}));
  }
  {
    Reads r;  // several lines in one read stay one key; invalid bytes replaced
    r.chunks.chunk("one\rtwo\xff\n");
    EXPECT_EQ(r.out, Events{key("one\rtwo\xEF\xBF\xBD\n")});
  }
  {
    Reads r;  // a character split between reads, with a line break after it
    // There is no line break here, so the parser emits "a" and keeps two bytes of 日. The next read
    // has one: `decode_text` finishes 日, adds "\r" and holds back "\xe6", which the last read
    // completes through the parser.
    r.chunks.chunk("a\xe6\x97");
    r.chunks.chunk("\xa5\r\xe6");
    r.chunks.chunk("\x9c\xac");
    EXPECT_EQ(r.out, (Events{key("a"), key("日\r"), key("本")}));
  }
  {
    Reads r;  // a paste longer than one read, lines and an Escape inside
    // The leading ESC keeps this read away from the line-break rule. From then on the parser is
    // inside a paste, so neither the line in the second read nor the lone Escape in the third gets
    // its usual treatment.
    r.chunks.chunk("\x1b[200~first\n");
    r.chunks.chunk("second\n");
    r.chunks.chunk("\x1b");
    r.chunks.chunk("x\x1b[201~");
    EXPECT_EQ(r.escapes, 0);
    EXPECT_EQ(r.out, Events{paste("first\nsecond\n\x1bx")});
  }
  {
    Reads r;  // 4096 bytes without a line break go through the parser and
              // its state carries to the next read
    std::string big(4095, 'k');
    // The 4095 letters give one key each and the final ESC waits in the parser; "[B" completes it
    // as key number 4096.
    big += "\x1b";
    r.chunks.chunk(big);
    r.chunks.chunk("[B");
    ASSERT_EQ(r.out.size(), 4096u);
    EXPECT_EQ(r.out.back(), key("\x1b[B", false, true));
  }
  {
    Reads r;
    r.chunks.end();
    EXPECT_EQ(r.out, Events{InputEvent::eof()});
  }
}

TEST(InputThread, ReadsUntilEndOfInputThenSendsOneEof) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Atomic because the callback runs on the reader thread while the test polls the count.
  std::atomic<int> escapes{0};
  InputThreadOptions o;
  o.fd = fds[0];
  o.on_escape = [&] { ++escapes; };
  o.route_answer = nullptr;
  {
    // The inner scope joins the thread before the read end of the pipe is closed.
    InputThread t(o);
    ASSERT_EQ(::write(fds[1], "h", 1), 1);
    EXPECT_EQ(t.events().recv(), key("h"));
    ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
    // The next bytes only after the Escape was read on its own.
    while (escapes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::write(fds[1], "i\r\n", 3), 3);
    // The line break makes this read one key; had the Escape been read together with it, the
    // leading ESC would have sent everything to the parser.
    EXPECT_EQ(t.events().recv(), key("i\r\n"));
    EXPECT_EQ(escapes, 1);
    ::close(fds[1]);
    // Closing the only write end makes the read return 0, which sends Eof. The channel is closed
    // after it, so the next `recv` gives no value.
    EXPECT_EQ(t.events().recv(), InputEvent::eof());
    EXPECT_EQ(t.events().recv(), std::nullopt);
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace vek::tui
