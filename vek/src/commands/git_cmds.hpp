#pragma once

// The pieces of /commit, /review and /bughunter that hold no I/O, for the
// handlers and their tests.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "provider/message.hpp"

namespace vek::commands::git_text {

// The diff a commit or a local review is made from.
enum class DiffMode { Staged, Unstaged, Head };

// The mode a word names exactly ("staged", "unstaged", "head"); nothing else.
std::optional<DiffMode> diff_mode(std::string_view word);
// git's arguments for the mode ("diff --cached", "diff", "diff HEAD~1").
std::vector<std::string> diff_argv(DiffMode mode);

// What /commit's argument text asks for: the pull-request flow, a commit of
// a mode, or nothing (the usage).
struct CommitRequest {
  bool pr = false;
  DiffMode mode = DiffMode::Staged;
};
std::optional<CommitRequest> parse_commit_args(std::optional<std::string_view> args);

// The model's message without escape sequences, control characters (line
// feeds and tabs kept) and invisible format characters (bidirectional
// overrides, zero-width spaces), without its fence lines (a line that
// starts with three backticks once trimmed), trimmed. CR LF and the Unicode
// line separators become line feeds.
std::string clean_commit_message(std::string_view text);
// Title and body from an answer of "TITLE: ..." and "BODY:" lines; an empty
// title means the answer is unusable.
std::pair<std::string, std::string> parse_pr_response(std::string_view text);
// Whether a typed answer is a yes: exactly y, Y, yes, Yes or YES once trimmed.
bool is_yes(std::string_view answer);

// The prompts the commands send.
std::string commit_prompt(std::string_view diff);
std::string pr_text_prompt(std::string_view branch, std::string_view diff);
std::string review_prompt(std::string_view diff);
std::string pr_review_prompt(std::string_view diff, std::string_view issue_comments,
                             std::string_view review_comments);
std::string bughunter_prompt(std::string_view code);

// The text of the first text block of the newest assistant message; empty
// when that message has none or there is no assistant message.
std::string last_assistant_text(const std::vector<provider::ApiMessage>& messages);

// The source files /bughunter reads, found under folders inside a project.
struct HuntFiles {
  std::vector<std::string> listed;  // as shown: the folder word joined with the path below it
  std::vector<std::filesystem::path> paths;  // the real files, same order
};
// Walks each folder (a word relative to `workdir`) for *.rs, *.py, *.js and
// *.ts files, in name order, at most `limit` files in all. A word that starts
// with "-" or whose real path lies outside `project` is refused with an
// error naming it; nothing is walked then. Ignored paths are left out, links
// are followed only to files inside the project, and the walk is bounded in
// depth and entries.
Result<HuntFiles> hunt_files(const std::filesystem::path& workdir, const std::filesystem::path& project,
                             const std::vector<std::string_view>& words, size_t limit);

}  // namespace vek::commands::git_text
