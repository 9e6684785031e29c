/*
 * Carries out /memory and /distill on the memory settings, the note files and the runtime held by
 * the engine. Setting changes go through persist, which writes the user's configuration file first
 * and then replaces the engine's runtime. The note commands write or move files below the
 * runtime's root and then refresh that runtime. Distillation gathers captured turns not yet used,
 * has the model summarise them, and stores a compaction record and a note under one time stamp.
 * Most failures are printed as a line in the output instead of being returned as errors.
 */
#include "commands/memory_cmds.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/builtin.hpp"
#include "config/merge.hpp"
#include "config/writers.hpp"
#include "engine/engine.hpp"
#include "memory/backends.hpp"
#include "memory/runtime.hpp"
#include "memory/store.hpp"
#include "provider/provider.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::memory {

namespace fs = std::filesystem;
using commands::CommandContext;
using commands::cyan;
using commands::green;
using commands::line;
using commands::red;
using commands::yellow;

namespace {

// Milliseconds since the epoch, used to build note ids and distillation stamps. A clock set before
// the epoch gives 0, as a negative count would wrap to a huge unsigned value.
std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Null when the engine has no memory or holds another kind of MemorySeam; callers report both as
// disabled. The returned pointer shares ownership, so the runtime stays alive for as long as the
// caller holds it.
std::shared_ptr<MemoryRuntime> runtime_of(CommandContext& ctx) {
  return std::dynamic_pointer_cast<MemoryRuntime>(ctx.engine.memory());
}

// Puts one space between words, whatever separated them in the input. With "remember buy milk"
// split into words and from = 1 it gives "buy milk"; a start past the end gives an empty string.
std::string join(const std::vector<std::string_view>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A missing word and an unknown one both give nullopt, so callers can show their usage line for
// either. Matching is exact: "ON" is not accepted.
std::optional<bool> parse_bool(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  if (*word == "1" || *word == "on" || *word == "true") return true;
  if (*word == "0" || *word == "off" || *word == "false") return false;
  return std::nullopt;
}

// The memory settings to edit: the running section with what the user's own
// configuration file says about memory over it.
config::MemoryConfig current(CommandContext& ctx) {
  // Works on a copy, so the running configuration stays as it is. If the file cannot be located or
  // read, or has no memory section, the running values are returned without a message.
  config::AppConfig copy = ctx.config.config;
  auto file = config::overlay_file(ctx.config, false);
  if (file) {
    if (auto stored = config::read_overlay(*file); stored && stored->memory) {
      // Only the memory section is carried over; whatever else the file sets must not be merged in
      // here.
      config::PartialAppConfig only;
      only.memory = stored->memory;
      config::apply_partial(copy, std::move(only));
    }
  }
  return copy.memory;
}

// When opening fails or yields no runtime, the engine is given a null pointer, and the commands
// that need a runtime then answer that memory is disabled.
void reopen(CommandContext& ctx, const config::MemoryConfig& section) {
  auto rt = MemoryRuntime::open(section);
  ctx.engine.set_memory(rt && *rt ? std::shared_ptr<engine::MemorySeam>(*rt) : nullptr);
}

// Stores the changed memory values in the user's own configuration file
// (read, changed and written back atomically, so values of other layers are
// never copied into it), then opens a runtime for the edited section.
bool persist(CommandContext& ctx, const config::MemoryConfig& edited,
             const std::function<void(config::PartialMemoryConfig&)>& change) {
  // Every failure returns before reopen, so the engine keeps its present runtime when the change
  // could not be stored. The same change has to be made twice by the caller: in edited, which the
  // new runtime is opened with, and through change, which alters the stored values.
  auto file = config::overlay_file(ctx.config, false);
  if (!file) {
    line(ctx.out, red("Cannot determine ~/.vek/config.toml"));
    return false;
  }
  auto stored = config::read_overlay(*file);
  if (!stored) {
    line(ctx.out, red(fmt::format("Failed to save memory config: {}", stored.error().display())));
    return false;
  }
  // A file that says nothing about memory gets an empty section first, as change needs one to
  // write to.
  if (!stored->memory) stored->memory.emplace();
  change(*stored->memory);
  if (auto w = config::write_overlay(*file, *stored); !w) {
    line(ctx.out, red(fmt::format("Failed to save memory config: {}", w.error().display())));
    return false;
  }
  reopen(ctx, edited);
  line(ctx.out, green(fmt::format("Memory config saved to {}", file->target.string())));
  return true;
}

// Indexing adds the backend if the map lacks it; for one already there only the enabled flag
// changes and its other values stay.
void set_backend(config::PartialMemoryConfig& m, const std::string& name, bool on) {
  if (!m.backends) m.backends.emplace();
  (*m.backends)[name].enabled = on;
}

void status(CommandContext& ctx) {
  auto c = current(ctx);
  line(ctx.out, cyan("Memory system health check"));
  line(ctx.out, fmt::format("enabled={} capture={} inject={}", c.enabled, c.capture, c.inject));
  line(ctx.out, fmt::format("root={}", c.paths.root.string()));
  // The runtime is looked up apart from the settings, so enabled=true can stand next to
  // runtime=off, for example after the runtime failed to open.
  auto rt = runtime_of(ctx);
  line(ctx.out, rt ? fmt::format("runtime=up cached_notes={}", rt->cached_notes().size())
                   : std::string("runtime=off cached_notes=0"));
  auto manifests = backends::manifest::load(c.paths.root, c);
  for (const auto& h : backends::health(c.paths.root, manifests))
    line(ctx.out, fmt::format("{:<16} {:<8} {:<4} {}", h.id, h.kind, h.up ? "ok" : "down", h.detail));
}

void remember(CommandContext& ctx, const std::string& text) {
  auto rt = runtime_of(ctx);
  if (!rt) return line(ctx.out, red("Memory is disabled."));
  if (blank(text)) return line(ctx.out, red("Use /memory remember <text>"));
  // The id also names the file: a note written at 1700000000000 is "note-1700000000000", the id
  // that forget and edit take.
  Note note{fmt::format("note-{}", now_ms()), "explicit_note", {}, "", text};
  note.created = fmt::format("t-{}", now_ms());
  if (auto w = Note::write(note, rt->root() / paths::kNotes); !w)
    return line(ctx.out, red(fmt::format("Remember failed: {}", w.error().display())));
  rt->refresh();
  line(ctx.out, green(fmt::format("Remembered {}.", note.id)));
}

void recall_cmd(CommandContext& ctx, const std::string& query) {
  auto c = current(ctx);
  // Searches below the configured root and needs no runtime, so it also answers while memory is
  // off. A limit of 0 for injection still allows one hit here.
  auto hits = backends::recall(c.paths.root, c, query, std::max<std::uint64_t>(c.inject_limit, 1));
  if (hits.empty()) return line(ctx.out, yellow("No memory hits."));
  for (const auto& h : hits) line(ctx.out, fmt::format("[{}:{}:{}] {}", h.score, h.source, h.id, h.text));
}

void forget(CommandContext& ctx, std::optional<std::string_view> id) {
  auto rt = runtime_of(ctx);
  if (!rt) return line(ctx.out, red("Memory is disabled."));
  if (!id) return line(ctx.out, red("Use /memory forget <id>"));
  std::string name = std::string(*id) + ".toml";
  fs::path file = rt->root() / paths::kNotes / name;
  // The trash takes a missing path as done; forgetting a note that is not
  // there is reported.
  std::error_code ec;
  // The order matters: the name is checked before the disk is touched, then existence, and only
  // then is the file moved. symlink_status does not follow links, so a link whose target is gone
  // can still be forgotten.
  Result<void> r = !util::is_plain_name(name)                  ? Result<void>(Unexpected(Error::io_errno(EINVAL)))
                   : !fs::exists(fs::symlink_status(file, ec)) ? Result<void>(Unexpected(Error::io_errno(ENOENT)))
                                                                : util::trash::move_to_trash(file);
  if (!r) return line(ctx.out, red(fmt::format("Forget failed: {}", r.error().display())));
  rt->refresh();
  line(ctx.out, green(fmt::format("Forgot {} (moved to Trash).", *id)));
}

void edit(CommandContext& ctx, std::optional<std::string_view> id, const std::string& text) {
  auto rt = runtime_of(ctx);
  if (!rt) return line(ctx.out, red("Memory is disabled."));
  if (!id || blank(text)) return line(ctx.out, red("Use /memory edit <id> <new text>"));
  std::string name = std::string(*id) + ".toml";
  fs::path dir = rt->root() / paths::kNotes;
  std::error_code ec;
  // The error code overload keeps a file system error from throwing; such a note counts as not
  // found.
  if (!util::is_plain_name(name) || !fs::exists(dir / name, ec))
    return line(ctx.out, red(fmt::format("No note {}.", *id)));
  // Starting from the stored note keeps its other fields, such as the creation mark. If it cannot
  // be read, an empty note takes its place, and id and body are set in either case.
  Note note = Note::read(dir / name).value_or(Note{});
  note.id = std::string(*id);
  note.body = text;
  if (auto w = Note::write(note, dir); !w)
    return line(ctx.out, red(fmt::format("Edit failed: {}", w.error().display())));
  rt->refresh();
  line(ctx.out, green(fmt::format("Edited {}.", *id)));
}

}  // namespace

// Without arguments this is "status". A first word that matches no subcommand is taken as a
// backend name by the last branch, so a new subcommand has to be tested before it.
Result<bool> cmd_memory(CommandContext& ctx) {
  auto words = commands::words_of(ctx.args);
  std::string_view first = words.empty() ? std::string_view("status") : words[0];
  std::optional<std::string_view> second = words.size() > 1 ? std::optional(words[1]) : std::nullopt;
  if (first == "status") {
    status(ctx);
  } else if (first == "on" || first == "off") {
    bool on = first == "on";
    auto c = current(ctx);
    c.enabled = on;
    // Switching on also turns on capture, injection and the local backend. Switching off clears
    // only the main flag and leaves the other stored values untouched.
    if (on) {
      c.capture = c.inject = true;
      c.backends["local"].enabled = true;
    }
    (void)persist(ctx, c, [on](config::PartialMemoryConfig& m) {
      // Repeats on the stored section what was done to c above; the two have to stay in step, or
      // the running memory and the file would differ.
      m.enabled = on;
      if (on) {
        m.capture = true;
        m.inject = true;
        set_backend(m, "local", true);
      }
    });
  } else if (first == "inject" || first == "capture") {
    auto on = parse_bool(second);
    if (!on) {
      line(ctx.out, red("Use on|off"));
      return false;
    }
    auto c = current(ctx);
    bool inject = first == "inject";
    (inject ? c.inject : c.capture) = *on;
    (void)persist(ctx, c, [&](config::PartialMemoryConfig& m) { (inject ? m.inject : m.capture) = *on; });
  } else if (first == "reload") {
    reopen(ctx, ctx.config.config.memory);
    line(ctx.out, green("Memory runtime reloaded."));
  } else if (first == "remember") {
    remember(ctx, join(words, 1));
  } else if (first == "recall") {
    recall_cmd(ctx, join(words, 1));
  } else if (first == "forget") {
    forget(ctx, second);
  } else if (first == "edit") {
    edit(ctx, second, join(words, 2));
  } else if (first == "compact" || first == "distill") {
    return cmd_distill(ctx);
  } else {
    // A mistyped subcommand ends up here too, and gets this usage line unless an on/off word
    // follows it.
    auto on = parse_bool(second);
    if (!on) {
      line(ctx.out, red("Use /memory <backend> on|off"));
      return false;
    }
    auto c = current(ctx);
    std::string name(first);
    c.backends[name].enabled = *on;
    (void)persist(ctx, c, [&](config::PartialMemoryConfig& m) { set_backend(m, name, *on); });
  }
  return false;
}

// ---- distillation ----

std::vector<distill::Turn> distill::undistilled_turns(const fs::path& root) {
  // The compaction records tell which turn files were used already, so a turn stops being offered
  // once write_outputs has recorded its name.
  auto consumed = compact::distilled_filenames(root / paths::kCompactions);
  std::vector<Turn> out;
  for (const auto& path : list_files(root / paths::kTurns)) {
    std::string name = path.filename().string();
    if (!util::utf8::valid(name) || consumed.count(name)) continue;
    // A file that cannot be read is passed over without being marked as used, so a later run can
    // still pick it up.
    auto text = read_text(path);
    if (!text) continue;
    out.push_back(Turn{std::move(name), std::move(*text)});
  }
  return out;
}

std::string distill::build_prompt(const std::vector<std::string>& bodies) {
  std::string joined;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The separator stands only between bodies: "a" and "b" become "a", a line of three dashes,
    // then "b".
    if (i) joined += "\n---\n";
    joined += bodies[i];
  }
  return "Distill the following captured conversation turns into a single concise durable note: capture the key "
         "facts, decisions, names, and identifiers the user will need later. Output ONLY the note body \u2014 no "
         "preamble, no headings.\n\n" +
         joined;
}

