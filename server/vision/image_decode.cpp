// The four codecs behind decode_image. Each reads the size from the header,
// checks it against the caps, and only then allocates and decodes; libjpeg
// errors unwind with longjmp, so that decoder keeps C++ objects out of the
// frame that calls setjmp.
#include <cstdio>  // jpeglib.h needs FILE

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "server/vision/image.hpp"

namespace vnxp {
namespace {

// Taking the sizes as 64-bit values and testing the sides first keeps w * h from overflowing,
// since the product is formed only when both sides are at most 16384. A size exactly on a limit
// passes: 16384 x 2441 is 39,993,344 pixels and is accepted, while 16384 x 2442 is 40,009,728 and
// is refused.
void check_size(const char* format, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) throw ImageError(std::string("corrupt ") + format + " image: empty size");
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels)
    throw ImageError(std::string(format) + " image too large: " + std::to_string(w) + " x " + std::to_string(h) +
                     " pixels (at most " + std::to_string(kMaxImageSide) + " per side and " +
                     std::to_string(kMaxImagePixels / 1'000'000) + " megapixels)");
}

// A bitmap of w x h pixels: transparent black, or left unset for a decoder
// that writes every pixel itself.
DecodedImage blank(int32_t w, int32_t h, bool transparent = true) {
  DecodedImage d;
  d.width = w;
  d.height = h;
  // assign hands the allocator a value, so each byte is constructed as 0. resize hands it none,
  // which picks the UninitAllocator overload that leaves the bytes unset; use that branch only if
  // a failed decode discards the bitmap.
  if (transparent)
    d.rgba.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  else
    d.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return d;
}

// ---- PNG (libpng's simplified reader: no setjmp in our code) ----
DecodedImage decode_png(std::span<const uint8_t> bytes) {
  png_image img;
  // libpng expects the control struct zeroed and its version set before the read begins.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    throw ImageError("truncated or corrupt PNG image");
  try {
    check_size("PNG", img.width, img.height);
  } catch (...) {
    // A successful begin_read leaves reader state attached to img. Only finish_read or
    // png_image_free releases it, so a size refusal has to free it before the exception leaves.
    png_image_free(&img);
    throw;
  }
  // Asking for RGBA makes libpng convert palette, grey and 16-bit files to 8-bit straight alpha,
  // four bytes per pixel. decode_image premultiplies the result afterwards.
  img.format = PNG_FORMAT_RGBA;
  DecodedImage d = blank(static_cast<int32_t>(img.width), static_cast<int32_t>(img.height), false);
  // A row stride of 0 means tightly packed rows, width x 4 bytes here, which is the layout blank
  // allocated. No background is passed because the alpha channel is kept.
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    throw ImageError("truncated or corrupt PNG image");
  }
  return d;
}

// ---- JPEG ----
struct JpegErr {
  // Must stay the first member: libjpeg hands the callbacks a pointer to pub, and jpeg_fail casts
  // that pointer back to the whole JpegErr to reach jump.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int scans_seen;
};

// libjpeg requires error_exit not to return. The jump lands in the setjmp of jpeg_decode_into or
// jpeg_header_into, and is valid only while that function is still running.
[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }
// Warnings (premature end of data, corrupt segments) count; the caller treats
// any as a failed decode rather than accept a grey-filled picture.
void jpeg_note(j_common_ptr c, int level) {
  // Warnings arrive with a negative level. Trace messages have level 0 or more and are dropped.
  if (level < 0) c->err->num_warnings++;
}
// Progressive files can hold an unbounded number of scans, each a pass over
// the whole image: a cheap file costing unbounded time.
constexpr int kMaxJpegScans = 256;
// libjpeg calls this repeatedly while it works through the file. Scan 256 still passes; reaching
// scan 257 jumps out, and the file is reported as Corrupt.
void jpeg_progress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) jpeg_fail(c);
}

// Results travel as plain values so that nothing is thrown while libjpeg state is live: the caller
// destroys the decompressor first and only then turns the step into an ImageError.
enum class JpegStep { Ok, Corrupt, Unsupported, TooLarge };

