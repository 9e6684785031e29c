#include "repl/loop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "config/writers.hpp"
#include "engine/engine.hpp"
#include "engine/helpers.hpp"
#include "engine/image_subagent.hpp"
#include "memory/runtime.hpp"
#include "monitor/monitor.hpp"
#include "provider/auto_route.hpp"
#include "relay/conv_file.hpp"
#include "relay/orchestrator.hpp"
#include "relay/state.hpp"
#include "repl/auto_distill.hpp"
#include "repl/detection.hpp"
#include "repl/draw.hpp"
#include "repl/engine_events.hpp"
#include "repl/keys.hpp"
#include "repl/paste.hpp"
#include "repl/prefs.hpp"
#include "repl/slash.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "tips/tips.hpp"
#include "tui/restore.hpp"
#include "tui/text.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::repl {

namespace {

struct ConsoleQueue {
  std::mutex m;
  std::deque<std::string> lines;
};
ConsoleQueue& console_queue() {
  static ConsoleQueue q;
  return q;
}

// Lines for the transcript itself (router placements), kept until read.
ConsoleQueue& transcript_queue() {
  static ConsoleQueue q;
  return q;
}

std::vector<std::string> drain(ConsoleQueue& q) {
  std::lock_guard l(q.m);
  std::vector<std::string> out(q.lines.begin(), q.lines.end());
  q.lines.clear();
  return out;
}

std::vector<std::string> drain_console() { return drain(console_queue()); }

void save_session(const session::Session& session) {
  if (auto dir = session::storage::sessions_dir()) (void)session::storage::save_to_dir(session, *dir);
}

Result<void> render_if_dirty(AppState& app, LoopContext& ctx) {
  if (app.clear_requested) {
    app.clear_requested = false;
    if (auto r = ctx.screen.clear(); !r) return r;
    app.dirty = true;
  }
  if (!app.dirty) return {};
  bool dialog_open = app.permission_dialog && !app.permission_dialog->drawn_at;
  auto r = ctx.screen.draw([&](tui::Buffer& buf, std::optional<CursorPos>& cursor) { draw_ui(buf, cursor, app); });
  if (!r) return r;
  // The dialog is now on screen: only keys read from here on may answer it
  // with "always".
  if (dialog_open && app.permission_dialog) app.permission_dialog->drawn_at = Clock::now();
  app.dirty = false;
  return {};
}

std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += '\n';
    out += texts[i];
  }
  return out;
}

// Standard output and error redirected into an anonymous file while one
// slash command runs.
class StdoutCapture {
 public:
  static std::optional<StdoutCapture> start() {
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* f = std::tmpfile();
    if (!f) return std::nullopt;
    StdoutCapture c;
    c.file_ = f;
    c.saved_out_ = ::dup(1);
    c.saved_err_ = ::dup(2);
    if (c.saved_out_ < 0 || c.saved_err_ < 0 || ::dup2(::fileno(f), 1) < 0 || ::dup2(::fileno(f), 2) < 0) {
      c.finish();
      return std::nullopt;
    }
    return c;
  }
  std::string finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) {
      ::dup2(saved_out_, 1);
      ::close(saved_out_);
      saved_out_ = -1;
    }
    if (saved_err_ >= 0) {
      ::dup2(saved_err_, 2);
      ::close(saved_err_);
      saved_err_ = -1;
    }
    std::string text;
    if (file_) {
      std::rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0 && text.size() < (4u << 20)) text.append(buf, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text;
  }
  // What was written since the start or the last take, leaving the capture
  // running (descriptors 1 and 2 share the file and its offset).
  std::string take() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    if (!file_) return text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0 && text.size() < (4u << 20)) text.append(buf, n);
    if (::ftruncate(::fileno(file_), 0) == 0) std::rewind(file_);
    else std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  FILE* file_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

Result<void> run_engine_turn(AppState& app, LoopContext& ctx);

// The loop's terminal events as a command's key source (pickers that read
// keys themselves while the command runs).
class InputKeys : public commands::KeySource {
 public:
  explicit InputKeys(InputChannel::Receiver& rx) : rx_(rx) {}
  Result<tui::Event> next() override {
    auto item = rx_.recv();
    if (!item) return Unexpected(Error::io_text("event channel closed"));
    return std::move(item->event);
  }

 private:
  InputChannel::Receiver& rx_;
};

