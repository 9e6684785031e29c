/*
 * Runs slash commands, completes them and lists palette entries for the REPL, passing the real
 * work to the commands module. A runner or completer installed from outside takes over its call
 * entirely; otherwise both paths use one process-wide service table, filled at first use. Skills
 * are loaded into that table on demand by whichever of running or completing comes first, and
 * file-defined commands by the first command run. The /add-dir handler sits in the same table and
 * replaces both sets when the session changes folder.
 */
#include "repl/slash.hpp"

#include <mutex>

#include "catalog/wiring.hpp"
#include "commands/completion.hpp"
#include "commands/file_commands.hpp"
#include "commands/palette.hpp"
#include "commands/registry.hpp"
#include "config/loaded_config.hpp"
#include "doctor/doctor.hpp"
#include "computer/service.hpp"
#include "engine/engine.hpp"
#include "mcp/command.hpp"
#include "session/session.hpp"
#include "skills/source.hpp"
#include "switch/route_services.hpp"
#include "tui/text.hpp"
#include "util/stdio_stream.hpp"

#include <fmt/format.h>

namespace vek::repl::slash {

void add_dir(commands::CommandContext& ctx);

namespace {

// Guards the two hooks below, and is held only while one is stored or copied, not while it is
// called.
std::mutex g_mutex;
Runner g_runner;
Completer g_completer;

// What the commands use of modules built elsewhere; the members stay empty
// until those modules exist, and the commands that need them say so.
commands::Services& services() {
  static commands::Services s = [] {
    commands::Services made;
    made.mcp = mcp::slash_command;
    made.add_dir = ::vek::repl::slash::add_dir;
    made.doctor = doctor::run_checks;
    computer::fill(made);
    ::vek::catalog::wiring::fill(made);
    switch_commands::install_route_services(made);
    return made;
  }();
  return s;
}

// The skills of the working folder, loaded when first needed.
void ensure_skills(const std::filesystem::path& workdir) {
  // The folder counts only while no list is set: once skills are loaded, a call with a different
  // folder changes nothing, so this does not undo what /add-dir put in place.
  if (services().skills.list) return;
  auto registry = std::make_shared<skills::SkillRegistry>(skills::SkillRegistry::load(workdir));
  for (const auto& notice : registry->notices()) util::print_err(notice + "\n");
  services().skills = skills::skill_source(std::move(registry));
}

}  // namespace

// /add-dir: the session moves to another folder (links resolved; a relative
// path is taken from the session's folder), and the
// skills and file-defined commands are those of the new folder.
void add_dir(commands::CommandContext& ctx) {
  constexpr std::string_view kRed = "\x1b[31m", kGreen = "\x1b[32m", kYellow = "\x1b[33m", kGrey = "\x1b[90m",
                             kReset = "\x1b[0m";
  if (!ctx.args) {
    ctx.out << kYellow << "Usage:" << kReset << " /add-dir <path>\n"
            << kGrey << "Current:" << kReset << " " << ctx.session.workdir.string() << "\n\n";
    return;
  }
  const std::string typed(*ctx.args);
  // Joining with an absolute path drops the left side: from /a/b, "../c" leads to /a/c (links
  // aside) while "/tmp" stays /tmp. The target must exist, and failure arrives in ec instead of as
  // an exception.
  std::error_code ec;
  // A relative path starts from the session's folder.
  std::filesystem::path path = std::filesystem::canonical(ctx.session.workdir / typed, ec);
  if (ec) {
    ctx.out << kRed << "Cannot find directory:" << kReset << " " << typed << "\n\n";
    return;
  }
  // Needed because the previous step also accepts plain files. A failed status query gives false
  // too and ends in the same message.
  if (!std::filesystem::is_directory(path, ec)) {
    ctx.out << kRed << "Not a directory:" << kReset << " " << typed << "\n\n";
    return;
  }
  // Nothing in the session or services is touched before this point, so a rejected path leaves the
  // current folder and its commands in force.
  ctx.session.workdir = path;
  auto registry = std::make_shared<skills::SkillRegistry>(skills::SkillRegistry::load(path));
  // Counted before the move below, which leaves this pointer null.
  const size_t skill_count = registry->entries().size();
  ctx.services.skills = skills::skill_source(std::move(registry));
  auto loaded = commands::load_file_commands(path);
  ctx.services.file_commands = loaded.source;
  const size_t command_count = loaded.source.list ? loaded.source.list().size() : 0;
  ctx.out << kGreen << "Working directory set to:" << kReset << " "
          << fmt::format("{} ({} skills, {} commands loaded)", path.string(), skill_count, command_count) << "\n\n";
}

// An empty runner brings back the built-in handling in run.
void set_runner(Runner runner) {
  std::lock_guard l(g_mutex);
  g_runner = std::move(runner);
}

Result<bool> run(Context& context, std::string_view line) {
  Runner r;
  {
    std::lock_guard l(g_mutex);
    // Calling a copy after the lock is released lets a runner call set_runner or run itself
    // without deadlocking on the non-recursive mutex.
    r = g_runner;
  }
  if (r) return r(context, line);
  static const config::LoadedConfig kNoConfig{};
  // The file-defined commands of the working folder, loaded at the first
  // slash command; what the load has to say goes with that command's output.
  static std::once_flag file_commands_loaded;
  // If the load throws, the flag stays unset and the next slash command tries again. After a
  // success, a changed engine folder does not trigger another load here.
  std::call_once(file_commands_loaded, [&context] {
    auto loaded = commands::load_file_commands(context.engine.workdir());
    services().file_commands = loaded.source;
    for (const auto& notice : loaded.registry->notices()) util::print_err(tui::visible(notice) + "\n");
  });
  // Set anew on every call, since the lambda refers to this call's context and must not be used
  // once that is gone. The else branch clears whatever an earlier call left behind.
  if (context.run_turn)
    services().run_turn = [&context](engine::Engine&, session::Session&) { return context.run_turn(); };
  else
    services().run_turn = nullptr;
  services().read_answer = context.read_answer;
  ensure_skills(context.loaded ? context.loaded->workdir : std::filesystem::current_path());
  util::StdStreams std_streams;
  commands::CommandContext ctx{context.engine, context.session, context.loaded ? *context.loaded : kNoConfig,
                               services(), std_streams.out, std_streams.err};
  ctx.keys = context.keys;
  ctx.screen = context.screen;
  auto result = commands::handle_cmd(ctx, line);
  // Pushes out buffered text before the caller gets the result, so its own later output cannot
  // overtake it.
  std::fflush(stdout);
  std::fflush(stderr);
  return result;
}

std::string transcript_line(std::string_view line) { return commands::transcript_line(line); }

void set_completer(Completer completer) {
  std::lock_guard l(g_mutex);
  g_completer = std::move(completer);
}

std::vector<CommandMatch> complete(std::string_view line, const std::filesystem::path& cwd) {
  Completer c;
  {
    std::lock_guard l(g_mutex);
    c = g_completer;
  }
  if (c) return c(line, cwd);
  // Completion may be asked for before any command has run, so the skills cannot be assumed to be
  // loaded.
  ensure_skills(cwd);
  std::string workdir = cwd.string();
  std::vector<CommandMatch> out;
  for (auto& m : commands::completion::complete({line, services().skills, workdir}))
    out.push_back({m.name, m.description});
  return out;
}

// Has no replaceable hook and loads nothing, unlike complete; the candidates keep the order in
// which the palette returns them.
std::vector<CommandMatch> palette_candidates(std::string_view query) {
  std::vector<CommandMatch> out;
  for (auto& e : commands::palette::candidates(query)) out.push_back({e.name, e.description});
  return out;
}

}  // namespace vek::repl::slash
