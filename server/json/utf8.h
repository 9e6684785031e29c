// UTF-8 encoding and validation, shared by the JSON reader and writer, the
// tokenizer and the chat templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vnxp {

// Appends the UTF-8 form of `cp`. Values no scalar value has (surrogates,
// values above U+10FFFF up to 0x1FFFFF) are encoded by the same bit pattern,
// so a decoder's output always goes back in; higher bits are dropped.
void utf8_append(std::string& out, std::uint32_t cp);

// Length of the well-formed UTF-8 sequence at `pos` (1 to 4), or 0 when the
// bytes there do not form one (overlong forms, surrogates, values above
// U+10FFFF and cut sequences included). `pos` must be inside `s`.
std::size_t utf8_valid_length(std::string_view s, std::size_t pos);

}  // namespace vnxp
