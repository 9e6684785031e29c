// Character classes, UTF-8 conversions and the byte-level alphabet.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/json/utf8.h"

namespace vnxp::tok {

// GPT-2's byte-to-character table: printable bytes keep their value, the
// other 68 bytes map to U+0100 and up, in increasing order.
extern const std::array<std::uint32_t, 256> BYTE2CHAR;

struct CodeRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// The code points of a general category named by its short alias ("L",
// "Lu", "N", ...), from the Unicode data the reference tokenizer uses
// (newer than the system libraries'); empty for a name it does not carry.
std::span<const CodeRange> general_category(std::string_view name);

bool is_letter(unsigned cp);
bool is_mark(unsigned cp);
bool is_number(unsigned cp);
// 9-13, space and the other Zs characters.
bool is_space(unsigned cp);
// The Unicode White_Space property (what `\s` means in tokenizer patterns).
bool is_white_space(unsigned cp);

// utf8_append and utf8_valid_length come from server/json/utf8.h.
std::vector<unsigned> utf8_decode(const std::string& s);
std::string utf8_encode(const std::vector<unsigned>& cps);

// `s` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string utf8_sanitize(const std::string& s);

}  // namespace vnxp::tok
