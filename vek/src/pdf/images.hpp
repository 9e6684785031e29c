#pragma once

// Image blocks made embeddable: a JPEG file is passed through whole for the
// reader's DCT decoder (only its frame header is read); a PNG is inflated and
// unfiltered here into raw 8-bit samples. Anything else gives no image.
// Each decoder takes the most bytes the image may add to the document: the
// embedded data is what counts (a JPEG's file, a PNG's samples).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::present::export_pdf::images {

struct PdfImage {
  std::string data;  // the JPEG file, or raw samples row by row, top to bottom
  const char* color_space = "/DeviceRGB";
  const char* filter = nullptr;  // "/DCTDecode" or none
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bits_per_component = 8;
};

// A PNG whose decoded samples (width × height × channels, 8-bit) would
// exceed this many bytes is not embedded, judged from its header before
// anything is decoded: a small file declaring huge dimensions would
// otherwise become a PDF (and a memory use) of that size. A JPEG is
// embedded as its file, so the same cap applies to the file's size.
inline constexpr uint64_t kMaxRawSampleBytes = uint64_t{16} << 20;
// The image bytes one exported document embeds in all; an image that would
// take the total past it is left out, so many images that each pass the
// cap above still make a document of bounded size.
inline constexpr uint64_t kMaxDocumentImageBytes = uint64_t{48} << 20;
// Marker segments a JPEG scan reads at most before giving up.
inline constexpr size_t kMaxJpegSegments = 4096;

namespace jpeg {
// None when the file is larger than `max_bytes`; its dimensions do not
// count, as the reader decodes it, not this program.
std::optional<PdfImage> decode(std::string bytes, uint64_t max_bytes = kMaxRawSampleBytes);
}  // namespace jpeg

namespace png {
// 8-bit grey, RGB or RGBA, not interlaced; alpha is dropped. None when the
// decoded samples would exceed `max_bytes` (at most kMaxRawSampleBytes).
std::optional<PdfImage> decode(std::string_view bytes, uint64_t max_bytes = kMaxRawSampleBytes);

// Inflates one zlib stream, producing at most `want` bytes (fewer when the
// stream ends first); nothing on a decompression error.
std::optional<std::string> inflate_at_most(std::string_view compressed, size_t want);

namespace defilter {
// Reverses the PNG row filters of `data` (rows of a filter byte and
// width × channels samples); bytes past height rows are ignored.
std::optional<std::string> defilter(std::string_view data, uint32_t width, uint32_t height, uint32_t channels);
// Keeps the first n − 1 bytes of each n-byte pixel.
std::string strip_alpha(std::string_view samples, size_t n);
}  // namespace defilter
}  // namespace png

}  // namespace vek::present::export_pdf::images
