#include "app/frontend.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/wiring.hpp"
#include "classic/line_editor.hpp"
#include "classic/run.hpp"
#include "crucible/autotune.hpp"
#include "commands/file_commands.hpp"
#include "commands/help.hpp"
#include "commands/registry.hpp"
#include "doctor/doctor.hpp"
#include "computer/service.hpp"
#include "engine/interrupt.hpp"
#include "insights/insights.hpp"
#include "log/bundle.hpp"
#include "mcp/command.hpp"
#include "permissions/answers.hpp"
#include "repl/fullscreen.hpp"
#include "repl/slash.hpp"
#include "session/session_file.hpp"
#include "skills/source.hpp"
#include "switch/route_services.hpp"
#include "tui/text.hpp"
#include "util/env.hpp"
#include "util/idle.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/stdio_stream.hpp"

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

// Waits until `fd` has something to read (true) or `quit` was written to
// or the wait failed (false).
bool readable_unless_quit(int fd, int quit) {
  for (;;) {
    pollfd pfd[2] = {{fd, POLLIN, 0}, {quit, POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (pfd[1].revents != 0) return false;
    if (pfd[0].revents != 0) return true;
  }
}

// While a one-shot turn runs on a terminal, typed lines answer the
// permission questions the engine prints; without this reader a question
// would wait forever, since no line editor runs in one-shot mode.
class TerminalAnswers {
 public:
  TerminalAnswers() {
    if (!::isatty(0)) return;
    if (::pipe2(quit_, O_CLOEXEC) != 0) return;
    reader_ = std::thread([this] {
      std::string line;
      // Waits on the terminal and on the quit pipe together, so the end of
      // the turn wakes the reader at once.
      while (readable_unless_quit(0, quit_[0])) {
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
  ~TerminalAnswers() {
    if (reader_.joinable()) {
      char c = 1;
      (void)!::write(quit_[1], &c, 1);
      reader_.join();
    }
    for (int fd : quit_)
      if (fd >= 0) ::close(fd);
  }
  TerminalAnswers(const TerminalAnswers&) = delete;
  TerminalAnswers& operator=(const TerminalAnswers&) = delete;

 private:
  int quit_[2] = {-1, -1};
  std::thread reader_;
};

// Sends the permission question and its echo to standard error while the
// turn writes JSON lines, and back to the default afterwards.
class QuestionsBesideJson {
 public:
  explicit QuestionsBesideJson(bool json) : active_(json) {
    if (active_) permissions::set_answer_output(&write_err);
  }
  ~QuestionsBesideJson() {
    if (active_) permissions::set_answer_output({});
  }
  QuestionsBesideJson(const QuestionsBesideJson&) = delete;
  QuestionsBesideJson& operator=(const QuestionsBesideJson&) = delete;

 private:
  static void write_err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  bool active_;
};

// State the signal handler reaches: only atomics and a pipe's write end.
std::atomic<int> g_presses{0};
std::atomic<int> g_wake_fd{-1};

// Only marks the press (the turn's stop source cannot be touched from a
// signal handler) and wakes the watcher, which hands it to the turn; the
// engine's and the process runner's polls hand it over too.
void on_sigint(int) {
  int saved = errno;
  util::interrupt::raise_from_signal();
  g_presses.fetch_add(1);
  int fd = g_wake_fd.load();
  char c = 1;
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved;
}

// The object whose watcher the blocking notices start.
std::mutex g_armed_mutex;
CtrlC* g_armed = nullptr;

}  // namespace

struct CtrlC::Watch {
  static constexpr std::chrono::seconds kGrace{3};
  int wake[2] = {-1, -1};
  // Written when the front end is done, so the watcher leaves its wait.
  int quit[2] = {-1, -1};
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
    for (int fd : quit)
      if (fd >= 0) ::close(fd);
  }

  // The watcher thread's body: waits for the second press, then ends every
  // child group, stops the turn, and gives it a moment to come back so the
  // session can be saved.
  static void run(const std::shared_ptr<Watch>& w) {
    while (readable_unless_quit(w->wake[0], w->quit[0])) {
      char c = 0;
      if (::read(w->wake[0], &c, 1) != 1) continue;
      // Every press stops the turn (a question that waits, a subagent, a
      // child process); the second one also ends the program.
      util::interrupt::deliver_pending();
      if (g_presses.load() < 2) continue;
      util::end_all_child_groups();
      w->stop.request_stop();
      std::unique_lock l(w->m);
      if (!w->cv.wait_for(l, kGrace, [&] { return w->ended; })) {
        std::fflush(stdout);
        ::_exit(130);
      }
      return;
    }
  }
};

CtrlC::CtrlC() : watch_(std::make_shared<Watch>()) {
  g_presses.store(0);
  if (::pipe2(watch_->wake, O_CLOEXEC | O_NONBLOCK) != 0) watch_->wake[0] = watch_->wake[1] = -1;
  g_wake_fd.store(watch_->wake[1]);
  struct sigaction sa {};
  sa.sa_handler = &on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_);
  // The watcher thread only matters while something can hold the turn's
  // thread (a tool round, a child process): while an answer streams, the
  // turn takes the first press itself within a tick. It starts with the
  // first such work; a second press made before that is waiting in the pipe.
  {
    std::lock_guard l(g_armed_mutex);
    g_armed = this;
  }
  engine::interrupt::set_blocking_notice(&CtrlC::arm);
  util::set_child_start_notice(&CtrlC::arm);
}

void CtrlC::arm() {
  std::lock_guard l(g_armed_mutex);
  if (g_armed) g_armed->start_watcher();
}

void CtrlC::start_watcher() {
  if (watching_ || watch_->wake[0] < 0) return;
  if (::pipe2(watch_->quit, O_CLOEXEC) != 0) {
    watch_->quit[0] = watch_->quit[1] = -1;
    return;
  }
  // Not joined: waiting for the thread to wake and end would cost every
  // one-shot tool round more than starting it did.
  std::thread([w = watch_] { Watch::run(w); }).detach();
  watching_ = true;
}

CtrlC::~CtrlC() {
  engine::interrupt::set_blocking_notice(nullptr);
  util::set_child_start_notice(nullptr);
  {
    std::lock_guard l(g_armed_mutex);
    g_armed = nullptr;
  }
  ::sigaction(SIGINT, &old_, nullptr);
  g_wake_fd.store(-1);
  turn_ended();
  if (watching_) {
    char c = 1;
    (void)!::write(watch_->quit[1], &c, 1);
  }
}

std::stop_token CtrlC::stop_token() const { return watch_->stop.get_token(); }

void CtrlC::turn_ended() {
  std::lock_guard l(watch_->m);
  watch_->ended = true;
  watch_->cv.notify_all();
}

// A second press while no watcher ran (nothing could block the turn) still
// ends the program with status 130 once the turn is back.
bool CtrlC::pressed_twice() const { return watch_->stop.stop_requested() || g_presses.load() >= 2; }

void CtrlC::leave_if_pressed_twice() const {
  if (!pressed_twice()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(130);
}

namespace {

// Leaving a REPL with insights' console_autoexport on packs the session's
// event log into a trace bundle and names it (after the terminal is back).
void export_on_exit(const session::Session& session) {
  if (!insights::store::load_config().console_autoexport) return;
  if (auto bundle = log::bundle::export_trace_bundle(session.id)) {
    util::print_out(fmt::format("insights: exported session log \u2192 {}\n", tui::visible(bundle->string())));
  } else {
    util::print_err(fmt::format("insights: console_autoexport skipped ({})\n", tui::visible(bundle.error().display())));
  }
}

// The slash commands the classic loop runs and lists: the command registry,
// printing to the terminal. `services` lives as long as the loop.
classic::SlashCommands classic_commands(engine::Engine& engine, session::Session& session,
                                        const config::LoadedConfig& loaded, commands::Services& services) {
  classic::SlashCommands c;
  c.run = [&engine, &session, &loaded, &services](std::string_view line) -> Result<bool> {
    util::StdStreams std_streams;
    commands::CommandContext ctx{engine, session, loaded, services, std_streams.out, std_streams.err};
    auto result = commands::handle_cmd(ctx, line);
    std::fflush(stdout);
    std::fflush(stderr);
    return result;
  };
  c.list = [] {
    std::vector<classic::CommandInfo> list;
    for (const auto& d : commands::builtin_commands()) {
      classic::CommandInfo info{std::string(d.name), {}, std::string(d.description)};
      for (auto alias : d.aliases) info.aliases.emplace_back(alias);
      list.push_back(std::move(info));
    }
    return list;
  };
  c.masked = [](std::string_view line) { return commands::transcript_line(line); };
  c.set_answer_reader = [&services](classic::SlashCommands::AnswerReader reader) {
    services.read_answer = [reader = std::move(reader)](std::string_view question) {
      std::fflush(stdout);
      return reader(question);
    };
  };
  c.complete = [&services](classic::LineEditor& editor) {
    if (auto done = commands::complete_tab(editor.buffer, services.skills)) {
      editor.buffer = std::move(*done);
      editor.cursor = editor.buffer.size();
    }
  };
  return c;
}

}  // namespace

Result<void> dispatch(const cli::Cli& cli, const config::LoadedConfig& loaded, engine::Engine& engine,
                      session::Session& session, std::string_view model) {
  // Without a prompt, the full-screen REPL needs a terminal that can move its
  // cursor; piped input and TERM=dumb take the classic loop, which reads one
  // prompt per line from a pipe and plain lines from a dumb terminal.
  const bool fullscreen_possible = repl::on_terminal() && util::env::get("TERM").value_or("") != "dumb";
  if (!cli.prompt && (cli.json || !fullscreen_possible)) {
    // The classic line-mode loop: the status line (JSON mode), then turns as text.
    Result<classic::Ending> ended;
    {
      repl::InteractiveSession registered(engine, loaded);
      if (cli.json) engine.console().write_out(status_line(model));
      commands::Services services;
      auto skill_registry =
          std::make_shared<skills::SkillRegistry>(skills::SkillRegistry::load(loaded.workdir));
      services.skills = skills::skill_source(skill_registry);
      for (const auto& notice : skill_registry->notices()) engine.console().write_err(notice + "\n");
      services.mcp = mcp::slash_command;
      services.add_dir = repl::slash::add_dir;
      services.doctor = doctor::run_checks;
      computer::fill(services);
      ::vek::catalog::wiring::fill(services);
      switch_commands::install_route_services(services);
      auto file_commands = commands::load_file_commands(engine.workdir());
      services.file_commands = file_commands.source;
      // Notices name a project's files: shown, never interpreted by the terminal.
      for (const auto& notice : file_commands.registry->notices())
        engine.console().write_err(tui::visible(notice) + "\n");
      ended = classic::run(engine, session, classic_commands(engine, session, loaded, services));
    }
    if (ended && *ended == classic::Ending::Interrupted) {
      // Ctrl-C twice during a turn: the session is saved and every child
      // ended; the program leaves as an interrupted one.
      std::fflush(stdout);
      std::fflush(stderr);
      std::quick_exit(130);
    }
    // The session has left the local server's registry: a staged crucible
    // model may now be put into service.
    export_on_exit(session);
    util::StdStreams std_streams;
    crucible::autotune::auto_activate_on_idle(loaded.config.training.self_update_mode, std_streams.out,
                                              std_streams.err);
    if (!ended) return Unexpected(ended.error());
    return {};
  }
  if (!cli.prompt) {
    // On a terminal, no prompt opens the full-screen REPL.
    auto ended = repl::run_fullscreen(engine, session, loaded);
    export_on_exit(session);
    util::StdStreams std_streams;
    crucible::autotune::auto_activate_on_idle(loaded.config.training.self_update_mode, std_streams.out,
                                              std_streams.err);
    return ended;
  }
  session.push_user(*cli.prompt);
  // The session is saved once the answer is in: what saving needs is made
  // while the model's server is still preparing it.
  util::idle::when_waiting([] { (void)session::session_file_codec(); });
  TerminalAnswers answers;
  // Standard output carries JSON lines only: the question goes beside them.
  QuestionsBesideJson questions(cli.json);
  CtrlC ctrl_c;
  Result<void> result;
  if (cli.json) {
    engine.console().write_out(status_line(model));
    result = engine.run_turn_json(session, ctrl_c.stop_token());
  } else {
    result = engine.run_turn(session, ctrl_c.stop_token());
  }
  ctrl_c.turn_ended();
  save_session(session);
  ctrl_c.leave_if_pressed_twice();
  return result;
}

}  // namespace vek::app::repl_dispatch
