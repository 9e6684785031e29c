/*
 * Tests the image decoders on byte strings built in memory, so no sample files are needed. The
 * helpers stack up: integers become big-endian bytes, those become PNG chunks or JPEG segments,
 * and the pieces are joined into whole files that each test alters in one respect. PNG cases
 * compare the exact samples that come out, while JPEG cases expect the input file back unchanged
 * along with the dimensions from its frame header. The remaining tests pin the limits: sample
 * bytes for PNG, file bytes and scanned segments for JPEG.
 */
#include "pdf/images.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

namespace vek::present::export_pdf::images {
namespace {

// The cast keeps the low 8 bits of each shift, and the brace list yields exactly four bytes, zero
// bytes included: 258 becomes 00 00 01 02.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, not the type or the checksum. The last four bytes are a
// fixed filler instead of a real CRC, so the accepted images also rely on the decoder not
// verifying it.
std::string chunk(std::string_view type, std::string_view data) {
  return be32(static_cast<uint32_t>(data.size())) + std::string(type) + std::string(data) + "CRC!";
}

// The data is 13 bytes: two 4-byte dimensions, then depth, colour type, compression, filter method
// and interlace. With 8 bytes of signature and 12 of chunk framing that makes the 33 bytes named
// in a refusal case below.
std::string ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, uint8_t interlace = 0) {
  std::string d = be32(w) + be32(h);
  d += static_cast<char>(depth);
  d += static_cast<char>(color);
  d += '\0';
  d += '\0';
  d += static_cast<char>(interlace);
  return chunk("IHDR", d);
}

// `size` goes in as the capacity, the worst case from compressBound, and comes back as the length
// written; without the final resize the stream would carry trailing zeros.
std::string deflate(std::string_view raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                     raw.size()),
            Z_OK);
  out.resize(size);
  return out;
}

const std::string kSig("\x89PNG\r\n\x1a\n", 8);

std::string png(const std::string& header, const std::string& compressed, size_t idat_parts = 1) {
  std::string file = kSig + header;
  // The + 1 keeps the step above zero and the chunk count within `idat_parts`: 17 bytes in 3 parts
  // gives a step of 6 and chunks of 6, 6 and 5. With one part the step exceeds the data, so a
  // single chunk holds it all.
  const size_t part = compressed.size() / idat_parts + 1;
  for (size_t at = 0; at < compressed.size(); at += part) file += chunk("IDAT", compressed.substr(at, part));
  return file + chunk("IEND", "");
}

// A 2 × 1 RGBA image, samples 10 20 30 40 50 60 70 80, filter None.
const std::string kRgbaRow = std::string("\0", 1) + "\x0a\x14\x1e\x28\x32\x3c\x46\x50";

// In the rgb case the second row has filter 2 (Up), so its 1 1 1 is added to the abc above and
// gives bcd. The grey case checks that an unrelated chunk before IDAT and bytes after IEND do no
// harm.
TEST(PdfPng, AcceptedImages) {
  struct Case {
    const char* name;
    std::string file;
    uint32_t w, h;
    const char* space;
    std::string data;
  } cases[] = {
      {"rgba drops alpha", png(ihdr(2, 1, 8, 6), deflate(kRgbaRow)), 2, 1, "/DeviceRGB", "\x0a\x14\x1e\x32\x3c\x46"},
      {"split over IDAT chunks", png(ihdr(2, 1, 8, 6), deflate(kRgbaRow), 3), 2, 1, "/DeviceRGB",
       "\x0a\x14\x1e\x32\x3c\x46"},
      {"rgb", png(ihdr(1, 2, 8, 2), deflate(std::string("\0abc\x02\x01\x01\x01", 8))), 1, 2, "/DeviceRGB", "abcbcd"},
      {"grey with other chunks",
       kSig + ihdr(3, 1, 8, 0) + chunk("gAMA", "1234") + chunk("IDAT", deflate(std::string("\0xyz", 4))) +
           chunk("IEND", "") + "trailing junk",
       3, 1, "/DeviceGray", "xyz"},
  };
  for (const auto& c : cases) {
    auto image = png::decode(c.file);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.w) << c.name;
    EXPECT_EQ(image->height, c.h) << c.name;
    EXPECT_STREQ(image->color_space, c.space) << c.name;
    EXPECT_EQ(image->filter, nullptr) << c.name;
    EXPECT_EQ(image->bits_per_component, 8) << c.name;
    EXPECT_EQ(image->data, c.data) << c.name;
  }
}

