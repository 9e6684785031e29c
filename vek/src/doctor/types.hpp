#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vek::doctor {

// The verdict of one gate. Only Fail counts against the run.
enum class CheckStatus : std::uint8_t { Pass = 0, Fail = 1, Warn = 2, Skip = 3 };

// "PASS", "FAIL", "WARN", "SKIP".
std::string_view report_word(CheckStatus status);
// "[+]", "[x]", "[!]", "[-]".
std::string_view report_tag(CheckStatus status);

// The result of one gate: its number as printed (not unique), its title,
// the verdict and one line that explains it.
struct Check {
  std::string_view id;
  std::string_view name;
  CheckStatus status = CheckStatus::Skip;
  std::string detail;
};

}  // namespace vek::doctor
