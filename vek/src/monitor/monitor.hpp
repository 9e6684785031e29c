#pragma once

// Background shell commands the model started (`bash` with background
// true): each runs as `bash -c` in its folder while the conversation goes
// on; when it ends by itself its output tail becomes a completion report
// that the REPL injects into the conversation. One registry per process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "log/sink.hpp"

namespace vek::monitor {

using MonitorId = uint64_t;

struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Done {
  int32_t exit_code = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
using MonitorState = std::variant<Running, Done, Cancelled>;

struct MonitorRecord {
  std::string label;
  std::string command;
  MonitorState state;
  MonitorId id = 0;
  uint64_t started_at = 0;
};

struct MonitorComplete {
  std::string label;
  std::string command;
  std::string output;
  MonitorId id = 0;
  int32_t exit_code = 0;
};

// A report's output: the text whole up to 2048 bytes, else "… (tail)\n"
// and the last 2048 bytes at most, starting at a character boundary.
std::string tail_of(std::string_view text);

class MonitorRegistry {
 public:
  MonitorRegistry() = default;
  // Cancels what still runs: no command outlives the process's registry.
  ~MonitorRegistry();
  MonitorRegistry(const MonitorRegistry&) = delete;
  MonitorRegistry& operator=(const MonitorRegistry&) = delete;

  MonitorId start(std::string label, std::string command, std::filesystem::path folder);
  std::vector<MonitorRecord> list() const;
  size_t running_count() const;
  bool cancel(MonitorId id);
  void set_sink(std::shared_ptr<log::sink::EventSink> sink);
  void log(const log::LogEvent& event);
  // What a background command changes outside its output is looked after
  // by a higher layer: `guard` is called as a monitor starts, with its
  // folder, and the function it gives back (if any) once the command has
  // ended or was cancelled; a note it returns ends the report's output.
  using Settle = std::function<std::string()>;
  using RunGuard = std::function<Settle(const std::filesystem::path& folder)>;
  void set_run_guard(RunGuard guard);

 private:
  void finish(MonitorId id, MonitorComplete report);

  mutable std::mutex handles_mu_;
  std::map<MonitorId, std::jthread> handles_;
  mutable std::mutex records_mu_;
  std::map<MonitorId, MonitorRecord> records_;
  std::mutex next_mu_;
  MonitorId next_ = 1;
  std::mutex sink_mu_;
  std::shared_ptr<log::sink::EventSink> sink_;
  RunGuard guard_;  // under sink_mu_
  // Tasks that ended or were cancelled, joined when the next one starts or
  // the registry goes.
  std::vector<std::jthread> finished_;
};

// The process-wide registry, made on first use.
MonitorRegistry& registry();

// The reports of monitors that ended by themselves, oldest first.
void push_completed(MonitorComplete report);
std::vector<MonitorComplete> drain_completed();

// Whether a loop that injects finished monitors' reports into the
// conversation runs in this process (the interactive REPLs say so while they
// run). Without one a report would reach nobody once the run ends, so the
// bash tool refuses to start a background command.
bool reports_read();
void set_reports_read(bool read);

}  // namespace vek::monitor
