/*
 * Holds the table of slash commands and carries a typed line to whatever answers it. handle_cmd()
 * puts filters around the output streams and calls dispatch(), which tries a dropped file, then a
 * built-in, then a skill, then a file command, and otherwise prints an unknown-command error.
 * Handlers get their input and services through the CommandContext, whose args and command are set
 * before they run. Several paths add a user message to the session and then start a turn, in that
 * order. The same table tells transcript_line() which words to mask.
 */
#include "commands/registry.hpp"

#include <cctype>
#include <charconv>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include "commands/builtin.hpp"
#include "tui/visible_stream.hpp"
#include "engine/engine.hpp"
#include "commands/memory_cmds.hpp"
#include "relay/control.hpp"
#include "relay/orchestrator.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::commands {

namespace {

Result<bool> cmd_mcp(CommandContext& ctx) {
  if (ctx.services.mcp) return ctx.services.mcp(ctx);
  // ctx.command holds the table's name here, because dispatch() sets it before calling the
  // handler.
  return not_available(ctx, ctx.command);
}

// /remote-vek [name]: starts the phone relay for this session and waits for
// its address; never asks the REPL to quit.
Result<bool> cmd_remote_vek(CommandContext& ctx) {
  relay::handle_remote_vek(ctx.session.workdir, ctx.args, ctx.out, ctx.err);
  return false;
}

// /orchestrator [status|stop|pane <target> <provider>].
Result<bool> cmd_orchestrator(CommandContext& ctx) {
  relay::orchestrator::command(ctx.args, ctx.out, ctx.err);
  return false;
}

// The built-in commands in their listing order. The palettes sort by name
// themselves; dispatch only needs each word to be unique.
std::vector<CommandDescriptor> make_table() {
  using V = std::vector<std::string_view>;
  // A row is the command's word, its aliases, the description and the handler. Two rows also say
  // where a secret begins, which transcript_line() reads: /mcp from the third argument word, but
  // only after "auth", and /switch from the second whatever the first is. A new command that takes
  // a key or token needs these fields too, or its line is returned unmasked.
  return {
      {"/add-dir", {}, "Add a directory to the session", cmd_add_dir},
      {"/advisor", {}, "Get AI advice", cmd_advisor},
      {"/agents", {}, "List active subagent sessions and worktrees", cmd_agents},
      {"/auto-route", V{"/ar"}, "Test providers live, switch to best  e.g. /auto-route next", cmd_auto_route},
      {"/bughunter", {}, "Bug hunting assistant", cmd_bughunter},
      {"/clear", {}, "Clear the terminal screen", cmd_clear},
      {"/commit", {}, "Commit changes", cmd_commit},
      {"/compact", {}, "Compact the session history", cmd_compact},
      {"/computer", {}, "Control the guarded Computer Use session", cmd_computer},
      {"/config", {}, "Show current configuration", cmd_config},
      {"/context", {}, "Show token usage and prompt-cache stats for the last turn", cmd_context},
      {"/copy", {}, "Copy session content to clipboard", cmd_copy},
      {"/defaults", {}, "Manage session defaults", cmd_defaults},
      {"/detect", {}, "Test all configured models against their APIs", cmd_detect},
      {"/diff", {}, "Show git diff", cmd_diff},
      {"/distill", {}, "Distill captured turns into a durable memory note (requires [memory])",
       memory::cmd_distill},
      {"/doctor", {}, "Run gate self-tests and diagnostics", cmd_doctor},
      {"/events", {}, "Filter session log by event kind: /events [N] [--type=<kind>]", cmd_events},
      {"/exit", V{"/quit"}, "Exit the REPL", cmd_exit},
      {"/export", {}, "Export session to file", cmd_export},
      {"/format", {}, "Show/set structured output: text|json|schema <json> (PLAN12 10.14)", cmd_format},
      {"/help", V{"/h", "/?"}, "Show help information", cmd_help},
      {"/insights", {}, "Show observability toggles + live usage (Insights section)", cmd_insights},
      {"/login", {}, "Show login help", cmd_login},
      {"/mcp", {}, "Manage MCP servers (list/add/remove/test/auth/refresh/restart/enable/disable)", cmd_mcp, 3, "auth"},
      {"/memory", {}, "Inspect and control local memory", memory::cmd_memory},
      {"/mode", {}, "Cycle or set agent mode (ask/build/plan-readonly/debug/review/fast-local/yolo)", cmd_mode},
      {"/model", {}, "Switch AI model", cmd_model},
      {"/monitor", {}, "List background monitors (or: /monitor cancel <id>)", cmd_monitor},
      {"/orchestrator", V{"/orch"},
       "Start orchestrator server; explicit pane commands use /orch pane <target> <provider>", cmd_orchestrator},
      {"/permissions", {}, "Manage permissions", cmd_permissions},
      {"/plan", {}, "Create or manage plans", cmd_plan},
      {"/preset", {}, "List or apply a named request-control bundle (PLAN12 10.15)", cmd_preset},
      {"/providers", {}, "Show available AI providers", cmd_providers},
      {"/reasoning", {}, "Show/set reasoning display (off|summary|full) + effort (PLAN10)", cmd_reasoning},
      {"/recap", {}, "Generate an away-summary recap of recent conversation", cmd_recap},
      {"/remote-vek", V{"/remote"}, "Manage remote Vek instances", cmd_remote_vek},
      {"/request", V{"/req"}, "Show the resolved provider-neutral request controls (PLAN12 10.18)", cmd_request},
      {"/review", {}, "Review code or changes", cmd_review},
      {"/rewind", {}, "List or restore checkpoints (no args = list, N = restore)", cmd_rewind},
      {"/sampling", {}, "Show/set sampling: temperature, top_p, top_k, presence_penalty (PLAN12 10.11)", cmd_sampling},
      {"/session", {}, "Manage session state (save/list/delete/rename/tag/archive/fork/search)", cmd_session},
      {"/settings", {}, "Open modular settings options", cmd_settings},
      {"/skills", {}, "Show available skills", cmd_skills},
      {"/switch", V{"/use"}, "Switch provider  e.g. /switch cloud-gemma4  (run /models to list)", cmd_switch, 2},
      {"/toolchoice", {}, "Show/set tool invocation: none|auto|required|<tool-name> (PLAN12 10.13)", cmd_toolchoice},
      {"/tools", {}, "Show available tools", cmd_tools},
      {"/trace", {}, "Show last N session log events (or: /trace bundle)", cmd_trace},
      {"/undo", {}, "Undo last action", cmd_undo},
      {"/why-model", {}, "Show the last auto-route model decision and why", cmd_why_model},
  };
}

// 4 MiB; a dropped file that cannot be read within this limit ends the command with an error.
constexpr std::uint64_t kMaxDroppedFileBytes = 4ull << 20;

void print_usage_block(CommandContext& ctx, std::string_view kind, std::string_view name,
                       std::string_view description, const std::filesystem::path& path, std::string_view usage) {
  line(ctx.out, fmt::format("{} /{}", yellow(kind), name));
  line(ctx.out, fmt::format("  {}", description));
  line(ctx.out, fmt::format("  Path: {}", path.string()));
  line(ctx.out, fmt::format("  Usage: /{} {}", name, usage));
  line(ctx.out, "");
}

void turn_or_print(CommandContext& ctx) {
  // The error is printed and not passed on, so callers go on to return false as after a successful
  // turn.
  if (auto r = run_turn(ctx); !r) print_error(ctx.out, r.error());
}

// A path dragged into the terminal (spaces written as "\ ") naming a file.
std::optional<Result<bool>> try_dropped_file(CommandContext& ctx, std::string_view line_text) {
  std::string candidate;
  candidate.reserve(line_text.size());
  for (size_t i = 0; i < line_text.size(); ++i) {
    if (line_text[i] == '\\' && i + 1 < line_text.size() && line_text[i + 1] == ' ') {
      candidate += ' ';
      ++i;
    } else {
      candidate += line_text[i];
    }
  }
  struct stat st {};
  // nullopt means the line is no dropped file and dispatch() should go on, while a Result ends the
  // dispatch. The entire line has to name a regular file; stat follows links, and a folder such as
  // "/tmp" is turned down here and treated as a command word.
  if (candidate.empty() || ::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  line(ctx.out, fmt::format("{} {}", green("Detected file drop:"), candidate));
  auto text = util::read_text_file(candidate, kMaxDroppedFileBytes);
  if (!text) return Unexpected(Error::cli(fmt::format("cannot read dropped file: {}", text.error().display())));
  ctx.session.push_user(fmt::format(
      "I have dropped the file `{}` into the chat. Its content is:\n\n```\n{}\n```\n\n"
      "Please acknowledge this file and help me with any questions I have about it.",
      candidate, *text));
  turn_or_print(ctx);
  return false;
}

Result<bool> skill_fallback(CommandContext& ctx, std::string_view word) {
  // Drops the leading "/". The min keeps an empty word from making substr throw.
  std::string_view name = word.substr(std::min<size_t>(1, word.size()));
  // Skills are asked before file commands, so a skill hides a file command of the same name.
  if (auto skill = find_skill(ctx.services.skills, name)) {
    const auto& skills = ctx.services.skills;
    // Both hooks must be set and the skill must have a folder before it can run as a command;
    // otherwise its text is used as instructions for the model.
    if (skills.is_command && skills.run_command && skill->path.has_parent_path() && skills.is_command(*skill)) {
      // The command may read the conversation from disk; a failed save is not reported.
      if (ctx.services.save_session) {
        // A save hook takes the place of the default sessions folder, so only one of the two
        // writes.
        ctx.services.save_session(ctx.session);
      } else if (auto dir = session::storage::sessions_dir()) {
        (void)session::storage::save_to_dir(ctx.session, *dir);
      }
      if (auto r = skills.run_command(*skill, ctx.args); !r) print_error(ctx.out, r.error());
      return false;
    }
    // Arguments are what start a turn. Without them the user just sees the usage block, and the
    // session stays as it was.
    if (ctx.args) {
      if (!skills.read_body) return Unexpected(Error::cli(fmt::format("cannot read: {}", skill->path.string())));
      auto body = skills.read_body(*skill);
      // A skill body that cannot be read is returned as an error before anything is added to the
      // session.
      if (!body) return Unexpected(Error::cli(fmt::format("cannot read: {}", skill->path.string())));
      ctx.session.push_user(fmt::format(
          "Use the skill `{}` from `{}`.\nFollow these skill instructions exactly:\n\n{}\n\nUser request:\n{}",
          skill->name, skill->path.string(), *body, *ctx.args));
      turn_or_print(ctx);
      return false;
    }
    print_usage_block(ctx, "Skill:", skill->name, skill->description, skill->path, "<request>");
    return false;
  }
  if (auto command = find_file_command(ctx.services.file_commands, name)) {
    if (ctx.args) {
      ctx.session.push_user(render_file_command(*command, *ctx.args));
      turn_or_print(ctx);
      return false;
    }
    print_usage_block(ctx, "Command:", command->name, command->description, command->path, "<arguments>");
    return false;
  }
  // An unknown word is printed as an error, yet the call itself returns false and not a failure.
  print_error(ctx.out, Error::cli(fmt::format("unknown command: {} (try /help)", word)));
  return false;
}

}  // namespace

// Returns a view into `s`, so the text must outlive it. space_at() gives the byte length of the
// white space at a position, or 0 for none, which lets a single space be several bytes long.
std::string_view trim_ws(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = util::utf8::space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  s.remove_prefix(b);
  // Trailing white space: walk forward, remembering where the last run began.
  size_t end = s.size(), i = 0, run = std::string_view::npos;
  // Going forward avoids having to recognise a multi-byte space from its last byte. For "a b  "
  // the run noted at 1 is cleared by "b", and the one noted at 3 lasts to the end, so three bytes
  // are kept. Text that is all white space was already emptied by the loop above.
  while (i < s.size()) {
    size_t n = util::utf8::space_at(s, i);
    if (n > 0) {
      if (run == std::string_view::npos) run = i;
      i += n;
    } else {
      run = std::string_view::npos;
      ++i;
    }
  }
  if (run != std::string_view::npos) end = run;
  return s.substr(0, end);
}

// Exact and case-sensitive, for the name as for the aliases.
bool CommandDescriptor::matches(std::string_view word) const {
  if (word == name) return true;
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

const std::vector<CommandDescriptor>& builtin_commands() {
  // Built on the first call and kept for the rest of the program, so pointers from find_command()
  // and views into the rows stay valid.
  static const std::vector<CommandDescriptor> table = make_table();
  return table;
}

const CommandDescriptor* find_command(std::string_view word) {
  // The first matching row wins, so an alias repeated further down would not be reached.
  for (const auto& d : builtin_commands())
    if (d.matches(word)) return &d;
  return nullptr;
}

// Both parts are views into `line_text`. "/rewind  2 " gives "/rewind" and "2", and "/rewind "
// gives no arguments at all instead of empty ones. A line that begins with white space gives an
// empty word.
std::pair<std::string_view, std::optional<std::string_view>> split_cmd(std::string_view line_text) {
  for (size_t i = 0; i < line_text.size(); ++i) {
    size_t n = util::utf8::space_at(line_text, i);
    if (n == 0) continue;
    std::string_view rest = trim_ws(line_text.substr(i + n));
    if (rest.empty()) return {line_text.substr(0, i), std::nullopt};
    return {line_text.substr(0, i), rest};
  }
  return {line_text, std::nullopt};
}

namespace {

Result<bool> dispatch(CommandContext& ctx, std::string_view line_text) {
  // Tried first because an absolute path begins with "/" just as a command does; looked up as a
  // command, a dropped file would end as an unknown word.
  if (auto dropped = try_dropped_file(ctx, line_text)) return *dropped;
  auto [word, args] = split_cmd(line_text);
  ctx.args = args;
  if (const auto* d = find_command(word)) {
    // The primary name, whatever was typed: "/quit" arrives here as "/exit".
    ctx.command = d->name;
    return d->handler(ctx);
  }
  // Cleared so that a name left in the context does not pass for the command of this line.
  ctx.command = {};
  return skill_fallback(ctx, word);
}

}  // namespace

Result<bool> handle_cmd(CommandContext& ctx, std::string_view line_text) {
  // The one place where every command's output passes the visible-controls
  // filter: what commands print holds texts from configuration, files,
  // servers and models, and only our own colours may reach the terminal.
  // A picker's frames go to `screen`, which also lets through the few
  // sequences frames are drawn with.
  using tui::ControlFilter;
  // Without a screen of its own the caller gets a picker's frames on the normal output.
  std::ostream& screen_target = ctx.screen ? *ctx.screen : ctx.out;
  // The filters sit on the callers' stream buffers, so the new streams write to the same targets
  // without changing the callers' streams.
  tui::VisibleStreamBuf out_buf(ctx.out.rdbuf(), ControlFilter::Allow::Colours);
  tui::VisibleStreamBuf err_buf(ctx.err.rdbuf(), ControlFilter::Allow::Colours);
  tui::VisibleStreamBuf screen_buf(screen_target.rdbuf(), ControlFilter::Allow::Screen);
  std::ostream out(&out_buf), err(&err_buf), screen(&screen_buf);
  CommandContext filtered{ctx.engine, ctx.session, ctx.config, ctx.services, out, err};
  filtered.keys = ctx.keys;
  // Handlers thus get a screen that is not null even when the caller set none.
  filtered.screen = &screen;
  auto result = dispatch(filtered, line_text);
  // The handlers saw only the inner context, so what dispatch() noted there is copied back for the
  // caller, also when the command failed.
  ctx.args = filtered.args;
  ctx.command = filtered.command;
  // The streams and their filters are locals, so they are flushed before they go out of scope.
  out.flush();
  err.flush();
  screen.flush();
  return result;
}

std::string transcript_line(std::string_view line_text) {
  auto [word, args] = split_cmd(line_text);
  const auto* d = find_command(word);
  // An unknown word, a command without secrets or a line without arguments is returned as typed.
  // The lookup goes through find_command(), so "/use" is masked just like "/switch".
  if (!d || d->secret_from_word == 0 || !args) return std::string(line_text);
  // Where the row names a subcommand, the first argument must equal it exactly: "/mcp list a b"
  // stays readable, while "/mcp auth a b" goes on to be masked.
  if (!d->secret_subcommand.empty()) {
    std::string_view first = *args;
    size_t end = 0;
    while (end < first.size() && util::utf8::space_at(first, end) == 0) ++end;
    if (first.substr(0, end) != d->secret_subcommand) return std::string(line_text);
  }
  // Keep everything up to the first secret word, mask the rest whole.
  std::string_view rest = *args;
  size_t pos = 0;
  // Skips the words before the secret together with the white space after them. For /mcp with
  // "auth srv tok en" two words are skipped and pos ends at 9, where "tok en" begins.
  for (unsigned w = 1; w < d->secret_from_word; ++w) {
    while (pos < rest.size() && util::utf8::space_at(rest, pos) == 0) ++pos;  // the word
    while (pos < rest.size()) {
      size_t n = util::utf8::space_at(rest, pos);
      if (n == 0) break;
      pos += n;
    }
  }
  // The line ends before the secret's place, so there is nothing to mask.
  if (pos >= rest.size()) return std::string(line_text);
  // The pointer difference works because split_cmd() and trim_ws() only narrow the view and do not
  // copy; `rest` still points into `line_text`.
  size_t args_at = static_cast<size_t>(rest.data() - line_text.data());
  // The mask has a fixed length, so it does not show how long the secret was.
  return std::string(line_text.substr(0, args_at + pos)) + "********";
}

std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Removes terminal sequences of the form ESC, "[", parameters and a final byte from 0x40 to
    // 0x7e: "\x1b[33mhi\x1b[0m" becomes "hi". A sequence that is never finished takes the rest of
    // the text with it, and an ESC without "[" is kept.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;  // the final byte is skipped by the loop step
      continue;
    }
    out += text[i];
  }
  return out;
}

