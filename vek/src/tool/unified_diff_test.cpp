/*
 * Tests unified_diff in two ways: a table compares its whole output with exact texts, and a random
 * test checks the properties any correct diff must have. For the random test, one helper applies
 * the diff to the old lines and counts the edits, while another works out the smallest possible
 * number of edits by a separate method. The diff must both rebuild the new text and use no more
 * edits than that minimum.
 */
#include "tool/unified_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vek::tool::edit::diff {
namespace {

TEST(UnifiedDiff, Layout) {
  struct Case {
    const char* name;
    std::string path, old_text, new_text, expected;
  };
  const std::vector<Case> cases = {
      {"no change", "f", "a\nb\n", "a\nb\n", ""},
      {"both empty", "f", "", "", ""},
      {"one line changed in the middle", "f", "a\nb\nc\n", "a\nB\nc\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"single-line ranges", "f", "x\n", "y\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n+y\n"},
      {"relative path in the headers", "src/a.c", "x\n", "y\n",
       "--- a/src/a.c\n+++ b/src/a.c\n@@ -1 +1 @@\n-x\n+y\n"},
      {"absolute path keeps its slash", "/tmp/x", "x\n", "y\n",
       "--- a//tmp/x\n+++ b//tmp/x\n@@ -1 +1 @@\n-x\n+y\n"},
      {"insert at the top names line 0", "f", "a\n", "new\na\n",
       "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n+new\n a\n"},
      {"insert after the last line", "f", "a\nb\nc\nd\ne\n", "a\nb\nc\nd\ne\nf\n",
       "--- a/f\n+++ b/f\n@@ -3,3 +3,4 @@\n c\n d\n e\n+f\n"},
      {"empty file gains lines", "f", "", "a\nb\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"all lines removed", "f", "a\nb\n", "", "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"removal in the middle names the line before", "f", "a\nb\nc\nd\ne\nf\ng\nh\n",
       "a\nb\nc\nd\nf\ng\nh\n",
       "--- a/f\n+++ b/f\n@@ -2,7 +2,6 @@\n b\n c\n d\n-e\n f\n g\n h\n"},
      {"last line without a line end", "f", "a\nb", "a\nc",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"line end added to the last line", "f", "a\nb", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"CRLF lines keep their ends", "f", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n"},
      {"line ends alone differ", "f", "a\r\n", "a\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\r\n+a\n"},
      {"removals come before additions", "f", "a\nb\nc\n", "x\ny\nz\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-a\n-b\n-c\n+x\n+y\n+z\n"},
      {"rewritten lines around kept ones", "f", "A\n}\nB\n}\n", "C\n}\nD\n}\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-A\n+C\n }\n-B\n+D\n }\n"},
      {"changes 6 lines apart share a hunk", "f", "0\n1\n2\n3\n4\n5\n6\n7\n",
       "X\n1\n2\n3\n4\n5\n6\nY\n",
       "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-0\n+X\n 1\n 2\n 3\n 4\n 5\n 6\n-7\n+Y\n"},
      {"changes 7 lines apart make two hunks", "f", "0\n1\n2\n3\n4\n5\n6\n7\n8\n",
       "X\n1\n2\n3\n4\n5\n6\n7\nY\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-0\n+X\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-8\n+Y\n"},
      {"second hunk numbers follow the first one's growth", "f",
       "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\n", "a\nA\nA2\nb\nc\nd\ne\nf\ng\nh\ni\nj\nK\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,6 @@\n a\n+A\n+A2\n b\n c\n d\n"
       "@@ -8,4 +10,4 @@\n h\n i\n j\n-k\n+K\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed name tells which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(unified_diff(c.path, c.old_text, c.new_text), c.expected) << c.name;
}

// Edit distance from the longest common subsequence, by dynamic programming.
size_t min_edits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // lcs[i][j] is the length for the first i lines of `a` and the first j of `b`. Row and column 0
  // stay 0, for an empty side.
  std::vector<std::vector<size_t>> lcs(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1
                                       : std::max(lcs[i - 1][j], lcs[i][j - 1]);
  // Each line outside the common subsequence costs one removal or one addition, so a changed line
  // counts twice: a,b,c against a,x,c gives 3 + 3 - 2 * 2 = 2.
  return a.size() + b.size() - 2 * lcs[a.size()][b.size()];
}

// Applies a diff to the old lines: each hunk's kept and removed lines must
// match the old text where its header says; counts the changed lines.
std::vector<std::string> apply(const std::vector<std::string>& old_lines, const std::string& diff,
                               size_t& edits) {
  std::vector<std::string> lines;
  // Each piece keeps its newline so that it compares equal to the test's lines. The diff must end
  // in a newline, as unified_diff's output does.
  for (size_t at = 0; at < diff.size();) {
    size_t nl = diff.find('\n', at);
    lines.push_back(diff.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  std::vector<std::string> out;
  // The next old line not yet copied, matched or removed.
  size_t pos = 0;
  edits = 0;
  // Starts after the two file header lines, whose leading '-' and '+' would otherwise count as
  // edits.
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string body = l.substr(1);
    if (l.starts_with("@@ -")) {
      // For "@@ -8,4 +10,4 @@" this is "8,4". stoul stops at the comma and gives 8, so old lines
      // up to index 6 are copied unchanged before the hunk.
      std::string range = l.substr(4, l.find(' ', 4) - 4);
      size_t start = std::stoul(range);
      // An empty range names the line before it.
      size_t first = range.ends_with(",0") ? start : start - 1;
      // Hunks must come in ascending order and must not overlap.
      EXPECT_GE(first, pos) << diff;
      while (pos < first) out.push_back(old_lines.at(pos++));
    } else if (l[0] == ' ' || l[0] == '-') {
      // `at` throws when a hunk runs past the old text, which fails the test instead of reading
      // outside the vector.
      EXPECT_EQ(old_lines.at(pos), body) << diff;
      ++pos;
      if (l[0] == ' ') out.push_back(body);
      else ++edits;
    } else if (l[0] == '+') {
      out.push_back(body);
      ++edits;
    }
  }
  while (pos < old_lines.size()) out.push_back(old_lines[pos++]);
  return out;
}

// The diff is a shortest edit script that turns the old text into the new
// one, for random line sequences of many shapes.
TEST(UnifiedDiff, ShortestScriptThatRebuildsTheNewText) {
  // The fixed seed gives the same texts in every run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 600; ++round) {
    auto make = [&](size_t max_len) {
      // The length runs from 0 to max_len, so empty texts come up too.
      std::vector<std::string> lines(rng() % (max_len + 1));
      // From 2 to 12 distinct lines: with many, lines found in one text only
      // are common too.
      for (auto& l : lines)
        l = std::string(1, static_cast<char>('a' + rng() % (2 + round % 11))) + "\n";
      return lines;
    };
    // The first matching condition wins: round 0 limits `a` to 3 lines and `b` to 40, while round
    // 77 allows 150 for both, with only two distinct lines to choose from.
    auto a = make(round % 3 == 0 ? 3 : round % 7 == 0 ? 150 : 25);
    auto b = make(round % 5 == 0 ? 40 : round % 11 == 0 ? 150 : 25);
    std::string old_text, new_text;
    for (const auto& l : a) old_text += l;
    for (const auto& l : b) new_text += l;
    std::string out = unified_diff("f", old_text, new_text);
    if (a == b) {
      EXPECT_EQ(out, "");
      continue;
    }
    size_t edits = 0;
    // `apply` fills `edits`, so it has to run before the count is compared.
    EXPECT_EQ(apply(a, out, edits), b) << "round " << round << "\n" << out;
    // Rebuilding the text is not enough: removing every old line and adding every new one would
    // pass that check too.
    EXPECT_EQ(edits, min_edits(a, b)) << "round " << round << "\n" << out;
  }
}

}  // namespace
}  // namespace vek::tool::edit::diff
