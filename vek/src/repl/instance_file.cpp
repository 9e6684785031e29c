/*
 * Keeps one YAML file per process in the instances folder and takes it away again. register_ makes
 * the folder, prunes stale files, renders the values and writes the file; deregister works out the
 * same path from the process id, so the two share no stored state. Pruning judges a file by its
 * name, through pid_of_stem and process_exists, and does not read its text.
 */
#include "repl/instance_file.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::repl::session_instance {
namespace {

// render and parse share this one table, so writer and reader agree on the keys.
const record::Codec<InstanceInfo>& instance_codec() {
  static const auto codec = record::Record<InstanceInfo>("InstanceInfo")
                                .field("pid", &InstanceInfo::pid, record::u32())
                                .field("provider", &InstanceInfo::provider, record::string())
                                .field("model", &InstanceInfo::model, record::string())
                                .field("backend", &InstanceInfo::backend, record::string())
                                .field("port", &InstanceInfo::port, record::u16())
                                .field("workdir", &InstanceInfo::workdir, record::string())
                                .field("started_at", &InstanceInfo::started_at, record::u64())
                                .codec();
  return codec;
}

// The system clock, because other processes read the value; a time before 1970 becomes 0 instead
// of wrapping to a huge unsigned number.
uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

void prune(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    // std::filesystem sees no extension in a bare ".yaml", so that name is skipped too.
    if (path.extension() != ".yaml") continue;
    auto pid = pid_of_stem(path.stem().string());
    if (pid && process_exists(*pid)) continue;
    // A failed removal gets its own error code and does not end the walk.
    std::error_code rm;
    std::filesystem::remove(path, rm);
  }
}

}  // namespace

std::filesystem::path instances_dir() {
  return util::home_dir().value_or(std::filesystem::path(".")) / ".vek" / "instances";
}

std::filesystem::path own_path() { return instances_dir() / fmt::format("{}.yaml", static_cast<uint32_t>(::getpid())); }

// The sign is taken off by hand because from_chars accepts no plus. "2147483648" fits the 64-bit
// value and fails the range test; twenty nines already fail in from_chars.
std::optional<int> pid_of_stem(std::string_view stem) {
  std::string_view digits = stem;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

bool process_exists(int pid) {
  // kill() with 0 or -1 addresses groups of processes and could succeed, so such ids are refused
  // first.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

std::string render(const InstanceInfo& info) {
  auto text = record::emit_yaml(instance_codec().write(info));
  return text ? *text : std::string();
}

std::optional<InstanceInfo> parse(std::string_view text) {
  auto info = record::read_text(instance_codec(), text, record::Source::Yaml);
  if (!info) return std::nullopt;
  return *info;
}

void register_(std::string_view provider, std::string_view model, std::string_view backend, uint16_t port,
               std::string_view workdir) {
  auto dir = instances_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  prune(dir);
  InstanceInfo info{static_cast<uint32_t>(::getpid()), std::string(provider), std::string(model),
                    std::string(backend), port, std::string(workdir), now_seconds()};
  auto text = render(info);
  if (text.empty()) return;
  // A program that leaves at once (std::quick_exit, a second Ctrl-C while a
  // turn does not come back) still takes its file away.
  static std::once_flag at_exit_once;
  // std::quick_exit runs no destructors of local objects, hence the handler; call_once keeps
  // repeated registrations from adding more.
  std::call_once(at_exit_once, [] { std::at_quick_exit(deregister); });
  (void)util::atomic::atomic_write(own_path(), text);
}

// Removing an absent file is no error, so a second call is harmless.
void deregister() {
  std::error_code ec;
  std::filesystem::remove(own_path(), ec);
}

}  // namespace vek::repl::session_instance
