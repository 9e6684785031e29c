/*
 * Checks the unified patch parser from its smallest piece to the whole: one range token, one hunk
 * header, one file header path, then complete patch texts. The cases sit in tables of input and
 * expected outcome, and a loop runs each row. Range and header rows go through expect_parsed,
 * which compares either the value or the exact error text. Whole patches are flattened by dump
 * into a short text, so one string comparison covers names, flags and hunk lines together. The
 * cases share no state, so a new row can go anywhere in its table.
 */
#include "tool/unified_patch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vek::tool::apply_patch::parse {
namespace {

// A compact picture of parsed sections: "old|new" per section, "@N" per hunk
// and one line per hunk line ("C:", "-:", "+:" then the text, "{crlf}" and
// "{eof}" for the flags).
std::string dump(const std::vector<FilePatch>& sections) {
  std::string out;
  auto side = [](const std::optional<std::string>& p) { return p ? *p : std::string("<none>"); };
  for (const auto& s : sections) {
    // Each flag brings its own leading blank and the order is fixed, so the expected texts must
    // list them as git, rename, copy, binary, old mode, new mode. Modes print in octal as git
    // writes them, for example " new:100644".
    std::string flags;
    if (s.git) flags += " git";
    if (s.rename) flags += " rename";
    if (s.copy) flags += " copy";
    if (s.binary) flags += " binary";
    if (s.old_mode) flags += fmt::format(" old:{:o}", *s.old_mode);
    if (s.new_mode) flags += fmt::format(" new:{:o}", *s.new_mode);
    out += fmt::format("{}|{}{}\n", side(s.old_path), side(s.new_path), flags);
    for (const auto& h : s.hunks) {
      // Only the old start is printed. The announced counts do not appear, so a row with false
      // counts is judged by the lines its hunk received.
      out += fmt::format("@{}\n", h.old_start);
      for (const auto& l : h.lines) {
        char tag = l.tag == LineTag::Context ? 'C' : l.tag == LineTag::Remove ? '-' : '+';
        std::string text = l.text;
        // Works on a copy and turns each CR into a backslash and the letter r, so a CR kept in the
        // text can be told from one recorded as the crlf flag. The replacement holds no CR, so
        // searching on from the same position ends.
        for (size_t p = 0; (p = text.find('\r', p)) != std::string::npos;) text.replace(p, 1, "\\r");
        out += fmt::format("{}:{}{}{}\n", tag, text, l.crlf ? "{crlf}" : "",
                           l.no_newline ? "{eof}" : "");
      }
    }
  }
  return out;
}

// The value `want`, or when there is none the error text `error`.
template <class T>
void expect_parsed(const std::expected<T, std::string>& r, const std::optional<T>& want,
                   std::string_view error, std::string_view input) {
  // The ASSERT macros return from the enclosing function, which must therefore return void. Here
  // that leaves only this helper, so the calling loop still runs its remaining rows after a
  // failure.
  if (want) {
    // Must come before the comparison, since dereferencing an expected that holds an error is
    // undefined. The streamed r.error() is evaluated only when the assertion fails, which is just
    // when an error exists.
    ASSERT_TRUE(r.has_value()) << input << ": " << r.error();
    EXPECT_EQ(*r, *want) << input;
  } else {
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error(), error) << input;
  }
}

