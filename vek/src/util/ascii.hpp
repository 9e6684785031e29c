#pragma once

#include <string>
#include <string_view>

namespace vek::util {

// `s` with the ASCII capitals A-Z made small; every other byte (UTF-8
// sequences included) unchanged, whatever the locale.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vek::util
