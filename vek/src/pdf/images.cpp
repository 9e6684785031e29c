/*
 * Turns the bytes of a JPEG or PNG into a PdfImage, or gives back nothing when the input is
 * malformed, too large or of a kind it does not handle. A JPEG is only walked as far as its frame
 * header for the dimensions, and its bytes go into the result still compressed. A PNG is unpacked:
 * the chunk walk gathers the compressed data, inflate_at_most expands it, defilter undoes the row
 * filters and strip_alpha drops any alpha channel. No state is shared between calls, and sizes
 * read from the file are checked before buffers are made from them.
 */
#include "pdf/images.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vek::present::export_pdf::images {
namespace {

// Big-endian read: bytes 0x01 0x2C give 300. The caller must have checked that at + 1 is inside b.
// The casts to unsigned char keep bytes of 0x80 and above from turning negative.
uint32_t be16(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 8) | static_cast<unsigned char>(b[at + 1]);
}

uint32_t be32(std::string_view b, size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

}  // namespace

namespace png {

// Stops once `want` bytes came out, so a small file cannot expand beyond
// what its header promised; fewer bytes are returned as they are (the
// caller judges them).
std::optional<std::string> inflate_at_most(std::string_view in, size_t want) {
  // Zeroed fields make zlib use its own default allocator.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::string out(want, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t in_left = in.size();
  size_t produced = 0;
  int rc = Z_OK;
  while (produced < want) {
    // zlib counts in uInt, which can be narrower than size_t, so input and output are handed over
    // in chunks. next_in is set once because inflate advances it itself.
    const auto in_chunk = static_cast<uInt>(std::min<size_t>(in_left, std::numeric_limits<uInt>::max()));
    const auto out_chunk = static_cast<uInt>(std::min<size_t>(want - produced, std::numeric_limits<uInt>::max()));
    zs.avail_in = in_chunk;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = out_chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += out_chunk - zs.avail_out;
    in_left -= in_chunk - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    if (in_left == 0 && zs.avail_out != 0) break;  // input ended before the stream did
  }
  inflateEnd(&zs);
  // Corrupt data discards even the bytes already produced, while a stream that is merely cut short
  // keeps them.
  if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace png

namespace jpeg {

// Takes the bytes by value so that they can be moved into the result without a copy.
std::optional<PdfImage> decode(std::string bytes, uint64_t max_bytes) {
  const std::string_view b = bytes;
  if (b.size() > std::min(max_bytes, kMaxRawSampleBytes)) return std::nullopt;
  if (b.size() < 6 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
    return std::nullopt;
  size_t at = 2;
  for (size_t segments = 0; segments < kMaxJpegSegments; ++segments) {
    if (at + 1 >= b.size() || static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const auto m = static_cast<unsigned char>(b[at + 1]);
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (m >= 0xD0 && m <= 0xD8) {
      at += 2;
    } else {
      if (at + 3 >= b.size()) return std::nullopt;
      const uint32_t length = be16(b, at + 2);
      // C4, C8 and CC lie in the frame range but are not frame headers, so they are skipped by
      // length like other segments.
      const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (frame) {
        if (at + 9 >= b.size()) return std::nullopt;
        PdfImage image;
        // After the marker come two length bytes and one precision byte, then height before width,
        // then the component count.
        image.height = be16(b, at + 5);
        image.width = be16(b, at + 7);
        image.color_space = static_cast<unsigned char>(b[at + 9]) == 1 ? "/DeviceGray" : "/DeviceRGB";
        image.filter = "/DCTDecode";
        // b views this string, so each header field has to be read before the move.
        image.data = std::move(bytes);
        return image;
      }
      // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
      // leads to 20.
      at += length + 2;
    }
    if (at + 3 >= b.size()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace jpeg

namespace png {

std::optional<PdfImage> decode(std::string_view b, uint64_t max_bytes) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // 33 bytes are the signature (8) plus a whole IHDR chunk: 8 of length and type, 13 of data, 4 of
  // checksum.
  if (b.size() < 33 || b.substr(0, 8) != kSignature) return std::nullopt;
  uint32_t width = 0, height = 0;
  unsigned depth = 0, color = 0;
  std::string compressed;
  size_t at = 8;
  // at never passes b.size(), so this unsigned subtraction cannot wrap.
  while (b.size() - at >= 8) {
    const uint64_t length = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    const size_t data_at = at + 8;
    if (length > b.size() - data_at) return std::nullopt;
    const std::string_view data = b.substr(data_at, length);
    if (type == "IHDR") {
      if (data.size() < 13) return std::nullopt;
      // Interlaced images are refused, since defilter expects plain rows from top to bottom.
      if (data[12] != 0) return std::nullopt;
      width = be32(data, 0);
      height = be32(data, 4);
      depth = static_cast<unsigned char>(data[8]);
      color = static_cast<unsigned char>(data[9]);
    } else if (type == "IDAT") {
      // The IDAT chunks together form one zlib stream, so they are joined before inflating.
      compressed.append(data);
    } else if (type == "IEND") {
      break;
    }
    // The checksum may be missing at the very end; the walk stops then.
    const uint64_t next = data_at + length + 4;
    if (next > b.size()) break;
    at = next;
  }
  // Only 8-bit grey, RGB and RGBA get a channel count; palette images and other depths keep 0 and
  // are refused below.
  uint32_t channels = 0;
  if (depth == 8 && color == 0) channels = 1;
  if (depth == 8 && color == 2) channels = 3;
  if (depth == 8 && color == 6) channels = 4;
  if (channels == 0 || width == 0 || height == 0 || compressed.empty()) return std::nullopt;
  // Dimensions come from the file: the sample count must stay small before
  // anything is allocated for it.
  if (uint64_t{width} * height * channels > std::min(max_bytes, kMaxRawSampleBytes)) return std::nullopt;
  // Each row carries one filter byte before its samples: 2 by 2 RGB needs 2 * (6 + 1) = 14 bytes.
  const uint64_t expected = uint64_t{height} * (uint64_t{width} * channels + 1);
  auto raw = inflate_at_most(compressed, static_cast<size_t>(expected));
  if (!raw) return std::nullopt;
  auto samples = defilter::defilter(*raw, width, height, channels);
  if (!samples) return std::nullopt;
  PdfImage image;
  image.width = width;
  image.height = height;
  image.color_space = channels == 1 ? "/DeviceGray" : "/DeviceRGB";
  image.data = channels == 4 ? defilter::strip_alpha(*samples, 4) : std::move(*samples);
  return image;
}

namespace defilter {

// Rebuilds the samples row by row. Input shorter than the full image is refused here, which is how
// a truncated stream from inflate_at_most gets caught.
std::optional<std::string> defilter(std::string_view data, uint32_t width, uint32_t height, uint32_t channels) {
  const uint64_t stride64 = uint64_t{width} * channels;
  if (channels == 0 || stride64 > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const uint64_t need = uint64_t{height} * (stride64 + 1);
  if (data.size() < need) return std::nullopt;
  const auto stride = static_cast<size_t>(stride64);
  std::string out(static_cast<size_t>(uint64_t{height} * stride64), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t r = 0; r < height; ++r) {
    const unsigned filter = in[r * (stride + 1)];
    const unsigned char* x = in + r * (stride + 1) + 1;
    unsigned char* row = o + r * stride;
    const unsigned char* up = r > 0 ? row - stride : nullptr;
    if (filter > 4) return std::nullopt;
    for (size_t j = 0; j < stride; ++j) {
      // Neighbours come from the rebuilt output, not the filtered input, so rows and bytes must be
      // handled in order. a is the same channel one pixel to the left, bb the byte above, c the
      // one above a; those outside the image count as 0.
      const int a = j >= channels ? row[j - channels] : 0;
      const int bb = up ? up[j] : 0;
      const int c = up && j >= channels ? up[j - channels] : 0;
      int predictor = 0;
      switch (filter) {
        case 1: predictor = a; break;
        case 2: predictor = bb; break;
        case 3: predictor = (a + bb) / 2; break;
        case 4: {
          // Paeth: picks the neighbour closest to a + bb - c, with ties going to a, then bb. For a
          // = 10, bb = 20, c = 15, p is 15 and the distances are 5, 5 and 0, so c is used.
          const int p = a + bb - c;
          const int pa = std::abs(p - a), pb = std::abs(p - bb), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? bb : c;
          break;
        }
        default: break;
      }
      // The sum wraps modulo 256: 250 + 10 gives 4.
      row[j] = static_cast<unsigned char>((x[j] + predictor) & 0xFF);
    }
  }
  return out;
}

// Drops the last byte of each group of n, so 8 RGBA bytes become 6 RGB bytes. The colours are not
// blended with the alpha, and an incomplete group at the end is left out.
std::string strip_alpha(std::string_view samples, size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(samples.size() / n * (n - 1));
  for (size_t at = 0; at + n <= samples.size(); at += n) out.append(samples.substr(at, n - 1));
  return out;
}

}  // namespace defilter
}  // namespace png
}  // namespace vek::present::export_pdf::images
