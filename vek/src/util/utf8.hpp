#pragma once

#include <string>
#include <string_view>

// UTF-8 checks shared by every module that takes bytes from outside.
namespace vek::util::utf8 {

// Strictly valid UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence.
bool valid(std::string_view bytes);

// Replaces each maximal invalid subpart with U+FFFD (the usual lossy rule).
std::string lossy(std::string_view bytes);

// Full Unicode lower case. Code points map one to one except U+0130 (capital
// I with dot above), whose lower case is two code points; invalid bytes pass
// through unchanged.
std::string lower(std::string_view s);

// The number of characters: every byte that does not continue a sequence
// counts one (so an invalid byte counts as a character of its own).
size_t count(std::string_view s);
// The first `n` characters, counted as `count` counts them.
std::string_view first(std::string_view s, size_t n);

// The greatest character boundary at or before byte `n` (the text's end
// when `n` is past it), and the least at or after it: where a text of
// UTF-8 can be cut without splitting a character.
size_t boundary_before(std::string_view s, size_t n);
size_t boundary_after(std::string_view s, size_t n);

// The length in bytes of the Unicode white-space character (the White_Space
// property: tab to carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at `i`, or 0.
size_t space_at(std::string_view s, size_t i);

// A code point as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

}  // namespace vek::util::utf8