// Plain C-style state only: longjmp returns into this frame.
JpegStep jpeg_decode_into(jpeg_decompress_struct* cinfo, JpegErr* err, std::span<const uint8_t> bytes,
                          DecodedImage& out) {
  // Has to come before the libjpeg calls below, as each of them may jump back here. The bitmap
  // belongs to the caller's DecodedImage, so a jump skips no destructor in this frame.
  if (setjmp(err->jump)) return JpegStep::Corrupt;
  // libjpeg reads straight from this memory without copying it, so the bytes must outlive the
  // decode.
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return JpegStep::Corrupt;
  const int64_t w = cinfo->image_width, h = cinfo->image_height;
  if (w <= 0 || h <= 0) return JpegStep::Corrupt;
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) {
    // The refused size is handed back so that decode_jpeg can let check_size word the message.
    out.width = static_cast<int32_t>(w > INT32_MAX ? INT32_MAX : w);
    out.height = static_cast<int32_t>(h > INT32_MAX ? INT32_MAX : h);
    return JpegStep::TooLarge;
  }
  // These are the colour spaces libjpeg-turbo can turn into RGBA. Without this test the others
  // would fail inside jpeg_start_decompress and be reported as corrupt instead of unsupported.
  if (cinfo->jpeg_color_space != JCS_GRAYSCALE && cinfo->jpeg_color_space != JCS_YCbCr &&
      cinfo->jpeg_color_space != JCS_RGB)
    return JpegStep::Unsupported;
  // This libjpeg-turbo output format fills the fourth byte with 255, so premultiply later leaves
  // JPEG pixels unchanged.
  cinfo->out_color_space = JCS_EXT_RGBA;
  out.width = static_cast<int32_t>(w);
  out.height = static_cast<int32_t>(h);
  // Every scanline is written before the image is accepted.
  out.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // For a progressive file this call reads all the scans before it returns, which is where
  // jpeg_progress can stop it.
  jpeg_start_decompress(cinfo);
  // The row addresses below assume four bytes per pixel.
  if (cinfo->output_components != 4) return JpegStep::Unsupported;
  while (cinfo->output_scanline < cinfo->output_height) {
    // The scanline number picks the row in the bitmap: in an image 16 pixels wide, scanline 3
    // starts at byte 3 x 16 x 4 = 192.
    JSAMPROW row = out.rgba.data() + static_cast<size_t>(cinfo->output_scanline) * static_cast<size_t>(w) * 4;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return JpegStep::Corrupt;
    // libjpeg pads a file that ends early with made-up data and only warns, so the first warning
    // ends the decode instead of letting the remaining rows be filled.
    if (err->pub.num_warnings > 0) return JpegStep::Corrupt;
  }
  // This reads on to the end marker and can raise further warnings, which is why the count is
  // looked at once more afterwards.
  jpeg_finish_decompress(cinfo);
  return err->pub.num_warnings > 0 ? JpegStep::Corrupt : JpegStep::Ok;
}

DecodedImage decode_jpeg(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  std::memset(&err, 0, sizeof err);
  // jpeg_std_error fills in the default handlers, so the two replacements must be set after it.
  // The error manager itself must be in place before jpeg_create_decompress.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_note;
  jpeg_progress_mgr progress;
  std::memset(&progress, 0, sizeof progress);
  progress.progress_monitor = jpeg_progress;
  jpeg_create_decompress(&cinfo);
  // Set only now because jpeg_create_decompress clears the struct apart from the error manager and
  // client data.
  cinfo.progress = &progress;
  DecodedImage d;
  const JpegStep step = jpeg_decode_into(&cinfo, &err, bytes, d);
  // Runs for every outcome, before anything is thrown, so the decompressor's memory is released on
  // refusals too.
  jpeg_destroy_decompress(&cinfo);
  switch (step) {
    case JpegStep::Ok: return d;
    // check_size applies the limits that were just exceeded, so it throws here with the size in
    // the message.
    case JpegStep::TooLarge: check_size("JPEG", d.width, d.height); break;
    case JpegStep::Unsupported: throw ImageError("unsupported format: JPEG colour space (CMYK?)");
    case JpegStep::Corrupt: break;
  }
  throw ImageError("truncated or corrupt JPEG image");
}

