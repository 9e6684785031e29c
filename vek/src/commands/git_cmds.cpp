// /commit, /review and /bughunter: material from the working tree becomes a
// request that runs as an ordinary turn on the session; /commit then asks
// before git or gh changes anything.

#include "commands/git_cmds.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/builtin.hpp"
#include "config/loaded_config.hpp"
#include "git/service.hpp"
#include "session/session.hpp"
#include "tui/text.hpp"
#include "tool/ignore_rules.hpp"
#include "util/text_file.hpp"
#include "workspace/project_root.hpp"

namespace vek::commands {

namespace git_text {

namespace {

// Builds a prompt from a diff or from source files, pushes it onto the session as a user message
// and runs a turn. The git_text half parses arguments, words the prompts, cleans replies and walks
// folders; the handlers below it print, run turns and call git or gh. The commit and pull-request
// flows go on after the turn: they read the newest assistant message, clean it, show it and act
// only on a yes. The review and bug-hunt handlers end with the turn. All of them share the
// session's message list, so a prompt is pushed before its turn and a reply read after it.
constexpr std::string_view kWs = " \t\r\n\f\v";

// The result is a view into the argument and must not outlive the text behind it. Text of nothing
// but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWs);
  return s.substr(b, e - b + 1);
}

// Text lines: a break is "\n" or "\r\n"; no empty last line after a final break.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines are views into the caller's text, so that text has to stay alive while they are
  // used. "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (l.ends_with('\r')) l.remove_suffix(1);
    out.push_back(l);
    // Without this exit npos + 1 would wrap to 0, nothing would be removed and the last line would
    // be found again for ever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::optional<DiffMode> diff_mode(std::string_view word) {
  if (word == "staged") return DiffMode::Staged;
  if (word == "unstaged") return DiffMode::Unstaged;
  if (word == "head") return DiffMode::Head;
  return std::nullopt;
}

std::vector<std::string> diff_argv(DiffMode mode) {
  // There is no default case, so a compiler can warn when a mode is added and not handled here;
  // the return after the switch covers a value outside the enum. "diff HEAD~1" compares the
  // working tree with the parent of HEAD, so it holds the last commit and whatever is not
  // committed yet.
  switch (mode) {
    case DiffMode::Staged: return {"diff", "--cached"};
    case DiffMode::Unstaged: return {"diff"};
    case DiffMode::Head: return {"diff", "HEAD~1"};
  }
  return {"diff"};
}

std::optional<CommitRequest> parse_commit_args(std::optional<std::string_view> args) {
  // A missing argument is replaced by the word "staged", while blank text trims to empty and gets
  // the default request below; both end as a staged commit.
  const std::string_view a = trim(args.value_or("staged"));
  // The space in "pr " keeps words such as "prx" out of the pull-request flow. Text after it is
  // accepted and ignored, so "pr please now" is the same as "pr".
  if (a == "pr" || (a.size() >= 3 && a.starts_with("pr "))) return CommitRequest{true, DiffMode::Staged};
  if (a.empty()) return CommitRequest{};
  auto mode = diff_mode(a);
  if (!mode) return std::nullopt;
  return CommitRequest{false, *mode};
}

namespace {

// The text without escape sequences, control characters (line feeds and
// tabs kept) and the invisible format characters that make text read other
// than it is: what a model writes into a commit or a pull request reaches
// git, a forge and every terminal that shows it later. CR LF and the
// Unicode line and paragraph separators become line feeds.
std::string without_controls(std::string_view text) {
  // One pass over the bytes: an escape sequence is skipped whole, and any other character is
  // decoded, then dropped, turned into a line feed or copied. Removing only the ESC byte would
  // leave the rest of the sequence, such as "[8m", in the text.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Each branch checks the length before it looks at a byte, so a sequence cut off by the end of
    // the text is dropped without reading past it. An unfinished CSI or OSC takes the rest of the
    // text with it.
    if (text[i] == '\x1b') {
      ++i;
      if (i < text.size() && text[i] == '[') {
        // CSI: parameters and intermediates up to the final byte.
        ++i;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        if (i < text.size()) ++i;
      } else if (i < text.size() && (text[i] == ']' || text[i] == 'P' || text[i] == '_' || text[i] == '^')) {
        // OSC, DCS, APC, PM: up to BEL or ST.
        ++i;
        // The string forms may hold nearly anything, so only BEL or ESC followed by a backslash
        // ends them. An ESC followed by something else is part of the skipped string.
        while (i < text.size() && text[i] != '\x07' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\'))
          ++i;
        // BEL is one byte and ST is two, so "\x1b]0;title\x07" disappears up to and including its
        // last byte.
        if (i < text.size()) i += text[i] == '\x07' ? 1 : 2;
      } else if (i < text.size()) {
        ++i;  // a two-byte sequence
      }
      continue;
    }
    // next_char moves i past the character, so the start is kept to copy the original bytes
    // afterwards.
    const size_t start = i;
    const char32_t cp = tui::next_char(text, i);
    if (cp == '\r') {
      // In CR LF the CR writes nothing, because the line feed is written on the next round; a CR
      // on its own becomes the line feed itself.
      if (i >= text.size() || text[i] != '\n') out += '\n';
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += '\n';
      continue;
    }
    if (cp == '\n' || cp == '\t') {
      out += static_cast<char>(cp);
      continue;
    }
    // Bytes that are not valid UTF-8 go too, since they decode to U+FFFD; a replacement character
    // that really stands in the text is dropped by the same test.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xfffd || tui::hidden_format(cp)) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string clean_commit_message(std::string_view raw) {
  // Controls go first, before the split into lines. A fence behind an escape sequence is then
  // still seen as a fence, and a lone CR already counts as a line break.
  const std::string text = without_controls(raw);
  std::string kept;
  bool first = true;
  for (auto l : text_lines(text)) {
    if (trim(l).starts_with("```")) continue;
    if (!first) kept += '\n';
    kept += l;
    first = false;
  }
  return std::string(trim(kept));
}

// The lines are read as a small state machine: text before "BODY:" is ignored unless it is the
// title, and later lines are kept with their indentation. "TITLE:" is recognised in the body as
// well, and the last one wins.
std::pair<std::string, std::string> parse_pr_response(std::string_view text) {
  const std::string cleaned = clean_commit_message(text);
  std::string title, body;
  bool in_body = false;
  for (auto l : text_lines(cleaned)) {
    if (l.starts_with("TITLE:")) {
      title = std::string(trim(l.substr(6)));
    } else if (l.starts_with("BODY:")) {
      in_body = true;
      // Text on the marker's own line belongs to the body, so "BODY: first" followed by "more"
      // gives "first\nmore".
      if (auto rest = trim(l.substr(5)); !rest.empty()) {
        body += rest;
        body += '\n';
      }
    } else if (in_body) {
      body += l;
      body += '\n';
    }
  }
  return {title, std::string(trim(body))};
}

bool is_yes(std::string_view answer) {
  const std::string_view a = trim(answer);
  return a == "y" || a == "Y" || a == "yes" || a == "Yes" || a == "YES";
}

std::string commit_prompt(std::string_view diff) {
  // The diff is passed as an argument and not as part of the format string, so braces in the code
  // are copied as they are.
  return fmt::format(
      "Generate a concise git commit message for these changes. Follow conventional commit format: "
      "type(scope): description. Keep it under 72 characters for the first line. Add a brief body if "
      "needed.\n\nChanges:\n\n```diff\n{}\n```",
      diff);
}

std::string pr_text_prompt(std::string_view branch, std::string_view diff) {
  return fmt::format(
      "Generate a GitHub pull request title and body for branch `{}`.\nFormat your response exactly as:\n"
      "TITLE: <one line title>\nBODY:\n<markdown body>\n\nChanges vs main:\n\n```diff\n{}\n```",
      branch, diff);
}

namespace {
// Ends with a line feed and no blank line, so that pr_review_prompt can add one more bullet to the
// same list.
constexpr std::string_view kFocus =
    "Focus on:\n- Bugs or potential issues\n- Code quality concerns\n- Security vulnerabilities\n"
    "- Performance problems\n- Best practices violations\n";
}

std::string review_prompt(std::string_view diff) {
  return fmt::format("Review the following git changes. {}\nChanges:\n\n```diff\n{}\n```", kFocus, diff);
}

std::string pr_review_prompt(std::string_view diff, std::string_view issue_comments,
                             std::string_view review_comments) {
  std::string out = fmt::format("Review the following pull request. {}- Addressing existing review comments\n\n", kFocus);
  out += fmt::format("## PR Diff\n\n```diff\n{}\n```\n\n", diff);
  // A heading is written only when there is text for it, so a pull request without comments gives
  // a prompt that ends after the diff.
  if (!issue_comments.empty()) out += fmt::format("## Issue Comments\n\n{}\n", issue_comments);
  if (!review_comments.empty()) out += fmt::format("## Review Comments\n\n{}\n", review_comments);
  return out;
}

std::string bughunter_prompt(std::string_view code) {
  return fmt::format(
      "Analyze this code for potential bugs, logic errors, race conditions, resource leaks, and security "
      "vulnerabilities. Focus on:\n- Null/None handling\n- Error handling\n- Concurrency issues\n"
      "- Memory/resource leaks\n- Security vulnerabilities\n- Edge cases\n\nCode:\n\n{}",
      code);
}

// The search stops at the newest assistant message even when it holds no text. Looking further
// back would hand the caller the answer to an earlier prompt as if it belonged to this one.
std::string last_assistant_text(const std::vector<provider::ApiMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    for (const auto& block : it->content)
      if (const auto* t = block.as<provider::ContentBlock::Text>()) return t->text;
    return {};
  }
  return {};
}

namespace {

namespace fs = std::filesystem;

// The starting folder has depth 0 and a folder is queued only below this bound, so the deepest one
// read has depth 63.
constexpr size_t kMaxHuntDepth = 64;
// Counts every directory entry seen, source file or not, over all the words of one call together.
constexpr size_t kMaxHuntEntries = 200000;

bool is_source_name(const std::string& name) {
  // The name has to be longer than the extension, so a file called just ".py" is no source file.
  for (std::string_view ext : {".rs", ".py", ".js", ".ts"})
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  return false;
}

std::string shown_path(std::string_view word, const fs::path& rel) {
  // Joins with exactly one slash when the word has none or one: "src" and "src/" both give
  // "src/one.py", and "." gives "./src/one.py".
  std::string out(word);
  if (!out.ends_with('/')) out += '/';
  return out + rel.generic_string();
}

}  // namespace

// First checks all words, then walks them in the order given with a stack of pending folders. A
// folder named twice is walked twice, and its files count twice towards the limit.
Result<HuntFiles> hunt_files(const fs::path& workdir, const fs::path& project,
                             const std::vector<std::string_view>& words, size_t limit) {
  std::error_code ec;
  const fs::path real_project = fs::weakly_canonical(project, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("cannot resolve the project folder: {}", ec.message())));
  // Every word is judged before anything is walked.
  std::vector<fs::path> starts;
  for (auto word : words) {
    if (word.starts_with('-'))
      return Unexpected(Error::cli(fmt::format("refusing '{}': name a folder inside the project", word)));
    // An absolute word replaces workdir in this join, so "/etc" stays "/etc". The check on the
    // next line is what refuses it, as it does ".." and a link that points out of the project.
    fs::path start = workdir / fs::path(std::string(word));
    if (!util::leads_inside(start, real_project))
      return Unexpected(Error::cli(fmt::format("refusing '{}': it leads outside the project", word)));
    starts.push_back(std::move(start));
  }
  auto ignore = tool::ignore_for(workdir);
  HuntFiles found;
  size_t visited = 0;
  for (size_t w = 0; w < starts.size() && found.paths.size() < limit; ++w) {
    struct Pending {
      fs::path dir;
      fs::path rel;
      size_t depth;
    };
    std::vector<Pending> stack;
    auto st = fs::symlink_status(starts[w], ec);
    if (ec || !fs::is_directory(st)) continue;  // a missing folder, or a link, holds nothing
    stack.push_back({starts[w], {}, 0});
    while (!stack.empty() && found.paths.size() < limit && visited < kMaxHuntEntries) {
      Pending here = std::move(stack.back());
      stack.pop_back();
      std::vector<std::pair<std::string, fs::file_status>> entries;
      // The error-code forms keep the walk from throwing: a folder that cannot be opened gives no
      // entries, and one that fails half way keeps those already read.
      for (fs::directory_iterator it(here.dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (++visited > kMaxHuntEntries) break;
        // The status is that of the entry itself, not of a link's target, so a link to a folder
        // does not count as a folder below and is never entered; that also rules out loops through
        // links.
        entries.emplace_back(it->path().filename().string(), it->symlink_status(ec));
        if (ec) {
          // The loop runs only while ec is clear, so one entry whose status cannot be read must
          // not leave it set; that entry alone is taken out again.
          ec.clear();
          entries.pop_back();
        }
      }
      ec.clear();
      // Directory iteration has no defined order. Sorting makes the same tree give the same files
      // when the limit cuts the list short.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Files of this folder in name order come first; its folders are
      // visited afterwards, also in name order.
      std::vector<Pending> subdirs;
      for (auto& [name, status] : entries) {
        const fs::path path = here.dir / name;
        const fs::path rel = here.rel / name;
        // Tested before the entry's type, so an ignored folder is not entered at all.
        if (ignore && ignore->is_ignored(path)) continue;
        if (fs::is_directory(status)) {
          if (name != ".git" && here.depth + 1 < kMaxHuntDepth) subdirs.push_back({path, rel, here.depth + 1});
          continue;
        }
        if (!is_source_name(name)) continue;
        if (fs::is_symlink(status)) {
          // The target has to lie inside the project and be a regular file; fs::status follows the
          // link, which the stored status does not.
          if (!util::leads_inside(path, real_project) || !fs::is_regular_file(fs::status(path, ec))) continue;
        } else if (!fs::is_regular_file(status)) {
          continue;
        }
        // Both vectors grow together, because cmd_bughunter uses one index for the shown name and
        // the file.
        found.listed.push_back(shown_path(words[w], rel));
        found.paths.push_back(path);
        if (found.paths.size() >= limit) break;
      }
      // The stack gives back the last one pushed, so folders go on in reverse: with "a" and "b",
      // "b" is pushed first, and "a" with everything below it is visited before "b".
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
  }
  return found;
}

}  // namespace git_text

namespace {

using git_text::DiffMode;

constexpr std::string_view kGrey = "\x1b[90m";
constexpr size_t kHuntListed = 20;
constexpr size_t kHuntRead = 5;
constexpr size_t kHuntBytes = 10000;
// 1048576 bytes, handed to the reader as the limit for a single file; kHuntBytes is about the
// collected text instead.
constexpr size_t kMaxHuntFileBytes = size_t{1} << 20;

std::string grey(std::string_view t) { return paint(kGrey, t); }

void blank(std::ostream& os) { line(os, ""); }

// Asks a yes/no question after everything printed so far; input that ended
// is a no.
bool confirm_yes(CommandContext& ctx, std::string_view question) {
  // Without the flush, the message the question is about could still sit in the buffer while the
  // prompt waits for an answer.
  ctx.out.flush();
  auto answer = read_answer(ctx, yellow(fmt::format("{} [y/n]", question)) + " ");
  return answer && git_text::is_yes(*answer);
}

// An error returned from here is printed by cmd_commit with "Commit failed:" in front. Where this
// function has already printed the whole story it returns success, so that it is not told twice.
Result<void> handle_commit(CommandContext& ctx, DiffMode mode) {
  line(ctx.out, cyan("Getting changes..."));
  auto repo = git::GitService::open(ctx.config.workdir);
  if (!repo) return Unexpected(repo.error());
  auto diff = repo->diff_args(git_text::diff_argv(mode));
  if (!diff) {
    line(ctx.out, red(fmt::format("Failed to get diff: {}", diff.error().display())));
    blank(ctx.out);
    return {};
  }
  if (diff->empty()) {
    line(ctx.out, yellow("No changes to commit."));
    blank(ctx.out);
    return {};
  }
  line(ctx.out, cyan("Generating commit message..."));
  blank(ctx.out);
  // The turn works on the session, so the prompt stays in the conversation afterwards, even when
  // the commit is cancelled.
  ctx.session.push_user(git_text::commit_prompt(*diff));
  if (auto turn = run_turn(ctx); !turn) return Unexpected(turn.error());
  const std::string message = git_text::clean_commit_message(git_text::last_assistant_text(ctx.session.messages));
  if (message.empty()) {
    line(ctx.out, red("Failed to generate commit message."));
    blank(ctx.out);
    return Unexpected(Error::cli("failed to generate commit message"));
  }
  // For information only: when the branch cannot be read the line is left out and the commit goes
  // on.
  if (auto branch = util::git::get_branch(repo->root()))
    line(ctx.out, fmt::format("{} {}  {} {}", grey("Branch:"), *branch, grey("Suggested:"),
                              git::suggest_branch_name(message)));
  line(ctx.out, cyan("Commit message:"));
  // Shown as a permission question shows a command: nothing in it acts on
  // the terminal.
  line(ctx.out, tui::visible(message, true));
  blank(ctx.out);
  if (!confirm_yes(ctx, "Commit?")) {
    line(ctx.out, grey("Commit cancelled."));
    blank(ctx.out);
    return {};
  }
  // Staging waits until after the yes, so a cancelled commit leaves the index as it was.
  if (mode == DiffMode::Unstaged)
    if (auto added = repo->run_status({"add", "-A"}); !added) return Unexpected(added.error());
  auto id = repo->commit(message, std::nullopt);
  if (!id)
    line(ctx.out, red(fmt::format("Commit failed: {}", id.error().display())));
  else
    line(ctx.out, fmt::format("{} {}", green("Committed:"), *id));
  blank(ctx.out);
  return {};
}

Result<void> handle_pr(CommandContext& ctx) {
  auto repo = git::GitService::open(ctx.config.workdir);
  if (!repo) return Unexpected(repo.error());
  auto diff = repo->diff_args({"diff", "main...HEAD"});
  // Repositories without a main branch are compared with master. Three dots take the changes since
  // the common ancestor, so newer commits on the base branch do not show up. An empty diff against
  // main is a result and does not lead here.
  if (!diff) diff = repo->diff_args({"diff", "master...HEAD"});
  if (!diff) return Unexpected(diff.error());
  if (diff->empty()) {
    line(ctx.out, yellow("No branch diff vs main \u2014 nothing to PR."));
    blank(ctx.out);
    return {};
  }
  // The name is used only in the prompt, so a failed lookup does not stop the flow.
  const std::string branch = util::git::get_branch(repo->root()).value_or("unknown");
  line(ctx.out, cyan("Generating PR title and body..."));
  blank(ctx.out);
  ctx.session.push_user(git_text::pr_text_prompt(branch, *diff));
  if (auto turn = run_turn(ctx); !turn) return Unexpected(turn.error());
  auto [title, body] = git_text::parse_pr_response(git_text::last_assistant_text(ctx.session.messages));
  // Only the title is required; an empty body goes on to the question.
  if (title.empty()) {
    line(ctx.out, red("Failed to generate PR title."));
    blank(ctx.out);
    return {};
  }
  line(ctx.out, fmt::format("{} {}", cyan("PR title:"), tui::visible(title)));
  blank(ctx.out);
  line(ctx.out, cyan("PR body:"));
  line(ctx.out, tui::visible(body, true));
  blank(ctx.out);
  if (!confirm_yes(ctx, "Create/update PR?")) {
    line(ctx.out, grey("PR cancelled."));
    blank(ctx.out);
    return {};
  }
  auto view = repo->gh_pr_view_json();
  if (!view) return Unexpected(view.error());
  // An error and an empty answer differ: no pull request for the branch leads to a new one, while
  // a failed lookup has already returned above.
  if (!*view) {
    auto url = repo->gh_pr_create(title, body);
    if (!url) return Unexpected(url.error());
    line(ctx.out, fmt::format("{} {}", green("Created PR:"), *url));
    blank(ctx.out);
    return {};
  }
  const auto& v = **view;
  auto n = v.is_object() ? v.find("number") : v.end();
  // The number picks the pull request that is edited, so anything but a non-negative integer ends
  // the flow before the edit.
  if (n == v.end() || !n->is_number_unsigned()) return Unexpected(Error::cli("gh pr view missing number"));
  const uint64_t number = n->get<uint64_t>();
  if (auto edited = repo->gh_pr_edit(number, title, body); !edited) return Unexpected(edited.error());
  line(ctx.out, green(fmt::format("Updated PR #{}.", number)));
  blank(ctx.out);
  return {};
}

// A prompt, or nothing after the reason was printed in yellow.
std::optional<std::string> maybe(CommandContext& ctx, Result<std::optional<std::string>> prompt,
                                 std::string_view none_text) {
  if (!prompt) {
    line(ctx.out, yellow(prompt.error().display()));
    blank(ctx.out);
    return std::nullopt;
  }
  // The empty case falls through to the return below, which then hands back an empty optional just
  // as the error case does.
  if (!*prompt) {
    line(ctx.out, yellow(none_text));
    blank(ctx.out);
  }
  return std::move(*prompt);
}

// The two layers of the result say different things: an error means git failed, an empty optional
// means there is nothing to review. maybe() words them differently.
Result<std::optional<std::string>> local_prompt(CommandContext& ctx, const git::GitService& repo, DiffMode mode) {
  const auto argv = git_text::diff_argv(mode);
  std::string shown;
  for (const auto& a : argv) shown += " " + a;
  line(ctx.out, fmt::format("{} git{}", cyan("Running:"), shown));
  blank(ctx.out);
  auto diff = repo.diff_args(argv);
  if (!diff) return Unexpected(diff.error());
  if (diff->empty()) return std::optional<std::string>();
  return std::optional<std::string>(git_text::review_prompt(*diff));
}

Result<std::optional<std::string>> pr_prompt(const git::GitService& repo, uint64_t number) {
  auto diff = repo.gh_pr_diff(number);
  if (!diff) return Unexpected(diff.error());
  if (diff->empty()) return std::optional<std::string>();
  // Fetched only once the diff is known to hold something. A failure here drops the review instead
  // of sending it without the comments.
  auto comments = repo.gh_pr_comments(number);
  if (!comments) return Unexpected(comments.error());
  return std::optional<std::string>(
      git_text::pr_review_prompt(*diff, comments->issue_comments, comments->review_comments));
}

}  // namespace

// Failures end as printed lines and the result is false on every path, so the caller sees no error
// from a failed commit.
Result<bool> cmd_commit(CommandContext& ctx) {
  auto request = git_text::parse_commit_args(ctx.args);
  if (!request) {
    line(ctx.out, fmt::format("{} /commit [staged|unstaged|head|pr]", yellow("Usage:")));
    blank(ctx.out);
    return false;
  }
  auto done = request->pr ? handle_pr(ctx) : handle_commit(ctx, request->mode);
  if (!done) line(ctx.out, red(fmt::format("Commit failed: {}", done.error().display())));
  return false;
}

Result<bool> cmd_review(CommandContext& ctx) {
  const std::string_view arg = ctx.args.value_or("staged");
  // The repository is opened before the argument is judged, so outside a repository even a wrong
  // word gets the repository error and not the usage.
  auto repo = git::GitService::open(ctx.config.workdir);
  if (!repo) {
    line(ctx.out, red(fmt::format("Failed to open git repository: {}", repo.error().display())));
    blank(ctx.out);
    return false;
  }
  std::optional<std::string> prompt;
  // Numbers are tried before words; "7" and "+7" both name pull request 7, while "-5" falls
  // through to the usage.
  if (auto number = parse_u64(arg)) {
    prompt = maybe(ctx, pr_prompt(*repo, *number), fmt::format("No diff found for PR #{}.", *number));
  } else if (arg == "pr") {
    auto number = repo->gh_pr_number();
    if (!number) {
      line(ctx.out, yellow(fmt::format("Failed to detect PR: {}", number.error().display())));
      blank(ctx.out);
      return false;
    }
    if (!*number) {
      line(ctx.out, yellow("No PR found for current branch."));
      blank(ctx.out);
      return false;
    }
    prompt = maybe(ctx, pr_prompt(*repo, **number), fmt::format("No diff found for PR #{}.", **number));
  } else if (auto mode = git_text::diff_mode(arg)) {
    prompt = maybe(ctx, local_prompt(ctx, *repo, *mode), "No changes to review.");
  } else {
    line(ctx.out, fmt::format("{} /review [staged|unstaged|head|pr|<pr-number>]", yellow("Usage:")));
    blank(ctx.out);
    return false;
  }
  if (!prompt) return false;
  ctx.session.push_user(std::move(*prompt));
  if (auto turn = run_turn(ctx); !turn) line(ctx.out, red(fmt::format("Review failed: {}", turn.error().display())));
  return false;
}

Result<bool> cmd_bughunter(CommandContext& ctx) {
  line(ctx.out, cyan("Analyzing code for bugs..."));
  blank(ctx.out);
  auto words = words_of(ctx.args);
  if (words.empty()) words.push_back(".");
  const auto& workdir = ctx.config.workdir;
  const auto project = workspace::find_project_root(workdir);
  auto found = git_text::hunt_files(workdir, project, words, kHuntListed);
  if (!found) {
    line(ctx.out, red(fmt::format("Failed to list files: {}", found.error().display())));
    blank(ctx.out);
    return false;
  }
  if (found->paths.empty()) {
    line(ctx.out, yellow("No source files found."));
    blank(ctx.out);
    return false;
  }
  std::string code;
  // Only the first five files found are tried, whatever the length of the list, and they are read
  // through the project check again.
  for (size_t i = 0; i < found->paths.size() && i < kHuntRead; ++i) {
    auto text = util::read_text_file_within(found->paths[i], project, kMaxHuntFileBytes);
    if (!text) continue;  // unreadable files still count towards the five
    code += fmt::format("\n--- {} ---\n{}\n", found->listed[i], *text);
    // Checked after a file is added, so files go in whole and the text can pass the limit by most
    // of the last one: two files of 6000 bytes are both sent, a third is not.
    if (code.size() > kHuntBytes) break;
  }
  ctx.session.push_user(git_text::bughunter_prompt(code));
  if (auto turn = run_turn(ctx); !turn)
    line(ctx.out, red(fmt::format("Bughunter failed: {}", turn.error().display())));
  return false;
}

}  // namespace vek::commands