// One stamp ties the two outputs together: with 42 the compaction is written under 42 and the note
// becomes 42.toml with the id "42". The consumed names go into the compaction, where
// undistilled_turns looks for them.
Result<distill::Files> distill::write_outputs(const fs::path& root, const std::string& summary,
                                              const std::vector<std::string>& consumed, std::uint64_t stamp) {
  auto record = compact::write_compaction(root / paths::kCompactions, stamp, summary, consumed);
  if (!record) return Unexpected(record.error());
  std::string id = std::to_string(stamp);
  Note note{id, "project", {"distilled"}, id, summary};
  if (auto w = Note::write(note, root / paths::kNotes); !w) return Unexpected(w.error());
  return Files{*record, root / paths::kNotes / (id + ".toml")};
}

Result<bool> cmd_distill(CommandContext& ctx) {
  auto rt = runtime_of(ctx);
  if (!rt) {
    line(ctx.out, red("Memory is disabled \u2014 enable [memory] to use /distill."));
    return false;
  }
  auto turns = distill::undistilled_turns(rt->root());
  if (turns.empty()) {
    line(ctx.out, yellow("Nothing new to distill \u2014 all captured turns are already distilled."));
    return false;
  }
  // Both lists are filled from the same turns, so the names recorded as consumed are those of the
  // turns sent to the model.
  std::vector<std::string> bodies, names;
  for (auto& t : turns) {
    bodies.push_back(t.body);
    names.push_back(t.file_name);
  }
  // One message serves every failure from here on. Until write_outputs is called nothing has been
  // stored, so a failed request leaves the turns available for another try.
  auto fail = [&] {
    line(ctx.out, red("Distill failed \u2014 model returned no summary or write failed."));
    return false;
  };
  std::vector<provider::ApiMessage> messages{provider::ApiMessage::user_text(distill::build_prompt(bodies))};
  auto rx = ctx.engine.provider().stream("", messages, {}, std::nullopt, std::nullopt);
  if (!rx) return fail();
  std::string summary;
  // Text deltas are joined in the order they arrive and other events are ignored. An error item
  // drops what was gathered so far; Done or the end of the stream ends the loop.
  while (auto item = rx->recv()) {
    if (!*item) return fail();
    if (const auto* t = (*item)->as<provider::Event::TextDelta>()) summary += t->text;
    if ((*item)->as<provider::Event::Done>()) break;
  }
  // Trims the blanks at both ends: for "\n Note. \n" b is 2 and e is 6, which leaves the five
  // characters "Note.". A summary of blanks alone becomes empty and counts as a failure.
  size_t b = summary.find_first_not_of(" \t\r\n"), e = summary.find_last_not_of(" \t\r\n");
  summary = b == std::string::npos ? std::string() : summary.substr(b, e - b + 1);
  if (summary.empty()) return fail();
  auto files = distill::write_outputs(rt->root(), summary, names, now_ms());
  if (!files) return fail();
  // Done only after both files are written. A success by hand also clears the runtime's failure
  // count and lifts the block on automatic distilling.
  rt->refresh();
  rt->distill_failures = 0;
  rt->auto_distill_disabled = false;
  line(ctx.out, green(fmt::format("Distilled {} turn(s) \u2192 {} + {} (recall refreshed).", turns.size(),
                                  files->compaction.string(), files->note.string())));
  return false;
}

}  // namespace vek::memory
