/*
 * Turns the process arguments into a Cli by consuming a queue from the front. The main loop tries
 * an argument as a flag, then as an option with a value, and then, while no prompt word has been
 * collected, as a subcommand; what is left and has no leading dash becomes a prompt word.
 * Subcommand parsers work on the same queue, so what they leave there returns to the main loop. An
 * error stops the parse at once, and the permission mode is checked after the loop.
 */
#include "cli/cli.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <string_view>

#include <fmt/format.h>
#include <deque>

namespace vek::cli {

namespace {

using Args = std::deque<std::string>;

std::optional<std::string> pop(Args& args) {
  if (args.empty()) return std::nullopt;
  std::string v = std::move(args.front());
  args.pop_front();
  return v;
}

Result<std::string> next_value(Args& args, const std::string& option) {
  if (auto v = pop(args)) return *v;
  return Unexpected(Error::cli("missing value for " + option));
}

std::string next_or(Args& args, const char* fallback) {
  if (auto v = pop(args)) return *v;
  return fallback;
}

std::vector<std::string> rest(Args& args) {
  std::vector<std::string> out(std::make_move_iterator(args.begin()),
                               std::make_move_iterator(args.end()));
  // The strings were moved from but still sit in the queue; without this the main loop would read
  // them as further arguments.
  args.clear();
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The permission modes the command line names; the two spelled-out aliases
// are accepted as the rules document accepts them.
bool known_permission_mode(std::string_view text) {
  constexpr std::string_view kNames[] = {"ask", "accept-edits", "acceptEdits", "auto", "bypass",
                                          "bypass-permissions"};
  for (auto name : kNames)
    if (text == name) return true;
  return false;
}

// The value echoed in an error: control characters become '?', so the
// message cannot drive the terminal.
std::string printable(std::string_view text) {
  std::string out(text);
  // The cast keeps bytes from 0x80 up, the parts of multi-byte UTF-8 characters, from counting as
  // negative, and so below 0x20, where char is signed.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // from_chars takes no plus sign itself, so one is dropped: "+80" gives 80, while a lone "+"
  // becomes empty and yields nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 70000 does not fit sixteen bits and sets ec; "80x" parses 80 but stops before the end. Both
  // yield nothing.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empties the queue, so global options after `run` are not seen as such: `run --json fix` puts
// "--json" among the prompt words.
void parse_run(Cli& cli, Args& args, std::vector<std::string>& words) {
  while (auto a = pop(args)) {
    if (*a == "--auto") {
      cli.run_auto = true;
    } else if (*a == "--task") {
      if (auto v = pop(args)) cli.run_task = *v;
    } else {
      words.push_back(*a);
    }
  }
}

// An option `serve` does not know is an error: a mistyped flag must not
// start a server the user did not ask for.
Result<void> parse_serve(Cli& cli, Args& args) {
  cli.serve = true;
  while (auto a = pop(args)) {
    if (*a == "--stdio") {
      cli.serve_stdio = true;
    } else if (*a == "--port") {
      // A port that does not parse is no error: it leaves the field absent, even if an earlier
      // --port had set it.
      if (auto v = pop(args)) cli.serve_port = parse_u16(*v);
    } else if (*a == "--host") {
      if (auto v = pop(args)) cli.serve_host = *v;
    } else if (*a == "--user-permissions") {
      cli.serve_user_permissions = true;
    } else if (*a == "--memory") {
      cli.serve_memory = true;
    } else if (*a == "-h" || *a == "--help") {
      // Help is shown, never a server started.
      cli.help = true;
    } else if (!a->empty() && a->front() == '-') {
      return Unexpected(Error::cli("unknown argument: " + printable(*a)));
    }
  }
  return {};
}

void parse_export(Cli& cli, Args& args) {
  cli.export_ = true;
  while (auto a = pop(args)) {
    if (*a == "--pdf") {
      cli.export_pdf = true;
    } else if (*a == "--out") {
      if (auto v = pop(args)) cli.export_out = *v;
    } else if (!a->empty() && a->front() == '-') {
      continue;
    } else {
      // The last bare word wins: `export a b` selects b.
      cli.export_session = *a;
    }
  }
}

// True when the word was a subcommand, false when it is plain text; the only error comes from
// `serve`. Some branches drain the queue, while `remote`, `models`, `doctor` and `version` leave
// what follows to the main loop, so `remote start --json` also sets json.
Result<bool> try_dispatch(const std::string& word, Cli& cli, Args& args, std::vector<std::string>& words) {
  if (word == "re") {
    cli.re_cmd = next_or(args, "info");
    cli.re_args = rest(args);
  } else if (word == "dev") {
    cli.dev = true;
    cli.dev_args = rest(args);
  } else if (word == "run") {
    parse_run(cli, args, words);
  } else if (word == "serve") {
    if (auto ok = parse_serve(cli, args); !ok) return Unexpected(ok.error());
  } else if (word == "remote") {
    cli.remote_cmd = next_or(args, "status");
  } else if (word == "switch") {
    // Present even with no words, as an empty string, which tells a bare `switch` from none at
    // all.
    cli.switch_args = join(rest(args));
  } else if (word == "models") {
    cli.models = true;
  } else if (word == "export") {
    parse_export(cli, args);
  } else if (word == "doctor") {
    cli.doctor = true;
  } else if (word == "version") {
    cli.version = true;
  } else if (word == "desktop") {
    cli.desktop_args = rest(args);
  } else if (word == "crucible") {
    cli.crucible_cmd = next_or(args, "status");
    cli.crucible_args = rest(args);
  } else if (word == "auto-route") {
    cli.auto_route_args = join(rest(args));
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<Cli> Cli::parse(const std::vector<std::string>& argv) {
  Args args;
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(util::utf8::lossy(argv[i]));

  Cli cli;
  std::vector<std::string> words;
  // Whole arguments are compared, so "-hV" and "--model=x" match nothing in either table and end
  // as unknown arguments.
  const std::pair<const char*, bool Cli::*> flags[] = {
      {"-h", &Cli::help},           {"--help", &Cli::help},
      {"-V", &Cli::version},        {"--version", &Cli::version},
      {"--json", &Cli::json},       {"--print-config", &Cli::print_config},
      {"--auto-route", &Cli::auto_route}, {"--varnix", &Cli::varnix},
      {"--orchestrator", &Cli::orchestrator}, {"--doctor", &Cli::doctor},
  };
  const std::pair<const char*, std::optional<std::string> Cli::*> values[] = {
      {"-p", &Cli::provider},         {"--provider", &Cli::provider},
      {"-m", &Cli::model},            {"--model", &Cli::model},
      {"-C", &Cli::workdir},          {"--workdir", &Cli::workdir},
      {"--pm", &Cli::permission_mode}, {"--permission-mode", &Cli::permission_mode},
      {"--prompt", &Cli::prompt},     {"--remote", &Cli::remote},
      {"--arena", &Cli::arena},       {"--context", &Cli::context},
  };

  while (auto arg = pop(args)) {
    bool matched = false;
    for (const auto& [name, field] : flags) {
      if (*arg == name) {
        cli.*field = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const auto& [name, field] : values) {
      if (*arg == name) {
        // Takes the next argument whatever it looks like: `--prompt --json` makes "--json" the
        // prompt. A repeated option overwrites the earlier value.
        auto v = next_value(args, *arg);
        if (!v) return Unexpected(v.error());
        cli.*field = std::move(*v);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // A lone "-" or "--" is refused too; an empty argument passes and counts as a word.
    if (!arg->empty() && arg->front() == '-') {
      return Unexpected(Error::cli("unknown argument: " + printable(*arg)));
    }
    // Tried only before the first prompt word, so `fix dev` stays a prompt. A subcommand may add
    // no words, and then a second can follow: `doctor models` sets both.
    if (words.empty()) {
      auto dispatched = try_dispatch(*arg, cli, args, words);
      if (!dispatched) return Unexpected(dispatched.error());
      if (*dispatched) continue;
    }
    words.push_back(std::move(*arg));
  }
  // An explicit --prompt wins, and the collected words are dropped.
  if (!cli.prompt && !words.empty()) cli.prompt = join(words);
  // A mistyped mode must not leave the run in whatever the configuration
  // says while the user believes they chose another one.
  if (cli.permission_mode && !known_permission_mode(*cli.permission_mode)) {
    return Unexpected(Error::cli(fmt::format(
        "unknown permission mode '{}' (valid modes: ask, accept-edits, auto, bypass)",
        printable(*cli.permission_mode))));
  }
  return cli;
}

Result<Cli> Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  return parse(args);
}

}  // namespace vek::cli
