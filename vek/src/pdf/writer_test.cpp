/*
 * Pins the exact bytes of the PDF output, first for single stream bodies and a small hand-built
 * file, then for whole documents made from pages and images. The document tests search the
 * finished string for object text with its numbers, so a change in the order objects are added
 * breaks them even where the PDF would still open. Offsets, lengths and references depend on each
 * other: one extra byte in a body shifts every later offset.
 */
#include "pdf/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vek::present::export_pdf {
namespace {

using writer::PdfWriter;

TEST(PdfWriter, StreamBodies) {
  struct Case {
    std::string dict, data, want;
  } cases[] = {
      {"", "", "<<  /Length 0 >>\nstream\n\nendstream"},
      {"/Type /X", "abc", "<< /Type /X /Length 3 >>\nstream\nabc\nendstream"},
      {"", std::string("\0\n", 2), std::string("<<  /Length 2 >>\nstream\n\0\n\nendstream", 36)},
  };
  for (const auto& c : cases) EXPECT_EQ(PdfWriter::stream_body(c.dict, c.data), c.want) << c.dict;
}

TEST(PdfWriter, FinishWritesOffsetsTableAndTrailerByteForByte) {
  PdfWriter w;
  EXPECT_EQ(w.add("AB"), 1u);
  EXPECT_EQ(w.add("x"), 2u);
  w.replace(2, "<<>>");
  // Offsets count from byte 0: the header takes 15 bytes, object 1 takes 18 (15 + 18 = 33) and
  // object 2 takes 20, so the table starts at 53. Size is 3 because the free entry 0 counts too.
  const std::string want =
      "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"
      "1 0 obj\nAB\nendobj\n"
      "2 0 obj\n<<>>\nendobj\n"
      "xref\n0 3\n"
      "0000000000 65535 f \n"
      "0000000015 00000 n \n"
      "0000000033 00000 n \n"
      "trailer\n<< /Size 3 /Root 2 0 R >>\nstartxref\n53\n%%EOF\n";
  EXPECT_EQ(std::move(w).finish(2), want);
}

TEST(PdfDocument, OnePageWithoutImages) {
  layout::Page page;
  page.content = "BT ET\n";
  const std::string pdf = doc::build({page}, {});
  EXPECT_NE(pdf.find("1 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier "), std::string::npos);
  EXPECT_NE(pdf.find("4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Oblique "), std::string::npos);
  EXPECT_NE(pdf.find("5 0 obj\n<< /Type /Pages /Kids [7 0 R] /Count 1 >>\nendobj"), std::string::npos);
  // Length 6 covers the content's own line break but not the one written before endstream, hence
  // the blank line.
  EXPECT_NE(pdf.find("6 0 obj\n<<  /Length 6 >>\nstream\nBT ET\n\nendstream\nendobj"), std::string::npos);
  EXPECT_NE(pdf.find("7 0 obj\n<< /Type /Page /Parent 5 0 R /MediaBox [0 0 595 842] /Resources << /Font << "
                     "/F1 1 0 R /F2 2 0 R /F3 3 0 R /F4 4 0 R >>  >> /Contents 6 0 R >>\nendobj"),
            std::string::npos);
  EXPECT_NE(pdf.find("8 0 obj\n<< /Type /Catalog /Pages 5 0 R >>"), std::string::npos);
  EXPECT_NE(pdf.find("xref\n0 9\n0000000000 65535 f \n0000000015 00000 n \n"), std::string::npos);
  EXPECT_NE(pdf.find("trailer\n<< /Size 9 /Root 8 0 R >>"), std::string::npos);
  // startxref names the byte where the table starts.
  const size_t xref = pdf.find("xref\n0 9");
  EXPECT_TRUE(pdf.ends_with(fmt::format("startxref\n{}\n%%EOF\n", xref)));
}

TEST(PdfDocument, ImagesComeBeforeThePageTreeAndPagesNameOnlyTheirOwn) {
  images::PdfImage jpeg;
  jpeg.data = "JPEGDATA";
  jpeg.filter = "/DCTDecode";
  jpeg.width = 3;
  jpeg.height = 2;
  images::PdfImage grey;
  grey.data = "\x01\x02";
  grey.color_space = "/DeviceGray";
  grey.width = 2;
  grey.height = 1;
  layout::Page first, second;
  // Page image entries are zero-based indexes into the image list. The index also forms the
  // resource name, while the object number follows the four fonts: index 1 is /Im1, object 6.
  first.images = {0};
  second.images = {1};
  const std::string pdf = doc::build({first, second}, {jpeg, grey});
  EXPECT_NE(pdf.find("5 0 obj\n<< /Type /XObject /Subtype /Image /Width 3 /Height 2 /ColorSpace /DeviceRGB "
                     "/BitsPerComponent 8 /Filter /DCTDecode /Length 8 >>\nstream\nJPEGDATA\nendstream"),
            std::string::npos);
  EXPECT_NE(pdf.find("6 0 obj\n<< /Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                     "/BitsPerComponent 8 /Length 2 >>"),
            std::string::npos);
  // Each page takes two numbers, content first, so the pages are 9 and 11 and their contents 8 and
  // 10.
  EXPECT_NE(pdf.find("7 0 obj\n<< /Type /Pages /Kids [9 0 R 11 0 R] /Count 2 >>"), std::string::npos);
  EXPECT_NE(pdf.find("/XObject << /Im0 5 0 R >> >> /Contents 8 0 R >>"), std::string::npos);
  EXPECT_NE(pdf.find("11 0 obj\n<< /Type /Page /Parent 7 0 R /MediaBox [0 0 595 842] /Resources << /Font << "
                     "/F1 1 0 R /F2 2 0 R /F3 3 0 R /F4 4 0 R >> /XObject << /Im1 6 0 R >> >> /Contents 10 0 R >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("12 0 obj\n<< /Type /Catalog /Pages 7 0 R >>"), std::string::npos);
  EXPECT_NE(pdf.find("<< /Size 13 /Root 12 0 R >>"), std::string::npos);
}

}  // namespace
}  // namespace vek::present::export_pdf
