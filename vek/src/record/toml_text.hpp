#pragma once

#include <string>
#include <string_view>

namespace vek::record {

// `text` as a TOML basic string, quotes included: quotes, backslashes and
// control characters escaped, everything else (UTF-8 included) as it is.
std::string toml_string(std::string_view text);

}  // namespace vek::record