void print_error(std::ostream& os, const Error& error) {
  os << red(fmt::format("error: {}", error.display())) << '\n';
}

Result<bool> not_available(CommandContext& ctx, std::string_view command) {
  line(ctx.out, yellow(fmt::format("`{}` is not available yet in this build", command)));
  return false;
}

Result<void> run_turn(CommandContext& ctx) {
  // A turn service replaces the engine's own turn completely; the line end below is then not
  // written either.
  if (ctx.services.run_turn) return ctx.services.run_turn(ctx.engine, ctx.session);
  auto turn = ctx.engine.run_turn(ctx.session);
  // A turn in line mode ends on its completion line without a line end (a
  // prompt's loop ends it); what the command prints next goes below it.
  ctx.engine.console().write_out("\r\n");
  return turn;
}

// --- sources

std::vector<SkillEntry> list_skills(const SkillSource& skills) {
  // Calling an empty std::function would throw, so a source without a list function counts as
  // having no skills.
  return skills.list ? skills.list() : std::vector<SkillEntry>{};
}

std::optional<SkillEntry> find_skill(const SkillSource& skills, std::string_view name) {
  // The list is fetched anew on each lookup and ends with the loop, so the match is returned as a
  // copy and not as a pointer. Unlike the prefix search, this compares case exactly.
  for (auto& s : list_skills(skills))
    if (s.name == name) return s;
  return std::nullopt;
}

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::vector<SkillEntry> skill_prefix_matches(const SkillSource& skills, std::string_view prefix) {
  std::vector<SkillEntry> out;
  for (auto& s : list_skills(skills)) {
    // Needed before the loop below, which indexes the name up to the prefix's length.
    if (s.name.size() < prefix.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < prefix.size() && ok; ++i) ok = lower_ascii(s.name[i]) == lower_ascii(prefix[i]);
    if (ok) out.push_back(std::move(s));
  }
  return out;
}