// Text a command printed after its first part went into the transcript:
// one information line per printed line (such a line shows no breaks).
void add_info_lines(AppState& app, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    app.history.add_system_info(std::string(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void run_slash(AppState& app, LoopContext& ctx, const std::string& text) {
  std::string word = text.substr(0, text.find_first_of(" \t"));
  if (word == "/compact" || word == "/distill" || word == "/export" || word == "/recap")
    app.push_notice("\xe2\x9f\xb3 " + word, 90);
  // "/settings" alone opens its picker, drawn on the terminal itself; its
  // subcommands print text like any other command.
  const bool settings_picker =
      word == "/settings" && text.find_first_not_of(" \t", word.size()) == std::string::npos;
  std::optional<StdoutCapture> cap;
  if (!settings_picker) cap = StdoutCapture::start();
  slash::Context sctx{ctx.engine, ctx.session, ctx.loaded, {}};
  InputKeys keys(ctx.input);
  sctx.keys = &keys;
  std::optional<util::StdioStream> terminal;
  if (!cap) sctx.screen = &terminal.emplace(stdout);  // a picker draws on the terminal itself
  // A turn the command starts keeps the screen alive (frames go to the
  // terminal's own descriptor, not to the captured output).
  const std::string shown = slash::transcript_line(text);
  // What the command printed so far goes into the transcript before a turn
  // it starts and before a question it asks, so the question follows the
  // text it is about (the message to commit, the PR text).
  bool run_shown = false;
  auto show_so_far = [&] {
    if (!cap) return;
    std::string so_far = strip_ansi(cap->take());
    while (!so_far.empty() && (so_far.back() == ' ' || so_far.back() == '\n' || so_far.back() == '\t' ||
                               so_far.back() == '\r'))
      so_far.pop_back();
    if (so_far.empty()) return;
    if (run_shown) {
      add_info_lines(app, so_far);
    } else {
      app.history.add_command_run(shown, std::move(so_far));
      run_shown = true;
    }
  };
  sctx.run_turn = [&] {
    show_so_far();
    mark_streaming(app);
    return run_engine_turn(app, ctx);
  };
  // A question the command asks shows as a transcript line that echoes
  // what is typed; Enter ends the answer, Esc or Ctrl-C gives an empty one.
  sctx.read_answer = [&](std::string_view question) -> std::optional<std::string> {
    const std::string shown_question = strip_ansi(std::string(question));
    std::string typed;
    show_so_far();
    app.history.add_system_info(shown_question);
    auto show = [&] {
      if (auto* cell = std::get_if<render::SystemInfoCell>(&app.history.cells.back()))
        cell->text = shown_question + typed;
      app.auto_scroll = true;
      app.dirty = true;
      (void)render_if_dirty(app, ctx);
    };
    show();
    for (;;) {
      auto item = ctx.input.recv();
      if (!item) return std::nullopt;
      if (auto* paste = std::get_if<tui::PasteEvent>(&item->event)) {
        typed += paste->text.substr(0, paste->text.find('\n'));
        show();
        continue;
      }
      auto* key = std::get_if<tui::KeyEvent>(&item->event);
      if (!key || key->kind == tui::KeyKind::Release) continue;
      if (key->code == tui::KeyCode::Enter) return typed;
      if (key->code == tui::KeyCode::Esc || (key->code == tui::KeyCode::Char && (key->mods & tui::kControl)))
        return std::string();
      if (key->code == tui::KeyCode::Backspace && !typed.empty()) {
        typed.resize(util::utf8::boundary_before(typed, typed.size() - 1));
      } else if (key->code == tui::KeyCode::Char) {
        typed += util::utf8::encode(key->ch);
      }
      show();
    }
  };
  auto result = slash::run(sctx, text);
  bool quit = result && *result;
  if (settings_picker) app.clear_requested = true;
  if (cap) {
    std::string out = strip_ansi(cap->finish());
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == '\r'))
      out.pop_back();
    if (!out.empty() && run_shown)
      add_info_lines(app, out);
    else if (!out.empty())
      app.history.add_command_run(shown, out);
  }
  if (!result) app.history.add_error(result.error().display());
  app.model = ctx.engine.provider_model();
  session::metadata::stamp_provider_model(ctx.session, ctx.engine.provider_name(), app.model);
  app.mode_label = agent_mode_to_label(ctx.engine.agent_mode());
  app.dirty = true;
  if (quit) app.quit = true;
}

void push_cache_warning(AppState& app, engine::Engine& engine) {
  if (engine.usage().had_cache_hits()) app.push_notice("Model switch may invalidate prompt cache", 80);
}

void identity_sync(AppState& app, LoopContext& ctx) {
  app.provider = ctx.engine.provider_name();
  app.model = ctx.engine.provider_model();
  session::metadata::stamp_provider_model(ctx.session, app.provider, app.model);
  if (ctx.loaded) {
    auto saved = config::save_defaults(*ctx.loaded, app.provider, app.model, std::nullopt);
    if (!saved) app.push_notice("Model set but not persisted: " + saved.error().display(), 60);
  }
  app.dirty = true;
}

void apply_model(AppState& app, LoopContext& ctx, const std::string& model) {
  if (model == catalog::kDetectId) {
    if (app.detection_running) {
      app.dirty = true;
      return;
    }
    app.detection_running = true;
    if (app.model_picker) {
      auto& p = *app.model_picker;
      p.detecting = true;
      p.status = "Starting model detection...";
      p.progress = {0, 0};
      p.working = 0;
    }
    app.dirty = true;
    detection::start(app.events_tx, ctx.engine.provider_name());
    return;
  }
  auto list = catalog::entries();
  const auto* entry = catalog::find(list, model);
  if (!entry || entry->provider == ctx.engine.provider_name()) {
    push_cache_warning(app, ctx.engine);
    ctx.engine.set_model(model);
    app.push_notice("Model set to: " + model, 40);
  } else {
    auto provider = catalog::provider_of(*entry);
    if (!provider) {
      app.push_notice("Provider switch failed: " + provider.error(), 60);
      identity_sync(app, ctx);
      return;
    }
    auto switched = ctx.engine.switch_provider(*provider, model);
    if (!switched) {
      app.push_notice("Provider switch failed: " + switched.error().display(), 60);
    } else {
      push_cache_warning(app, ctx.engine);
      app.push_notice("Switched to " + entry->display_name + " via " + entry->provider, 40);
    }
  }
  identity_sync(app, ctx);
}

void apply_provider(AppState& app, LoopContext& ctx, const std::string& provider) {
  std::string kept = ctx.engine.provider_model();
  auto switched = ctx.engine.switch_provider(provider, kept);
  if (!switched) {
    app.push_notice("Provider switch failed: " + switched.error().display(), 60);
  } else {
    push_cache_warning(app, ctx.engine);
    app.push_notice("Switched to provider: " + provider, 40);
  }
  identity_sync(app, ctx);
}

void toggle_mode(AppState& app, engine::Engine& engine) {
  using M = permissions::AgentMode;
  static constexpr M kCycle[] = {M::Ask, M::Build, M::Plan, M::Debug, M::Review, M::FastLocal, M::Yolo};
  M cur = engine.agent_mode();
  size_t i = 0;
  while (i < std::size(kCycle) && kCycle[i] != cur) ++i;
  M next = kCycle[(i + 1) % std::size(kCycle)];
  engine.set_agent_mode(next);
  // The label follows the mode the engine now runs in.
  app.mode_label = agent_mode_to_label(engine.agent_mode());
  app.dirty = true;
}

// Removes the cell of the `n`-th prompt (from 0) and everything after it.
void truncate_before_prompt(HistoryState& history, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < history.cells.size(); ++i) {
    if (!std::holds_alternative<PromptCell>(history.cells[i])) continue;
    if (seen++ == n) {
      history.cells.erase(history.cells.begin() + static_cast<ptrdiff_t>(i), history.cells.end());
      return;
    }
  }
}

