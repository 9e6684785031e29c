/*
 * Turns the program's state into a status line, either as styled segments or as one string with
 * SGR colours. status_segments lists the pieces in display order, fit_status_segments shortens the
 * first piece of kind 1 to the width, and segment_style gives the style for a kind. The classic
 * line builds its own text but shares the word-cutting helper. The pid functions tell whether a
 * recorded process still runs, and ProcessLiveness keeps the last answer for a while.
 */
#include "render/status_bar.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "render/theme.hpp"
#include "tui/text.hpp"
#include "util/files.hpp"

namespace vek::render {

namespace {

std::string hint(const StatusRecord& r) {
  if (r.effort.empty()) return fmt::format("  (shift+tab to cycle) · {}", kEffortCommand);
  return fmt::format("  (shift+tab to cycle) · ◐ {} · {}", tui::visible(r.effort), kEffortCommand);
}

// Characters outside "ESC ... m" sequences.
size_t visible_chars(std::string_view s) {
  // An ESC hides what follows up to and including the next "m", so "ab" wrapped in colour codes
  // counts 2; without an "m" the rest of the text is hidden.
  size_t n = 0;
  bool in_escape = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = tui::next_char(s, i);
    if (in_escape) {
      if (c == U'm') in_escape = false;
    } else if (c == 0x1b) {
      in_escape = true;
    } else {
      ++n;
    }
  }
  return n;
}

// The longest prefix of `s` within `cols` columns that ends after a whole
// word, without the separators ("·") and spaces before the cut; empty when
// not even the first word fits.
std::string_view cut_at_word(std::string_view s, size_t cols) {
  size_t end = 0, used = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = tui::next_char(s, i);
    used += static_cast<size_t>(tui::char_width(c));
    if (used > cols) break;
    // A word's end is recorded at the first space after it, once that space has been counted
    // within `cols`. Leading spaces and the later spaces of a run record nothing.
    if (c == U' ' && start > 0 && s[start - 1] != ' ') end = start;
    if (i == s.size()) end = i;
  }
  std::string_view kept = s.substr(0, end);
  // Repeated because each removal can bare another mark: "cycle) · ◐" loses "◐", then the space
  // and "·", then the last space.
  for (;;) {
    while (kept.ends_with(' ')) kept.remove_suffix(1);
    if (kept.ends_with("·")) kept.remove_suffix(std::string_view("·").size());
    else if (kept.ends_with("◐")) kept.remove_suffix(std::string_view("◐").size());
    else break;
  }
  return kept;
}

}  // namespace

std::vector<SbSegment> status_segments(const StatusRecord& r) {
  std::vector<SbSegment> out;
  out.push_back({fmt::format("⏵⏵ {} permissions on", tui::visible(r.mode_label)), 0});
  if (r.queued != 0) out.push_back({fmt::format("  ⏵⏵ {} queued", r.queued), 3});
  if (r.monitors != 0) out.push_back({fmt::format("  ⏳ {} monitor{}", r.monitors, r.monitors == 1 ? "" : "s"), 3});
  // One of the three is shown: notice, then steering, then hint. A notice has kind 2, so the first
  // kind 1 segment that fit_status_segments finds is then the context chip or the info.
  if (r.notice)
    out.push_back({"  " + tui::visible(*r.notice), 2});
  else if (r.steering)
    out.push_back({"  steering mode — enter to redirect", 1});
  else
    out.push_back({hint(r), 1});
  if (r.relay_active) out.push_back({"  Remote Vek active", 3});
  if (std::string chip = context_chip(r.context); !chip.empty()) out.push_back({"  " + chip, 1});
  if (r.info && !r.info->empty()) out.push_back({"  " + tui::visible(*r.info), 1});
  return out;
}

std::vector<SbSegment> fit_status_segments(std::vector<SbSegment> segments, size_t width) {
  size_t before = 0;  // columns of the segments before the hint
  for (size_t i = 0; i < segments.size(); ++i) {
    SbSegment& seg = segments[i];
    const size_t own = tui::display_width(seg.text);
    if (seg.kind != 1) {
      before += own;
      continue;
    }
    // The hint whole: what follows it is cut at the edge.
    if (before + own <= width) return segments;
    // Three columns are kept for the dots. With width 40 and 22 columns before the hint, room is
    // 15 and the hint ends after "(shift+tab". The comparison keeps the unsigned subtraction from
    // wrapping on a narrow screen.
    const size_t room = width > before + 3 ? width - before - 3 : 0;
    const std::string_view kept = cut_at_word(seg.text, room);
    seg.text = kept.empty() ? std::string() : std::string(kept) + "...";
    // Nothing after a cut hint has room left.
    for (size_t j = i + 1; j < segments.size(); ++j) segments[j].text.clear();
    return segments;
  }
  return segments;
}

