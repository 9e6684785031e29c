/*
 * Runs git and gh as child processes in a repository's root and turns their exit codes and output
 * into results or error texts. Commands go through the local run(), which sets the environment,
 * session, time limit and output limit; the methods above it differ in how they judge the exit
 * code and word the error. run_output hands back a failed exit as a value, whereas run_status,
 * diff_args and gh_capture turn it into an error. A GitService holds two paths and its methods
 * change neither, so the state that calls share is the repository itself.
 */
#include "git/service.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "git/env.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"
#include "workspace/project_root.hpp"

namespace vek::git {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kGitTimeout = 5min;
constexpr auto kGhTimeout = 2min;
// 64 << 20 is 67,108,864 bytes, or 64 MiB, for one run.
constexpr size_t kMaxOutput = 64u << 20;

// Text that is nothing but white space gives an empty string. The npos test must come before
// substr, which throws on a start past the end.
std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

// Exit code 1 reads "Some(1)"; a run without a code, such as one cut off by the time limit, reads
// "None".
std::string exit_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : "None";
}

// Serves error texts only: the arguments are not quoted, so one argument with a space looks like
// two.
std::string joined(const std::vector<std::string>& args) {
  return util::utf8::lossy(fmt::format("{}", fmt::join(args, " ")));
}

// One run of git or gh in `root`; fails only when the program cannot start
// (the message is then the system's text).
std::expected<RunOutput, std::string> run(const fs::path& root, const char* program,
                                          const std::vector<std::string>& args) {
  util::ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = root;
  auto env = hardened_env(util::tool_child::environment(), {});
  // The comparison goes through string_view because == on two char pointers would compare
  // addresses.
  if (std::string_view(program) == "gh") {
    // gh must fail instead of waiting for an answer nobody can type, write its output without a
    // pager, and leave out its update notice.
    env["GH_PROMPT_DISABLED"] = "1";
    env["GH_PAGER"] = "cat";
    env["GH_NO_UPDATE_NOTIFIER"] = "1";
  }
  spec.env = std::move(env);
  spec.new_session = true;
  spec.timeout = std::string_view(program) == "gh" ? kGhTimeout : kGitTimeout;
  spec.max_output = kMaxOutput;
  auto ran = util::run_process(spec);
  if (!ran) return std::unexpected(ran.error().display());
  // A timed-out run loses its exit code. An empty optional compares unequal to 0, so the callers'
  // `exit_code != 0` tests count it as a failure without a case of its own.
  return RunOutput{ran->timed_out ? std::nullopt : ran->exit_code, util::utf8::lossy(ran->out),
                   util::utf8::lossy(ran->err)};
}

Error cli(std::string text) { return Error::cli(std::move(text)); }

}  // namespace

// The folder given is kept as workdir_, while the root found for it becomes root_, where commands
// run. For a folder deep in a repository the two differ, so relative paths passed to the methods
// are taken from the root.
Result<GitService> GitService::open(const fs::path& folder) {
  auto root = util::git::find_git_root(folder);
  if (!root) return Unexpected(cli(fmt::format("not a git repository: {}", util::utf8::lossy(folder.native()))));
  return GitService(folder, *root);
}

// An error here means that git did not start. A nonzero or absent exit code comes back inside
// RunOutput, and the caller must look at it.
Result<RunOutput> GitService::run_output(const std::vector<std::string>& args) const {
  auto ran = run(root_, "git", args);
  if (!ran) return Unexpected(cli(fmt::format("git {} failed: {}", joined(args), ran.error())));
  return std::move(*ran);
}

// Success is exit code 0 alone, and git's standard output is dropped. The colon appears only when
// git wrote an error text; otherwise the message ends at "exited with Some(1)".
Result<void> GitService::run_status(const std::vector<std::string>& args) const {
  auto ran = run_output(args);
  if (!ran) return Unexpected(ran.error());
  if (ran->exit_code == 0) return {};
  std::string detail = trim(ran->err);
  return Unexpected(cli(fmt::format("git {} exited with {}{}{}", joined(args), exit_text(ran->exit_code),
                                    detail.empty() ? "" : ": ", detail)));
}