void rewind(AppState& app, LoopContext& ctx, uint64_t turn) {
  truncate_before_prompt(app.history, turn);
  ctx.session.truncate_to_prompt_turns(turn);
  app.history.add_system_info("rewind: no checkpoint \xe2\x80\x94 conversation truncated only");
  app.rewind.reset();
  app.dirty = true;
}

// The rewind modal over the session's prompts, newest selected; each entry
// rewinds to just before its prompt. A notice when there is none yet.
void open_rewind(AppState& app, const session::Session& session) {
  constexpr size_t kMaxLabel = 60;
  RewindModalState modal;
  for (const auto& m : session.messages) {
    if (!session::is_user_prompt(m)) continue;
    std::string text;
    for (const auto& b : m.content)
      if (auto* t = b.as<provider::ContentBlock::Text>()) text += t->text;
    std::string first = text.substr(0, text.find('\n'));
    if (first.size() > kMaxLabel) first = first.substr(0, tui::fit_prefix(first, kMaxLabel)) + "\u2026";
    const uint64_t position = modal.entries.size();
    modal.entries.push_back(RewindEntry{fmt::format("{}. {}", position + 1, first), position});
  }
  if (modal.entries.empty()) {
    app.push_notice("Nothing to rewind yet", 40);
    return;
  }
  modal.selected = modal.entries.size() - 1;
  app.rewind = std::move(modal);
  app.dirty = true;
}

