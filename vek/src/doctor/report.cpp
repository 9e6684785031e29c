#include "doctor/report.hpp"

#include <ostream>

#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace vek::doctor {
namespace {

constexpr std::string_view kWords[] = {"PASS", "FAIL", "WARN", "SKIP"};
constexpr std::string_view kTags[] = {"[+]", "[x]", "[!]", "[-]"};

// Inside the 80-column frame: "║ Gate " and the id (9), the title, the
// verdict and tag (12) and " ║" on a gate row; "║", nine spaces, the
// detail and " ║" on a detail row.
constexpr size_t kTitleWidth = 57;
constexpr size_t kDetailWidth = 68;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A detail names paths and settings the user controls: it is kept to one
// line of valid UTF-8 without control characters, so it cannot break the
// box or steer the terminal.
std::string one_line(std::string_view text) {
  std::string out = util::utf8::lossy(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

std::string_view report_word(CheckStatus status) { return kWords[static_cast<size_t>(status) & 3]; }
std::string_view report_tag(CheckStatus status) { return kTags[static_cast<size_t>(status) & 3]; }

std::string pad_right(std::string_view text, size_t width) {
  std::string out = util::utf8::lossy(text);
  const size_t count = util::utf8::count(out);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string format_report(const std::vector<Check>& checks) {
  const std::string bar = repeat("\u2550", 78);
  std::string out = "\u2554" + bar + "\u2557\n";
  out += "\u2551" + std::string(25, ' ') + "VEK DOCTOR \u2014 Gate Self-Test" + std::string(26, ' ') + "\u2551\n";
  out += "\u2560" + bar + "\u2563\n";
  for (const auto& c : checks) {
    // The title column takes the room left of the verdict, so the row
    // closes on the frame's right border.
    out += "\u2551 Gate " + pad_right(c.id, 2) + " " + pad_right(c.name, kTitleWidth) + " " +
           pad_right(report_word(c.status), 6) + " " + std::string(report_tag(c.status)) + " \u2551\n";
    // A long detail wraps inside the frame (at spaces where it can), each
    // row padded to the detail column's width in terminal columns.
    for (const tui::Line& row : tui::wrap(tui::Line(one_line(c.detail)), kDetailWidth)) {
      const std::string text = row.plain();
      const size_t cols = tui::display_width(text);
      out += "\u2551" + std::string(9, ' ') + text + std::string(cols < kDetailWidth ? kDetailWidth - cols : 0, ' ') +
             " \u2551\n";
    }
  }
  out += "\u255a" + bar + "\u255d\n";
  return out;
}

void print_report(const std::vector<Check>& checks, std::ostream& out) {
  out << format_report(checks);
  out.flush();
}

}  // namespace vek::doctor
