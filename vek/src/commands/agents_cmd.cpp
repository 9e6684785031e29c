// /agents: the running subagents and their worktrees, or the outcomes of
// subagents that ran in the background.

#include <algorithm>

#include "commands/builtin.hpp"
#include "provider/text_util.hpp"
#include "subagent/spawn.hpp"
#include "subagent/worktree.hpp"

namespace vek::commands {

namespace {

void cmd_list(std::ostream& out) {
  auto rows = subagent::worktree_entries();
  if (rows.empty()) {
    line(out, cyan("no active subagent sessions"));
    return;
  }
  // Sorting by session id gives the same listing order whatever order the entries arrive in.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  // The branch column is left out entirely when no branch is set, so the number of columns varies
  // between rows.
  for (const auto& r : rows)
    line(out, fmt::format("{}  status={}  bin={}{}  worktree={}  repo={}", r.session_id, subagent::to_string(r.status),
                          r.bin.string(), r.branch.empty() ? std::string() : "  branch=" + r.branch,
                          r.worktree.string(), r.repo.string()));
  line(out, cyan(fmt::format("{} active agent(s)", rows.size())));
}

void cmd_results(std::ostream& out) {
  auto results = subagent::bg_results();
  if (results.empty()) {
    line(out, cyan("no background subagent results \u2014 launch some with Multitask run_in_background=true"));
    return;
  }
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, r] : results) {
    line(out, fmt::format("{}  phase={}  [{}]", id, subagent::to_string(r.phase), r.label));
    std::string_view rest = r.output;
    // Prints the output line by line, indented under its heading. The text a\r\nb gives two lines,
    // a and b, with the carriage return dropped because a line feed followed it. Blank lines in
    // the middle are kept, while a final line feed adds no extra line because nothing remains
    // after it.
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view one = rest.substr(0, nl);
      if (nl != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
      line(out, fmt::format("    {}", one));
      // The last piece has no line feed; stopping here keeps nl + 1 from being computed from npos.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  line(out, cyan(fmt::format("{} background result(s)", results.size())));
}

}  // namespace

// Picks a listing by the trimmed argument, with none meaning list. The match is exact, so "list
// all" lands in the usage text. An unknown subcommand is reported as output, not as an error
// result, and each branch ends in the same false.
Result<bool> cmd_agents(CommandContext& ctx) {
  std::string_view arg = provider::text::trim(ctx.args.value_or(""));
  if (arg.empty() || arg == "list") {
    cmd_list(ctx.out);
  } else if (arg == "results") {
    cmd_results(ctx.out);
  } else {
    line(ctx.out, red(fmt::format("unknown /agents subcommand: {}", arg)));
    line(ctx.out, "Usage: /agents [list|results]");
    line(ctx.out, "  list     show active subagent sessions (status, binary, worktree path; default)");
    line(ctx.out, "  results  show outcomes of detached run_in_background forks (durable; survives completion)");
  }
  return false;
}

}  // namespace vek::commands
