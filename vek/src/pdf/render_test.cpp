/*
 * Checks the renderers mostly by reading back the page content they write: text is pulled out of
 * the Tj operators, while fonts, colours and coordinates are matched as literal operators. Image
 * fixtures are built in memory with just enough structure to be accepted, and go in as base64, as
 * they do in a session. Expected coordinates count from the top of a fresh Layout. The export test
 * works on real files in a temporary directory.
 */
#include "pdf/render.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pdf/writer.hpp"
#include "testing/test_support.hpp"

namespace vek::present::export_pdf {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;

// The texts of the Tj operators of a content stream, in order.
std::vector<std::string> shown(const std::string& content) {
  std::vector<std::string> out;
  // Relies on the colour operator standing right before the string, as in "0.100 rg (Title) Tj".
  // The grey rules put numbers after rg and so are passed over. Backslash escapes come back
  // undecoded.
  for (size_t at = 0; (at = content.find(" rg (", at)) != std::string::npos;) {
    const size_t start = at + 5;
    const size_t end = content.find(") Tj\n", start);
    out.push_back(content.substr(start, end - start));
    at = end;
  }
  return out;
}

std::string all_content(const layout::Layout& l) {
  std::string out;
  for (const auto& page : l.pages()) out += page.content;
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, without the type. The checksum is four filler bytes, so the
// fixtures suit only a decoder that does not verify it.
std::string chunk(std::string_view type, std::string_view data) {
  return be32(static_cast<uint32_t>(data.size())) + std::string(type) + std::string(data) + "CRC!";
}

// Three bytes become four characters: "hi" is filled up to 24 bits, read as 26, 6 and 36, and
// written "aGk=".
std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A grey PNG of w × h pixels, all zero.
std::string grey_png(uint32_t w, uint32_t h) {
  // A row is its filter byte and w pixels; filter 0 leaves the pixels as they are.
  std::string raw(static_cast<size_t>(h) * (w + 1), '\0');
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  // Bit depth 8, colour type 0, and zeros for compression, filter and interlace. The explicit
  // length keeps the zero bytes, at which a C string would end.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Start marker and frame header with no scan data, 21 bytes in all. The header gives height before
// width, and its length 17 covers itself, the precision, both sizes, the component count and nine
// component bytes.
std::string jpeg(uint16_t w, uint16_t h) {
  std::string f("\xff\xd8\xff\xc0\x00\x11\x08", 7);
  f += static_cast<char>(h >> 8);
  f += static_cast<char>(h);
  f += static_cast<char>(w >> 8);
  f += static_cast<char>(w);
  f += '\x03';
  return f + std::string(9, '\0');
}

TEST(PdfRender, Capped) {
  const std::string ascii(10000, 'a');
  // The whole is 3999 + 3 + 100 = 4102 bytes. Byte 4000 lies inside the dash, so the cut comes at
  // 4002 and 100 bytes go.
  std::string straddle(3999, 'b');
  straddle += "\xE2\x80\x94";  // a three-byte character starting at byte 3999
  straddle += std::string(100, 'c');
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly 4000", std::string(4000, 'x'), std::string(4000, 'x')},
      {"10000 bytes", ascii, std::string(4000, 'a') + "\n\xE2\x80\xA6 [truncated 6000 of 10000 bytes]"},
      {"character kept whole", straddle,
       std::string(3999, 'b') + "\xE2\x80\x94\n\xE2\x80\xA6 [truncated 100 of 4102 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(render::blocks::capped(c.in), c.want) << c.name;
}

// The second case leaves the lone asterisk and those inside code as text, and its last "**"
// switches bold on with nothing after it, which yields no span. Parentheses and backslashes are
// still unescaped at this stage.
TEST(PdfRender, InlineSpans) {
  const Rgb c{0.1f, 0.2f, 0.3f};
  struct Want {
    std::string text;
    float size;
    uint8_t font;
  };
  struct Case {
    const char* in;
    std::vector<Want> want;
  } cases[] = {
      {"**bold** and `code`", {{"bold", 9.5f, 1}, {" and ", 9.5f, 0}, {"code", 9.0f, 2}}},
      {"a * b `x**y*` **", {{"a * b ", 9.5f, 0}, {"x**y*", 9.0f, 2}, {" ", 9.5f, 0}}},
      {"(paren) \\back", {{"(paren) \\back", 9.5f, 0}}},
      {"", {}},
  };
  for (const auto& cs : cases) {
    auto spans = markdown::inline_::spans(cs.in, c, 9.5f);
    ASSERT_EQ(spans.size(), cs.want.size()) << cs.in;
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].text, cs.want[i].text) << cs.in;
      EXPECT_FLOAT_EQ(spans[i].size, cs.want[i].size) << cs.in;
      EXPECT_EQ(spans[i].font, cs.want[i].font) << cs.in;
      EXPECT_FLOAT_EQ(spans[i].b, 0.3f);
    }
  }
}

// Indentation turns "# not a heading" into plain text, while an indented "* star" is still an
// item. Neighbouring pieces of equal style come back as one string, so the prefix and "star" are
// joined.
TEST(PdfRender, MarkdownBlocks) {
  layout::Layout l;
  markdown::emit(l,
                 "# Title\n## Sub\n### Small\n  # not a heading\n- item **b**\n  * star\n"
                 "```cpp\n  int x;\n\n```\nafter\r\n",
                 {0.1f, 0.1f, 0.1f});
  const std::string c = all_content(l);
  EXPECT_EQ(shown(c), (std::vector<std::string>{"Title", "Sub", "Small", "  # not a heading", "  - item ", "b", "  - star", "  int x;", "after"}));
  EXPECT_NE(c.find("/F2 15.0 Tf 0.100 0.100 0.100 rg (Title) Tj"), std::string::npos);
  EXPECT_NE(c.find("/F2 12.5 Tf"), std::string::npos);
  EXPECT_NE(c.find("/F2 11.0 Tf"), std::string::npos);
  EXPECT_NE(c.find("/F3 8.5 Tf 0.150 0.150 0.350 rg (  int x;) Tj"), std::string::npos);
  EXPECT_EQ(c.find("```"), std::string::npos);

  // A blank line inside a fence adds no space; outside it adds 4.
  layout::Layout fenced, open;
  markdown::emit(fenced, "```\na\n\nb\n```", {});
  markdown::emit(open, "```\na\nb\n```", {});
  EXPECT_FLOAT_EQ(fenced.y(), open.y());
  layout::Layout blank, tight;
  markdown::emit(blank, "a\n\nb", {});
  markdown::emit(tight, "a\nb", {});
  // y falls as content is added, so the layout with the gap has the smaller value.
  EXPECT_FLOAT_EQ(tight.y() - blank.y(), 4.0f);
}

// Compares the printed lines and their order, not their style. The "full" case also has a \r\n
// inside the reasoning, and "blank before" shows that whitespace ahead of a section prints
// nothing.
TEST(PdfRender, ReasoningSections) {
  struct Case {
    const char* name;
    const char* text;
    const char* mode;
    const char* role;
    std::vector<std::string> want;
  } cases[] = {
      {"full", "Intro<think>plan\r\nmore</think>Answer", "full", "assistant",
       {"Intro", "Reasoning", "plan", "more", "Answer"}},
      {"off hides it", "Intro<think>plan</think>Answer", "off", "assistant", {"Intro", "Answer"}},
      {"unclosed", "Intro<think>all of this", "full", "assistant", {"Intro", "Reasoning", "all of this"}},
      {"blank before", "  \n<think>x</think>y", "full", "assistant", {"Reasoning", "x", "y"}},
      {"user text is plain", "a <think>b</think>", "full", "user", {"a <think>b</think>"}},
  };
  for (const auto& c : cases) {
    layout::Layout l;
    render::think::text_block(l, c.text, c.mode, c.role);
    EXPECT_EQ(shown(all_content(l)), c.want) << c.name;
  }
}

// A fresh page starts at y 794, and the last number before cm is that less the scaled height: 1000
// × 500 gives 794 - 249.5 = 544.5, and 300 × 1000 gives width 300 * 746 / 1000 = 223.8 and bottom
// 48. The dash of the placeholder reaches the page as "?".
TEST(PdfRender, ImagesAreScaledToFitOrReplaced) {
  const std::string b64png = b64(grey_png(1000, 500));
  struct Case {
    const char* name;
    std::string media, data, want;
  } cases[] = {
      {"wide png", "image/png", b64png, "q 499.0 0 0 249.5 48.0 544.5 cm /Im0 Do Q\n"},
      {"tall jpeg", "image/jpeg", b64(jpeg(300, 1000)), "q 223.8 0 0 746.0 48.0 48.0 cm /Im0 Do Q\n"},
      {"small jpeg", "image/jpeg", b64(jpeg(20, 10)), "q 20.0 0 0 10.0 48.0 784.0 cm /Im0 Do Q\n"},
      {"gif", "image/gif", "R0lGODlh",
       "BT 1 0 0 1 48.0 784.4 Tm\n/F4 8.5 Tf 0.500 0.500 0.500 rg ([image: image/gif ? not embeddable]) Tj\nET\n"},
      {"bad base64", "image/png", "!!!!", "[image: image/png ? not embeddable]"},
      {"undecodable png", "image/png", b64("not a png"), "[image: image/png ? not embeddable]"},
  };
  for (const auto& c : cases) {
    layout::Layout l;
    std::vector<images::PdfImage> images;
    render::image(l, images, c.media, c.data);
    EXPECT_NE(l.last().content.find(c.want), std::string::npos) << c.name << "\n" << l.last().content;
    const bool embedded = c.want.starts_with("q ");
    EXPECT_EQ(images.size(), embedded ? 1u : 0u) << c.name;
    EXPECT_EQ(l.last().images.size(), embedded ? 1u : 0u) << c.name;
  }
}

TEST(PdfRender, DocumentImageBudget) {
  // Grey 2000 × 2000 PNGs take 4,000,000 bytes each: twelve fit the
  // document's budget, the thirteenth does not. What is left still takes a
  // JPEG whose file fits it, but not one whose file is larger.
  const std::string big_png = b64(grey_png(2000, 2000));
  constexpr uint64_t kPng = 4000000;
  // The counts below hold only while twelve images fit and thirteen do not, so a changed budget
  // stops the test here.
  ASSERT_LT(12 * kPng, images::kMaxDocumentImageBytes);
  ASSERT_GT(13 * kPng, images::kMaxDocumentImageBytes);
  const uint64_t rest = images::kMaxDocumentImageBytes - 12 * kPng;
  // 4032 × 3024 pixels in a 21-byte file: it fits at the end because a JPEG is charged by its file
  // size, not by its pixels.
  std::string small_jpeg = jpeg(4032, 3024);
  // Comes to rest - 100 bytes, which leaves 100 for the small JPEG in the last step.
  std::string filler_jpeg = jpeg(4032, 3024) + std::string(rest - small_jpeg.size() - 100, '\0');
  std::string too_big_jpeg = jpeg(20, 10) + std::string(rest, '\0');
  struct Step {
    const char* name;
    std::string media, data;
    bool embedded;
  };
  // The order matters: the steps share one image vector, and its total decides how much room the
  // next one has.
  std::vector<Step> steps;
  for (int i = 0; i < 12; ++i) steps.push_back({"png within the budget", "image/png", big_png, true});
  steps.push_back({"png past the budget", "image/png", big_png, false});
  steps.push_back({"jpeg larger than the rest", "image/jpeg", b64(too_big_jpeg), false});
  steps.push_back({"jpeg that fits the rest", "image/jpeg", b64(filler_jpeg), true});
  steps.push_back({"jpeg once the rest is smaller", "image/jpeg", b64(filler_jpeg), false});
  steps.push_back({"small jpeg in the last bytes", "image/jpeg", b64(small_jpeg), true});
  layout::Layout l;
  std::vector<images::PdfImage> images;
  size_t placeholders = 0;
  for (const auto& step : steps) {
    const size_t before = images.size();
    render::image(l, images, step.media, step.data);
    EXPECT_EQ(images.size() - before, step.embedded ? 1u : 0u) << step.name;
    if (!step.embedded) ++placeholders;
  }
  uint64_t total = 0;
  for (const auto& image : images) total += image.data.size();
  EXPECT_LE(total, images::kMaxDocumentImageBytes);
  const std::string content = all_content(l);
  size_t shown_placeholders = 0;
  for (size_t at = 0; (at = content.find("[image: image/", at)) != std::string::npos; ++at) ++shown_placeholders;
  EXPECT_EQ(shown_placeholders, placeholders);
  const std::string pdf = doc::build(l.pages(), images);
  // Fonts, pages and the cross-reference table must stay under 1 MiB on top of the image budget.
  EXPECT_LT(pdf.size(), images::kMaxDocumentImageBytes + (uint64_t{1} << 20));
}

// "/+8=" uses digits 63 and 62 and gives bytes above 0x7F. Empty text decodes to an empty string,
// which differs from the missing value of the refused inputs: a space, a line feed, a single
// character.
TEST(PdfRender, Base64) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"aGVsbG8=", "hello"}, {"aGVsbG8", "hello"}, {"", ""},           {"/+8=", "\xff\xef"},
      {"aGV sbG8=", {}},     {"a", {}},            {"aGVs\nbG8=", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.want) << c.in;
}