// Everything the loop does with one terminal item, idle or while a turn runs.
// When an item arrived, stamped by the input thread (the present for items
// without a stamp).
Clock::time_point arrival(const InputItem& item) {
  return item.origin.at == Clock::time_point{} ? Clock::now() : item.origin.at;
}

// A burst that went quiet is placed in the composer before the next item is
// handled. Quiet is judged by arrival times: keys that queued while a frame
// was drawn keep the pace they were typed at, so they neither join a paste
// nor split one.
void flush_burst_before(AppState& app, const std::optional<InputItem>& item) {
  paste::flush_paste_if_due(app, item ? arrival(*item) : Clock::now());
}

void on_input(AppState& app, const InputItem& item) {
  auto now = arrival(item);
  if (auto* k = std::get_if<tui::KeyEvent>(&item.event)) {
    if (k->kind == tui::KeyKind::Release) return;
    app.key_origin = item.origin;
    keys::route(*k, app);
    app.key_origin = KeyOrigin{};
  } else if (auto* m = std::get_if<tui::MouseEvent>(&item.event)) {
    apply_mouse(app, *m);
  } else if (auto* p = std::get_if<tui::PasteEvent>(&item.event)) {
    // A paste while a turn runs goes into the composer like typed text, to
    // be sent as a steer or queued prompt with Enter.
    paste::handle_explicit_paste(app, p->text, now);
  } else if (std::holds_alternative<tui::ResizeEvent>(item.event)) {
    app.dirty = true;
  }
}

void drain_engine_events(AppState& app, const std::shared_ptr<engine::SteerQueue>& steer) {
  while (auto ev = app.events_rx.try_recv()) {
    if (steer && ev->as<engine::EngineEvent::ToolResult>()) {
      auto texts = app.drain_tier(0);
      if (!texts.empty()) {
        std::lock_guard l(steer->m);
        for (auto& t : texts) steer->lines.push_back(std::move(t));
      }
    }
    handle_engine_event(std::move(*ev), app);
  }
}

// The UI tick, read from the preferences once per loop (reading the file on
// every tick would cost more than the tick itself).
Clock::duration& tick_setting() {
  static Clock::duration period = std::chrono::milliseconds(16);
  return period;
}
Clock::duration tick_period() { return tick_setting(); }

// Nothing animates (no turn, no notice, no paste waiting): the loop wakes
// rarely, so the open REPL costs next to nothing while the user reads.
bool idle(const AppState& app) {
  const auto& b = app.paste_burst;
  return !app.streaming && app.notices.empty() && !b.active && b.buffer.empty() && !b.pending_char &&
         !app.detection_running;
}
constexpr auto kIdleTick = std::chrono::milliseconds(250);

// The second Ctrl-C of a turn: every child process group is ended and no
// new one starts, and the turn is stopped. A turn that comes back within a
// moment returns normally (the front end then saves the session and leaves
// with status 130); one that does not is left behind: the terminal is given
// back and the program leaves with status 130 at once (quick_exit: the
// instance file and the MCP servers go with it).
void leave_at_once(std::jthread& turn, const std::atomic<bool>& done) {
  util::end_all_child_groups();
  turn.request_stop();
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!done.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done.load()) return;
  // Further presses reach a cooked terminal as signals: they must not cut
  // the instance file's removal at exit short.
  ::signal(SIGINT, SIG_IGN);
  tui::restore_terminal_now();
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(130);
}

// After a turn, when the conversation has grown past the memory threshold
// and the user is not typing, the captured turns are distilled into a note.
// While the model's summary is awaited the keys are still served (typing
// goes into the composer, Ctrl-C twice leaves), the screen is kept drawn,
// and the wait ends at the distillation's time limit.
Result<void> maybe_auto_distill(AppState& app, LoopContext& ctx) {
  auto rt = std::dynamic_pointer_cast<memory::MemoryRuntime>(ctx.engine.memory());
  const auto pressure = engine::helpers::context_pressure(ctx.session);
  auto_distill::Gate gate;
  gate.memory_on = rt != nullptr;
  gate.disabled = rt && rt->auto_distill_disabled;
  fill_input_gate(app, gate);
  gate.pressure = pressure;
  gate.threshold = rt ? rt->distill_threshold : 0;
  if (!auto_distill::should_start(gate)) return {};
  Result<void> draw_error;
  auto next_tick = Clock::now() + tick_period();
  auto keep_waiting = [&] {
    auto item = ctx.input.recv_for(std::chrono::milliseconds(0));
    flush_burst_before(app, item);
    if (item) on_input(app, *item);
    if (ctx.stop_requested && ctx.stop_requested()) app.quit = true;
    if (app.quit) return false;
    if (Clock::now() >= next_tick) {
      handle_tick(app);
      next_tick = Clock::now() + tick_period();
    }
    if (auto r = render_if_dirty(app, ctx); !r) {
      draw_error = r;
      return false;
    }
    return true;
  };
  auto outcome = auto_distill::distill(*rt, ctx.engine.provider(), ctx.session, pressure, keep_waiting);
  if (!draw_error) return draw_error;
  if (outcome.breaker_line) {
    app.history.add_system_info(*outcome.breaker_line);
    app.dirty = true;
  }
  return render_if_dirty(app, ctx);
}

