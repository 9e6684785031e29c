#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/context_stat.hpp"
#include "tui/style.hpp"

// The status bar: permission mode, queue and monitor counters, a notice or
// hint, the phone-relay state, the context chip and the model information.
namespace vek::render {

struct StatusRecord {
  std::optional<std::string> notice;  // the first notification
  std::optional<std::string> info;    // status_info(...)
  std::string mode_label;             // "ASK", "AUTO", "FULL", ...
  size_t queued = 0;                  // steer items waiting
  size_t monitors = 0;                // running background monitors
  ContextStat context;
  bool steering = false;
  bool relay_active = false;  // the phone relay's process is alive
  // The reasoning effort in force ("low", "medium", "high", ...); empty
  // when the model has none, and then the hint names no level.
  std::string effort;
};

// One segment: its text and kind (0 mode, 1 dim hint, 2 warning, 3 accent).
struct SbSegment {
  std::string text;
  uint8_t kind = 0;
  friend bool operator==(const SbSegment&, const SbSegment&) = default;
};

std::vector<SbSegment> status_segments(const StatusRecord& record);

// The style of a segment kind: kind 0 by the mode label (ASK warn, AUTO
// success, FULL error, others dim; case-sensitive), 1 dim with the dim
// modifier, 2 warn, 3 (and above) accent.
tui::Style segment_style(uint8_t kind, std::string_view mode_label);

// "provider/model · folder-name · extra", leaving out empty pieces.
std::string status_info(std::string_view provider, std::string_view model, std::string_view folder,
                        std::string_view extra);

// The segments shortened to `width` columns. The hint (the first segment of
// kind 1) stays whole while it fits after the segments before it, and what
// follows it is cut at the edge; a hint that does not fit is cut after a
// whole word with "..." (or dropped) and what follows it is left out.
std::vector<SbSegment> fit_status_segments(std::vector<SbSegment> segments, size_t width);

// The command the status hints advertise for the reasoning effort: typed
// as shown, it prints the effort in force and how to change it.
inline constexpr std::string_view kEffortCommand = "/reasoning";

// The classic loop's status line with its SGR colours, shortened to fit
// `width` - 1 visible columns; a shortened hint ends after a whole word,
// then "...".
std::string classic_status_text(std::string_view mode_label, size_t width, bool steering, std::string_view effort,
                                bool dev_build);

// Whether the process recorded in a pid file is alive, checked at most once
// per interval: the file is read (bounded) and the process probed with the
// kill(pid, 0) system call. No program is started, so a frame drawn every
// few milliseconds costs nothing here.
class ProcessLiveness {
 public:
  explicit ProcessLiveness(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}
  bool alive(const std::filesystem::path& pid_file,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::chrono::milliseconds interval_;
  std::filesystem::path checked_file_;
  std::optional<std::chrono::steady_clock::time_point> checked_at_;
  bool alive_ = false;
};

// The pid of a pid file: decimal digits, white space around them allowed;
// nothing for an unreadable file or anything but a number above 0.
std::optional<int> read_pid_file(const std::filesystem::path& pid_file);
// kill(pid, 0) succeeds (or is refused for lack of permission) for pid > 0.
bool process_alive(int pid);

}  // namespace vek::render
