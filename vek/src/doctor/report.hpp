#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/types.hpp"

namespace vek::doctor {

// The text followed by spaces up to `width` characters (Unicode scalar
// values, not bytes or columns); a longer text is returned whole, never cut.
std::string pad_right(std::string_view text, size_t width);

// The boxed report: a frame 80 columns wide, the title, then per check (in
// the order given) its gate row and its detail, wrapped to as many rows as
// it needs; every row closes on the frame's right border.
std::string format_report(const std::vector<Check>& checks);
void print_report(const std::vector<Check>& checks, std::ostream& out);

}  // namespace vek::doctor