// Runs one turn on its own thread while this thread serves keys, engine
// events and the tick.
Result<void> run_engine_turn(AppState& app, LoopContext& ctx) {
  // On the auto-route provider the routing rules pick the model for the
  // prompt just added.
  if (ctx.engine.provider_name() == "auto-route")
    if (auto prompt = provider::auto_route::routing::last_user_text(ctx.session.messages))
      provider::auto_route::routing::route_prompt(*prompt,
                                                  [&](const std::string& model) { ctx.engine.set_model(model); });
  auto steer = ctx.engine.steer_queue();
  std::atomic<bool> done{false};
  Result<void> result;
  std::jthread turn([&](std::stop_token st) {
    result = ctx.engine.run_turn(ctx.session, st);
    done.store(true);
  });
  // The keys stop this turn: its stop source is the one Ctrl-C and Esc reach
  // (the engine's own turn follows it), whether the answer streams, a tool
  // runs or a question waits.
  util::interrupt::OpenTurn keys_stop(turn.get_stop_source());
  app.turn_running = true;
  app.ctrl_c_in_turn = 0;
  auto next_tick = Clock::now() + tick_period();
  Result<void> draw_error;
  while (!done.load()) {
    auto now = Clock::now();
    auto wait = next_tick > now ? next_tick - now : Clock::duration::zero();
    auto item = ctx.input.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait) +
                                   std::chrono::milliseconds(1));
    // Fast typing buffered as a possible paste is placed in the composer as
    // it is when idle, so an Enter typed after it is not taken for part of
    // a paste.
    flush_burst_before(app, item);
    if (item)
      on_input(app, *item);
    else if (ctx.input.finished())
      std::this_thread::sleep_for(wait);
    drain_engine_events(app, steer);
    if (Clock::now() >= next_tick) {
      if (ctx.screen.resized()) app.dirty = true;
      handle_tick(app);
      next_tick = Clock::now() + tick_period();
    }
    if (app.leave_now) leave_at_once(turn, done);
    if (ctx.stop_requested && ctx.stop_requested()) {
      app.quit = true;
      turn.request_stop();
    }
    if (app.quit) turn.request_stop();
    if (auto r = render_if_dirty(app, ctx); !r) {
      turn.request_stop();
      turn.join();
      app.turn_running = false;
      return r;
    }
  }
  turn.join();
  app.turn_running = false;
  // Steer text handed over after the engine's last round started was never
  // read: it goes back to the queue and is sent as the follow-up turn.
  {
    std::vector<std::string> unread;
    {
      std::lock_guard l(steer->m);
      unread.swap(steer->lines);
    }
    for (size_t i = 0; i < unread.size(); ++i)
      app.steer_queue.insert(app.steer_queue.begin() + static_cast<ptrdiff_t>(i), SteerItem{std::move(unread[i]), 1});
  }
  finish_turn(app, result, ctx.engine.interrupted());
  if (!app.quit && !ctx.engine.interrupted()) {
    if (auto r = render_if_dirty(app, ctx); !r) return r;
    if (auto r = maybe_auto_distill(app, ctx); !r) return r;
  }
  save_session(ctx.session);
  return {};
}

Result<void> run_submission(AppState& app, LoopContext& ctx, const std::string& text);

Result<void> run_submit(AppState& app, LoopContext& ctx, const std::string& text) {
  // While the phone relay is active, prompts typed here show on the phone.
  if (relay::state::ACTIVE.load()) relay::conv_file::append("user", text, "repl", "done");
  return run_submission(app, ctx, text);
}

Result<void> run_submission(AppState& app, LoopContext& ctx, const std::string& text) {
  prepare_submission(app, text, ctx.session);
  if (auto r = render_if_dirty(app, ctx); !r) return r;
  if (auto r = run_engine_turn(app, ctx); !r) return r;
  for (int i = 0; i < 10 && !app.quit; ++i) {
    std::string next;
    auto returned = app.drain_tier(1);
    if (!returned.empty()) {
      next = join_lines(returned);
    } else if (auto q = app.pop_front_tier(2)) {
      next = std::move(q->text);
    } else {
      break;
    }
    prepare_submission(app, next, ctx.session);
    if (auto r = render_if_dirty(app, ctx); !r) return r;
    if (auto r = run_engine_turn(app, ctx); !r) return r;
  }
  return {};
}

