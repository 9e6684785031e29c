// /diff, /format, /computer.

#include <algorithm>
#include <chrono>
#include <ostream>

#include "commands/builtin.hpp"
#include "commands/diff.hpp"
#include "commands/info.hpp"
#include "config/loaded_config.hpp"
#include "provider/request_controls.hpp"
#include "tool/computer_tools.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"
#include "workspace/project_root.hpp"

namespace vek::commands {

// Splits on ASCII whitespace without copying: the returned views point into the caller's text,
// which must outlive them. Missing text and blank text both give an empty list, and runs of blanks
// yield no empty words.
std::vector<std::string_view> words_of(std::optional<std::string_view> text) {
  std::vector<std::string_view> out;
  if (!text) return out;
  std::string_view rest = *text;
  constexpr std::string_view kWs = " \t\r\n\f\v";
  while (true) {
    size_t b = rest.find_first_not_of(kWs);
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(kWs);
    // For the last word e is npos and substr runs to the end of the text, so the word is stored
    // before the loop breaks.
    out.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  return out;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

constexpr auto kGitTimeout = std::chrono::seconds(60);
// 32 << 20 is 33,554,432 bytes, or 32 MiB.
constexpr size_t kMaxDiffBytes = size_t{32} << 20;

}  // namespace

// Fills two views of the same command: shown is only for messages, while options and operands are
// what git_diff_argv passes on. No words, or "unstaged", leaves both lists empty, which is a plain
// "git diff".
std::optional<DiffPlan> plan_diff(std::optional<std::string_view> args) {
  auto w = words_of(args);
  DiffPlan plan;
  plan.shown = {"diff"};
  if (w.empty()) return plan;
  if (w.size() == 1) {
    if (w[0] == "unstaged") return plan;
    if (w[0] == "staged") {
      plan.shown.push_back("--cached");
      plan.options.push_back("--cached");
      return plan;
    }
    if (w[0] == "head") {
      plan.shown.push_back("HEAD~1");
      plan.operands.push_back("HEAD~1");
      return plan;
    }
    return std::nullopt;
  }
  if (w.size() > 2) return std::nullopt;
  // With two words the second goes first: "/diff a b" runs "git diff b a". A leading "head" adds
  // no operand, so "/diff head a" compares the working tree with a alone.
  plan.operands.emplace_back(w[1]);
  if (w[0] != "head") plan.operands.emplace_back(w[0]);
  plan.shown.insert(plan.shown.end(), plan.operands.begin(), plan.operands.end());
  return plan;
}

std::vector<std::string> git_diff_argv(const DiffPlan& plan) {
  // The repository may come from anyone: no hooks, no file-system monitor,
  // no external diff or text-conversion programs, and words the user typed
  // are revisions or paths, never options (--end-of-options).
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                   "diff", "--no-ext-diff", "--no-textconv"};
  // Fixed options have to come before the marker; after it git would read "--cached" as a revision
  // or path.
  argv.insert(argv.end(), plan.options.begin(), plan.options.end());
  argv.push_back("--end-of-options");
  argv.insert(argv.end(), plan.operands.begin(), plan.operands.end());
  return argv;
}

// Git runs from the repository root and not from workdir, so a relative path among the operands is
// resolved against the root.
Result<std::string> run_git_diff(const std::filesystem::path& workdir, const DiffPlan& plan) {
  auto root = util::git::find_git_root(workdir);
  if (!root) return Unexpected(Error::cli(fmt::format("not a git repository: {}", workdir.string())));
  util::ProcessSpec spec;
  spec.argv = git_diff_argv(plan);
  spec.cwd = *root;
  auto env = util::tool_child::environment();
  // Set after environment() so that these values win over inherited ones. They keep git from
  // waiting on a pager or a credential prompt, and from taking locks for optional work such as
  // refreshing the index.
  env["GIT_PAGER"] = "cat";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_OPTIONAL_LOCKS"] = "0";
  spec.env = std::move(env);
  spec.timeout = kGitTimeout;
  spec.max_output = kMaxDiffBytes;
  auto run = util::run_process(spec);
  if (!run) return Unexpected(Error::cli(fmt::format("git diff failed: {}", run.error().display())));
  if (!run->success()) {
    std::string err = run->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    // Git's own error text is preferred, then the timeout, then the exit status, so the message
    // always has a cause after the colon unless the status text is itself empty.
    if (err.empty()) err = run->timed_out ? "timed out" : run->status_text();
    return Unexpected(Error::cli(fmt::format("git {} failed: {}", join(plan.shown, " "), err)));
  }
  // File contents in a diff can be in any encoding, so the bytes are made valid UTF-8 before they
  // leave here.
  return util::utf8::lossy(run->out);
}

// A git failure is printed here and not returned as an error, so every path gives false.
Result<bool> cmd_diff(CommandContext& ctx) {
  auto plan = plan_diff(ctx.args);
  if (!plan) {
    line(ctx.out, fmt::format("{} /diff [staged|unstaged|head] [ref]", yellow("Usage:")));
    line(ctx.out, "");
    return false;
  }
  line(ctx.out, fmt::format("{} git {}", cyan("Running:"), join(plan->shown, " ")));
  line(ctx.out, "");
  auto out = run_git_diff(ctx.config.workdir, *plan);
  if (!out) {
    line(ctx.out, red(fmt::format("Failed to get diff: {}", out.error().display())));
    line(ctx.out, "");
  } else if (out->empty()) {
    line(ctx.out, yellow("No changes to show."));
    line(ctx.out, "");
  } else {
    ctx.out << *out;
  }
  return false;
}

Result<bool> cmd_format(CommandContext& ctx) {
  namespace of = provider::output_format;
  if (!ctx.args || *ctx.args == "show") {
    auto f = of::get();
    std::string_view name = f.kind == provider::OutputFormat::Kind::Text   ? "text"
                            : f.kind == provider::OutputFormat::Kind::Json ? "json"
                                                                           : "schema (constrained)";
    line(ctx.out, "");
    line(ctx.out, fmt::format("{} \u2014 {} (session-scoped)", bold("Output format"), cyan(name)));
    line(ctx.out, "  /format text|json|schema <json>");
    line(ctx.out, "");
    return false;
  }
  // Parsing comes before set, so a rejected format leaves the current one in force.
  auto parsed = of::parse(*ctx.args);
  if (!parsed) {
    line(ctx.out, fmt::format("{} {}", red("error:"), parsed.error()));
    line(ctx.out, "");
    return false;
  }
  of::set(std::move(*parsed));
  // Only the first word is echoed, which keeps a long schema from being printed back.
  line(ctx.out, fmt::format("{} {}", green("Output format:"), words_of(ctx.args).front()));
  line(ctx.out, "");
  return false;
}

// The first word picks the subcommand and the others are joined with single spaces, so "use  My
// App" asks for "My App". Each store callback is tested before it is called, because an empty one
// means there is no backend for that step.
Result<bool> cmd_computer(CommandContext& ctx) {
  auto w = words_of(ctx.args);
  std::string_view first = w.empty() ? std::string_view{} : w.front();
  std::string rest;
  for (size_t i = 1; i < w.size(); ++i) {
    if (i > 1) rest += ' ';
    rest += w[i];
  }
  // "state" stays available while the feature is off, so the session can still be inspected.
  if (!computer_use_enabled(ctx.services) && first != "state") {
    line(ctx.out, yellow(tool::computer::kDisabled));
    return false;
  }
  const auto& store = ctx.services.computer;
  auto no_backend = [&] {
    line(ctx.out, yellow(tool::computer::kNoBackend));
    return false;
  };
  if (first == "use" || first == "observe") {
    bool use = first == "use";
    if (rest.empty()) {
      line(ctx.out, red(use ? "usage: /computer use <App Name>" : "usage: /computer observe <App Name>"));
      return false;
    }
    if (!store.start) return no_backend();
    // "use" and "observe" share this path and differ only in the mode string and the wording.
    auto s = store.start(rest, use ? "foreground_control" : "observe_only");
    if (!s) return Unexpected(Error::cli(s.error()));
    line(ctx.out, green(use ? fmt::format("Computer Use enabled for {}. Call computer.get_app_state before actions.", s->app)
                            : fmt::format("Computer observe-only session enabled for {}.", s->app)));
    return false;
  }
  if (first == "state") {
    if (!store.read) return no_backend();
    auto s = store.read();
    // A failed read is only printed here, whereas start, stop and approve return theirs as errors.
    if (!s)
      line(ctx.out, yellow(s.error()));
    else
      line(ctx.out, cyan(s->toml));
    return false;
  }
  if (first == "stop") {
    if (!store.stop) return no_backend();
    auto s = store.stop();
    if (!s) return Unexpected(Error::cli(s.error()));
    line(ctx.out, green("Computer Use disabled."));
    return false;
  }
  if (first == "approve") {
    if (rest.empty()) {
      line(ctx.out, red("usage: /computer approve <action-kind>|all"));
      return false;
    }
    if (!store.read || !store.write) return no_backend();
    auto s = store.read();
    if (!s) return Unexpected(Error::cli(s.error()));
    // This refers into *s, so the push_back below changes the very record that write stores. A
    // kind already present skips the write but is still confirmed. "all" gets no special handling
    // here and is stored as an ordinary entry.
    auto& kinds = s->approved_actions;
    if (std::find(kinds.begin(), kinds.end(), rest) == kinds.end()) {
      kinds.push_back(rest);
      if (auto wr = store.write(*s); !wr) return Unexpected(Error::cli(wr.error()));
    }
    line(ctx.out, green(fmt::format("Approved computer action kind: {}", rest)));
    return false;
  }
  // Reached with no subcommand or an unknown one, once the feature is enabled.
  line(ctx.out, cyan("usage: /computer use <App Name> | observe <App Name> | state | stop | approve <kind>|all"));
  return false;
}

}  // namespace vek::commands
