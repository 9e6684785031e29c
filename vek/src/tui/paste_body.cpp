/*
 * Matches the end marker one byte at a time and keeps only a count of matched bytes, which go into
 * the body if the match then fails.
 */
#include "tui/paste_body.hpp"

#include <string_view>

#include "util/utf8.hpp"

namespace vek::tui {
namespace {

constexpr std::string_view kEnd = "\x1b[201~";

// The length of `s` without a character cut short at its end.
size_t without_cut_tail(std::string_view s) {
  size_t i = s.size(), cont = 0;
  while (i > 0 && cont < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++cont;
  }
  if (i == 0) return s.size();
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For "a\xE6\x97" the lead 0xE6 needs 3 bytes and 2 are there, so the result is 1.
  return need > 1 && cont + 1 < need ? i - 1 : s.size();
}

}  // namespace

void PasteBody::start() {
  raw_.clear();
  match_ = 0;
  cut_ = false;
}

void PasteBody::keep(const char* p, size_t n) {
  if (raw_.size() + n <= kMax) raw_.append(p, n);
  else cut_ = true;
}

bool PasteBody::byte(unsigned char b) {
  if (static_cast<char>(b) == kEnd[match_]) {
    if (++match_ < kEnd.size()) return false;
    match_ = 0;
    return true;
  }
  if (match_ > 0) {
    // The marker holds ESC only at its start, so after a failed match only the current byte can
    // begin a new one.
    keep(kEnd.data(), match_);
    match_ = 0;
    if (b == 0x1b) {
      match_ = 1;
      return false;
    }
  }
  const char c = static_cast<char>(b);
  keep(&c, 1);
  return false;
}

std::string PasteBody::take() {
  if (cut_) raw_.resize(without_cut_tail(raw_));
  std::string body = util::utf8::lossy(raw_);
  start();
  return body;
}

}  // namespace vek::tui
