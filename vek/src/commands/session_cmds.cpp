// /session and /recap: the stored conversations of ~/.vek/sessions by word,
// and the away-summary kept per session.

#include <chrono>
#include <ostream>

#include "commands/builtin.hpp"
#include "commands/recap.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "session/library.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"

namespace vek::commands {

namespace {

using Words = std::vector<std::string_view>;

// A coloured label, a space and the plain text, then an empty line.
void say(std::ostream& os, std::string_view colour, std::string_view label, std::string_view text) {
  os << paint(colour, label);
  // An empty text drops the space too, so say(os, sgr::kYellow, "No saved sessions", "") ends with
  // the label and the blank line.
  if (!text.empty()) os << ' ' << text;
  os << "\n\n";
}
void fail(std::ostream& os, std::string_view label, std::string_view text) { say(os, sgr::kRed, label, text); }
void ok(std::ostream& os, std::string_view label, std::string_view text) { say(os, sgr::kGreen, label, text); }
// The rest must bring its own leading space, since nothing is put between it and the label. The
// void result lets the commands below write "return usage_line(...)" and stop in one step.
void usage_line(std::ostream& os, std::string_view rest) { os << red("Usage:") << rest << "\n\n"; }

void print_usage(std::ostream& os) {
  line(os, yellow("Usage:"));
  for (std::string_view l : {
           "  /session save                          - save current session",
           "  /session list [--tag=X] [--archived]   - list saved sessions",
           "  /session search <query>                - filter sessions by substring",
           "  /session delete <id> [--force]         - move session to ~/.Trash/",
           "  /session rename [id] <title>           - set session title",
           "  /session tag <name> | clear [id]       - set or clear tag",
           "  /session archive <id>                  - move to ~/.vek/sessions/archived/",
           "  /session fork <id> [--load]            - copy session with new id",
           "  /session <id>                          - resume saved session",
       })
    line(os, l);
  line(os, "");
}

// Rebuilds text from the split words with one space between them, so "A  longer   title" comes
// back as "A longer title". A start at or past the end gives an empty string.
std::string joined(const Words& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Session words name stored sessions only: a word that could be a path is
// refused before the store sees it.
bool plain_id(std::ostream& os, std::string_view label, std::string_view id) {
  // On false the refusal has already been printed under the caller's own label, so the caller just
  // returns.
  if (session::storage::is_valid_session_id(id)) return true;
  fail(os, label, fmt::format("invalid session id: {}", id));
  return false;
}

// One line per session. A missing title, tag or modification time prints as "-", so the columns
// keep their places for a reader or a script.
void print_listings(std::ostream& os, const std::vector<session::SessionListing>& listings) {
  for (const auto& l : listings) {
    std::string mtime = "-";
    if (l.modified) {
      // The epoch of file_clock differs between standard libraries, so the time is moved to the
      // system clock before its seconds are counted.
      auto sys = std::chrono::file_clock::to_sys(*l.modified);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
      // A time before 1970 is printed as 0 rather than as a negative number.
      mtime = std::to_string(secs < 0 ? 0 : secs);
    }
    line(os, fmt::format("  {}  title={}  tag={}  mtime={}{}", l.id, l.title.value_or("-"), l.tag.value_or("-"),
                         mtime, l.archived ? " [archived]" : ""));
  }
}

// Writes the session held in memory to the sessions folder under its own id. Without a home
// directory there is no folder to write to, and the command ends with a message.
void cmd_save(CommandContext& ctx) {
  auto dir = session::storage::sessions_dir();
  if (!dir) {
    line(ctx.out, red("Cannot determine home directory"));
    line(ctx.out, "");
    return;
  }
  if (auto saved = session::storage::save_to_dir(ctx.session, *dir); !saved)
    fail(ctx.out, "Save failed:", saved.error().display());
  else
    ok(ctx.out, "Saved:", ctx.session.id);
}

// Reads the flags into one filter before the store is asked for anything, so an unknown word ends
// the command without a listing. A bare "--tag" has no "=" and is refused as unknown too.
void cmd_list(CommandContext& ctx, const Words& words) {
  session::SessionFilter filter;
  for (auto w : words) {
    if (w.starts_with("--tag=")) {
      // Six is the length of "--tag=", so "--tag=work" leaves "work". When the flag is repeated
      // the last one counts.
      filter.tag = std::string(w.substr(6));
    } else if (w == "--archived") {
      filter.include_archived = true;
    } else {
      fail(ctx.out, "Unknown list flag:", w);
      return;
    }
  }
  auto listings = session::storage::list_sessions_filtered(filter);
  if (listings.empty()) {
    say(ctx.out, sgr::kYellow, "No saved sessions", "");
    return;
  }
  line(ctx.out, yellow("Saved sessions:"));
  print_listings(ctx.out, listings);
  line(ctx.out, "");
}

void cmd_search(CommandContext& ctx, const Words& words) {
  if (words.empty()) return usage_line(ctx.out, " /session search <query>");
  session::SessionFilter filter;
  // The words are put back together into one query, so "/session search two words" looks for the
  // phrase "two words" and not for each word.
  filter.query = joined(words, 0);
  auto listings = session::storage::list_sessions_filtered(filter);
  if (listings.empty()) {
    say(ctx.out, sgr::kYellow, "No matching sessions", "");
    return;
  }
  line(ctx.out, yellow("Matching sessions:"));
  print_listings(ctx.out, listings);
  line(ctx.out, "");
}

// The flag may stand before or after the id: the loop takes "--force" out wherever it is, and a
// second plain word is answered with the usage line.
void cmd_delete(CommandContext& ctx, const Words& words) {
  constexpr std::string_view kUsage = " /session delete <id> [--force]";
  bool force = false;
  std::optional<std::string_view> id;
  for (auto w : words) {
    if (w == "--force") force = true;
    else if (!id) id = w;
    else return usage_line(ctx.out, kUsage);
  }
  if (!id) return usage_line(ctx.out, kUsage);
  // With --force the stored copy of the running session goes, but ctx.session is left as it is, so
  // the conversation carries on in memory.
  if (*id == ctx.session.id && !force) {
    ctx.out << red("Cannot delete active session") << " (use --force)\n\n";
    return;
  }
  if (!plain_id(ctx.out, "Delete failed:", *id)) return;
  if (auto done = session::storage::delete_session(*id); !done)
    fail(ctx.out, "Delete failed:", done.error().display());
  else
    ok(ctx.out, "Deleted:", fmt::format("{} (moved to Trash)", *id));
}

// A single word is a title for the current session; with two or more, the first is the id. So
// "rename Main title" looks for a stored session called Main, and a title of several words for the
// current session needs its id in front.
void cmd_rename(CommandContext& ctx, const Words& words) {
  if (words.empty()) return usage_line(ctx.out, " /session rename [id] <title>");
  std::string id = words.size() == 1 ? ctx.session.id : std::string(words[0]);
  std::string title = words.size() == 1 ? std::string(words[0]) : joined(words, 1);
  if (title.empty()) {
    fail(ctx.out, "Title cannot be empty", "");
    return;
  }
  if (!plain_id(ctx.out, "Rename failed:", id)) return;
  if (auto done = session::storage::rename_session(id, title); !done)
    fail(ctx.out, "Rename failed:", done.error().display());
  else
    ok(ctx.out, "Renamed:", fmt::format("{} \u2192 {}", id, title));
}

// Settles the id and the tag first, then makes one store call, where an empty optional means
// clear. "clear" acts on the current session, "clear s-1" and "s-1 clear" on s-1, "mine" tags the
// current session, and "s-1 work" tags s-1. The word "clear" therefore cannot itself be set as a
// tag.
void cmd_tag(CommandContext& ctx, const Words& words) {
  if (words.empty()) return usage_line(ctx.out, " /session tag <name> | clear [id]");
  std::string id = ctx.session.id;
  std::optional<std::string> tag;
  if (words[0] == "clear") {
    if (words.size() > 1) id = std::string(words[1]);
  } else if (words.size() == 1) {
    tag = std::string(words[0]);
  } else {
    id = std::string(words[0]);
    if (words[1] != "clear") tag = std::string(words[1]);
  }
  if (!plain_id(ctx.out, "Tag failed:", id)) return;
  if (auto done = session::storage::tag_session(id, tag); !done)
    fail(ctx.out, "Tag failed:", done.error().display());
  else if (tag)
    ok(ctx.out, "Tagged:", fmt::format("{} \u2192 {}", id, *tag));
  else
    ok(ctx.out, "Tag cleared:", id);
}

void cmd_archive(CommandContext& ctx, const Words& words) {
  if (words.empty()) return usage_line(ctx.out, " /session archive <id>");
  if (!plain_id(ctx.out, "Archive failed:", words[0])) return;
  if (auto done = session::storage::archive_session(words[0]); !done)
    fail(ctx.out, "Archive failed:", done.error().display());
  else
    ok(ctx.out, "Archived:", words[0]);
}

// Copies a stored session under a new id. The running session is left alone unless --load is
// given, and then the copy takes its place in ctx.session.
void cmd_fork(CommandContext& ctx, const Words& words) {
  constexpr std::string_view kUsage = " /session fork <id> [--load]";
  bool load = false;
  std::optional<std::string_view> id;
  for (auto w : words) {
    if (w == "--load") load = true;
    else if (!id) id = w;
    else return usage_line(ctx.out, kUsage);
  }
  if (!id) return usage_line(ctx.out, kUsage);
  if (!plain_id(ctx.out, "Fork failed:", *id)) return;
  auto forked = session::storage::fork_session(*id);
  if (!forked) {
    fail(ctx.out, "Fork failed:", forked.error().display());
    return;
  }
  // Printed before the move below, because it still reads the new id from the forked session.
  ok(ctx.out, "Forked:", fmt::format("{} \u2192 {} (from {})", *id, forked->id, *id));
  if (!load) return;
  ctx.session = std::move(*forked);
  ok(ctx.out, "Loaded:", fmt::format("{} ({} messages)", ctx.session.id, ctx.session.messages.size()));
}

// Also receives whatever cmd_session did not recognise, so a mistyped subcommand such as "lsit"
// ends as "session not found: lsit".
void cmd_resume(CommandContext& ctx, std::string_view id) {
  if (!plain_id(ctx.out, "Cannot load session:", id)) return;
  std::optional<std::filesystem::path> path = session::storage::resolve_session_path(id);
  // When the store resolves no path, the plain path in the sessions folder is tried. Without a
  // home directory the path stays empty and the load is skipped.
  if (!path)
    if (auto dir = session::storage::sessions_dir()) path = session::storage::session_path(*dir, id);
  std::optional<session::Session> loaded;
  if (path) loaded = session::storage::load_from_file(*path);
  // No path and a load that gave nothing end in the same message.
  if (!loaded) {
    fail(ctx.out, "Cannot load session:", fmt::format("session not found: {}", id));
    return;
  }
  ctx.session = std::move(*loaded);
  // Must follow the move, so that the recap lands in the resumed session, and precede the message,
  // whose count includes it: one stored prompt and a recap read "2 messages".
  recap::inject_on_resume(ctx.session, ctx.config.config.memory);
  ok(ctx.out, "Resumed:", fmt::format("{} ({} messages)", ctx.session.id, ctx.session.messages.size()));
}

}  // namespace

// Dispatches on the first word and passes the rest on. Failures are printed by the subcommands,
// and false is returned in each case.
Result<bool> cmd_session(CommandContext& ctx) {
  const Words words = words_of(ctx.args);
  if (words.empty()) {
    print_usage(ctx.out);
    return false;
  }
  const std::string_view sub = words[0];
  const Words rest(words.begin() + 1, words.end());
  // Subcommand names are compared before the word is taken as an id, so a stored session called
  // "list" cannot be resumed this way.
  if (sub == "save") cmd_save(ctx);
  else if (sub == "list") cmd_list(ctx, rest);
  else if (sub == "search") cmd_search(ctx, rest);
  else if (sub == "delete") cmd_delete(ctx, rest);
  else if (sub == "rename") cmd_rename(ctx, rest);
  else if (sub == "tag") cmd_tag(ctx, rest);
  else if (sub == "archive") cmd_archive(ctx, rest);
  else if (sub == "fork") cmd_fork(ctx, rest);
  else cmd_resume(ctx, sub);
  return false;
}

// Asks the model for a short summary, saves it as a recap file and then adds it to the session. An
// empty conversation is turned away before the provider is called.
Result<bool> cmd_recap(CommandContext& ctx) {
  const std::string_view none = "No recap generated (empty session or model unavailable).";
  if (ctx.session.messages.empty()) {
    line(ctx.out, yellow(none));
    return false;
  }
  auto messages = recap::window(ctx.session.messages);
  // The request is added to the local list of messages, so it is sent to the model but does not
  // become part of the session.
  messages.push_back(provider::ApiMessage::user_text(
      "The user stepped away and is coming back. Write exactly 1-3 short sentences summarizing where the "
      "conversation left off and what they should focus on next. Be concise and actionable."));
  std::string text;
  bool failed = false;
  if (auto rx = ctx.engine.provider().stream("", messages, {}, std::nullopt, std::nullopt); rx) {
    // Ends on an error, on Done or when the stream runs out. Text gathered before a stream that
    // closes without Done is still used, while an error discards it through the failed flag.
    while (auto item = rx->recv()) {
      if (!*item) {
        failed = true;
        break;
      }
      if (const auto* t = (*item)->as<provider::Event::TextDelta>()) text += t->text;
      if ((*item)->as<provider::Event::Done>()) break;
    }
  } else {
    failed = true;
  }
  // A view into text, which has to stay unchanged until the recap is saved.
  const std::string_view trimmed = trim_ws(text);
  if (failed || trimmed.empty()) {
    line(ctx.out, yellow(none));
    return false;
  }
  auto path = recap::save(ctx.session, ctx.config.config.memory, trimmed);
  if (!path) {
    line(ctx.out, red(fmt::format("Recap failed: {}", path.error().display())));
    return false;
  }
  // The file is already on disk here, so a failed injection is reported as its own case and the
  // file is kept.
  if (auto injected = recap::inject(ctx.session, *path); !injected)
    line(ctx.out, red(fmt::format("Recap saved but inject failed: {}", injected.error().display())));
  else
    line(ctx.out, green(fmt::format("Recap saved: {}", path->string())));
  return false;
}

}  // namespace vek::commands
