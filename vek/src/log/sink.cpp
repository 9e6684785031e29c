/*
 * Writes session events as JSON lines to a private log file per id. An id is checked and turned
 * into a path first; the file is then opened at once, or for a deferred sink at the first append
 * or when the thread waits, whichever comes first. Append stamps the event with a time and a
 * number, lets a visitor add the variant's fields, and writes the line. The mutex guards the
 * number, the descriptor and the remembered open error, so threads can share one sink.
 */
#include "log/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "log/private_dir.hpp"
#include "util/home.hpp"
#include "util/idle.hpp"

namespace vek::log {

bool is_valid_log_id(std::string_view id) {
  if (id.empty()) return false;
  // The explicit length 3 brings the NUL into the set; without it the view would end at the
  // backslash. A NUL in an id would cut the path short once it is passed as a C string.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return id.find("..") == std::string_view::npos;
}

std::optional<std::filesystem::path> logs_dir() {
  return util::home_path(".vek/logs");
}

namespace {

// There is no catch-all overload, so a new LogEvent variant doesn't compile until it is named
// here. read_events compares its filter with these strings.
struct KindName {
  std::string_view operator()(const LogEvent::Text&) const { return "text"; }
  std::string_view operator()(const LogEvent::Thinking&) const { return "thinking"; }
  std::string_view operator()(const LogEvent::ToolCall&) const { return "tool_call"; }
  std::string_view operator()(const LogEvent::Usage&) const { return "usage"; }
  std::string_view operator()(const LogEvent::Error&) const { return "error"; }
  std::string_view operator()(const LogEvent::Done&) const { return "done"; }
  std::string_view operator()(const LogEvent::Trace&) const { return "trace"; }
  std::string_view operator()(const LogEvent::Teaching&) const { return "teaching"; }
  std::string_view operator()(const LogEvent::MonitorStart&) const { return "monitor_start"; }
  std::string_view operator()(const LogEvent::MonitorDone&) const { return "monitor_done"; }
  std::string_view operator()(const LogEvent::MonitorCancel&) const { return "monitor_cancel"; }
};

// The variant's own keys; nlohmann::json keeps object keys sorted, which is
// the line order the log promises.
struct Fields {
  nlohmann::json& j;
  void operator()(const LogEvent::Text& e) const { j["text"] = e.text; }
  void operator()(const LogEvent::Thinking& e) const { j["text"] = e.text; }
  void operator()(const LogEvent::ToolCall& e) const {
    j["name"] = e.name;
    // Kept as a string, not parsed, so {"a":1} appears in the line as "{\"a\":1}".
    j["input"] = e.input;
  }
  void operator()(const LogEvent::Usage& e) const {
    j["tokens_in"] = e.tokens_in;
    j["tokens_out"] = e.tokens_out;
    j["reasoning_tokens"] = e.reasoning_tokens;
  }
  void operator()(const LogEvent::Error& e) const { j["message"] = e.message; }
  void operator()(const LogEvent::Done&) const {}
  void operator()(const LogEvent::Trace& e) const {
    j["component"] = e.component;
    j["event"] = e.event;
    j["detail"] = e.detail;
  }
  void operator()(const LogEvent::Teaching& e) const { j["text"] = e.text; }
  void operator()(const LogEvent::MonitorStart& e) const {
    j["id"] = e.id;
    j["label"] = e.label;
    j["command"] = e.command;
  }
  void operator()(const LogEvent::MonitorDone& e) const {
    j["id"] = e.id;
    j["code"] = e.code;
    j["bytes"] = e.bytes;
  }
  void operator()(const LogEvent::MonitorCancel& e) const { j["id"] = e.id; }
};

Result<void> write_all(int fd, std::string_view bytes) {
  // write may take part of the bytes or be interrupted by a signal; the loop goes on with what is
  // left.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view LogEvent::kind() const { return std::visit(KindName{}, value); }

}  // namespace vek::log

namespace vek::log::sink {

uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {

// <home>/.vek/logs/<id>.jsonl, once the id is known to stay in that folder.
Result<std::filesystem::path> log_path(std::string_view id) {
  auto dir = logs_dir();
  if (!dir) return Unexpected(Error::io_text("no home", ENOENT));
  if (!is_valid_log_id(id)) return Unexpected(Error::io_text(fmt::format("invalid log id '{}'", id), EINVAL));
  return *dir / fmt::format("{}.jsonl", id);
}

// Opens (creating when missing) the log file for appending, in a private
// folder.
Result<int> open_log_file(const std::filesystem::path& path) {
  if (auto made = make_private_dir(path.parent_path()); !made) return Unexpected(made.error());
  // O_APPEND places each write at the current end, so two sinks on one file don't overwrite each
  // other. The mode applies just to a file created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Error::io_errno(errno));
  // A file left by an older run may carry wider bits (a new one has 0600
  // already, less the umask's: it is left as it is).
  struct stat st{};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace

Result<std::shared_ptr<EventSink>> EventSink::open(std::string_view id) {
  auto path = log_path(id);
  if (!path) return Unexpected(path.error());
  auto fd = open_log_file(*path);
  if (!fd) return Unexpected(fd.error());
  return std::shared_ptr<EventSink>(new EventSink(*fd, std::move(*path)));
}

Result<std::shared_ptr<EventSink>> EventSink::open_deferred(std::string_view id) {
  auto path = log_path(id);
  if (!path) return Unexpected(path.error());
  std::shared_ptr<EventSink> sink(new EventSink(-1, std::move(*path)));
  // The callback holds a weak pointer, so a queued open doesn't keep the sink alive or open a file
  // for one already gone.
  util::idle::when_waiting([weak = std::weak_ptr<EventSink>(sink)] {
    if (auto s = weak.lock()) {
      std::lock_guard g(s->mu_);
      (void)s->open_file_locked();
    }
  });
  return sink;
}

// Needs mu_ held. Does nothing once the file is open, and a failed open is remembered and returned
// again with no new attempt.
Result<void> EventSink::open_file_locked() {
  if (fd_ >= 0) return {};
  if (open_error_) return Unexpected(*open_error_);
  auto fd = open_log_file(path_);
  if (!fd) {
    open_error_ = fd.error();
    return Unexpected(fd.error());
  }
  fd_ = *fd;
  return {};
}

EventSink::~EventSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> EventSink::append(const LogEvent& event) {
  uint64_t ts = now_millis();
  std::lock_guard g(mu_);
  if (auto opened = open_file_locked(); !opened) {
    // The number is used up even though no line is written.
    ++seq_;
    return Unexpected(opened.error());
  }
  uint64_t seq = seq_++;
  nlohmann::json j = nlohmann::json::object();
  j["seq"] = seq;
  j["ts"] = ts;
  j["kind"] = event.kind();
  std::visit(Fields{j}, event.value);
  std::string line;
  try {
    // Compact, with non-ASCII text left as it is. Bytes that are not valid UTF-8 become U+FFFD
    // instead of making dump throw.
    line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Unexpected(Error::io_text(e.what(), EINVAL));
  }
  line.push_back('\n');
  return write_all(fd_, line);
}

}  // namespace vek::log::sink
