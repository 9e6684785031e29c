#pragma once
// Request images (data: URLs from chat messages) into the vision encoder's
// pixel array. Images are untrusted: the format is chosen by magic bytes
// among PNG, JPEG, WebP and GIF (first frame), the size is checked from the
// header and reserved from a process-wide budget before any pixel is
// decoded, and every decode or scaling failure is an ImageError, never a
// blank image.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/array/array.hpp"
#include "server/vision/vision_spec.hpp"

namespace vnxp {

// A request image the server refuses (the client's fault: 400).
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server could not take the image in time because other requests'
// images hold the decoding budget (not the client's fault: try again).
struct ImageBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Caps checked against the header before decoding.
inline constexpr int32_t kMaxImageSide = 16384;
inline constexpr int64_t kMaxImagePixels = 40'000'000;

// An image file's format and size, read from its header alone.
struct ImageHeader {
  const char* format = "";
  int32_t width = 0;
  int32_t height = 0;
  // What decoding holds, in units of one RGBA pixel (4 bytes): the bitmap,
  // plus the whole-image coefficient buffers of a progressive JPEG.
  int64_t decode_units = 0;
};

// Pixels being decoded at once in the whole process, so that concurrent
// requests cannot each allocate a maximal bitmap at the same time. An image
// reserves its header's size before any decoder runs and gives it back
// when it has been scaled.
class PixelBudget {
 public:
  explicit PixelBudget(int64_t capacity) : capacity_(capacity) {}

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(o.budget_), units_(o.units_) { o.budget_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    int64_t units() const { return budget_ != nullptr ? units_ : 0; }

   private:
    friend class PixelBudget;
    Lease(PixelBudget* b, int64_t units) : budget_(b), units_(units) {}
    PixelBudget* budget_ = nullptr;
    int64_t units_ = 0;
  };

  // Holds `units` (at most the capacity: a larger claim waits for the
  // whole budget) until the lease ends. Waits up to `wait` for other
  // leases to end; throws ImageBusy when they do not end in time.
  Lease reserve(int64_t units, std::chrono::milliseconds wait);
  int64_t in_use() const;
  int64_t capacity() const { return capacity_; }

 private:
  void release(int64_t units);
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int64_t used_ = 0;
};

// The process-wide budget process_image draws on: one maximal image.
PixelBudget& decode_pixel_budget();
inline constexpr std::chrono::milliseconds kDecodeBudgetWait{30'000};

// Leaves the bytes of a resize uninitialised: a decoder that writes every
// pixel needs no zeroed bitmap, and a large one is then only touched where
// pixels were decoded (a file cut short touches little of what its header
// claimed).
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct DecodedImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;
  // width x height x 4 bytes: premultiplied R, G, B, A, top row first.
  PixelBytes rgba;
};

struct ProcessedImage {
  // float32 [1, 1, height, width, 3], normalised, rows top first, R G B.
  mx::array pixels{mx::array({0.0f}, mx::Shape{}, mx::float32)};
  int32_t src_width = 0;
  int32_t src_height = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The images of one chat request, ready for the encoder, in message order
// and within a message in part order; token_counts[k] is the number of
// image-pad tokens image k takes in the prompt.
struct VisionPreprocessed {
  std::vector<ProcessedImage> images;
  std::vector<int32_t> token_counts;
};

// Standard base64; characters outside the alphabet (line breaks, spaces,
// URL-safe "-" and "_") are dropped and an incomplete last group is ignored.
std::vector<uint8_t> b64_decode(std::string_view text);

// The image file in `bytes`, by its magic bytes.
DecodedImage decode_image(std::span<const uint8_t> bytes);
// The header of the image file in `bytes`, checked against the caps, with
// no pixel decoded; ImageError as decode_image would give for the header.
ImageHeader read_image_header(std::span<const uint8_t> bytes);
// The file bytes of a "data:[type][;base64],..." URL; any other URL is
// refused unfetched.
std::vector<uint8_t> data_uri_bytes(const std::string& uri);
// read_image_header of a data: URL's image.
ImageHeader data_uri_header(const std::string& uri);
// decode_image of a data: URL's image.
DecodedImage decode_data_uri(const std::string& uri);
// Decoded, scaled to the spec's grid, unpremultiplied and normalised with the
// CLIP mean and standard deviation. The header's size is reserved from
// decode_pixel_budget() before decoding (waiting up to `budget_wait`) and
// held until the image is scaled.
ProcessedImage process_image(const std::string& uri, const VisionSpec& spec,
                             std::chrono::milliseconds budget_wait = kDecodeBudgetWait);

// Steps after scaling, exposed for tests: premultiplied RGBA (W x H) to the
// normalised float values (H x W x 3, channels interleaved).
std::vector<float> normalise_rgba(std::span<const uint8_t> rgba, int width, int height);

}  // namespace vnxp
