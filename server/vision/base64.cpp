/*
 * Decodes Base64 text to bytes: a table built at compile time drops characters outside the
 * alphabet, the padding of what remains helps fix the output size, and groups of four characters
 * then become up to three bytes each until that size is reached.
 */
#include <array>

#include "server/vision/image.hpp"

namespace vnxp {
namespace {

// Six-bit values by ASCII code; "=" counts as 0 and -1 marks everything
// outside the alphabet.
constexpr std::array<int8_t, 128> make_table() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = 0;
  return t;
}
constexpr std::array<int8_t, 128> kT = make_table();

}  // namespace

std::vector<uint8_t> b64_decode(std::string_view text) {
  std::string c;
  c.reserve(text.size());
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 128 && kT[u] >= 0) c.push_back(ch);
  }
  const size_t n = c.size();
  int64_t out_size = 0;
  if (n >= 2 && c[n - 1] == '=') {
    // Padding shortens the last group: TQ== gives 3 - 2 = 1 byte and TWE= gives 2. The size is
    // signed because a lone == gives -2, which returns empty below.
    out_size = static_cast<int64_t>(n / 4) * 3 - (c[n - 2] == '=' ? 2 : 1);
  } else if (n >= 4) {
    out_size = static_cast<int64_t>(n / 4) * 3;
  }
  std::vector<uint8_t> out;
  if (out_size <= 0) return out;
  out.reserve(static_cast<size_t>(out_size));
  for (size_t g = 0; g + 4 <= n && static_cast<int64_t>(out.size()) < out_size; g += 4) {
    uint32_t bits = 0;
    // TWFu holds 19, 22, 5 and 46, packed into 24 bits as 0x4D616E, the bytes of Man.
    for (size_t k = 0; k < 4; ++k) bits = (bits << 6) | static_cast<uint32_t>(kT[static_cast<unsigned char>(c[g + k])]);
    const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits)};
    for (uint8_t b : bytes) {
      if (static_cast<int64_t>(out.size()) >= out_size) break;
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace vnxp