// ---- WebP (the first frame of an animation, placed on its canvas) ----
DecodedImage decode_webp(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) throw ImageError("truncated or corrupt WebP image");
  check_size("WebP", f.width, f.height);
  if (!f.has_animation) {
    DecodedImage d = blank(f.width, f.height, false);
    // The stride and buffer size describe the bitmap exactly, and libwebp returns null when the
    // data is cut short or does not fit.
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), d.rgba.data(), d.rgba.size(), f.width * 4))
      throw ImageError("truncated or corrupt WebP image");
    return d;
  }
  WebPData data{bytes.data(), bytes.size()};
  WebPDemuxer* dmx = WebPDemux(&data);
  if (dmx == nullptr) throw ImageError("truncated or corrupt WebP image");
  // Releases the iterator before the demuxer it points into, on return and on each throw below.
  // The have flag keeps a frame that was never fetched from being released.
  struct Closer {
    WebPDemuxer* d;
    WebPIterator it{};
    bool have = false;
    ~Closer() {
      if (have) WebPDemuxReleaseIterator(&it);
      WebPDemuxDelete(d);
    }
  } c{dmx};
  const int64_t cw = WebPDemuxGetI(dmx, WEBP_FF_CANVAS_WIDTH), ch = WebPDemuxGetI(dmx, WEBP_FF_CANVAS_HEIGHT);
  check_size("WebP", cw, ch);
  // Frames are numbered from 1; asking for 0 would give the last one.
  c.have = WebPDemuxGetFrame(dmx, 1, &c.it) != 0;
  if (!c.have) throw ImageError("truncated or corrupt WebP image");
  const WebPIterator& it = c.it;
  // The frame is decoded directly into the canvas, so it must lie wholly inside it. The sums are
  // 64-bit so that offset plus size cannot wrap.
  if (it.width <= 0 || it.height <= 0 || it.x_offset < 0 || it.y_offset < 0 ||
      int64_t{it.x_offset} + it.width > cw || int64_t{it.y_offset} + it.height > ch)
    throw ImageError("truncated or corrupt WebP image");
  // The canvas starts transparent because the frame may cover only part of it.
  DecodedImage d = blank(static_cast<int32_t>(cw), static_cast<int32_t>(ch));
  // On a 4 x 2 canvas, a frame at offset (2, 1) starts at byte (1 x 4 + 2) x 4 = 24, which leaves
  // 8 of the 32 bytes as room. Passing the canvas stride steps each frame row down one canvas row.
  uint8_t* at = d.rgba.data() + (static_cast<size_t>(it.y_offset) * static_cast<size_t>(cw) + it.x_offset) * 4;
  const size_t room = d.rgba.size() - static_cast<size_t>(at - d.rgba.data());
  if (!WebPDecodeRGBAInto(it.fragment.bytes, it.fragment.size, at, room, static_cast<int>(cw * 4)))
    throw ImageError("truncated or corrupt WebP image");
  return d;
}

// ---- GIF (first frame on a transparent canvas) ----
struct GifSource {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // pos never passes the end, because each read advances it by at most what is left, so this
  // subtraction cannot wrap.
  const size_t left = src->bytes.size() - src->pos;
  const size_t take = n < 0 ? 0 : std::min(left, static_cast<size_t>(n));
  std::memcpy(buf, src->bytes.data() + src->pos, take);
  src->pos += take;
  // Near the end the count is shorter than asked for, which giflib takes as a read error: with 10
  // bytes left, a request for 255 copies and returns 10.
  return static_cast<int>(take);
}

