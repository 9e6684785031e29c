/*
 * Feeds byte strings to the parser and compares the events it emits. Most input goes through a
 * fresh parser in one run; the test of split input keeps one parser, to look at its state between
 * bytes.
 */
#include "classic/key_parser.hpp"

#include <gtest/gtest.h>

namespace vek::classic {
namespace {

using tui::InputEvent;

// Input that stops inside a sequence or a character leaves no event for that part, as nothing
// flushes the parser at the end.
std::vector<InputEvent> parse(std::string_view bytes) {
  std::vector<InputEvent> out;
  KeyParser p([&](InputEvent e) { out.push_back(std::move(e)); });
  for (char c : bytes) p.byte(static_cast<unsigned char>(c));
  return out;
}

TEST(KeyParser, Table) {
  using E = std::vector<InputEvent>;
  // The flags follow the order of InputEvent::key: ctrl first, then escaped.
  auto key = [](std::string t, bool c = false, bool e = false) { return InputEvent::key(std::move(t), c, e); };
  struct Case {
    std::string bytes;
    E want;
  };
  const std::vector<Case> cases = {
      {"\x1b[A", {key("\x1b[A", false, true)}},
      {"\x1bOA", {key("\x1bOA")}},
      {"\x1b\x1b[B", {key("\x1b", true), key("\x1b[B", false, true)}},
      {"\x1b[200~hello\x1b[201~", {InputEvent::paste("hello")}},
      {"\x1b[200~\x1b[201~", {}},
      {"\x1b[200~a\x1b[31mb\x1b[201~", {InputEvent::paste("a\x1b[31mb")}},
      {"\x1b[200~a\x1bxb\x1b[201~", {InputEvent::paste("a\x1bxb")}},
      {"\x1b]0;title\x07", {}},
      {"\x1b]0;title\x1b\\x", {key("x")}},
      {"\x1bPdata\x1b\\", {}},
      {"\x1b[u", {key("\x1b[u", false, true)}},
      {"\x1b[13u", {key("\r")}},
      {"\x1b[13;2u", {key("\n")}},
      {"\x1b[13;3u", {key("\r", false, true)}},
      {"\x1b[13;5u", {key("\r", true)}},
      {"\x1b[13;+u", {key("\r")}},
      {"\x1b[97;5u", {key("\x1b[97;5u", false, true)}},
      {"\x03", {key("\x03", true)}},
      {"\x7f", {key("\x7f")}},
      {"\r", {key("\r")}},
      {"\x1bx", {key("\x1bx")}},
      {"\x1b[1;5D", {key("\x1b[1;5D", false, true)}},
      // Whole characters, invalid bytes replaced, never dropped.
      {"\xc3\xa9", {key("\u00e9")}},
      {"\xe2\x82", {}},
      {"\xe2\x82x", {key("\uFFFD"), key("x")}},
      {"\xff", {key("\uFFFD")}},
      {"\x1b[200~\xc3\xa9\xff\x1b[201~", {InputEvent::paste("\u00e9\uFFFD")}},
  };
  // The bytes are printed with a failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(KeyParser, StateCarriesAcrossReads) {
  std::vector<InputEvent> out;
  KeyParser p([&](InputEvent e) { out.push_back(std::move(e)); });
  for (unsigned char b : std::string("\x1b[")) p.byte(b);
  EXPECT_TRUE(p.in_sequence());
  EXPECT_TRUE(out.empty());
  p.byte('D');
  EXPECT_FALSE(p.in_sequence());
  p.byte(0xe2);
  p.byte(0x82);
  // Two of three bytes have arrived. The state is Ground again, so only the pending character
  // makes this true.
  EXPECT_TRUE(p.in_sequence());
  p.byte(0xac);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], InputEvent::key("\u20ac"));
}

TEST(KeyParser, LongSequencesAreBounded) {
  std::string open = "\x1b[" + std::string(1000, '1');
  auto out = parse(open);
  // The first event holds the opening two bytes and 62 digits, 64 in all. The remaining 938 digits
  // then arrive as ordinary keys, one event each.
  ASSERT_FALSE(out.empty());
  for (const auto& e : out) EXPECT_LE(e.text.size(), 64u);
}

}  // namespace
}  // namespace vek::classic