TEST(PdfPng, RefusedImages) {
  const std::string row = deflate(kRgbaRow);
  std::string truncated = png(ihdr(2, 1, 8, 6), row);
  // The IEND chunk (12 bytes) and the IDAT checksum (4) make up 16 of the 20, so four bytes of
  // IDAT data go too while its length field keeps the old value.
  truncated.resize(truncated.size() - 20);  // the IDAT chunk's data runs past the end
  std::string short_ihdr = kSig + chunk("IHDR", std::string(12, '\x01')) + chunk("IDAT", row) + chunk("IEND", "");
  // The chunk is built around the halved data, so its length is right and only the zlib stream
  // inside is incomplete.
  std::string cut_stream = png(ihdr(2, 1, 8, 6), row.substr(0, row.size() / 2));
  std::string too_little = png(ihdr(2, 2, 8, 6), row);  // the data holds one row of two
  std::string filter5 = png(ihdr(2, 1, 8, 6), deflate(std::string("\x05", 1) + kRgbaRow.substr(1)));
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"16-bit", png(ihdr(2, 1, 16, 6), row)},
      {"palette", png(ihdr(2, 1, 8, 3), row)},
      {"grey with alpha", png(ihdr(2, 1, 8, 4), row)},
      {"interlaced", png(ihdr(2, 1, 8, 6, 1), row)},
      {"no signature", "GIF89a" + std::string(40, '\0')},
      {"shorter than 33 bytes", kSig + ihdr(1, 1, 8, 0).substr(0, 20)},
      {"short IHDR", short_ihdr},
      {"chunk past the end", truncated},
      {"zlib stream cut", cut_stream},
      {"not zlib", png(ihdr(2, 1, 8, 6), "this is not deflate data")},
      {"too little data", too_little},
      {"filter byte 5", filter5},
      {"no IDAT", kSig + ihdr(2, 1, 8, 6) + chunk("IEND", "") + std::string(8, '\0')},
      {"zero width", png(ihdr(0, 1, 8, 6), row)},
      // Dimensions from the file are judged before anything is allocated.
      {"65535 squared", png(ihdr(65535, 65535, 8, 6), row)},
      {"widths that overflow", png(ihdr(0xFFFFFFFF, 0xFFFFFFFF, 8, 6), row)},
      {"just over the pixel limit", png(ihdr(8193, 8192, 8, 0), row)},
      {"8000 squared RGB", png(ihdr(8000, 8000, 8, 2), row)},
      {"one grey row over 16 MB of samples", png(ihdr(4096, 4097, 8, 0), row)},
      // Complete, valid data: only the cap refuses it.
      {"RGBA just over 16 MB of samples",
       png(ihdr(2048, 2049, 8, 6), deflate(std::string(size_t{2049} * (2048 * 4 + 1), '\0')))},
  };
  // The RGBA case has 2048 × 2049 × 4 = 16,785,408 bytes, 8,192 over the cap. Without alpha it
  // would fit, so this pins that the cap counts all four channels, before alpha is dropped.
  for (const auto& c : cases) EXPECT_FALSE(png::decode(c.file)) << c.name;
}

TEST(PdfPng, SamplesUpToTheCapAreEmbedded) {
  // 4096 × 4096 grey is 16 MB of samples exactly: still embedded.
  const uint32_t side = 4096;
  // Each row is one filter byte plus `side` samples, hence side + 1.
  std::string raw(size_t{side} * (side + 1), '\0');
  auto image = png::decode(png(ihdr(side, side, 8, 0), deflate(raw)));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->data.size(), kMaxRawSampleBytes);
}

TEST(PdfPng, InflateStopsAtTheSizeTheHeaderPromised) {
  // 16 MiB of zeros squeezed into about 16 KiB, declared as a 4 × 4 grey
  // image: only the 20 bytes the rows need are produced.
  const std::string bomb = deflate(std::string(size_t{16} << 20, '\0'));
  // Guards the premise: the input must be small for the test to show anything about expansion.
  ASSERT_LT(bomb.size(), size_t{32} << 10);
  // 20 is four rows of one filter byte and four samples. Stopping there with most of the stream
  // unread counts as success, not as an error.
  auto raw = png::inflate_at_most(bomb, 20);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 20u);
  auto image = png::decode(png(ihdr(4, 4, 8, 0), bomb));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->data, std::string(16, '\0'));
  EXPECT_FALSE(png::inflate_at_most("garbage", 20));
}