Result<void> run_pending(AppState& app, LoopContext& ctx) {
  if (!app.pending) return {};
  PendingAsync action = std::move(*app.pending);
  app.pending.reset();
  if (run_simple_pending(app, ctx, action)) return {};
  if (auto* s = std::get_if<pending::Submit>(&action)) return run_submit(app, ctx, s->text);
  if (auto* c = std::get_if<pending::SubmitContent>(&action)) {
    auto image = engine::image::image_source_from_path(c->image_path);
    if (image) {
      app.history.add_prompt(c->text + "  [image: " + c->image_path + "]");
      ctx.session.push_user_image(c->text, std::move(*image));
    } else {
      std::string notice = "Tried to attach image `" + c->image_path + "` but it could not be read.";
      app.history.add_prompt(notice);
      ctx.session.push_user(notice);
    }
    mark_streaming(app);
    if (auto r = render_if_dirty(app, ctx); !r) return r;
    return run_engine_turn(app, ctx);
  }
  return {};
}

}  // namespace

void fill_input_gate(const AppState& app, auto_distill::Gate& gate) {
  gate.composer_empty = app.composer.empty() && app.paste_burst.buffer.empty() && !app.paste_burst.pending_char;
  gate.steer_empty = app.steer_queue.empty() && !app.pending;
}

bool run_simple_pending(AppState& app, LoopContext& ctx, PendingAsync& action) {
  return std::visit(
      [&](auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, pending::Quit>) {
          app.quit = true;
        } else if constexpr (std::is_same_v<T, pending::SlashCommand>) {
          run_slash(app, ctx, a.text);
        } else if constexpr (std::is_same_v<T, pending::AutoRoute>) {
          // The registry's auto-route command builds and installs the
          // provider; the header follows what is in force afterwards.
          app.push_notice("Auto-route: testing providers...", 80);
          (void)render_if_dirty(app, ctx);
          run_slash(app, ctx, "/auto-route");
          app.notices.clear();
          app.provider = ctx.engine.provider_name();
        } else if constexpr (std::is_same_v<T, pending::OpenModelPicker>) {
          auto p = ModelPickerState::open();
          p.current_model = ctx.engine.provider_model();
          app.model_picker = std::move(p);
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, pending::OpenProviderPicker>) {
          app.provider_picker = ProviderPickerState::open(ctx.engine.provider_name());
          app.dirty = true;
        } else if constexpr (std::is_same_v<T, pending::ApplyModel>) {
          apply_model(app, ctx, a.model);
        } else if constexpr (std::is_same_v<T, pending::ApplyProvider>) {
          apply_provider(app, ctx, a.provider);
        } else if constexpr (std::is_same_v<T, pending::ToggleMode>) {
          toggle_mode(app, ctx.engine);
        } else if constexpr (std::is_same_v<T, pending::Rewind>) {
          rewind(app, ctx, a.position);
        } else if constexpr (std::is_same_v<T, pending::OpenRewind>) {
          open_rewind(app, ctx.session);
        } else {
          return false;
        }
        return true;
      },
      action);
}

void push_console_line(std::string_view line) {
  auto& q = console_queue();
  std::lock_guard l(q.m);
  if (q.lines.size() < 256) q.lines.emplace_back(line);
}

void push_transcript_line(std::string_view line) {
  auto& q = transcript_queue();
  std::lock_guard l(q.m);
  if (q.lines.size() < 256) q.lines.emplace_back(line);
}

void handle_tick(AppState& app) {
  keys::settle_dialog(app, Clock::now());
  for (auto& line : drain(transcript_queue())) {
    app.history.add_system_info(std::move(line));
    app.dirty = true;
  }
  if (app.streaming || !app.running_tools.empty()) {
    ++app.spinner_tick;
    app.dirty = true;
  }
  for (auto& line : provider::auto_route::log::drain_log_messages()) {
    app.history.add_system_info(std::move(line));
    app.dirty = true;
  }
  for (auto& line : drain_console()) {
    double secs = 0.0;
    if (app.turn_started)
      secs = std::chrono::duration<double>(Clock::now() - *app.turn_started).count();
    app.push_notice(fmt::format("+{:.1f}s  {}", secs, line), 60);
  }
  if (!app.notices.empty()) {
    std::vector<Notice> keep;
    for (auto& n : app.notices)
      if (n.ticks > 1) keep.push_back({std::move(n.text), static_cast<uint8_t>(n.ticks - 1)});
    app.notices = std::move(keep);
    app.dirty = true;
  }
}

