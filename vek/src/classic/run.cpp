#include "classic/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "classic/input.hpp"
#include "classic/loop.hpp"
#include "classic/raw_mode.hpp"
#include "engine/engine.hpp"
#include "util/interrupt.hpp"
#include "permissions/answers.hpp"
#include "render/banner.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "tui/input_thread.hpp"
#include "ui/error_print.hpp"
#include "util/build_info.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

namespace vek::classic {

namespace {

// With standard output redirected, a permission question (and its echo)
// goes to standard error, where the person typing the answer sees it.
class QuestionsToStderr {
 public:
  explicit QuestionsToStderr(bool active) : active_(active) {
    if (active_) permissions::set_answer_output([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      });
  }
  ~QuestionsToStderr() {
    if (active_) permissions::set_answer_output({});
  }
  QuestionsToStderr(const QuestionsToStderr&) = delete;
  QuestionsToStderr& operator=(const QuestionsToStderr&) = delete;

 private:
  bool active_;
};

// Ctrl-C on a terminal in line mode, or with piped input, is SIGINT to the
// whole foreground group. While the loop runs it is only counted here (all a
// signal handler may do), and the loop takes the count as key presses: the
// turn is interrupted and its children's groups ended, rather than this
// program dying and leaving them running.
class InterruptSignals {
 public:
  explicit InterruptSignals(bool active) : active_(active) {
    if (!active_) return;
    presses().store(0);
    struct sigaction sa {};
    sa.sa_handler = &on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptSignals() {
    if (active_) ::sigaction(SIGINT, &old_, nullptr);
  }
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;

  static int take() { return presses().exchange(0); }

 private:
  static std::atomic<int>& presses() {
    static std::atomic<int> count{0};
    return count;
  }
  static void on_sigint(int) { presses().fetch_add(1); }

  bool active_;
  struct sigaction old_ {};
};

}  // namespace

Result<Ending> run(engine::Engine& engine, session::Session& session, SlashCommands commands) {
  // A terminal that cannot move its cursor (TERM=dumb: many screen readers'
  // consoles, editor shells) gets plain lines, edited by the terminal itself.
  const bool dumb = util::env::get("TERM").value_or("") == "dumb";
  const bool interactive = ::isatty(0) && ::isatty(1) && !dumb;
  QuestionsToStderr questions(::isatty(0) && !::isatty(1));
  RawMode raw(0);

  Host host;
  host.mode_label = [&engine] { return std::string(permissions::to_string(engine.rules().mode)); };
  host.run_prompt = [&engine, &session](const std::string& prompt, std::stop_token stop) {
    session.take_snapshot();
    session.push_user(prompt);
    auto turn = engine.run_turn(session, stop);
    if (!turn) ui::print_error(turn.error());
    // Saving is best effort: the conversation goes on either way.
    if (auto dir = session::storage::sessions_dir()) (void)session::storage::save_to_dir(session, *dir);
    return engine.interrupted();
  };
  host.interrupt = [] { util::interrupt::request(); };
  host.show_last_turn = [&engine] {
    auto& last = engine.last_turn();
    if (!last) return;
    last->detailed = !last->detailed;
    engine::render_turn(*last, engine.console());
  };
  host.question_waiting = [] { return permissions::question_waiting(); };
  host.answer = [](std::string_view line) { return permissions::route_text_to_perm(line); };
  host.refuse = [] { permissions::route_choice_to_perm(permissions::PromptChoice::No); };
  host.raw_mode = [&raw](bool on) {
    if (on) raw.on();
    else raw.off();
  };
  host.commands = std::move(commands);
  // In raw mode Ctrl-C arrives as a key; otherwise as a signal.
  InterruptSignals signals(!interactive);
  if (!interactive) {
    host.take_interrupt_signals = [] { return InterruptSignals::take(); };
    host.end_children = [] { util::end_all_child_groups(); };
    host.leave_now = [] {
      std::fflush(stdout);
      std::fflush(stderr);
      std::quick_exit(130);
    };
  }

  LineEditor editor;
  Palette palette;
  Loop loop(std::move(host), Term::standard(), editor, palette, interactive);
  // A person at a terminal that shows lines only sees where the program
  // stands and when it reads: the banner line first, then a prompt.
  if (!interactive && ::isatty(0) && ::isatty(1)) {
    const auto home = util::env::get("HOME");
    const std::string model = engine.provider_model();
    const std::string folder = engine.workdir().string();
    loop.show_prompts(render::banner_text(render::BannerInput{
        model, folder, home ? std::optional<std::string_view>(*home) : std::nullopt, false, build::commit()}));
  }
  auto ending = [&loop](Result<void> ran) -> Result<Ending> {
    if (!ran) return Unexpected(ran.error());
    return loop.left_by_interrupt() ? Ending::Interrupted : Ending::Finished;
  };
  if (!interactive) {
    InputReceiver rx = start_line_input(0);
    return ending(loop.run(rx));
  }
  // The reader routes no answer itself: a permission question takes a whole
  // line, which the loop hands over on Enter, so a stray key never answers.
  tui::InputThreadOptions options;
  options.fd = 0;
  options.route_answer = {};
  tui::InputThread input(std::move(options));
  return ending(loop.run(input.events()));
}

}  // namespace vek::classic
