/*
 * Classifies code points, converts between UTF-8 and code points, and builds the byte-level
 * alphabet. The class tests answer ASCII or small fixed sets directly and otherwise search sorted
 * range tables from the included file, which `general_category` also hands out by name. The two
 * UTF-8 repair paths differ: `utf8_decode` gives one U+FFFD for a sequence broken by a wrong byte,
 * `utf8_sanitize` one for each bad byte.
 */
#include "server/tokenizer/unicode.h"

#include <algorithm>

namespace vnxp::tok {

namespace {

// Bytes outside the three printable ranges take the next free value from 256: byte 0 gives 256, 32
// gives 288, 127 gives 289 and 173, the last, gives 323. No two bytes share a character, so the
// mapping can be reversed.
std::array<std::uint32_t, 256> make_byte2char() {
  std::array<std::uint32_t, 256> table{};
  std::uint32_t next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    table[b] = printable ? b : next++;
  }
  return table;
}

struct NamedClass {
  const char* name;
  std::span<const CodeRange> ranges;
};

#include "server/tokenizer/unicode_classes.inc"

// Needs ranges sorted and disjoint. The search finds the first range whose inclusive end is not
// below `cp`; `cp` is a member if that range also starts at or before it.
bool in_ranges(std::span<const CodeRange> ranges, unsigned cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](unsigned c, const CodeRange& r) { return c < static_cast<unsigned>(r.hi) + 1; });
  return it != ranges.end() && static_cast<unsigned>(it->lo) <= cp;
}

}  // namespace

const std::array<std::uint32_t, 256> BYTE2CHAR = make_byte2char();

std::span<const CodeRange> general_category(std::string_view name) {
  for (const NamedClass& c : kClasses)
    if (name == c.name) return c.ranges;
  return {};
}

bool is_letter(unsigned cp) {
  // Setting bit 0x20 folds upper case onto lower case: 0x41 becomes 0x61. The neighbours 0x40 and
  // 0x5B become 0x60 and 0x7B, just outside a to z.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return in_ranges(kL, cp);
}

// No combining mark lies below U+0300, so the common characters skip the search.
bool is_mark(unsigned cp) { return cp >= 0x300 && in_ranges(kM, cp); }

bool is_number(unsigned cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_ranges(kN, cp);
}

bool is_space(unsigned cp) {
  if ((cp >= 9 && cp <= 13) || cp == 32) return true;
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_white_space(unsigned cp) {
  return is_space(cp) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::vector<unsigned> utf8_decode(const std::string& s) {
  std::vector<unsigned> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // A continuation byte with no lead before it is replaced alone.
    if (b < 0xC0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    int need = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    // The lead byte's payload bits come first and each continuation byte adds six: E4 B8 AD goes
    // 0x4, 0x138, 0x4E2D.
    unsigned cp = b < 0xE0 ? (b & 0x1F) : b < 0xF0 ? (b & 0x0F) : (b & 0x07);
    ++i;
    bool broken = false;
    for (int k = 0; k < need && i < s.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The offending byte is not consumed, so the outer loop reads it again as the start of the
      // next character.
      if ((c & 0xC0) != 0x80) {
        broken = true;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
      ++i;
    }
    out.push_back(broken ? 0xFFFD : cp);
  }
  return out;
}

std::string utf8_encode(const std::vector<unsigned>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (unsigned cp : cps) utf8_append(out, cp);
  return out;
}

std::string utf8_sanitize(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_valid_length(s, i);
    if (n == 0) break;
    i += n;
  }
  // Well-formed text is returned as it is; otherwise the valid prefix is copied and repair starts
  // at the first bad byte.
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    std::size_t n = utf8_valid_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte lets a valid sequence right after a bad byte be found.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace vnxp::tok