TEST(PdfPng, Defilter) {
  // Two rows of two grey samples; the first row Sub 10 5, the second row's
  // filter under test applied to 1 2.
  auto rows = [](char filter, std::string first = std::string("\x01\x0a\x05", 3)) {
    // `filter` is appended as a char, so a filter of 0 still adds its byte.
    return first + filter + "\x01\x02";
  };
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"none", rows('\0'), "\x0a\x0f\x01\x02"},
      {"sub", rows('\1'), "\x0a\x0f\x01\x03"},
      {"up", rows('\2'), "\x0a\x0f\x0b\x11"},
      {"average", rows('\3'), "\x0a\x0f\x06\x0c"},
      {"paeth", rows('\4'), "\x0a\x0f\x0b\x11"},
      {"average without overflow", rows('\3', std::string("\0\xfa\xfa", 3)), "\xfa\xfa\x7e\xbe"},
      {"sums wrap", std::string("\x01\xc8\x64", 3) + std::string("\0\0\0", 3), std::string("\xc8\x2c\0\0", 4)},
  };
  // Average, traced: 1 + (0 + 10) / 2 = 6, then 2 + (6 + 15) / 2 = 12, rounding down. The overflow
  // case needs a sum wider than 8 bits: (126 + 250) / 2 = 188, plus 2 is 190 (0xbe). The
  // reconstructed sample itself does wrap: 200 + 100 = 300 becomes 44 (0x2c).
  for (const auto& c : cases) {
    auto out = png::defilter::defilter(c.data, 2, 2, 1);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // Paeth picking c (second sample: a = 22, b = 1, c = 12); a byte past the
  // rows is ignored, one byte short of them is refused.
  EXPECT_FALSE(png::defilter::defilter(std::string("\0\x0c\x01\x04\x0a", 5), 2, 2, 1));
  // The prediction is 22 + 1 - 12 = 11, at distance 11 from a, 10 from b and 1 from c, so c is
  // added to the 0 and gives 12.
  auto paeth = png::defilter::defilter(std::string("\0\x0c\x01\x04\x0a\x00\xff", 7), 2, 2, 1);
  ASSERT_TRUE(paeth);
  EXPECT_EQ(*paeth, std::string("\x0c\x01\x16\x0c", 4));
  EXPECT_FALSE(png::defilter::defilter(std::string("\x05\0\0", 3), 2, 1, 1));
  EXPECT_EQ(png::defilter::strip_alpha("abcdefgh", 4), "abcefg");
}

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A frame header segment: marker, length 17, precision 8, height, width, n.
std::string sof(uint8_t marker, uint16_t h, uint16_t w, uint8_t comps) {
  // The length 17 includes its own two bytes: 2 + 1 + 2 + 2 + 1 + 9. The nine filler bytes suit
  // three components and stay the same for one or four, so only the count byte decides the colour
  // space.
  return std::string("\xff", 1) + static_cast<char>(marker) + be16(17) + '\x08' + be16(h) + be16(w) +
         static_cast<char>(comps) + std::string(9, '\x11');
}

