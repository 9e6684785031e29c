#include "app/frontend.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/interrupt.hpp"
#include "permissions/answers.hpp"
#include "session/session_file.hpp"

namespace vek::app::repl_dispatch {

std::string status_line(std::string_view model) {
  nlohmann::ordered_json line;
  line["content"] = fmt::format("model: {}", model);
  line["type"] = "status";
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void save_session(const session::Session& session) {
  auto dir = session::storage::sessions_dir();
  if (dir) (void)session::storage::save_to_dir(session, *dir);
}

namespace {

// While a one-shot turn runs on a terminal, typed lines answer the
// permission questions the engine prints; without this reader a question
// would wait forever, since no line editor runs in one-shot mode.
class TerminalAnswers {
 public:
  TerminalAnswers() {
    if (!::isatty(0)) return;
    reader_ = std::jthread([](std::stop_token stop) {
      std::string line;
      while (!stop.stop_requested()) {
        pollfd pfd{0, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        char c = 0;
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0) return;
        if (c == '\n' || c == '\r') {
          permissions::route_text_to_perm(line);
          line.clear();
        } else {
          line.push_back(c);
        }
      }
    });
  }

 private:
  std::jthread reader_;
};

// Ctrl-C during a one-shot turn interrupts the streaming answer, the way a
// key press does in the interactive loops; a second Ctrl-C before the turn
// has ended leaves at once with the usual status 130.
class InterruptOnSigint {
 public:
  InterruptOnSigint() {
    pressed().store(0);
    struct sigaction sa {};
    sa.sa_handler = &on_sigint;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptOnSigint() { ::sigaction(SIGINT, &old_, nullptr); }
  InterruptOnSigint(const InterruptOnSigint&) = delete;
  InterruptOnSigint& operator=(const InterruptOnSigint&) = delete;

 private:
  static std::atomic<int>& pressed() {
    static std::atomic<int> n{0};
    return n;
  }
  static void on_sigint(int) {
    if (pressed().fetch_add(1) >= 1) ::_exit(130);
    engine::interrupt::request_interrupt();
  }
  struct sigaction old_ {};
};

}  // namespace

Result<void> dispatch(const cli::Cli& cli, const config::LoadedConfig& loaded, engine::Engine& engine,
                      session::Session& session, std::string_view model) {
  (void)loaded;
  if (!cli.prompt) {
    return Unexpected(Error::cli("the interactive REPL is not available yet in this build"));
  }
  session.push_user(*cli.prompt);
  TerminalAnswers answers;
  InterruptOnSigint interrupt_on_sigint;
  Result<void> result;
  if (cli.json) {
    engine.console().write_out(status_line(model));
    result = engine.run_turn_json(session);
  } else {
    result = engine.run_turn(session);
  }
  save_session(session);
  return result;
}

}  // namespace vek::app::repl_dispatch