tui::Style segment_style(uint8_t kind, std::string_view mode_label) {
  switch (kind) {
    case 0:
      return role_style(mode_label == "ASK"    ? "warn"
                        : mode_label == "AUTO" ? "success"
                        : mode_label == "FULL" ? "error"
                                               : "dim");
    case 1:
      return role_style("dim").with(tui::kDim);
    case 2:
      return role_style("warn");
    default:
      return role_style("accent");
  }
}

std::string status_info(std::string_view provider, std::string_view model, std::string_view folder,
                        std::string_view extra) {
  std::vector<std::string> parts;
  if (!model.empty()) parts.push_back(provider.empty() ? std::string(model) : fmt::format("{}/{}", provider, model));
  // "/home/u/proj" gives "proj"; a folder ending in a slash gives an empty name, which is left
  // out.
  size_t slash = folder.rfind('/');
  std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (!last.empty()) parts.emplace_back(last);
  if (!extra.empty()) parts.emplace_back(extra);
  return fmt::format("{}", fmt::join(parts, " · "));
}

std::string classic_status_text(std::string_view mode_label, size_t width, bool steering, std::string_view effort,
                                bool dev_build) {
  Rgb c = role_rgb(palette(), dev_build ? "verb" : "error");
  std::string colour = fmt::format("\x1b[38;2;{};{};{}m", c.r, c.g, c.b);
  std::string label = tui::visible(mode_label);
  std::string hint_text = steering ? " steering mode             enter to redirect"
                          : effort.empty()
                              ? fmt::format(" (shift+tab to cycle)             {}", kEffortCommand)
                              : fmt::format(" (shift+tab to cycle)             ◐ {} · {}", tui::visible(effort),
                                            kEffortCommand);
  std::string full = fmt::format("{}  ⏵⏵ {} permissions on\x1b[0m\x1b[2m{}\x1b[0m", colour, label, hint_text);
  size_t limit = width == 0 ? 0 : width - 1;
  if (visible_chars(full) <= limit) return full;
  std::string base = fmt::format("{}  ⏵⏵ {} permissions on\x1b[0m\x1b[2m", colour, label);
  size_t base_width = visible_chars(base);
  // The shortened line keeps within the limit: "..." needs three columns.
  if (base_width + 3 <= limit) {
    // With label AUTO and width 60, limit is 59 and base takes 24, so room is 31: the hint ends
    // after "cycle)" and the line has 48 visible characters. The base leaves the dim style on for
    // the hint, hence the closing reset.
    size_t room = limit - base_width >= 4 ? limit - base_width - 4 : 0;
    const std::string_view kept = cut_at_word(hint_text, room);
    if (kept.empty()) return base + "...\x1b[0m";
    return base + std::string(kept) + "...\x1b[0m";
  }
  return fmt::format("{}  ⏵⏵ {}...\x1b[0m", colour, label);
}

std::optional<int> read_pid_file(const std::filesystem::path& pid_file) {
  auto text = util::read_file_bounded(pid_file, 64);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  int pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // The number has to use up the whole trimmed text, so "12x" and "12 34" are refused, as is a
  // value too large for int.
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_alive(int pid) {
  if (pid <= 0) return false;  // 0 and negative numbers name process groups
  // Signal 0 sends nothing and only tests whether the process could be signalled. EPERM means that
  // it exists but may not be signalled, so it counts as alive.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool ProcessLiveness::alive(const std::filesystem::path& pid_file, std::chrono::steady_clock::time_point now) {
  // The kept answer holds for one path; another path is checked at once. With an interval of one
  // second, a call 999 ms after a check reuses the answer and one at 1000 ms checks again. A
  // negative answer is kept just as long.
  if (checked_at_ && pid_file == checked_file_ && now - *checked_at_ < interval_) return alive_;
  auto pid = read_pid_file(pid_file);
  alive_ = pid && process_alive(*pid);
  checked_file_ = pid_file;
  checked_at_ = now;
  return alive_;
}

}  // namespace vek::render