// A token is a sign, a start and an optional count, and the caller says which sign it wants. The
// sign is tested first, then the start, then the count, and the error names the first part that
// fails.
TEST(UnifiedPatchRange, StartsCountsAndErrors) {
  struct Case {
    std::string_view token;
    char sign;
    // An empty optional marks a row that must fail. In rows with a range the error column is not
    // looked at.
    std::optional<header::Range> range;
    std::string_view error;
  };
  // A missing count means 1, so "-3" is start 3, count 1. One plus sign before a number is
  // accepted ("-+2,+3" gives 2 and 3), but a second one or a minus is not. The largest 64-bit
  // start, 18446744073709551615, still fits and one more is refused. "-1,2,3" fails in its count,
  // because what follows the first comma is taken whole as "2,3".
  const Case cases[] = {
      {"-3", '-', header::Range{3, 1}, ""},
      {"-0,0", '-', header::Range{0, 0}, ""},
      {"+1,4", '+', header::Range{1, 4}, ""},
      {"-+2,+3", '-', header::Range{2, 3}, ""},
      {"-18446744073709551615,0", '-', header::Range{18446744073709551615ull, 0}, ""},
      {"3", '-', {}, "expected '-' range in '3'"},
      {"-3", '+', {}, "expected '+' range in '-3'"},
      {"", '+', {}, "expected '+' range in ''"},
      {"-", '-', {}, "invalid range start in '-'"},
      {"-,2", '-', {}, "invalid range start in '-,2'"},
      {"--1", '-', {}, "invalid range start in '--1'"},
      {"-++1", '-', {}, "invalid range start in '-++1'"},
      {"-1x", '-', {}, "invalid range start in '-1x'"},
      {"-18446744073709551616", '-', {}, "invalid range start in '-18446744073709551616'"},
      {"-1,", '-', {}, "invalid range count in '-1,'"},
      {"-1,x", '-', {}, "invalid range count in '-1,x'"},
      {"-1,2,3", '-', {}, "invalid range count in '-1,2,3'"},
      {"-1, 2", '-', {}, "invalid range count in '-1, 2'"},
  };
  for (const auto& c : cases)
    expect_parsed(header::parse_range(c.token, c.sign), c.range, c.error, c.token);
}

// Two kinds of failure are kept apart: a line of the wrong shape is quoted whole, while a line of
// the right shape with a bad range gives the error of parse_range for that token alone.
TEST(UnifiedPatchHeader, MarkersTokensAndHeadings) {
  struct Case {
    std::string_view line;
    std::optional<header::HunkHeader> header;
    std::string_view error;
  };
  using R = header::Range;
  // Exactly two tokens must stand between the markers, the old range first, with blanks or tabs
  // around them. So "@@ -1 @@" and "@@ -1 +1 +2 @@" fail by shape, but "@@ +1 -1 @@" fails on its
  // first token. Text after the closing marker needs a blank or tab before it, which is why "@@fn"
  // is refused. The quoted line keeps its outer blanks.
  const Case cases[] = {
      {"@@ -3 +3,2 @@", header::HunkHeader{R{3, 1}, R{3, 2}}, ""},
      {"@@ -0,0 +1,4 @@", header::HunkHeader{R{0, 0}, R{1, 4}}, ""},
      {"  @@  -1,2\t+1 @@ \t", header::HunkHeader{R{1, 2}, R{1, 1}}, ""},
      // git writes the enclosing function after the closing marker.
      {"@@ -1,3 +1,4 @@ fn main", header::HunkHeader{R{1, 3}, R{1, 4}}, ""},
      {"@@ -10,7 +10,8 @@\tint f(void)", header::HunkHeader{R{10, 7}, R{10, 8}}, ""},
      {"@@ -1,3 +1,4 @@fn", {}, "invalid hunk header: @@ -1,3 +1,4 @@fn"},
      {"@@ @@", {}, "invalid hunk header: @@ @@"},
      {"@@  @@", {}, "invalid hunk header: @@  @@"},
      {"@@ -1 +1", {}, "invalid hunk header: @@ -1 +1"},
      {"@@@ -1 +1 @@@", {}, "invalid hunk header: @@@ -1 +1 @@@"},
      {"@@ -1 @@", {}, "invalid hunk header: @@ -1 @@"},
      {"@@ -1 +1 +2 @@", {}, "invalid hunk header: @@ -1 +1 +2 @@"},
      {" @@ -1 @@ ", {}, "invalid hunk header:  @@ -1 @@ "},
      {"@@ 1 +1 @@", {}, "expected '-' range in '1'"},
      {"@@ -1 1 @@", {}, "expected '+' range in '1'"},
      {"@@ +1 -1 @@", {}, "expected '-' range in '+1'"},
      {"@@ -x +1 @@", {}, "invalid range start in '-x'"},
      {"@@ -1 +1,y @@", {}, "invalid range count in '+1,y'"},
  };
  for (const auto& c : cases)
    expect_parsed(header::parse_hunk_header(c.line), c.header, c.error, c.line);
}