// With --verify an unknown revision makes git fail instead of echoing the word back, so a success
// holds an object name. The newline after it is trimmed.
Result<std::string> GitService::rev_parse(std::string_view revision) const {
  // --verify makes git 2.39 treat --end-of-options as a separator rather
  // than print it.
  auto ran = run_output({"rev-parse", "--verify", "--end-of-options", std::string(revision)});
  if (!ran) return Unexpected(ran.error());
  if (ran->exit_code != 0)
    return Unexpected(cli(fmt::format("git rev-parse {} failed: {}", util::utf8::lossy(revision), ran->err)));
  return trim(ran->out);
}

// Takes any git argument vector, not just diff: status and log use it too. The output comes back
// untrimmed, and an empty string is a success.
Result<std::string> GitService::diff_args(const std::vector<std::string>& args) const {
  auto ran = run(root_, "git", args);
  if (!ran) return Unexpected(cli(fmt::format("git diff failed: {}", ran.error())));
  if (ran->exit_code != 0) return Unexpected(cli(fmt::format("git {} failed: {}", joined(args), ran->err)));
  return std::move(ran->out);
}

Result<std::string> GitService::status() const { return diff_args({"status", "--short", "--branch"}); }

// In a repository without commits git log exits with a failure, so the result is an error and not
// an empty text.
Result<std::string> GitService::log(unsigned count) const {
  return diff_args({"log", "--no-color", "--format=%h %s", fmt::format("--max-count={}", count)});
}

// An empty list is a success with no run of git. The `--` keeps a path such as "-A" from being
// read as an option that stages everything.
Result<void> GitService::stage_paths(const std::vector<std::string>& paths) const {
  if (paths.empty()) return {};
  std::vector<std::string> args{"add", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  return run_status(args);
}

// The message is checked before staging, so one refused by validate_commit_message leaves the
// index as it was. Without `paths`, or with an empty list, git commits what is already staged;
// given paths are staged on top of that. They stay staged when git commit itself fails.
Result<std::string> GitService::commit(std::string_view message,
                                       const std::optional<std::vector<std::string>>& paths) const {
  if (auto ok = commit::validate_commit_message(message); !ok) return Unexpected(ok.error());
  if (paths)
    if (auto staged = stage_paths(*paths); !staged) return Unexpected(staged.error());
  // Splits at newlines and drops the \r of CRLF: "fix\r\n\r\nwhy\n" gives "fix", "" and "why". The
  // last break keeps a final newline from adding an empty line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= message.size() && !message.empty()) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (start == message.size()) break;
  }
  // The first line decides: "\nfix" is refused although its second line has text.
  if (lines.empty() || trim(lines.front()).empty()) return Unexpected(cli("empty commit message"));
  std::vector<std::string> args{"commit"};
  // Each line is the value of its own -m, and git joins such values as separate paragraphs.
  for (const auto& line : lines) {
    args.push_back("-m");
    args.push_back(line);
  }
  if (auto done = run_status(args); !done) return Unexpected(done.error());
  return rev_parse("HEAD");
}

// Creates the branch at the current HEAD and checks it out in the new folder; git fails if the
// branch already exists. A relative folder is resolved against root_.
Result<void> GitService::worktree_add(const fs::path& folder, std::string_view branch) const {
  if (!util::utf8::valid(folder.native())) return Unexpected(cli("worktree path is not valid UTF-8"));
  return run_status({"worktree", "add", "-b", std::string(branch), "--", folder.string(), "HEAD"});
}