std::optional<FileCommand> find_file_command(const FileCommandSource& commands, std::string_view name) {
  if (!commands.list) return std::nullopt;
  for (auto& c : commands.list())
    if (c.name == name) return c;
  return std::nullopt;
}

// One pass over the body: "$ARGUMENTS" takes the argument text and "$N" (the
// whole run of digits, so "$10" is the eleventh word) the N-th word counted
// from 0. A placeholder without a word stays; the inserted text is never
// scanned again, so arguments that contain "$0" stay as typed.
std::string render_file_command(const FileCommand& command, std::string_view args) {
  constexpr std::string_view kPlaceholder = "$ARGUMENTS";
  std::vector<std::string_view> words;
  for (size_t i = 0; i < args.size();) {
    while (i < args.size() && std::isspace(static_cast<unsigned char>(args[i]))) ++i;
    size_t start = i;
    while (i < args.size() && !std::isspace(static_cast<unsigned char>(args[i]))) ++i;
    // Trailing white space leaves an empty piece, which must not count as a word.
    if (i > start) words.push_back(args.substr(start, i - start));
  }
  std::string out;
  std::string_view body = command.body;
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '$' && body.substr(i).starts_with(kPlaceholder)) {
      // Inserts the argument text whole, with its inner spacing, and not the words joined again.
      out.append(args);
      i += kPlaceholder.size();
      continue;
    }
    if (body[i] == '$' && i + 1 < body.size() && std::isdigit(static_cast<unsigned char>(body[i + 1]))) {
      size_t end = i + 1;
      while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
      std::string_view digits = body.substr(i + 1, end - i - 1);
      size_t index = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // A number too large for size_t fails in from_chars and is treated like one without a word.
      // With the arguments "a b", "$1 $0 $2" becomes "b a $2".
      if (ec == std::errc() && index < words.size()) {
        out.append(words[index]);
      } else {
        out.append(body.substr(i, end - i));
      }
      // Continues after the digits in the body, not in the output, which is what keeps inserted
      // text from being scanned.
      i = end;
      continue;
    }
    out.push_back(body[i++]);
  }
  return out;
}

}  // namespace vek::commands
