#include "monitor/monitor.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "util/process.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::monitor {

namespace {

constexpr size_t kTail = 2048;
// A background command's output keeps only its last this many bytes per
// stream while it runs (the report shows the tail), so a chatty server never
// fills the memory and its final lines are never lost.
constexpr size_t kKeepTail = size_t{64} << 10;
// A cancelled command's group gets this long after TERM before KILL.
constexpr std::chrono::milliseconds kTermGrace{2000};

uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::mutex completed_mu;
std::vector<MonitorComplete>& completed() {
  static std::vector<MonitorComplete> list;
  return list;
}

MonitorComplete run_background(const std::string& label, const std::string& command,
                               const std::filesystem::path& folder, MonitorId id, std::stop_token stop) {
  util::ProcessSpec spec;
  spec.argv = {"bash", "-c", command};
  spec.cwd = folder;
  // The same child rules as the bash tool's: no provider keys, a session of
  // its own, recorded.
  util::tool_child::prepare(spec);
  spec.stop = std::move(stop);
  spec.term_grace = kTermGrace;
  spec.keep_tail = kKeepTail;
  auto ran = util::run_process(spec);
  MonitorComplete report{label, command, {}, id, -1};
  if (!ran) {
    report.output = fmt::format("failed to spawn process: {}", ran.error().message());
    return report;
  }
  std::string text = util::utf8::lossy(ran->out);
  if (!ran->err.empty()) {
    if (!text.empty()) text += '\n';
    text += util::utf8::lossy(ran->err);
  }
  report.output = tail_of(text);
  report.exit_code = ran->exit_code.value_or(-1);
  return report;
}

}  // namespace

std::string tail_of(std::string_view text) {
  if (text.size() <= kTail) return std::string(text);
  const size_t start = util::utf8::boundary_after(text, text.size() - kTail);
  return fmt::format("\u2026 (tail)\n{}", text.substr(start));
}

MonitorRegistry::~MonitorRegistry() {
  std::map<MonitorId, std::jthread> running;
  {
    std::lock_guard lock(handles_mu_);
    running.swap(handles_);
  }
  // Dropping the threads asks each to stop, which ends its command's
  // process group, and waits for it.
  running.clear();
  finished_.clear();
}

MonitorId MonitorRegistry::start(std::string label, std::string command, std::filesystem::path folder) {
  MonitorId id;
  {
    std::lock_guard lock(next_mu_);
    id = next_++;
  }
  {
    std::lock_guard lock(records_mu_);
    records_[id] = MonitorRecord{label, command, Running{}, id, now_seconds()};
  }
  log(log::LogEvent{log::LogEvent::MonitorStart{id, label, command}});
  Settle settle;
  {
    std::lock_guard lock(sink_mu_);
    if (guard_) settle = guard_(folder);
  }
  std::lock_guard handles(handles_mu_);
  // Join the threads of monitors that have ended since.
  finished_.clear();
  handles_.emplace(id, std::jthread([this, label, command, folder, id, settle](std::stop_token stop) {
                     MonitorComplete report = run_background(label, command, folder, id, stop);
                     if (settle) {
                       const std::string note = settle();
                       if (!note.empty()) report.output += (report.output.empty() ? "" : "\n") + note;
                     }
                     if (!stop.stop_requested()) finish(id, std::move(report));
                   }));
  return id;
}

void MonitorRegistry::finish(MonitorId id, MonitorComplete report) {
  {
    std::lock_guard lock(records_mu_);
    auto it = records_.find(id);
    if (it == records_.end() || !std::holds_alternative<Running>(it->second.state)) return;
    it->second.state = Done{report.exit_code};
  }
  {
    std::lock_guard lock(handles_mu_);
    auto it = handles_.find(id);
    if (it != handles_.end()) {
      // A thread cannot join itself: it is joined later.
      finished_.push_back(std::move(it->second));
      handles_.erase(it);
    }
  }
  log(log::LogEvent{log::LogEvent::MonitorDone{id, report.exit_code, report.output.size()}});
  push_completed(std::move(report));
}

std::vector<MonitorRecord> MonitorRegistry::list() const {
  std::lock_guard lock(records_mu_);
  std::vector<MonitorRecord> out;
  for (const auto& [id, record] : records_) out.push_back(record);
  return out;
}

size_t MonitorRegistry::running_count() const {
  std::lock_guard lock(records_mu_);
  size_t n = 0;
  for (const auto& [id, record] : records_) n += std::holds_alternative<Running>(record.state);
  return n;
}

bool MonitorRegistry::cancel(MonitorId id) {
  std::jthread task;
  {
    std::lock_guard lock(handles_mu_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return false;
    task = std::move(it->second);
    handles_.erase(it);
  }
  {
    std::lock_guard lock(records_mu_);
    auto it = records_.find(id);
    if (it != records_.end()) {
      if (!std::holds_alternative<Running>(it->second.state)) {
        // It ended by itself a moment ago: nothing to cancel.
        std::lock_guard handles(handles_mu_);
        finished_.push_back(std::move(task));
        return false;
      }
      it->second.state = Cancelled{};
    }
  }
  // Stopping the task ends the command's process group; wait for it.
  task.request_stop();
  task.join();
  log(log::LogEvent{log::LogEvent::MonitorCancel{id}});
  return true;
}

void MonitorRegistry::set_run_guard(RunGuard guard) {
  std::lock_guard lock(sink_mu_);
  guard_ = std::move(guard);
}

void MonitorRegistry::set_sink(std::shared_ptr<log::sink::EventSink> sink) {
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
}

void MonitorRegistry::log(const log::LogEvent& event) {
  std::shared_ptr<log::sink::EventSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  if (sink) (void)sink->append(event);
}

MonitorRegistry& registry() {
  static MonitorRegistry instance;
  return instance;
}

void push_completed(MonitorComplete report) {
  std::lock_guard lock(completed_mu);
  completed().push_back(std::move(report));
}

std::vector<MonitorComplete> drain_completed() {
  std::lock_guard lock(completed_mu);
  std::vector<MonitorComplete> out;
  out.swap(completed());
  return out;
}

namespace {
std::atomic<bool> g_reports_read{false};
}  // namespace

bool reports_read() { return g_reports_read.load(); }
void set_reports_read(bool read) { g_reports_read.store(read); }

}  // namespace vek::monitor
