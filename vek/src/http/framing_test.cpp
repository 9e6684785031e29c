/*
 * Feeds the splitters with input cut at awkward places and compares what comes out, then checks
 * the trimming functions and the lossy UTF-8 conversion from util. Tables hold the pieces next to
 * the expected result, and the splitters are emptied after each push, as a reader of a network
 * stream would do.
 */
#include "http/framing.hpp"
#include "util/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vek::http {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  LineSplitter s;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    s.push(p);
    while (auto l = s.next_line()) out.push_back(*l);
  }
  return out;
}

std::vector<std::string> blocks_of(const std::vector<std::string>& pieces) {
  EventBlockSplitter s;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    s.push(p);
    while (auto b = s.next_block()) out.push_back(*b);
  }
  return out;
}

TEST(LineSplitter, HoldsPartialLinesAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {{"a\nb", "c\n"}, {"a", "bc"}, ""},
      {{"data: x\r\n", "\r\n"}, {"data: x\r", "\r"}, ""},
      {{"one\r", "two\r"}, {}, "one\rtwo\r"},  // a carriage return alone ends no line
      {{"\xE2\x82", "\xAC\n"}, {"\xE2\x82\xAC"}, ""},  // euro sign split in two
      {{"x\n\n", "tail"}, {"x", ""}, "tail"},
  };
  // take_rest is compared as well, which shows that an unfinished last line is neither lost nor
  // reported as a line.
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) {
      s.push(p);
      while (auto l = s.next_line()) got.push_back(*l);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(s.take_rest(), c.rest);
  }
}

TEST(LineSplitter, ManyLinesStayInOrder) {
  std::string all;
  for (int i = 0; i < 5000; ++i) all += std::to_string(i) + "\n";
  std::vector<std::string> pieces;
  // Pieces of 7 bytes against lines of 2 to 5 bytes make many cuts fall inside a line, whose start
  // then has to be kept for the next piece.
  for (size_t i = 0; i < all.size(); i += 7) pieces.push_back(all.substr(i, 7));
  auto lines = lines_of(pieces);
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines[4999], "4999");
}

TEST(EventBlockSplitter, CutsAtEveryBlankLineForm) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> blocks;
  } cases[] = {
      {{"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"}, {"event: a\ndata: 1", "event: b\ndata: 2"}},
      {{"event: a\r\ndata: 1\r\n\r\n"}, {"event: a\r\ndata: 1"}},
      {{"data: 1\n\r\n"}, {"data: 1"}},
      {{"data: 1\n", "\n", "data: 2\r\n\r", "\n"}, {"data: 1", "data: 2"}},
      {{"data: 1\n"}, {}},
      {{"\n\ndata: 1\n\n"}, {"", "data: 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_of(c.pieces), c.blocks);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                // truncated sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
  };
  // A truncated but valid start such as E2 82 counts as one error, while in ED A0 80 the second
  // byte may not follow the first, so each of the three bytes is replaced by itself.
  for (const auto& c : cases) EXPECT_EQ(util::utf8::lossy(c.in), c.out) << c.in;
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("  \t data: x \r"), "data: x");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode("\xE2\x80\xA9"), "");
  // The last byte, A9, also ends the paragraph separator E2 80 A9; the letter survives because
  // whole characters are compared.
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace vek::http