// Characters are first mapped to a-z, 0-9 and '-', then the dashes are tidied: "Fix: the Bug_2!"
// gives "feat/fix-the-bug-2". Punctuation vanishes without leaving a dash, so "don't" becomes
// "dont".
std::string suggest_branch_name(std::string_view text) {
  std::string mapped;
  const std::string lossy = util::utf8::lossy(text);
  // White space beyond ASCII counts too; other non-ASCII characters drop.
  for (size_t i = 0; i < lossy.size();) {
    unsigned char c = static_cast<unsigned char>(lossy[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped.push_back(static_cast<char>(c));
      else if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
      else if (c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '_') mapped.push_back('-');
      ++i;
      continue;
    }
    // The lead byte tells the length of the character, which relies on the text being valid UTF-8
    // by now. std::min keeps the view inside the string.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string_view ch(lossy.data() + i, std::min(len, lossy.size() - i));
    static constexpr std::string_view kSpaces[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto s : kSpaces)
      if (ch == s) mapped.push_back('-');
    i += ch.size();
  }
  // Splits at dashes and joins the non-empty pieces, so "--a--b-" becomes "a-b".
  std::string name;
  size_t pos = 0;
  while (pos <= mapped.size()) {
    size_t dash = mapped.find('-', pos);
    std::string piece = mapped.substr(pos, dash == std::string::npos ? std::string::npos : dash - pos);
    if (!piece.empty()) {
      if (!name.empty()) name.push_back('-');
      name += piece;
    }
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  // `name` is pure ASCII, so the cut cannot split a character. The prefix is not counted: the
  // result has at most 53 characters.
  if (name.size() > 48) name.resize(48);
  return name.empty() ? "feat/change" : "feat/" + name;
}

// Searches a lower-cased copy, so "--Amend" is caught as well. The long flags are found anywhere,
// so even prose that mentions "--amend" is refused. An empty message passes here; commit() refuses
// it later.
Result<void> commit::validate_commit_message(std::string_view message) {
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("--no-verify") != std::string::npos || lower.find("--no-gpg-sign") != std::string::npos)
    return Unexpected(cli("commit rejected: --no-verify and --no-gpg-sign are not allowed"));
  // The message reaches git as the value of -m, never as a flag, so only a
  // message that is itself led by a flag is refused; " -i" inside honest
  // prose ("grep -i", "make -in") is accepted.
  if (lower.starts_with("-i") || lower.find("--interactive") != std::string::npos)
    return Unexpected(cli("commit rejected: interactive git flags are not allowed"));
  if (lower.find("--amend") != std::string::npos)
    return Unexpected(cli("commit rejected: --amend is not allowed via /commit"));
  return {};
}

// ---- gh ---------------------------------------------------------------------

Result<std::string> GitService::gh_capture(const std::vector<std::string>& args) const {
  auto ran = run(root_, "gh", args);
  if (!ran) return Unexpected(cli(fmt::format("gh {} failed: {}", joined(args), ran.error())));
  if (ran->exit_code != 0) return Unexpected(cli(fmt::format("gh {} failed: {}", joined(args), ran->err)));
  return std::move(ran->out);
}

// Has three outcomes: an error when gh cannot start or prints broken JSON, an empty optional when
// gh exits with a failure or runs out of time, and otherwise the parsed value.
Result<std::optional<json>> GitService::gh_pr_view_json() const {
  auto ran = run(root_, "gh", {"pr", "view", "--json", "number,title,body,url"});
  if (!ran) return Unexpected(cli(fmt::format("gh pr view failed: {}", ran.error())));
  if (ran->exit_code != 0) return std::optional<json>();
  try {
    return std::optional<json>(json::parse(ran->out));
  } catch (const json::exception& e) {
    return Unexpected(cli(fmt::format("gh pr view JSON parse failed: {}", e.what())));
  }
}

Result<std::optional<uint64_t>> GitService::gh_pr_number() const {
  auto view = gh_pr_view_json();
  if (!view) return Unexpected(view.error());
  if (!*view || !(**view).is_object()) return std::optional<uint64_t>();
  auto n = (**view).find("number");
  // The parser stores a whole number without a minus sign as unsigned, so 12 passes, while -1, 1.5
  // and "12" give an empty optional instead of a throw from get.
  if (n == (**view).end() || !n->is_number_unsigned()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(n->get<uint64_t>());
}

Result<std::string> GitService::gh_pr_diff(uint64_t number) const {
  return gh_capture({"pr", "diff", std::to_string(number)});
}

// Title and body go as "--flag=value", so a value that starts with "-" can
// never be read as another flag.
Result<std::string> GitService::gh_pr_create(std::string_view title, std::string_view body) const {
  // Calls run() and not gh_capture, whose error text would repeat the whole title and body.
  auto ran = run(root_, "gh", {"pr", "create", fmt::format("--title={}", title), fmt::format("--body={}", body)});
  if (!ran) return Unexpected(cli(fmt::format("gh pr create failed: {}", ran.error())));
  if (ran->exit_code != 0) return Unexpected(cli(fmt::format("gh pr create failed: {}", ran->err)));
  return trim(ran->out);
}

// Title and body are both sent, so a caller that changes one must pass the current text of the
// other.
Result<void> GitService::gh_pr_edit(uint64_t number, std::string_view title, std::string_view body) const {
  auto ran = run(root_, "gh", {"pr", "edit", std::to_string(number), fmt::format("--title={}", title),
                              fmt::format("--body={}", body)});
  if (!ran) return Unexpected(cli(fmt::format("gh pr edit failed: {}", ran.error())));
  if (ran->exit_code != 0) return Unexpected(cli(fmt::format("gh pr edit failed: {}", ran->err)));
  return {};
}

// Comments on the pull request as a whole come from gh pr view, those on lines of the diff from
// the REST API. Only a failed search for the number is an error; when a later fetch fails, its
// part of the bundle stays empty.
Result<CommentBundle> GitService::gh_pr_comments(std::optional<uint64_t> number) const {
  if (!number) {
    auto found = gh_pr_number();
    if (!found) return Unexpected(found.error());
    if (!*found) return CommentBundle{};
    number = *found;
  }
  // A missing key, null or a value that is not text gives the fallback, so one odd comment cannot
  // throw and lose the rest.
  auto str = [](const json& v, const char* key, const char* fallback) {
    auto it = v.is_object() ? v.find(key) : v.end();
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  CommentBundle bundle;
  if (auto out = gh_capture({"pr", "view", std::to_string(*number), "--json", "comments"})) {
    // With exceptions off, broken JSON gives a discarded value, for which is_object is false.
    json parsed = json::parse(*out, nullptr, false);
    if (parsed.is_object() && parsed.contains("comments") && parsed["comments"].is_array())
      for (const auto& c : parsed["comments"]) {
        // operator[] on a const json needs a key that exists, so contains comes first. An absent
        // author becomes null and prints as "?".
        const json author = c.is_object() && c.contains("author") ? c["author"] : json();
        bundle.issue_comments += fmt::format("- @{}: {}\n", str(author, "login", "?"), str(c, "body", ""));
      }
  }
  // -q prints the bare owner/name and a newline, which must go before the text enters the API
  // path.
  if (auto repo = gh_capture({"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"})) {
    if (auto out = gh_capture({"api", fmt::format("repos/{}/pulls/{}/comments", trim(*repo), *number)})) {
      json parsed = json::parse(*out, nullptr, false);
      if (parsed.is_array())
        for (const auto& c : parsed) {
          const json user = c.is_object() && c.contains("user") ? c["user"] : json();
          // A line that is null or absent prints as 0, as in "- @ann src/a.c:0: rename this".
          uint64_t line = c.is_object() && c.contains("line") && c["line"].is_number_unsigned()
                              ? c["line"].get<uint64_t>() : 0;
          bundle.review_comments += fmt::format("- @{} {}:{}: {}\n", str(user, "login", "?"),
                                                str(c, "path", ""), line, str(c, "body", ""));
        }
    }
  }
  return bundle;
}

}  // namespace vek::git
