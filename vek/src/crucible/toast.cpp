#include "crucible/toast.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>

#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"

namespace vek::crucible::toast {

namespace {

// A long tune may take hours on a CPU; past this it is ended.
constexpr auto kHelperLimit = std::chrono::hours(12);

void on_sigint(int) { util::interrupt::raise_from_signal(); }

}  // namespace

void note(std::string_view title, std::string_view body) {
  auto clean = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out)
      if (c == '"') c = '\'';
    return out;
  };
  util::ProcessSpec spec;
  spec.argv = {"notify-send", "--app-name=vek", "--", clean(title), clean(body)};
  spec.env = util::tool_child::environment();
  spec.new_session = true;
  spec.timeout = std::chrono::seconds(3);
  spec.max_output = 4096;
  (void)util::run_process(spec);
}

std::string helper_program(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / std::string(name);
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(name);
}

Result<HelperRun> run_helper(const std::vector<std::string>& argv) {
  std::stop_source stop;
  util::interrupt::OpenTurn turn(stop);
  // Ctrl-C reaches this process only (the helper has its own session): it
  // becomes a stop request, and the runner ends the helper's whole group.
  struct sigaction sa{}, old{};
  sa.sa_handler = &on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old);
  util::ProcessSpec spec;
  spec.argv = argv;
  spec.env = util::tool_child::environment();
  spec.new_session = true;
  spec.end_group_on_exit = true;
  spec.stop = stop.get_token();
  spec.timeout = kHelperLimit;
  spec.term_grace = std::chrono::seconds(2);
  spec.keep_tail = 8u << 20;
  auto out = util::run_process(spec);
  ::sigaction(SIGINT, &old, nullptr);
  if (!out) return Unexpected(out.error());
  HelperRun r;
  r.out = std::move(out->out);
  r.err = std::move(out->err);
  r.status = out->status_text();
  r.success = out->success() && !out->stopped && !out->timed_out;
  if (out->stopped) r.status = "interrupted";
  if (out->timed_out) r.status = "timed out";
  return r;
}

}  // namespace vek::crucible::toast