// `sof` takes height before width, so the expected w and h appear swapped against its arguments.
// Restart markers (D0 to D7) have no length field and must be stepped over as two bytes, while
// 0xC4 lies among the frame marker values but holds Huffman tables.
TEST(PdfJpeg, FrameHeaderScan) {
  const std::string soi("\xff\xd8", 2);
  const std::string app0 = std::string("\xff\xe0", 2) + be16(16) + std::string(14, 'J');
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    uint32_t w = 0, h = 0;
    const char* space = "";
  } cases[] = {
      {"baseline", soi + sof(0xc0, 20, 30, 3), true, 30, 20, "/DeviceRGB"},
      {"progressive", soi + sof(0xc2, 7, 9, 3), true, 9, 7, "/DeviceRGB"},
      {"grey", soi + sof(0xc1, 1, 2, 1), true, 2, 1, "/DeviceGray"},
      {"cmyk as rgb", soi + sof(0xc0, 4, 4, 4), true, 4, 4, "/DeviceRGB"},
      {"after APP0", soi + app0 + sof(0xc0, 300, 1000, 3), true, 1000, 300, "/DeviceRGB"},
      {"after restart markers", soi + "\xff\xd0\xff\xd7" + sof(0xc0, 5, 6, 3), true, 6, 5, "/DeviceRGB"},
      {"huffman table is no frame", soi + std::string("\xff\xc4", 2) + be16(4) + "xx" + sof(0xc0, 2, 3, 3), true,
       3, 2, "/DeviceRGB"},
      {"no start marker", std::string("\xff\xd9", 2) + sof(0xc0, 1, 1, 3), false},
      {"first segment without FF", soi + std::string("\x00\xc0", 2) + sof(0xc0, 1, 1, 3), false},
      {"too short", soi + "\xff\xc0", false},
      {"frame too close to the end", soi + std::string("\xff\xc0\x00\x11\x08\x00\x01\x00", 8), false},
      {"segment length past the end", soi + std::string("\xff\xe0\xff\xff", 4) + sof(0xc0, 1, 1, 3), false},
      {"no frame at all", soi + app0 + app0, false},
      // The reader decodes a JPEG, not this program: only the file's size
      // counts, so a photo far over the PNG sample cap is embedded.
      {"12 MB of samples", soi + sof(0xc0, 2048, 2048, 3), true, 2048, 2048, "/DeviceRGB"},
      {"a 4032 x 3024 photo", soi + app0 + sof(0xc0, 3024, 4032, 3), true, 4032, 3024, "/DeviceRGB"},
      {"8000 squared RGB", soi + sof(0xc0, 8000, 8000, 3), true, 8000, 8000, "/DeviceRGB"},
      {"65535 squared grey", soi + sof(0xc0, 65535, 65535, 1), true, 65535, 65535, "/DeviceGray"},
  };
  for (const auto& c : cases) {
    auto image = jpeg::decode(c.file);
    ASSERT_EQ(image.has_value(), c.ok) << c.name;
    if (!image) continue;
    EXPECT_EQ(image->width, c.w) << c.name;
    EXPECT_EQ(image->height, c.h) << c.name;
    EXPECT_STREQ(image->color_space, c.space) << c.name;
    EXPECT_STREQ(image->filter, "/DCTDecode") << c.name;
    EXPECT_EQ(image->data, c.file) << c.name;  // the file itself, byte for byte
  }
}

// `max_bytes` can only tighten the limit: passing four times the cap still refuses a file one byte
// over it.
TEST(PdfJpeg, BoundedByFileSize) {
  const std::string head = std::string("\xff\xd8", 2) + sof(0xc0, 3024, 4032, 3);
  struct Case {
    const char* name;
    size_t file_size;
    uint64_t max_bytes;
    bool ok;
  } cases[] = {
      {"the whole cap", kMaxRawSampleBytes, kMaxRawSampleBytes, true},
      {"a byte over the cap", kMaxRawSampleBytes + 1, kMaxRawSampleBytes, false},
      {"over the cap though more is allowed", kMaxRawSampleBytes + 1, kMaxRawSampleBytes * 4, false},
      {"exactly the room given", 1000, 1000, true},
      {"a byte over the room given", 1001, 1000, false},
      {"no room", head.size(), 0, false},
  };
  for (const auto& c : cases) {
    // `file_size` must be at least head.size(), 21 bytes, or the unsigned subtraction wraps. The
    // zero padding follows the frame header, so it changes the size and not the dimensions.
    std::string file = head + std::string(c.file_size - head.size(), '\0');
    auto image = jpeg::decode(file, c.max_bytes);
    EXPECT_EQ(image.has_value(), c.ok) << c.name;
    if (image) {
      EXPECT_EQ(image->data.size(), c.file_size) << c.name;
    }
  }
}

TEST(PdfPng, RoomGivenBoundsTheSamples) {
  // 100 × 100 grey: 10,000 bytes of samples.
  const std::string file = png(ihdr(100, 100, 8, 0), deflate(std::string(size_t{100} * 101, '\0')));
  // Room for 10,000 bytes is enough although the inflated rows take 10,100, since filter bytes are
  // not counted.
  EXPECT_TRUE(png::decode(file, 10000));
  EXPECT_FALSE(png::decode(file, 9999));
  EXPECT_FALSE(png::decode(file, 0));
}

TEST(PdfJpeg, ScanIsBounded) {
  // Thousands of empty restart markers before the frame: the scan gives up.
  std::string file("\xff\xd8", 2);
  // Each marker is two bytes, so the file stays near 8 KB and the size cap cannot be what refuses
  // it.
  for (size_t i = 0; i < kMaxJpegSegments + 10; ++i) file += "\xff\xd0";
  file += sof(0xc0, 1, 1, 3);
  EXPECT_FALSE(jpeg::decode(file));
}

}  // namespace
}  // namespace vek::present::export_pdf::images
