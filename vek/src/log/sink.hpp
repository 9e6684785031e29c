#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "log/event.hpp"

namespace vek::log {

// Whether an id may name a log file: not empty, no path separator, no NUL,
// no "..", so a log never lands outside the logs folder.
bool is_valid_log_id(std::string_view id);

// <home>/.vek/logs, or nothing when the home folder is unknown.
std::optional<std::filesystem::path> logs_dir();

}  // namespace vek::log

namespace vek::log::sink {

// One open event log: lines are appended one at a time under a lock, each
// written and flushed before the next, so the file is complete up to the
// last event even if the process dies.
class EventSink {
 public:
  // Opens (creating when missing) <home>/.vek/logs/<id>.jsonl for appending.
  // The folder is made private (0700) and the file 0600: logs hold
  // transcripts. Numbering starts at 1 on every open.
  static Result<std::shared_ptr<EventSink>> open(std::string_view id);
  // The same sink with its file opened later: at its first line, or before
  // that when the calling thread next waits on a peer (util::idle), so a
  // one-shot turn opens it while the model's server prepares the answer.
  // An id or home folder open() refuses is refused here; a file that then
  // cannot be opened makes every append fail with that error.
  static Result<std::shared_ptr<EventSink>> open_deferred(std::string_view id);

  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Writes one compact JSON line with sorted keys. The sequence number is
  // used up even when the write fails, so a gap marks a lost line.
  Result<void> append(const LogEvent& event);

  const std::filesystem::path& path() const { return path_; }

 private:
  EventSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // A deferred sink's file, opened once (under mu_).
  Result<void> open_file_locked();

  std::mutex mu_;
  int fd_;
  std::optional<Error> open_error_;  // why a deferred open failed
  uint64_t seq_ = 1;
  std::filesystem::path path_;
};

using SharedSink = std::shared_ptr<EventSink>;

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t now_millis();

}  // namespace vek::log::sink