// Five messages: text with characters that PDF strings escape, a tool call, a result longer than
// the cap, a failed result and a role that is neither user nor assistant. Title, provider and
// model stay unset for the fallbacks.
session::Session sample() {
  session::Session s;
  s.id = "s-42";
  ApiMessage user = ApiMessage::user_text("Show (me) a \\ path");
  ApiMessage assistant{"assistant", {ContentBlock::text("Sure."), ContentBlock::tool_use("t1", "read",
                                                                                        nlohmann::json{{"path", "a.txt"}})}};
  ApiMessage result{"user", {ContentBlock::tool_result("t1", std::string(10000, 'r'))}};
  ApiMessage failed{"user", {ContentBlock::tool_result("t2", "boom", true)}};
  ApiMessage other{"system", {ContentBlock::text("note")}};
  s.messages = {user, assistant, result, failed, other};
  return s;
}

TEST(PdfRender, SessionLayout) {
  layout::Layout l;
  std::vector<images::PdfImage> images;
  render::render(sample(), "full", l, images);
  const std::string c = all_content(l);
  auto texts = shown(c);
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "s-42");  // no title: the id
  // Provider and model fall back to "-", and the middle dots reach the page as "?".
  EXPECT_EQ(texts[1], "session s-42   ?   - / -   ?   reasoning: full");
  EXPECT_NE(c.find("/F2 17.0 Tf 0.050 0.050 0.050 rg (s-42) Tj"), std::string::npos);
  EXPECT_NE(c.find("/F2 9.0 Tf 0.100 0.300 0.650 rg (USER) Tj"), std::string::npos);
  EXPECT_NE(c.find("/F2 9.0 Tf 0.100 0.100 0.100 rg (ASSISTANT) Tj"), std::string::npos);
  EXPECT_NE(c.find("/F2 9.0 Tf 0.450 0.450 0.450 rg (SYSTEM) Tj"), std::string::npos);
  // Parentheses delimit PDF strings and the backslash escapes, so all three are written with a
  // backslash.
  EXPECT_NE(c.find("(Show \\(me\\) a \\\\ path) Tj"), std::string::npos);
  EXPECT_NE(c.find("/F2 8.5 Tf 0.550 0.350 0.100 rg (tool: read) Tj"), std::string::npos);
  EXPECT_NE(c.find("/F3 8.0 Tf 0.300 0.300 0.300 rg ({\"path\":\"a.txt\"}) Tj"), std::string::npos);
  EXPECT_NE(c.find("0.200 0.450 0.200 rg (tool result) Tj"), std::string::npos);
  EXPECT_NE(c.find("0.700 0.150 0.150 rg (tool result \\(error\\)) Tj"), std::string::npos);
  EXPECT_NE(c.find("(? [truncated 6000 of 10000 bytes]) Tj"), std::string::npos);
  // One rule per message, the first right under the title block.
  size_t rules = 0;
  for (size_t at = 0; (at = c.find(" 499.0 0.6 re f\n", at)) != std::string::npos; ++at) ++rules;
  EXPECT_EQ(rules, 5u);
  EXPECT_NE(c.find("0.75 0.75 0.75 rg 48.0 "), std::string::npos);
  // 4000 bytes of Courier at 8 points: about 39 lines, spread over pages.
  EXPECT_GE(l.pages().size(), 1u);
  // A Courier character is 0.6 of the size wide, 4.8 points at 8, so 499 points hold about 104.
  for (const auto& text : texts) EXPECT_LE(layout::char_count(text), 104u);
}

TEST(PdfRender, ExportWritesTheFileInPlaceOfTheOld) {
  testing::TempDir dir;
  const auto out = dir.path() / "s.pdf";
  testing::write_file(out, "old");
  auto written = export_session_pdf(sample(), "summary", out);
  ASSERT_TRUE(written);
  const std::string bytes = testing::read_file(out);
  EXPECT_EQ(bytes.size(), *written);
  EXPECT_TRUE(bytes.starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(bytes.ends_with("%%EOF\n"));
  // A second rendering gives equal bytes, so the output must stay free of times and random
  // identifiers.
  EXPECT_EQ(bytes, render_session_pdf(sample(), "summary"));
  // A folder in the way: an error, and the folder stays.
  std::filesystem::create_directory(dir.path() / "taken.pdf");
  EXPECT_FALSE(export_session_pdf(sample(), "summary", dir.path() / "taken.pdf"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken.pdf"));
}

}  // namespace
}  // namespace vek::present::export_pdf