DecodedImage decode_gif(std::span<const uint8_t> bytes) {
  GifSource src{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &error);
  if (gif == nullptr) throw ImageError("truncated or corrupt GIF image");
  // src is declared before this closer and so outlives it; giflib keeps a pointer to src until the
  // file is closed.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  const auto corrupt = [] { return ImageError("truncated or corrupt GIF image"); };
  check_size("GIF", gif->SWidth, gif->SHeight);
  DecodedImage d = blank(gif->SWidth, gif->SHeight);
  int transparent = -1;
  // Walks the records up to the first image, which returns from inside the loop. Extensions before
  // it only update the transparent index.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) throw corrupt();
    if (type == TERMINATE_RECORD_TYPE) throw ImageError("corrupt GIF image: no frame");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      // giflib hands over a sub-block with its length in ext[0] and the data after it. A control
      // block of {4, 1, 10, 0, 7} therefore makes index 7 transparent; with flags 0 it would make
      // none.
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) throw corrupt();
      // Graphics control block: flags, delay (2 bytes), transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
        transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read through to the null that ends them, or the next
      // record type would be read from the middle of the extension.
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) throw corrupt();
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) throw corrupt();
    if (DGifGetImageDesc(gif) == GIF_ERROR) throw corrupt();
    const GifImageDesc& im = gif->Image;
    // put_row writes without bounds checks and relies on this test to keep each row inside the
    // canvas.
    if (im.Width <= 0 || im.Height <= 0 || im.Left < 0 || im.Top < 0 || int64_t{im.Left} + im.Width > gif->SWidth ||
        int64_t{im.Top} + im.Height > gif->SHeight)
      throw corrupt();
    // A frame's own colour table takes precedence over the table shared by the file.
    const ColorMapObject* map = im.ColorMap != nullptr ? im.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) throw corrupt();
    std::vector<GifPixelType> line(static_cast<size_t>(im.Width));
    auto put_row = [&](int y) {
      uint8_t* out = d.rgba.data() + (static_cast<size_t>(im.Top + y) * static_cast<size_t>(d.width) + im.Left) * 4;
      for (int x = 0; x < im.Width; ++x, out += 4) {
        const int idx = line[static_cast<size_t>(x)];
        // Skipped pixels keep the canvas value, transparent black. This covers indices past the
        // end of the colour table; with no transparent index set, -1 matches no pixel value.
        if (idx == transparent || idx >= map->ColorCount) continue;
        out[0] = map->Colors[idx].Red;
        out[1] = map->Colors[idx].Green;
        out[2] = map->Colors[idx].Blue;
        out[3] = 255;
      }
    };
    if (im.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 8 the order is 0, then 4, then 2
      // and 6, then 1, 3, 5 and 7.
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < im.Height; y += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), im.Width) == GIF_ERROR) throw corrupt();
          put_row(y);
        }
    } else {
      for (int y = 0; y < im.Height; ++y) {
        if (DGifGetLine(gif, line.data(), im.Width) == GIF_ERROR) throw corrupt();
        put_row(y);
      }
    }
    return d;
  }
}

bool starts_with(std::span<const uint8_t> b, std::string_view magic, size_t at = 0) {
  // The length is tested first, so a short input is simply no match and memcmp never reads past
  // it.
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Straight alpha to premultiplied, as the scaler and the alpha removal expect.
void premultiply(DecodedImage& d) {
  for (size_t i = 0; i + 3 < d.rgba.size(); i += 4) {
    const unsigned a = d.rgba[i + 3];
    if (a == 255) continue;
    // Adding 127 rounds to the nearest value: 255 at alpha 128 becomes (32640 + 127) / 255 = 128.
    // At alpha 0 each channel becomes 0, which erases any hidden colour.
    for (size_t k = 0; k < 3; ++k) d.rgba[i + k] = static_cast<uint8_t>((d.rgba[i + k] * a + 127) / 255);
  }
}

// The size fields of a JPEG header; plain C-style state only, as longjmp
// returns into this frame.
JpegStep jpeg_header_into(jpeg_decompress_struct* cinfo, JpegErr* err, std::span<const uint8_t> bytes, int64_t* w,
                          int64_t* h, bool* progressive) {
  // As in jpeg_decode_into, a libjpeg error returns here. The outputs mean something only when the
  // step is Ok.
  if (setjmp(err->jump)) return JpegStep::Corrupt;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return JpegStep::Corrupt;
  *w = cinfo->image_width;
  *h = cinfo->image_height;
  *progressive = cinfo->progressive_mode != 0;
  return JpegStep::Ok;
}

ImageHeader jpeg_header(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_note;
  jpeg_create_decompress(&cinfo);
  int64_t w = 0, h = 0;
  bool progressive = false;
  const JpegStep step = jpeg_header_into(&cinfo, &err, bytes, &w, &h, &progressive);
  const int components = cinfo.num_components;
  jpeg_destroy_decompress(&cinfo);
  if (step != JpegStep::Ok) throw ImageError("truncated or corrupt JPEG image");
  check_size("JPEG", w, h);
  // Every 8 x 8 block of a full-resolution component is coded with at
  // least one bit, so a file with fewer bits than such blocks cannot hold
  // the image its header claims: it is refused before a decoder allocates
  // for that size (a progressive one zeroes coefficient buffers of the
  // whole image).
  const int64_t blocks = ((w + 7) / 8) * ((h + 7) / 8);
  // Partial blocks count as whole ones. 16000 x 2500 has 2000 x 313 = 626,000 blocks and so needs
  // at least 78,250 bytes.
  if (static_cast<int64_t>(bytes.size()) * 8 < blocks) throw ImageError("truncated or corrupt JPEG image");
  // One unit per pixel pays for the bitmap. A progressive 16 x 8 file with three components ends
  // at 128 + 128 x 3 / 2 = 320 units. The total may exceed the budget's capacity, in which case
  // reserve clamps it.
  ImageHeader out{"JPEG", static_cast<int32_t>(w), static_cast<int32_t>(h), w * h};
  // A progressive file is decoded through coefficient buffers of the whole
  // image: two bytes per component and pixel beside the bitmap.
  if (progressive) out.decode_units += w * h * std::max(components, 1) / 2;
  return out;
}

ImageHeader webp_header(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) throw ImageError("truncated or corrupt WebP image");
  check_size("WebP", f.width, f.height);
  int64_t w = f.width, h = f.height;
  // An animation is sized by its canvas, as in decode_webp, so that the reservation matches the
  // bitmap allocated later.
  if (f.has_animation) {
    WebPData data{bytes.data(), bytes.size()};
    WebPDemuxer* dmx = WebPDemux(&data);
    if (dmx == nullptr) throw ImageError("truncated or corrupt WebP image");
    w = WebPDemuxGetI(dmx, WEBP_FF_CANVAS_WIDTH);
    h = WebPDemuxGetI(dmx, WEBP_FF_CANVAS_HEIGHT);
    // Deleted before check_size, which may throw.
    WebPDemuxDelete(dmx);
    check_size("WebP", w, h);
  }
  return {"WebP", static_cast<int32_t>(w), static_cast<int32_t>(h), w * h};
}

