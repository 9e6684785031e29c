/*
 * Exercises grid sizing, base64, header reading, the four decoders, the decoding budget and the
 * normalised array, using small fixture files and images built in memory. Fixture bytes are cut
 * short or given false header sizes, wrapped as data URLs and sent through process_image or the
 * calls beneath it, and refusals are checked by message or exception type. The process-wide budget
 * is shared by the tests that call process_image, so a lease left held in one would disturb the
 * next. Expected channel values are CLIP-normalised: red is 1.9303 at full intensity and -1.7923
 * at zero.
 */
#include "server/vision/image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vnxp {
namespace {

std::vector<uint8_t> read_fixture(const std::string& name) {
  std::ifstream f(std::string(VNXP_VISION_TESTDATA) + "/" + name, std::ios::binary);
  // Only records the failure, as a function returning a value cannot use ASSERT. The caller then
  // goes on with an empty vector, and the file name in the message shows why.
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string b64_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four 6-bit indices. The single byte
    // "M" (0x4D) gives indices 19 and 16, then padding: "TQ==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlpha[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlpha[v & 63] : '=';
  }
  return out;
}

// The default type is also used for JPEG, WebP and GIF bytes below, which works because the
// decoder goes by signature and ignores the declared type.
std::string data_url(std::span<const uint8_t> bytes, const std::string& type = "image/png") {
  return "data:" + type + ";base64," + b64_encode(bytes);
}

// A straight-alpha RGBA image as PNG bytes, through libpng's writer.
std::vector<uint8_t> png_of(int w, int h, std::array<uint8_t, 4> colour) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], colour.data(), 4);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer libpng only reports the size needed; the second call writes the file.
  // The final resize trims to the length actually written.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A row's token count follows from its resized size: 1008 x 756 in cells of 28 pixels is 36 x 27 =
// 972, and 992 x 736 in cells of 32 is 31 x 23 = 713. Empty or negative sizes are expected to give
// the smallest grid, 56 x 56 with 4 tokens.
TEST(VisionGrid, SizesTokensAndBounds) {
  struct Case {
    int w, h;
    int rw, rh, tokens;
    int patch = 0;
    int table = 0;
  } cases[] = {
      {1000, 750, 1008, 756, 972},   {1920, 1080, 1932, 1092, 2691}, {8000, 100, 8008, 112, 1144},
      {10, 10, 56, 56, 4},           {14, 14, 56, 56, 4},            {42, 42, 56, 56, 4},
      {0, -3, 56, 56, 4},            {5000, 5000, 3584, 3584, 16384}, {1000, 750, 992, 736, 713, 16},
      // A position table of 48 x 48 patches of 16 caps each side at 768.
      {1000, 750, 768, 544, 408, 16, 48}, {2000, 100, 768, 32, 24, 16, 48}, {700, 700, 704, 704, 484, 16, 48},
  };
  for (const Case& c : cases) {
    VisionSpec s;
    // A patch of 0 in the table means the spec's default patch size is kept.
    if (c.patch) s.patch_size = c.patch;
    s.max_grid_side = c.table;
    const VisionGrid g = vision_grid(s, c.w, c.h);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(g.resized_width, c.rw);
    EXPECT_EQ(g.resized_height, c.rh);
    EXPECT_EQ(g.num_tokens, c.tokens);
    EXPECT_EQ(g.patches_w, c.rw / s.patch_size);
    EXPECT_EQ(g.tokens_h, c.rh / s.patch_size / s.spatial_merge_size);
    // The separate token count must agree with the grid for the same size, so the two functions
    // cannot drift apart.
    EXPECT_EQ(vision_token_count(s, c.w, c.h), c.tokens);
  }
}

