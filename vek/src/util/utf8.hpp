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

}  // namespace vek::util::utf8
