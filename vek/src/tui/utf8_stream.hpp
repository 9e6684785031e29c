#pragma once

#include <cstdint>
#include <string_view>

// Assembles UTF-8 characters from bytes that arrive in arbitrary pieces (a
// character split across two reads of a terminal comes out whole). Strict:
// overlong forms, surrogates and code points above U+10FFFF are invalid;
// each maximal invalid part becomes one U+FFFD, and the byte that broke a
// sequence is decoded afresh, so nothing is dropped or doubled.
namespace vek::tui {

class Utf8Stream {
 public:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  // Feeds one byte; `emit(char32_t cp, std::string_view bytes)` is called
  // for every character completed (none while one is still incomplete).
  template <class F>
  void push(unsigned char b, F&& emit) {
    if (len_ == 0) {
      start(b, emit);
      return;
    }
    if (b < lo_ || b > hi_) {
      emit(U'\uFFFD', kReplacement);
      len_ = 0;
      start(b, emit);
      return;
    }
    buf_[len_++] = static_cast<char>(b);
    cp_ = (cp_ << 6) | (b & 0x3F);
    lo_ = 0x80;
    hi_ = 0xBF;
    if (len_ == need_) {
      len_ = 0;
      emit(cp_, std::string_view(buf_, need_));
    }
  }

  // An incomplete character is waiting for its remaining bytes.
  bool pending() const { return len_ > 0; }
  // Gives up on an incomplete character: it becomes U+FFFD.
  template <class F>
  void flush(F&& emit) {
    if (len_ == 0) return;
    len_ = 0;
    emit(U'\uFFFD', kReplacement);
  }
  void reset() { len_ = 0; }

 private:
  template <class F>
  void start(unsigned char b, F& emit) {
    if (b < 0x80) {
      const char c = static_cast<char>(b);
      emit(char32_t(b), std::string_view(&c, 1));
      return;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 2;
      cp_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 3;
      cp_ = b & 0x0F;
      if (b == 0xE0) lo_ = 0xA0;  // no overlong forms
      if (b == 0xED) hi_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 4;
      cp_ = b & 0x07;
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;  // nothing above U+10FFFF
    } else {
      emit(U'\uFFFD', kReplacement);
      return;
    }
    buf_[0] = static_cast<char>(b);
    len_ = 1;
  }

  char buf_[4] = {};
  uint8_t len_ = 0, need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  char32_t cp_ = 0;
};

}  // namespace vek::tui
