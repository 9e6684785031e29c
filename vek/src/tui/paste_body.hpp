#pragma once

#include <cstddef>
#include <string>

// The body of a bracketed paste, collected up to the end marker
// "\x1b[201~". Bytes are kept raw and decoded only at the end, so a UTF-8
// character split between reads survives; invalid bytes become U+FFFD.
// Escape sequences inside the paste are part of its text. Bounded: past
// `kMax` bytes the rest is dropped (the body ends on a character boundary).
// Used by both terminal input decoders.
namespace vek::tui {

class PasteBody {
 public:
  static constexpr size_t kMax = 16u << 20;

  // Starts a new, empty body.
  void start();
  // Feeds one byte; true when it completed the end marker.
  bool byte(unsigned char b);
  // The decoded body (valid UTF-8); empties it.
  std::string take();

 private:
  void keep(const char* p, size_t n);
  std::string raw_;
  size_t match_ = 0;  // bytes of the end marker seen so far
  bool cut_ = false;
};

}  // namespace vek::tui
