#include "repl/fullscreen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "repl/instance_file.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "util/interrupt.hpp"
#include "local/lifecycle.hpp"
#include "local/settings.hpp"
#include "provider/auto_route.hpp"
#include "render/prefs.hpp"
#include "repl/catalog.hpp"
#include "repl/keys.hpp"
#include "repl/loop.hpp"
#include "repl/state.hpp"
#include "tips/tips.hpp"
#include "router/report.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "engine/ask_user.hpp"
#include "tui/reader.hpp"
#include "monitor/monitor.hpp"
#include "subagent/subagent.hpp"
#include "tui/restore.hpp"
#include "tui/terminal.hpp"
#include "util/env.hpp"

namespace vek::repl {

namespace {

// Reads the terminal on a thread of its own and hands each event to the loop
// together with when it was read and whether it came alone in its read: a
// read that yields several keys is typed-ahead or pasted input, never a
// deliberate answer to a question.
// The write end of the resize pipe, for the SIGWINCH handler.
std::atomic<int> g_winch_fd{-1};

void on_winch(int) {
  int saved = errno;
  int fd = g_winch_fd.load();
  if (fd >= 0) (void)!::write(fd, "w", 1);
  errno = saved;
}

class InputReader {
 public:
  InputReader(int fd, InputChannel::Sender tx) : fd_(fd), tx_(std::move(tx)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    if (::pipe2(winch_, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_winch_fd.store(winch_[1]);
      struct sigaction sa {};
      sa.sa_handler = &on_winch;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGWINCH, &sa, &old_winch_);
    } else {
      winch_[0] = winch_[1] = -1;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~InputReader() {
    stop_.store(true);
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (winch_[1] >= 0) {
      ::sigaction(SIGWINCH, &old_winch_, nullptr);
      g_winch_fd.store(-1);
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    for (int fd : winch_)
      if (fd >= 0) ::close(fd);
    tx_.close();
  }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

 private:
  void send_all(std::vector<tui::Event>& events, Clock::time_point at) {
    KeyOrigin origin = keys::origin_of_read(events, at);
    for (auto& e : events) tx_.send(InputItem{std::move(e), origin});
    events.clear();
  }

  void run() {
    tui::EventDecoder decoder;
    std::vector<tui::Event> events;
    char buf[4096];
    while (!stop_.load()) {
      pollfd pfd[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {winch_[0], POLLIN, 0}};
      int timeout = decoder.escape_pending() ? 30 : -1;
      int n = ::poll(pfd, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        decoder.flush_escape(events);
        send_all(events, Clock::now());
        continue;
      }
      if (pfd[1].revents) break;
      if (pfd[2].revents) {
        char drain[64];
        while (::read(winch_[0], drain, sizeof drain) > 0) {
        }
        tx_.send(InputItem{tui::ResizeEvent{}, KeyOrigin{Clock::now(), true}});
        if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      auto at = Clock::now();
      decoder.feed(std::string_view(buf, static_cast<size_t>(got)), events);
      send_all(events, at);
      if (!tx_.is_open()) break;
    }
    tx_.close();
  }

  int fd_;
  InputChannel::Sender tx_;
  int wake_[2] = {-1, -1};
  int winch_[2] = {-1, -1};
  struct sigaction old_winch_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TerminalScreen : public Screen {
 public:
  explicit TerminalScreen(tui::Terminal& term) : term_(term) {}
  Result<void> draw(const DrawFn& fn) override {
    return term_.draw([&](tui::Frame& f) {
      std::optional<CursorPos> cursor;
      fn(f.buffer(), cursor);
      if (cursor) f.set_cursor(cursor->x, cursor->y);
    });
  }
  Result<void> clear() override {
    static constexpr std::string_view kClear = "\x1b[2J\x1b[H";
    (void)!::write(term_.out_fd(), kClear.data(), kClear.size());
    term_.invalidate();
    return {};
  }
  bool resized() override {
    auto now = term_.size();
    bool changed = now != last_;
    last_ = now;
    return changed;
  }

 private:
  tui::Terminal& term_;
  tui::Size last_{};
};

// What the instance file names as the back end: the local engine's back end
// and port for the "mlx" provider, else the provider again and port 0.
std::pair<std::string, uint16_t> backend_for(const config::LoadedConfig& loaded) {
  const auto& provider = loaded.config.provider.default_;
  if (provider != "mlx") return {provider, 0};
  auto settings = local::MlxSettings::resolve();
  return {std::string(local::label(settings.backend)), settings.port};
}

// Once the loop has decided to leave, the terminal goes back to cooked mode
// and a Ctrl-C typed after the one that quit becomes a signal: it must not
// end the program between that and the saved session and removed instance
// file. Interrupts are ignored from hold() until this goes out of scope.
class InterruptsHeld {
 public:
  InterruptsHeld() = default;
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  ~InterruptsHeld() {
    if (held_) ::sigaction(SIGINT, &prev_, nullptr);
  }
  void hold() {
    if (held_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    held_ = ::sigaction(SIGINT, &ignore, &prev_) == 0;
  }

 private:
  struct sigaction prev_ {};
  bool held_ = false;
};

}  // namespace

bool on_terminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

InteractiveSession::InteractiveSession(const engine::Engine& engine, const config::LoadedConfig& loaded) {
  auto [backend, port] = backend_for(loaded);
  session_instance::register_(loaded.config.provider.default_, engine.provider_model(), backend, port,
                                   loaded.workdir.string());
  // Both interactive loops read background subagents' results (/agents).
  subagent::set_background_results_read(true);
}

InteractiveSession::~InteractiveSession() {
  subagent::set_background_results_read(false);
  local::on_exit();
  session_instance::deregister();
}

Result<void> run_fullscreen(engine::Engine& engine, session::Session& session, const config::LoadedConfig& loaded) {
  InterruptsHeld interrupts;  // released after the instance file is gone
  std::optional<InteractiveSession> registered(std::in_place, engine, loaded);
  // This loop injects finished background commands' reports between turns.
  struct ReportsRead {
    ReportsRead() { monitor::set_reports_read(true); }
    ~ReportsRead() { monitor::set_reports_read(false); }
  } reports_read;
  Result<void> result;
  bool leave_130 = false;
  {
    AppState app;
    app.mode_label = agent_mode_to_label(engine.agent_mode());
    app.model = engine.provider_model();
    app.provider = engine.provider_name();
    app.cwd = engine.workdir().string();
    app.session_short_id = session.id.substr(0, 8);
    apply_preferences(app);
    // An invalid ~/.vek/tui.toml is said, not silently replaced by defaults.
    if (auto problem = render::prefs::problem()) app.history.add_error(*problem);
    // A tip from ~/.vek/tips at the start, as the tips settings allow.
    tips::install_config(loaded.config.tips);
    if (auto tip = tips::on_session_start()) app.history.add_system_info(*tip);
    engine.set_ui_sender(app.events_tx);
    tool::ask_user::set_ui_sender(app.events_tx);
    // Subagents report their progress and results to the transcript.
    subagent::set_parent_ui_tx(app.events_tx);
    // The router's messages too: standard error belongs to the screen now.
    router::ReportSink router_sink = router::set_report_sink([](std::string_view t) { push_transcript_line(t); });
    tool::ask_user::set_tui_active(true);
    provider::auto_route::log::set_tui_active(true);
    // Warnings the engine would print go to the screen's notices instead.
    auto console = engine.console();
    engine.set_console(engine::Console{[](std::string_view t) { push_console_line(t); },
                                       [](std::string_view t) {
                                         std::string line(t);
                                         while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                                           line.pop_back();
                                         if (!line.empty()) push_console_line(line);
                                       },
                                       nullptr, false});
    if (catalog::entries().empty()) {
      catalog::set_catalog_source(
          [&engine] { return catalog::fallback_entries(engine.provider_name(), engine.provider_model()); });
    }

    tui::TerminalGuard guard;
    if (util::env::is_set("VEK_PANIC_TEST"))
      throw std::runtime_error("VEK_PANIC_TEST: deliberate panic to exercise the crash-log hook");
    // Frames go to a descriptor of their own: a slash command's printed
    // output is captured from descriptors 1 and 2 while a turn it starts
    // keeps drawing.
    struct OwnedFd {
      int fd;
      ~OwnedFd() {
        if (fd >= 0) ::close(fd);
      }
    } frames_fd{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)};
    tui::TerminalOptions options;
    options.out_fd = frames_fd.fd >= 0 ? frames_fd.fd : STDOUT_FILENO;
    // NO_COLOR set to any non-empty value turns colours off.
    options.colors = util::env::get("NO_COLOR").value_or("").empty();
    auto term = tui::Terminal::open(options);
    if (!term) {
      result = Unexpected(term.error());
    } else {
      auto [tx, rx] = InputChannel::make();
      {
        InputReader reader(STDIN_FILENO, std::move(tx));
        TerminalScreen screen(**term);
        LoopContext ctx{engine, session, screen, rx, &loaded, {}};
        result = run_loop(app, ctx);
        interrupts.hold();
      }
      tool::ask_user::set_tui_active(false);
      util::interrupt::flush_stdin();
      (*term)->restore();
    }
    tool::ask_user::set_tui_active(false);
    provider::auto_route::log::set_tui_active(false);
    subagent::set_parent_ui_tx(std::nullopt);
    router::set_report_sink(std::move(router_sink));
    engine.set_console(std::move(console));
    if (auto dir = session::storage::sessions_dir()) (void)session::storage::save_to_dir(session, *dir);
    leave_130 = app.leave_now;
  }
  if (leave_130) {
    // Ctrl-C twice around a turn: the program leaves as an interrupted one.
    registered.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(130);
  }
  return result;
}

}  // namespace vek::repl