// "TQ==" yields a byte but "TQ=" and the tail of "TWFuTQ" do not, because an incomplete last group
// is ignored even when its characters hold a whole byte. The \x80 and \xff inputs cover characters
// that are negative where char is signed.
TEST(Base64, AlphabetPaddingAndNoise) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"TWFu", "Man"},         {"TWE=", "Ma"},     {"TQ==", "M"},      {"TW\r\nFu IA==", "Man "},
      {"TWFuTQ", "Man"},       {"-_ \n\x80", ""},  {"TQ=", ""},        {"=", ""},
      {"T-W_F\xffu", "Man"},
  };
  for (const Case& c : cases) {
    const auto got = b64_decode(c.in);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.out) << c.in;
  }
}

TEST(DecodeDataUri, LineBreaksDecodeAsWithout) {
  const auto png = read_fixture("rgba.png");
  std::string b64 = b64_encode(png), broken;
  for (size_t i = 0; i < b64.size(); ++i) {
    broken += b64[i];
    // Breaks after characters 20, 40 and so on, which always falls between groups of four. A break
    // inside a group is covered by the "TW\r\nFu" row of the Base64 test.
    if (i % 20 == 19) broken += "\r\n";
  }
  const DecodedImage a = decode_data_uri("data:image/png;base64," + b64);
  const DecodedImage b = decode_data_uri("data:image/png;base64," + broken);
  EXPECT_EQ(a.rgba, b.rgba);
  // Two equally wrong decodes would compare equal, so the width ties the result to the real
  // fixture.
  EXPECT_EQ(a.width, 4);
}

// Each codec on a small file of its format; pixels are premultiplied RGBA,
// top row first; an animation gives its first frame.
TEST(DecodeImage, EachCodec) {
  using Px = std::array<int, 4>;
  struct Probe {
    int x, y;
    Px rgba;
  };
  struct Case {
    const char* file;
    int w, h, tolerance;
    std::vector<Probe> probes;
  };
  // The value {128, 0, 0, 128} is full red at alpha 128 after premultiplying; straight alpha would
  // show 255 in the red channel and fail.
  const std::vector<Probe> rgba_probes = {{0, 0, {255, 0, 0, 255}},   {1, 0, {0, 255, 0, 255}},
                                          {2, 0, {0, 0, 255, 255}},   {3, 0, {255, 255, 255, 255}},
                                          {0, 1, {0, 0, 0, 255}},     {1, 1, {128, 128, 128, 255}},
                                          {2, 1, {128, 0, 0, 128}},   {3, 1, {0, 0, 0, 0}}};
  // The probes sit away from the middle of the picture, where lossy coding could mix the two
  // colours.
  const std::vector<Probe> halves = {{2, 2, {255, 0, 0, 255}}, {13, 5, {0, 0, 255, 255}}};
  // The GIF row expects pixel (2, 1) to be fully transparent where PNG and WebP give alpha 128,
  // since GIF has no partial transparency. Only JPEG gets a tolerance, because it does not store
  // exact values.
  const Case cases[] = {
      {"rgba.png", 4, 2, 0, rgba_probes},
      {"rgba.webp", 4, 2, 0, rgba_probes},
      {"animated.webp", 4, 2, 0, rgba_probes},
      {"animated.gif", 4, 2, 0,
       {{0, 0, {255, 0, 0, 255}}, {3, 0, {255, 255, 255, 255}}, {1, 1, {128, 128, 128, 255}},
        {2, 1, {0, 0, 0, 0}}, {3, 1, {0, 0, 0, 0}}}},
      {"halves.jpg", 16, 8, 12, halves},
      {"halves_progressive.jpg", 16, 8, 12, halves},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const DecodedImage d = decode_image(read_fixture(c.file));
    // ASSERT rather than EXPECT, because the probes below index the buffer using the expected
    // size.
    ASSERT_EQ(d.width, c.w);
    ASSERT_EQ(d.height, c.h);
    ASSERT_EQ(d.rgba.size(), static_cast<size_t>(c.w) * c.h * 4);
    for (const Probe& p : c.probes)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(d.rgba[(static_cast<size_t>(p.y) * c.w + p.x) * 4 + k], p.rgba[k], c.tolerance)
            << "pixel " << p.x << "," << p.y << " channel " << k;
  }
}