TEST(UnifiedPatchPath, HeaderPaths) {
  struct Case {
    std::string_view line;
    std::optional<std::string> path;
  };
  // The name ends at the first tab and is trimmed, and nullopt means that nothing was left. Just
  // one leading a/ or b/ is dropped, so "a/a/x" becomes "a/x". "c/x" stays as it is, because a
  // single header line cannot show whether c/ is a prefix or a folder; the whole-patch cases
  // decide that from both sides.
  const Case cases[] = {
      {"--- a/src/m.c\t2024-01-02 10:00:00.000000000 +0100", "src/m.c"},
      {"+++ b/src/m.c", "src/m.c"},
      {"--- a/a/x", "a/x"},
      {"+++ b/a/x", "a/x"},
      {"--- c/x", "c/x"},
      {"--- x", "x"},
      {"--- /dev/null", "/dev/null"},
      {"+++ /dev/null\t1970-01-01 00:00:00.000000000 +0000", "/dev/null"},
      {"---   name with spaces.txt \t2024", "name with spaces.txt"},
      {"--- ", std::nullopt},
      {"---    \t2024-01-01", std::nullopt},
      {"+++ \t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path::parse_path_header(c.line), c.path) << c.line;
}

// Many rows turn on where a hunk ends. In the q.lua row one removed and one added line are still
// owed after " x", so "--- a" and "+++ b" are hunk lines that complete the counts. In the row with
// 5,5 announced, four lines a side are still owed when a similar pair arrives, and there it opens
// the next file. Counts that are too small do not cut a hunk short: later lines with a hunk tag
// still join it.
TEST(UnifiedPatchParse, SectionsAndHunks) {
  struct Case {
    std::string_view name;
    // The text is given to the parser as it stands, so line ends matter. A CR before a newline
    // becomes the crlf flag, but it stays in the text when a no-newline marker follows or when the
    // patch ends right after it.
    std::string_view patch;
    std::string_view expected;  // dump() of the sections
  };
  // Names depend on both sides. Differing first folders, as in old/d/x and new/d/x, are dropped,
  // while a/x on both sides keeps its folder. A timestamp at the epoch means that the side is
  // missing, whatever its zone: 19:00 on 1969-12-31 at -0500 is midnight UTC on 1970-01-01. One
  // second later is an ordinary time, so the file k exists on its old side and is deleted on the
  // new one.
  const Case cases[] = {
      {"no section at all", "hello\nworld\n", ""},
      {"empty text", "", ""},
      {"diff --git ends a section",
       "--- a/f\n+++ b/f\ndiff --git a/g b/g\nnew file mode 100644\n", "f|f\n/dev/null|g git new:100644\n"},
      {"git creation with extended headers",
       "diff --git a/x b/x\nnew file mode 100644\nindex 0000000..e69de29\n--- /dev/null\n"
       "+++ b/x\n@@ -0,0 +1,2 @@\n+one\n+two\n",
       "/dev/null|x git new:100644\n@0\n+:one\n+:two\n"},
      {"diff -u timestamps and a deletion",
       "--- old/f.txt\t2024-01-01 00:00:00 +0000\n+++ /dev/null\t1970-01-01 00:00:00 +0000\n"
       "@@ -1 +0,0 @@\n-gone\n",
       "old/f.txt|/dev/null\n@1\n-:gone\n"},
      {"two hunks keep their order, stray lines between them are skipped",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+A\nnote between hunks\n@@ -9,2 +9,2 @@\n x\n-b\n+B\n",
       "f|f\n@1\n-:a\n+:A\n@9\nC:x\n-:b\n+:B\n"},
      {"a section without hunks", "--- a/f\n+++ b/f\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-x\n+y\n",
       "f|f\ng|g\n@1\n-:x\n+:y\n"},
      {"removed SQL comment is a hunk line, not a header",
       "--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,2 @@\n--- old comment\n+-- new comment\n select 1;\n",
       "q.sql|q.sql\n@1\n-:-- old comment\n+:-- new comment\nC:select 1;\n"},
      {"removed and added header-like lines that complete the counts",
       "--- a/q.lua\n+++ b/q.lua\n@@ -1,2 +1,2 @@\n x\n--- a\n+++ b\n@@ -5 +5 @@\n-c\n+d\n",
       "q.lua|q.lua\n@1\nC:x\n-:-- a\n+:++ b\n@5\n-:c\n+:d\n"},
      {"empty line inside a hunk is an unchanged empty line",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", "f|f\n@1\nC:a\nC:\n-:b\n+:B\n"},
      {"no-newline markers attach to their lines",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n"
       "\\ No newline at end of file\n",
       "f|f\n@1\n-:a{eof}\n+:b{eof}\n"},
      {"CRLF patch lines keep their line end as a flag",
       "--- a/f\r\n+++ b/f\r\n@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n",
       "f|f\n@1\nC:a{crlf}\n-:b{crlf}\n+:c{crlf}\n"},
      {"a CR before a no-newline marker belongs to the text",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\r\n\\ No newline at end of file\n",
       "f|f\n@1\n-:a\n+:b\\r{eof}\n"},
      {"a CR at the very end stays in the last line",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n+y\r", "f|f\n@1\n-:x\n+:y\\r\n"},
      {"a line beginning with a tab ends a hunk whose counts are too large",
       "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n-a\n+b\n\tstray\n-skipped\n@@ -7 +7 @@\n-c\n+d\n",
       "f|f\n@1\n-:a\n+:b\n@7\n-:c\n+:d\n"},
      {"counts too large: trailing empty lines are separators",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-a\n+b\n\n\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-c\n+d\n",
       "f|f\n@1\n-:a\n+:b\ng|g\n@1\n-:c\n+:d\n"},
      {"counts too large before the next file header",
       "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n-a\n+b\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-c\n+d\n",
       "f|f\n@1\n-:a\n+:b\ng|g\n@1\n-:c\n+:d\n"},
      {"counts too small: following hunk lines still belong to the hunk",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n c\n\n-d\n+e\n@@ -9 +9 @@\n-x\n+y\n",
       "f|f\n@1\n-:a\n+:b\nC:c\nC:\n-:d\n+:e\n@9\n-:x\n+:y\n"},
      {"the signature line of a mailed patch is no hunk line",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n-- \n2.39.2\n\n", "f|f\n@1\n-:a\n+:b\n"},
      // Names: quoting, side prefixes and the sides a plain diff leaves empty.
      {"quoted names with octal and C escapes",
       "--- \"a/t\\303\\251st\\tx\\\\y\\\"z\"\n+++ \"b/t\\303\\251st\\tx\\\\y\\\"z\"\t2024-01-01\n",
       "t\xc3\xa9st\tx\\y\"z|t\xc3\xa9st\tx\\y\"z\n"},
      {"mnemonic prefixes", "--- c/src/x\n+++ w/src/x\n--- i/y\n+++ w/y\n--- o/z\n+++ w/z\n",
       "src/x|src/x\ny|y\nz|z\n"},
      {"no prefixes: the same first folder on both sides stays", "--- a/x\n+++ a/x\n--- x\n+++ x\n",
       "a/x|a/x\nx|x\n"},
      {"two trees of diff -ruN", "--- old/d/x\t2024-01-01\n+++ new/d/x\t2024-01-01\n",
       "d/x|d/x\n"},
      {"epoch timestamps of diff -N stand for a missing side",
       "--- a/n\t1970-01-01 00:00:00.000000000 +0000\n+++ b/n\t2024-05-01 10:00:00 +0200\n"
       "--- a/g\t2024-05-01 10:00:00 +0200\n+++ b/g\t1969-12-31 19:00:00.000000000 -0500\n"
       "--- a/k\t1970-01-01 00:00:01 +0000\n+++ b/k\t1970-01-01 01:00:00 +0100\n",
       "/dev/null|n\ng|/dev/null\nk|/dev/null\n"},
      // git's extended headers.
      {"rename without changes",
       "diff --git a/old name b/new name\nsimilarity index 100%\nrename from old name\n"
       "rename to new name\n",
       "old name|new name git rename\n"},
      {"rename with changes and quoted names",
       "diff --git \"a/\\303\\251\" b/x\nsimilarity index 90%\nrename from \"\\303\\251\"\nrename to x\n"
       "--- \"a/\\303\\251\"\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n",
       "\xc3\xa9|x git rename\n@1\n-:a\n+:b\n"},
      {"copy", "diff --git a/x b/y\nsimilarity index 100%\ncopy from x\ncopy to y\n", "x|y git copy\n"},
      {"mode change and empty files",
       "diff --git a/s b/s\nold mode 100644\nnew mode 100755\n"
       "diff --git a/e b/e\nnew file mode 100644\nindex 0000000..e69de29\n"
       "diff --git a/d b/d\ndeleted file mode 100755\nindex e69de29..0000000\n",
       "s|s git old:100644 new:100755\n/dev/null|e git new:100644\nd|/dev/null git old:100755\n"},
      {"one side alone: only a/ and b/ are prefixes",
       "--- /dev/null\n+++ c/x\n--- a/y\n+++ /dev/null\n--- /dev/null\n+++ b/z\n",
       "/dev/null|c/x\ny|/dev/null\n/dev/null|z\n"},
      {"no-prefix git names", "diff --git d/f d/f\nnew file mode 100644\n", "/dev/null|d/f git new:100644\n"},
      {"a git header that changes nothing is dropped", "diff --git a/x b/x\nindex 1..2 100644\n", ""},
      {"binary changes", 
       "diff --git a/i b/i\nindex 1..2 100644\nBinary files a/i and b/i differ\n"
       "diff --git a/j b/j\nindex 1..2 100644\nGIT binary patch\nliteral 1\nIcmZpU001=;0RR91\n\n"
       "--- a/t\n+++ b/t\n@@ -1 +1 @@\n-a\n+b\nBinary files a/k and b/k differ\n",
       "i|i git binary\nj|j git binary\nt|t\n@1\n-:a\n+:b\nk|k binary\n"},
  };
  // Success alone proves little here, because text without a patch and a git header that changes
  // nothing both parse to an empty list. The comparison of the dump tells whether sections were
  // found or dropped.
  for (const auto& c : cases) {
    auto r = parse_unified_patch(c.patch);
    // Ends the whole test at the first patch that fails to parse, unlike a wrong dump, after which
    // the loop goes on.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(dump(*r), c.expected) << c.name;
  }
}

// A patch is taken whole or not at all: a bad header in the second file gives an error even though
// the first file was read in full.
TEST(UnifiedPatchParse, Errors) {
  struct Case {
    std::string_view patch;
    std::string_view error;
  };
  const Case cases[] = {
      {"--- a/f\n", "expected +++ header after ---"},
      {"--- a/f\nnot a header\n", "expected +++ header after ---"},
      {"--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n--- a/g\n+++ b/g\n@@ bad @@\n",
       "invalid hunk header: @@ bad @@"},
      {"--- a/f\n+++ b/f\n@@ -1 +1 @@x\n", "invalid hunk header: @@ -1 +1 @@x"},
      {"--- a/f\n+++ b/f\n@@ -1 +z @@\n", "invalid range start in '+z'"},
      // Counts fulfilled, a stray "--- " line starts a section of its own.
      {"--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n--- stray\n", "expected +++ header after ---"},
      {"--- \"a/f\n+++ b/f\n", "invalid quoted file name"},
      {"--- \"a/f\\000\"\n+++ b/f\n", "invalid quoted file name"},
      {"--- \"a/f\\q\"\n+++ b/f\n", "invalid quoted file name"},
      {"diff --git a/x b/y\nrename from x\n", "rename or copy without both names"},
      {"diff --git x\nold mode 100644\nnew mode 100755\n", "git diff header lacks file names"},
      // A hunk without file headers is refused, not dropped.
      {"hello\n@@ -1 +1 @@\n-a\n+b\n", "patch fragment without header at line 2: @@ -1 +1 @@"},
      {"@@ -1 +1 @@\n-a\n+b\n--- a/f\n+++ b/f\n", "patch fragment without header at line 1: @@ -1 +1 @@"},
      {"--- a/f\n+++ b/f\ndiff --git a/g b/g\n@@ -1 +1 @@\n-x\n+y\n",
       "patch fragment without header at line 4: @@ -1 +1 @@"},
      {"diff --git a/x b/y\nrename from x\nrename to y\n--- a/z\n+++ b/y\n",
       "inconsistent file names in a rename or copy"},
  };
  for (const auto& c : cases) {
    auto r = parse_unified_patch(c.patch);
    // Guards the next line, since error() may be read only when no value is held.
    ASSERT_FALSE(r.has_value()) << c.patch;
    EXPECT_EQ(r.error(), c.error) << c.patch;
  }
}

}  // namespace
}  // namespace vek::tool::apply_patch::parse
