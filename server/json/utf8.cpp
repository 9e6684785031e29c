/*
 * Encodes code points as UTF-8 and measures sequences already written. The two are not mirror
 * images: utf8_append encodes a surrogate like other numbers, but utf8_valid_length answers 0 for
 * the result.
 */
#include "server/json/utf8.h"

namespace vnxp {

void utf8_append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `pos` must lie inside `s`, since its byte is read unchecked. The answer is 0 when no well-formed
// sequence starts there.
std::size_t utf8_valid_length(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  std::size_t n = s.size() - pos;
  unsigned b = at(pos);
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b >= 0xC2 && b <= 0xDF) return n >= 2 && cont(pos + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (n < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    unsigned b1 = at(pos + 1);
    if (b == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (n < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    unsigned b1 = at(pos + 1);
    if (b == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace vnxp
