#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "server/vision/image.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace vnxp {
namespace {

// Decodes of at least this many RGBA pixels (16 MiB) run on one thread of
// their own. Memory a decoder frees stays with the malloc arena of the
// thread that freed it; decoded on whichever HTTP thread took the request,
// every large image would leave its own arena that large. On one thread
// the next large image reuses what the last one freed, so the budget
// bounds what decoding holds.
constexpr int64_t kLargeDecodeUnits = int64_t{4} << 20;

DecodedImage decode_on_large_image_thread(std::span<const uint8_t> bytes) {
  struct Worker {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::packaged_task<DecodedImage()>> jobs;
    std::thread thread{[this] {
      for (;;) {
        std::packaged_task<DecodedImage()> job;
        {
          std::unique_lock lock(mu);
          ready.wait(lock, [&] { return !jobs.empty(); });
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        job();
      }
    }};
  };
  // Never joined: it lives as long as the process, waiting for work.
  static Worker* worker = [] {
    auto* w = new Worker;
    w->thread.detach();
    return w;
  }();
  std::packaged_task<DecodedImage()> job([bytes] { return decode_image(bytes); });
  std::future<DecodedImage> result = job.get_future();
  {
    std::lock_guard lock(worker->mu);
    worker->jobs.push_back(std::move(job));
  }
  worker->ready.notify_one();
  return result.get();
}

// CLIP's per-channel mean and standard deviation.
constexpr float kMean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
constexpr float kStd[3] = {0.26862955f, 0.2613026f, 0.2757771f};

bool is_data_url(const std::string& uri) {
  static constexpr std::string_view kScheme = "data:";
  if (uri.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return false;
  return true;
}

}  // namespace

PixelBudget::Lease& PixelBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (budget_ != nullptr) budget_->release(units_);
    budget_ = o.budget_;
    units_ = o.units_;
    o.budget_ = nullptr;
  }
  return *this;
}

PixelBudget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->release(units_);
}

PixelBudget::Lease PixelBudget::reserve(int64_t units, std::chrono::milliseconds wait) {
  units = std::clamp<int64_t>(units, 0, capacity_);
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, wait, [&] { return used_ + units <= capacity_; }))
    throw ImageBusy("the server is decoding other requests' images; try again");
  used_ += units;
  return Lease(this, units);
}

int64_t PixelBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

void PixelBudget::release(int64_t units) {
  {
    std::lock_guard lock(mu_);
    used_ -= units;
  }
  freed_.notify_all();
}

PixelBudget& decode_pixel_budget() {
  static PixelBudget budget(kMaxImagePixels);
  return budget;
}

std::vector<uint8_t> data_uri_bytes(const std::string& uri) {
  // Only inline images: a remote URL is never fetched on a client's behalf.
  if (!is_data_url(uri)) throw ImageError("not a data: URL (remote images are not fetched)");
  const size_t comma = uri.find(',');
  if (comma == std::string::npos || comma + 1 >= uri.size())
    throw ImageError("decode_data_uri: no comma in data URI");
  std::vector<uint8_t> bytes = b64_decode(std::string_view(uri).substr(comma + 1));
  if (bytes.empty()) throw ImageError("decode_data_uri: base64 decode empty");
  return bytes;
}

ImageHeader data_uri_header(const std::string& uri) { return read_image_header(data_uri_bytes(uri)); }

DecodedImage decode_data_uri(const std::string& uri) { return decode_image(data_uri_bytes(uri)); }

std::vector<float> normalise_rgba(std::span<const uint8_t> rgba, int width, int height) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<float> out(n * 3);
  for (size_t p = 0; p < n; ++p) {
    const uint8_t* px = rgba.data() + p * 4;
    float a = static_cast<float>(px[3]) / 255.0f;
    if (a < 1e-6f) a = 1e-6f;
    for (size_t c = 0; c < 3; ++c) {
      const float v = (static_cast<float>(px[c]) / 255.0f) / a;
      out[p * 3 + c] = (v - kMean[c]) / kStd[c];
    }
  }
  return out;
}

ProcessedImage process_image(const std::string& uri, const VisionSpec& spec, std::chrono::milliseconds budget_wait) {
  std::vector<uint8_t> bytes = data_uri_bytes(uri);
  // The decoders allocate what the header claims: that is reserved first,
  // so a burst of small files claiming large sizes waits its turn instead
  // of allocating a bitmap each.
  const ImageHeader header = read_image_header(bytes);
  const PixelBudget::Lease lease = decode_pixel_budget().reserve(header.decode_units, budget_wait);
  DecodedImage d = header.decode_units >= kLargeDecodeUnits ? decode_on_large_image_thread(bytes) : decode_image(bytes);
  bytes = {};
  const VisionGrid g = vision_grid(spec, d.width, d.height);
  const int W = g.resized_width, H = g.resized_height;
  if (W <= 0 || H <= 0 || int64_t{W} * H > kMaxImagePixels)
    throw ImageError("image too large after scaling: " + std::to_string(W) + " x " + std::to_string(H));
  PixelBytes scaled;
  if (W == d.width && H == d.height) {
    scaled = std::move(d.rgba);
  } else {
    scaled.resize(static_cast<size_t>(W) * static_cast<size_t>(H) * 4);
    // Premultiplied channels are filtered independently, which keeps
    // transparent pixels from bleeding their hidden colour into neighbours.
    if (!stbir_resize_uint8(d.rgba.data(), d.width, d.height, 0, scaled.data(), W, H, 0, 4))
      throw ImageError("scaling the image to " + std::to_string(W) + " x " + std::to_string(H) + " failed");
    d.rgba = {};
  }
  const std::vector<float> values = normalise_rgba(scaled, W, H);
  ProcessedImage out;
  out.pixels = mx::array::from_bytes(values.data(), mx::Shape{1, 1, H, W, 3}, mx::float32);
  out.src_width = d.width;
  out.src_height = d.height;
  out.width = W;
  out.height = H;
  return out;
}

}  // namespace vnxp