// Hostile or broken inputs fail with a message naming the cause; none of them
// decodes to a blank picture.
TEST(DecodeImage, RefusalsNameTheCause) {
  auto cut = [](std::vector<uint8_t> b) {
    b.resize(b.size() * 2 / 3);
    return b;
  };
  // Cut inside the entropy-coded data, after every header segment.
  auto cut_tail = [](std::vector<uint8_t> b) {
    b.resize(b.size() - 20);
    return b;
  };
  // Header sizes patched to beyond the caps, the pixel data left small.
  auto jpeg_huge = read_fixture("halves.jpg");
  // Looks for the baseline frame header, FF C0. Its height and width are two bytes each, starting
  // 5 and 7 bytes after the marker, and the loop bound keeps all of them inside the file.
  for (size_t i = 0; i + 8 < jpeg_huge.size(); ++i)
    if (jpeg_huge[i] == 0xFF && jpeg_huge[i + 1] == 0xC0) {
      jpeg_huge[i + 5] = jpeg_huge[i + 6] = jpeg_huge[i + 7] = jpeg_huge[i + 8] = 0xEA;  // 60138 x 60138
      break;
    }
  auto gif_huge = read_fixture("animated.gif");
  gif_huge[6] = gif_huge[7] = 0xFF;  // 65535 wide
  auto webp_huge = read_fixture("animated.webp");
  // The canvas width is a 24-bit little-endian field holding the width minus one, so FF FF 00
  // means 65535 + 1.
  webp_huge[24] = webp_huge[25] = 0xFF;  // canvas 65536 wide
  webp_huge[26] = 0;
  const std::string bmp = "BM\x36\0\0\0\0\0";
  const std::string text = "hello, this is not a picture";
  // The expect field is a part of the message, not the whole. "ends after comma" gets the no-comma
  // text too, because data_uri_bytes tests for a missing comma and for nothing after it in one
  // condition.
  struct Case {
    std::string name, url, expect;
  } cases[] = {
      {"no comma", "data:image/png;base64", "no comma in data URI"},
      {"ends after comma", "data:image/png;base64,", "no comma in data URI"},
      {"only noise", "data:image/png;base64,-_-_ \n", "base64 decode empty"},
      {"short padded", "data:image/png;base64,TQ=", "base64 decode empty"},
      {"remote", "https://example.com/cat.png", "not a data: URL"},
      {"text", data_url(std::vector<uint8_t>(text.begin(), text.end())), "not an image"},
      {"bmp", data_url(std::vector<uint8_t>(bmp.begin(), bmp.end())), "unsupported format"},
      {"png 23000 square", data_url(read_fixture("huge_header.png")), "too large: 23000 x 23000"},
      {"jpeg huge", data_url(jpeg_huge), "JPEG image too large"},
      {"gif huge", data_url(gif_huge), "GIF image too large"},
      {"webp huge", data_url(webp_huge), "WebP image too large"},
      {"png cut", data_url(cut(read_fixture("rgba.png"))), "truncated or corrupt PNG"},
      {"jpeg cut", data_url(cut(read_fixture("halves.jpg"))), "truncated or corrupt JPEG"},
      {"jpeg scan cut", data_url(cut_tail(read_fixture("halves.jpg"))), "truncated or corrupt JPEG"},
      {"progressive jpeg scan cut", data_url(cut_tail(read_fixture("halves_progressive.jpg"))),
       "truncated or corrupt JPEG"},
      {"progressive jpeg cut", data_url(cut(read_fixture("halves_progressive.jpg"))), "truncated or corrupt JPEG"},
      {"webp cut", data_url(cut(read_fixture("rgba.webp"))), "truncated or corrupt WebP"},
      {"gif cut", data_url(cut(read_fixture("animated.gif"))), "truncated or corrupt GIF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)process_image(c.url, VisionSpec{});
      // Reached only when process_image returned a picture. An exception other than ImageError,
      // such as ImageBusy, passes the handler below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
}

// A JPEG of a few hundred bytes whose header claims `w` x `h` pixels,
// padded after its end to `size` bytes when that is larger.
std::vector<uint8_t> jpeg_claiming(const char* fixture, int w, int h, size_t size = 0) {
  std::vector<uint8_t> b = read_fixture(fixture);
  // The added zeros hold no picture data. They only raise the file length that jpeg_header weighs
  // against the claimed number of blocks; a size of 0 leaves the fixture at its own length.
  if (b.size() < size) b.resize(size, 0);
  for (size_t i = 0; i + 8 < b.size(); ++i)
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      // Height comes before width, each with the high byte first: 2500 is written as 09 C4 and
      // 16000 as 3E 80.
      b[i + 5] = static_cast<uint8_t>(h >> 8);
      b[i + 6] = static_cast<uint8_t>(h & 0xFF);
      b[i + 7] = static_cast<uint8_t>(w >> 8);
      b[i + 8] = static_cast<uint8_t>(w & 0xFF);
      break;
    }
  return b;
}

// Headers give every format's size without decoding, as the decoders see it.
TEST(ImageHeader, SizesWithoutDecoding) {
  const struct {
    const char* file;
    const char* format;
    int w, h;
    bool coefficient_buffers;
  } cases[] = {
      {"rgba.png", "PNG", 4, 2, false},          {"rgba.webp", "WebP", 4, 2, false},
      {"animated.webp", "WebP", 4, 2, false},    {"animated.gif", "GIF", 4, 2, false},
      {"halves.jpg", "JPEG", 16, 8, false},      {"halves_progressive.jpg", "JPEG", 16, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The fixture's bytes are gone after this statement, but the format name remains valid because
    // it points to a string literal.
    const ImageHeader h = read_image_header(read_fixture(c.file));
    EXPECT_STREQ(h.format, c.format);
    EXPECT_EQ(h.width, c.w);
    EXPECT_EQ(h.height, c.h);
    // A progressive file must cost more than its bitmap. The exact extra depends on its component
    // count, so only the inequality is checked.
    if (c.coefficient_buffers)
      EXPECT_GT(h.decode_units, int64_t{c.w} * c.h);
    else
      EXPECT_EQ(h.decode_units, int64_t{c.w} * c.h);
    const DecodedImage d = decode_image(read_fixture(c.file));
    // The reservation is based on the header while the allocation follows the decoder, so the two
    // sizes have to agree.
    EXPECT_EQ(d.width, h.width);
    EXPECT_EQ(d.height, h.height);
  }
  // 16000 x 2500 claimed within the caps, by a file long enough to code one
  // bit for each of its 626,000 blocks.
  const ImageHeader bomb = read_image_header(jpeg_claiming("halves.jpg", 16000, 2500, 78'250));
  EXPECT_EQ(bomb.width, 16000);
  EXPECT_EQ(bomb.height, 2500);
  // Exactly the pixel cap, which is accepted because only larger products are refused.
  EXPECT_EQ(bomb.decode_units, 40'000'000);
  // The cap applies to pixels, not to units, so a progressive file may cost more than the whole
  // budget and still pass the header check.
  EXPECT_GT(read_image_header(jpeg_claiming("halves_progressive.jpg", 16000, 2500, 78'250)).decode_units,
            40'000'000);
  // Files too short for the blocks their header claims are refused from the
  // header, before any decoder allocates for them.
  for (const char* fixture : {"halves.jpg", "halves_progressive.jpg"})
    for (const size_t size : {size_t{0}, size_t{78'249}}) {
      try {
        (void)read_image_header(jpeg_claiming(fixture, 16000, 2500, size));
        ADD_FAILURE() << fixture << " of " << size << " bytes";
      } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "truncated or corrupt JPEG image");
      }
    }
  // Past the caps or not an image: the decoder's own refusals.
  EXPECT_THROW(read_image_header(read_fixture("huge_header.png")), ImageError);
  // One column more makes 40,002,500 pixels. Both sides are within 16384, so it is the product
  // that breaks the limit.
  EXPECT_THROW(read_image_header(jpeg_claiming("halves.jpg", 16001, 2500)), ImageError);
  const std::string text = "plain text";
  EXPECT_THROW(read_image_header(std::vector<uint8_t>(text.begin(), text.end())), ImageError);
  EXPECT_EQ(data_uri_header(data_url(read_fixture("rgba.png"))).width, 4);
  EXPECT_THROW(data_uri_header("https://example.com/a.png"), ImageError);
}

TEST(PixelBudget, LeasesWaitAndReturn) {
  using std::chrono::milliseconds;
  // A budget of its own, so the numbers here do not touch the process-wide one.
  PixelBudget b(100);
  {
    PixelBudget::Lease a = b.reserve(60, milliseconds(0));
    EXPECT_EQ(b.in_use(), 60);
    // 60 + 50 exceeds 100, and a wait of 0 turns that into an immediate refusal. The next check
    // shows that a refused claim leaves nothing reserved.
    EXPECT_THROW(b.reserve(50, milliseconds(0)), ImageBusy);
    EXPECT_EQ(b.in_use(), 60);
    // 60 + 40 fills the budget exactly, which is still allowed.
    PixelBudget::Lease c = b.reserve(40, milliseconds(0));
    EXPECT_EQ(b.in_use(), 100);
    // The move empties c, so when c is destroyed it does not give the 40 units back a second time.
    PixelBudget::Lease moved = std::move(c);
    EXPECT_EQ(b.in_use(), 100);
    // Assigning an empty lease ends the one held: 100 - 40 leaves 60.
    moved = PixelBudget::Lease();
    EXPECT_EQ(b.in_use(), 60);
  }
  EXPECT_EQ(b.in_use(), 0);
  // A claim beyond the whole budget waits for all of it.
  {
    PixelBudget::Lease big = b.reserve(5000, milliseconds(0));
    // The lease reports what it really holds after clamping, not the 5000 asked for, so ending it
    // gives back the right amount.
    EXPECT_EQ(big.units(), 100);
    EXPECT_THROW(b.reserve(1, milliseconds(0)), ImageBusy);
  }
  // A waiting claim is served when a lease ends.
  std::optional<PixelBudget::Lease> held(b.reserve(100, milliseconds(0)));
  // Ends the first lease from another thread while the reserve below is blocked, or just before it
  // starts. Either order leads to the same result.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    held.reset();
  });
  // The 60 seconds are only an upper limit for slow machines; release wakes the waiter as soon as
  // the units are back.
  PixelBudget::Lease after = b.reserve(70, milliseconds(60'000));
  releaser.join();
  EXPECT_EQ(b.in_use(), 70);
}

// process_image reserves the header's pixels before any decoder runs: with
// the process-wide budget held elsewhere, a header bomb and a good image
// are both refused as busy (not decoded, not reported as corrupt), and
// once it is free they decode or fail on their own, giving it back.
TEST(ProcessImage, ReservesTheHeaderBeforeDecoding) {
  using std::chrono::milliseconds;
  PixelBudget& budget = decode_pixel_budget();
  // The exact numbers below hold only if no earlier test still has a lease on the shared budget.
  ASSERT_EQ(budget.in_use(), 0);
  ASSERT_EQ(budget.capacity(), kMaxImagePixels);
  // Padded beyond the 78,250 bytes its claimed size needs, so it passes the header check and gets
  // as far as the budget.
  const std::string bomb = data_url(jpeg_claiming("halves.jpg", 16000, 2500, 80'000), "image/jpeg");
  const std::string good = data_url(png_of(8, 8, {1, 2, 3, 255}));
  {
    // Leaves 32 units free: the 8 x 8 image needs 64 and is refused, the 4 x 4 one needs 16 and
    // fits.
    const PixelBudget::Lease others = budget.reserve(kMaxImagePixels - 32, milliseconds(0));
    EXPECT_THROW((void)process_image(bomb, VisionSpec{}, milliseconds(0)), ImageBusy);
    EXPECT_THROW((void)process_image(good, VisionSpec{}, milliseconds(0)), ImageBusy);
    // What fits beside the others' lease still decodes.
    EXPECT_EQ(process_image(data_url(png_of(4, 4, {1, 2, 3, 255})), VisionSpec{}, milliseconds(0)).src_width, 4);
    // A bad header is refused before any budget is asked for.
    EXPECT_THROW((void)process_image(data_url(read_fixture("huge_header.png")), VisionSpec{}, milliseconds(0)),
                 ImageError);
    // Unpadded, this file is too short for its claimed blocks, so it fails in read_image_header
    // with ImageError and never reaches the full budget.
    EXPECT_THROW((void)process_image(data_url(jpeg_claiming("halves_progressive.jpg", 16000, 2500), "image/jpeg"),
                                     VisionSpec{}, milliseconds(0)),
                 ImageError);
  }
  EXPECT_EQ(budget.in_use(), 0);
  try {
    (void)process_image(bomb, VisionSpec{}, milliseconds(0));
    ADD_FAILURE() << "the bomb decoded";
  } catch (const ImageError& e) {
    // With the budget free the file is really decoded, on the large-image thread, and that
    // thread's exception comes back to the caller through the future.
    EXPECT_NE(std::string(e.what()).find("truncated or corrupt JPEG"), std::string::npos) << e.what();
  }
  // The lease is given back while the exception unwinds process_image.
  EXPECT_EQ(budget.in_use(), 0);
  EXPECT_EQ(process_image(good, VisionSpec{}, milliseconds(0)).src_width, 8);
  EXPECT_EQ(budget.in_use(), 0);
  // Large images decode on their own thread, with the same result.
  const ProcessedImage large = process_image(data_url(png_of(2048, 2048, {255, 255, 255, 255})), VisionSpec{});
  // 2048 x 2048 is 4,194,304 units, exactly kLargeDecodeUnits, and the comparison is >=, so this
  // is the smallest square that takes the separate thread.
  EXPECT_EQ(large.src_width, 2048);
  EXPECT_NEAR(large.pixels.data<float>()[0], 1.9303f, 1e-2);
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(ProcessImage, ShapeSizesAndNormalisedPixels) {
  // The 56 x 56 and 56 x 84 images already fit the grid and skip scaling; the others go through
  // the resizer. Transparent white must come out as black because premultiplying erases its
  // colour, while half-transparent red returns to full red once divided by its alpha.
  struct Case {
    const char* name;
    int w, h;
    std::array<uint8_t, 4> colour;
    int rw, rh;
    std::array<float, 3> expect;
  } cases[] = {
      {"opaque white", 1, 1, {255, 255, 255, 255}, 56, 56, {1.9303f, 2.0749f, 2.1459f}},
      {"opaque black", 3, 2, {0, 0, 0, 255}, 56, 56, {-1.7923f, -1.7521f, -1.4802f}},
      {"transparent white", 56, 56, {255, 255, 255, 0}, 56, 56, {-1.7923f, -1.7521f, -1.4802f}},
      {"half-transparent red", 56, 84, {255, 0, 0, 128}, 56, 84, {1.9303f, -1.7521f, -1.4802f}},
      {"screenshot size", 1000, 750, {255, 255, 255, 255}, 1008, 756, {1.9303f, 2.0749f, 2.1459f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessedImage p = process_image(data_url(png_of(c.w, c.h, c.colour)), VisionSpec{});
    EXPECT_EQ(p.pixels.shape(), (mx::Shape{1, 1, c.rh, c.rw, 3}));
    EXPECT_EQ(p.pixels.dtype(), mx::float32);
    EXPECT_EQ(p.src_width, c.w);
    EXPECT_EQ(p.src_height, c.h);
    EXPECT_EQ(p.width, c.rw);
    EXPECT_EQ(p.height, c.rh);
    const float* v = p.pixels.data<float>();
    // Samples the first, middle and last pixel; size() counts floats, so a third of it is the
    // number of pixels.
    for (size_t i : {size_t{0}, p.pixels.size() / 3 / 2, p.pixels.size() / 3 - 1})
      for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(v[i * 3 + k], c.expect[k], 1e-2) << "pixel " << i << " channel " << k;
  }
}

TEST(ProcessImage, RowsTopFirstAfterScaling) {
  // Top row red, bottom row blue, scaled up to 56 x 56: the first row of the
  // array is red, the last blue.
  const std::vector<uint8_t> png = read_fixture("rgba.png");
  const ProcessedImage p = process_image(data_url(png), VisionSpec{});
  // ASSERT, because the fixed offsets below are valid only for this shape.
  ASSERT_EQ(p.pixels.shape(), (mx::Shape{1, 1, 56, 56, 3}));
  const float* v = p.pixels.data<float>();
  // With the rows upside down this would be near -1.7923, as the fixture's bottom-left pixel is
  // black. The tolerance is wider than elsewhere because enlarging 4 x 2 pixels blends neighbours.
  EXPECT_NEAR(v[0], 1.9303f, 0.05f);       // top-left red channel: red
  EXPECT_NEAR(v[1], -1.7521f, 0.05f);      // top-left green channel
  // Row 55 is the last of 56, and each row holds 56 x 3 floats, so the offset is 9240.
  const size_t bottom_left = static_cast<size_t>(55) * 56 * 3;
  EXPECT_NEAR(v[bottom_left + 0], -1.7923f, 0.05f);  // bottom-left black
}

TEST(NormaliseRgba, UnpremultipliesThenAppliesClipStatistics) {
  // Four RGBA pixels: white, black, one with colour but alpha 0, and one half transparent.
  // Premultiplied data would not contain the third; it is here to pin the 1e-6 floor that replaces
  // a zero alpha.
  const std::vector<uint8_t> px = {255, 255, 255, 255, 0, 0, 0, 255, 200, 100, 50, 0, 64, 32, 0, 128};
  const std::vector<float> v = normalise_rgba(px, 2, 2);
  // Written out again because image.cpp keeps its own copies in an unnamed namespace; a mistaken
  // edit there then shows up here.
  const float mean[3] = {0.48145467f, 0.4578275f, 0.40821072f}, sd[3] = {0.26862955f, 0.2613026f, 0.2757771f};
  // Values after dividing by alpha, before the mean and deviation are applied. The third pixel's
  // red becomes about 784,314 through the floor, and the last pixel gives 64 / 128 = 0.5 and 32 /
  // 128 = 0.25.
  const float expect_straight[4][3] = {{1, 1, 1}, {0, 0, 0}, {200 / 255.f / 1e-6f, 100 / 255.f / 1e-6f, 50 / 255.f / 1e-6f},
                                       {64 / 255.f / (128 / 255.f), 32 / 255.f / (128 / 255.f), 0}};
  for (int p = 0; p < 4; ++p)
    for (int c = 0; c < 3; ++c)
      EXPECT_FLOAT_EQ(v[p * 3 + c], (expect_straight[p][c] - mean[c]) / sd[c]) << p << "," << c;
}

}  // namespace
}  // namespace vnxp