void drain_monitors(AppState& app, session::Session& session) {
  if (app.streaming) return;
  for (auto& m : monitor::drain_completed()) {
    std::string summary = fmt::format("monitor #{} {} \xe2\x80\x94 exit {}", m.id, m.label, m.exit_code);
    app.history.add_tool_result("monitor", summary, m.output, m.exit_code != 0);
    session.push_user(fmt::format("[background monitor #{} \"{}\" finished, exit {}]\ncommand: {}\noutput (tail):\n{}",
                                  m.id, m.label, m.exit_code, m.command, m.output));
    app.push_notice(fmt::format("monitor #{} done (exit {})", m.id, m.exit_code), 80);
  }
}

void mark_streaming(AppState& app) {
  app.composer.prompt_bar = false;
  app.composer.steer_next = true;
  app.streaming = true;
  app.suggestions.reset();
  app.spinner_tick = 0;
  app.turn_started = Clock::now();
  app.first_delta_at.reset();
  app.first_answer_at.reset();
  app.stream_started.reset();
  app.reasoning_chars = 0;
  app.output_token_total = 0;
  app.reasoning_token_total = 0;
  app.streamed_ms = 0;
  app.streamed_tokens = 0;
  app.usage_seen_stream = false;
  app.usage_seen_turn = false;
  app.dirty = true;
}

void prepare_submission(AppState& app, const std::string& text, session::Session& session) {
  app.history.add_prompt(text);
  session.push_user(text);
  mark_streaming(app);
}

void finish_turn(AppState& app, const Result<void>& result, bool interrupted) {
  for (auto& it : app.steer_queue) {
    if (it.tier == 0) {
      it.tier = 1;
      app.dirty = true;
    }
  }
  app.streaming = false;
  while (auto ev = app.events_rx.try_recv()) handle_engine_event(std::move(*ev), app);
  if (result) {
    if (!app.history.cells.empty()) {
      if (auto* r = std::get_if<ModelResponseCell>(&app.history.cells.back())) {
        bool blank = true;
        for (auto& l : r->lines)
          if (l.find_first_not_of(" \t\r\n") != std::string::npos) blank = false;
        if (blank) app.history.add_error("No response from model. Try /auto-route to switch providers.");
      }
    }
  } else {
    app.history.add_error(result.error().display());
  }
  if (auto line = turn_metrics_line(app, Clock::now())) {
    // An interrupted turn did not complete: the transcript says so, in text.
    static constexpr std::string_view kCompleted = "\xe2\x9c\xbb Completed in ";
    if (interrupted && line->starts_with(kCompleted))
      *line = "\xe2\x9c\xbb Interrupted after " + line->substr(kCompleted.size());
    app.history.add_system_info(*line);
  } else if (interrupted) {
    app.history.add_system_info("\xe2\x9c\xbb Interrupted");
  }
  // A tip after a finished turn, past the tips' cooldown.
  if (result && !interrupted)
    if (auto tip = tips::on_turn_complete()) app.history.add_system_info(*tip);
  app.turn_started.reset();
  app.first_delta_at.reset();
  app.first_answer_at.reset();
  app.reasoning_chars = 0;
  app.composer.prompt_bar = true;
  app.composer.steer_next = false;
  app.dirty = true;
}

void apply_mouse(AppState& app, const tui::MouseEvent& m) {
  using K = tui::MouseKind;
  if (m.kind == K::ScrollUp) {
    app.auto_scroll = false;
    app.scroll = app.scroll > 3 ? app.scroll - 3 : 0;
    app.dirty = true;
  } else if (m.kind == K::ScrollDown) {
    app.scroll += 3;
    app.dirty = true;
  } else if (m.kind == K::Down && m.button == tui::MouseButton::Left && app.jump_button) {
    auto& j = *app.jump_button;
    if (m.column >= j.x && m.column < j.x + j.width && m.row >= j.y && m.row < j.y + j.height) {
      app.auto_scroll = true;
      app.dirty = true;
    }
  }
}