ImageHeader png_header(std::span<const uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    throw ImageError("truncated or corrupt PNG image");
  const int64_t w = img.width, h = img.height;
  // The size has been copied out, so the reader can be freed before check_size has a chance to
  // throw.
  png_image_free(&img);
  check_size("PNG", w, h);
  return {"PNG", static_cast<int32_t>(w), static_cast<int32_t>(h), w * h};
}

// The logical screen, which every frame must lie within.
ImageHeader gif_header(std::span<const uint8_t> bytes) {
  // A 6-byte signature followed by a 7-byte screen descriptor.
  if (bytes.size() < 13) throw ImageError("truncated or corrupt GIF image");
  // Both sizes are 16-bit with the low byte first: bytes 0x2C 0x01 give 44 + 256 = 300.
  const int64_t w = bytes[6] | (bytes[7] << 8), h = bytes[8] | (bytes[9] << 8);
  check_size("GIF", w, h);
  return {"GIF", static_cast<int32_t>(w), static_cast<int32_t>(h), w * h};
}

enum class Format { Png, Jpeg, Webp, Gif };

// Goes by the leading bytes alone; the type named in the data URL plays no part. It returns one of
// the four formats or throws, so the switches that use it need no default.
Format format_of(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(bytes, "\xff\xd8\xff")) return Format::Jpeg;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return Format::Webp;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return Format::Gif;
  // Signatures holding zero bytes are passed with an explicit length. A plain literal would stop
  // at the first zero: the last one would become empty and match every input.
  if (starts_with(bytes, "BM") || starts_with(bytes, "II*") || starts_with(bytes, std::string_view("MM\0*", 4)) ||
      starts_with(bytes, "ftyp", 4) || starts_with(bytes, std::string_view("\0\0\1\0", 4)))
    throw ImageError("unsupported format (PNG, JPEG, WebP and GIF are accepted)");
  throw ImageError("not an image (no PNG, JPEG, WebP or GIF signature)");
}

}  // namespace

ImageHeader read_image_header(std::span<const uint8_t> bytes) {
  switch (format_of(bytes)) {
    case Format::Png: return png_header(bytes);
    case Format::Jpeg: return jpeg_header(bytes);
    case Format::Webp: return webp_header(bytes);
    case Format::Gif: return gif_header(bytes);
  }
  throw ImageError("not an image");
}

// Reserves nothing from the budget itself; process_image does that beforehand. The codecs return
// straight alpha, and premultiplying once here gives all formats the same pixel convention.
DecodedImage decode_image(std::span<const uint8_t> bytes) {
  DecodedImage d;
  switch (format_of(bytes)) {
    case Format::Png: d = decode_png(bytes); break;
    case Format::Jpeg: d = decode_jpeg(bytes); break;
    case Format::Webp: d = decode_webp(bytes); break;
    case Format::Gif: d = decode_gif(bytes); break;
  }
  premultiply(d);
  return d;
}

}  // namespace vnxp