void palette_refresh(AppState& app, const std::string& cwd) {
  auto lines = app.composer.textarea.lines();
  bool qualifies = false;
  if (lines.size() == 1) {
    const auto& l = lines[0];
    bool prefix = l.starts_with("/") || l.starts_with("$") || l.starts_with("./") || l.starts_with("../") ||
                  l.starts_with("~/");
    qualifies = prefix && l.find_first_of(" \t") == std::string::npos;
  }
  if (!qualifies) {
    if (!app.palette_matches.empty()) {
      app.palette_matches.clear();
      app.palette_selected.reset();
      app.dirty = true;
    }
    return;
  }
  const bool typed_changed = lines[0] != app.palette_typed;
  app.palette_typed = lines[0];
  auto list = slash::complete(lines[0], cwd);
  bool same = list.size() == app.palette_matches.size();
  for (size_t i = 0; same && i < list.size(); ++i) same = list[i].completion == app.palette_matches[i].completion;
  if (same && !typed_changed) return;
  app.palette_matches = std::move(list);
  // A name typed out in full selects its own row, so Enter runs what was
  // typed ("/provider", not the "/providers" listed above it).
  auto exact = std::find_if(app.palette_matches.begin(), app.palette_matches.end(),
                            [&](const auto& m) { return m.completion == lines[0]; });
  if (app.palette_matches.empty())
    app.palette_selected.reset();
  else if (exact != app.palette_matches.end())
    app.palette_selected = static_cast<size_t>(exact - app.palette_matches.begin());
  else if (!app.palette_selected || *app.palette_selected >= app.palette_matches.size())
    app.palette_selected = 0;
  app.dirty = true;
}

std::string strip_ansi(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
      i = j;
    }
  }
  return out;
}

// A prompt from the phone: submitted like a typed one but not mirrored (its
// entry is already in the conversation file); its answer is closed there
// when the turn has ended.
Result<void> run_phone_message(AppState& app, LoopContext& ctx, const relay::poller::PhoneMessage& message) {
  const size_t start = message.text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  const size_t end = message.text.find_last_not_of(" \t\r\n");
  const std::string text = message.text.substr(start, end - start + 1);
  auto done = run_submission(app, ctx, text);
  relay::conv_file::finalize_assistant();
  return done;
}

Result<void> run_loop(AppState& app, LoopContext& ctx) {
  // Phone prompts wait in the channel while a turn runs and are taken when
  // the loop is idle again.
  auto phone = relay::poller::spawn_poller();
  // Lines from orchestrator clients arrive on their reader threads; the
  // transcript shows them (writing to the terminal would tear the screen).
  auto client_lines = std::make_shared<std::pair<std::mutex, std::deque<std::string>>>();
  relay::orchestrator::set_client_line_sink([client_lines](const std::string& line) {
    std::lock_guard l(client_lines->first);
    if (client_lines->second.size() < 256) client_lines->second.push_back(line);
  });
  struct SinkReset {
    ~SinkReset() { relay::orchestrator::set_client_line_sink(nullptr); }
  } sink_reset;
  tick_setting() = std::chrono::milliseconds(prefs::tick_ms());
  auto next_tick = Clock::now() + tick_period();
  std::string cwd = ctx.engine.workdir().string();
  for (;;) {
    if (ctx.stop_requested && ctx.stop_requested()) app.quit = true;
    if (app.quit) return {};
    auto now = Clock::now();
    auto wait = next_tick > now ? next_tick - now : Clock::duration::zero();
    auto item =
        ctx.input.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
    flush_burst_before(app, item);
    if (item) {
      on_input(app, *item);
    } else if (ctx.input.finished()) {
      // The terminal's input has ended: only the other sources remain.
      std::this_thread::sleep_for(wait);
    }
    // The action a key asked for, then any the user gave while that turn
    // ran (Enter pressed after its answer had streamed), once it has ended.
    while (app.pending && !app.quit)
      if (auto r = run_pending(app, ctx); !r) return r;
    drain_engine_events(app, nullptr);
    if (auto message = phone.try_recv()) {
      if (auto r = run_phone_message(app, ctx, *message); !r) return r;
    }
    {
      std::lock_guard l(client_lines->first);
      for (auto& line : client_lines->second) app.history.add_system_info("[orchestrator client] " + line);
      if (!client_lines->second.empty()) app.dirty = true;
      client_lines->second.clear();
    }
    if (Clock::now() >= next_tick) {
      if (ctx.screen.resized()) app.dirty = true;
      handle_tick(app);
      drain_monitors(app, ctx.session);
      next_tick = Clock::now() + (idle(app) ? kIdleTick : tick_period());
    } else if (!idle(app) && next_tick - Clock::now() > tick_period()) {
      // Something started to animate during a long idle wait.
      next_tick = Clock::now() + tick_period();
    }
    palette_refresh(app, cwd);
    if (auto r = render_if_dirty(app, ctx); !r) return r;
  }
}

}  // namespace vek::repl
