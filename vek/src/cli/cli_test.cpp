/*
 * Checks the command-line parser with a table of argument lists that must fail, one of lists that
 * must succeed, and a single case for bytes that are not UTF-8. Each list goes through a small
 * helper that supplies the program path, so the tables hold just what a user would type. The
 * failure table compares the error kind and the full message; the success table pairs each list
 * with a function that inspects the result.
 */
#include "cli/cli.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace vek::cli {
namespace {

Result<Cli> parse(std::vector<std::string> words) {
  // The parser skips element 0; without a name there, the first word under test would be lost.
  words.insert(words.begin(), "vek");
  return Cli::parse(words);
}

TEST(CliParse, Failures) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The rows with an escape byte check that it comes back as '?', so that "--\x1b[2J" is echoed as
  // "--?[2J". The `serve` rows reach that subcommand's own option check, not the main loop's.
  const Case cases[] = {
      {{"-m"}, "missing value for -m"},
      {{"--model"}, "missing value for --model"},
      {{"--prompt"}, "missing value for --prompt"},
      {{"-x"}, "unknown argument: -x"},
      {{"-"}, "unknown argument: -"},
      {{"--"}, "unknown argument: --"},
      {{"-hV"}, "unknown argument: -hV"},
      {{"--model=x"}, "unknown argument: --model=x"},
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"hello", "--bogus"}, "unknown argument: --bogus"},
      {{"--\x1b[2J"}, "unknown argument: --?[2J"},
      {{"serve", "--bogus"}, "unknown argument: --bogus"},
      {{"serve", "--stdio", "-x"}, "unknown argument: -x"},
      {{"serve", "--port=9000"}, "unknown argument: --port=9000"},
      {{"serve", "--memory", "--\x1b[2J"}, "unknown argument: --?[2J"},
      {{"--pm", "aks"}, "unknown permission mode 'aks' (valid modes: ask, accept-edits, auto, bypass)"},
      {{"--permission-mode", ""}, "unknown permission mode '' (valid modes: ask, accept-edits, auto, bypass)"},
      {{"--pm", "Ask"}, "unknown permission mode 'Ask' (valid modes: ask, accept-edits, auto, bypass)"},
      {{"--pm", "a\x1b[2J"}, "unknown permission mode 'a?[2J' (valid modes: ask, accept-edits, auto, bypass)"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // Ends the test at the first list that parses, as the lines below need an error to look at;
    // the message tells which row it was.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), Error::Kind::Cli);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(CliParse, Successes) {
  using Check = std::function<void(const Cli&)>;
  struct Case {
    std::vector<std::string> args;
    Check check;
  };
  // Some rows differ mainly in word order: `fix dev` is a prompt, `dev fix` a subcommand with one
  // argument. Ports that are missing, not numeric or above 65535 still parse, with serve_port
  // absent.
  const Case cases[] = {
      {{}, [](const Cli& c) { EXPECT_FALSE(c.prompt); EXPECT_FALSE(c.help); }},
      {{"hello", "world"}, [](const Cli& c) { EXPECT_EQ(c.prompt, "hello world"); }},
      {{"--prompt", "hi", "hello", "world"}, [](const Cli& c) { EXPECT_EQ(c.prompt, "hi"); }},
      {{"--prompt", "--json"},
       [](const Cli& c) { EXPECT_EQ(c.prompt, "--json"); EXPECT_FALSE(c.json); }},
      {{"-m", "a", "--model", "b"}, [](const Cli& c) { EXPECT_EQ(c.model, "b"); }},
      {{"-p", "anthropic", "-C", "/w", "--pm", "ask"},
       [](const Cli& c) {
         EXPECT_EQ(c.provider, "anthropic");
         EXPECT_EQ(c.workdir, "/w");
         EXPECT_EQ(c.permission_mode, "ask");
       }},
      {{"--pm", "accept-edits"}, [](const Cli& c) { EXPECT_EQ(c.permission_mode, "accept-edits"); }},
      {{"--pm", "bypass-permissions"},
       [](const Cli& c) { EXPECT_EQ(c.permission_mode, "bypass-permissions"); }},
      {{"--permission-mode", "auto"}, [](const Cli& c) { EXPECT_EQ(c.permission_mode, "auto"); }},
      {{"-h", "-V"}, [](const Cli& c) { EXPECT_TRUE(c.help); EXPECT_TRUE(c.version); }},
      {{""}, [](const Cli& c) { EXPECT_EQ(c.prompt, ""); }},
      {{"crucible"},
       [](const Cli& c) {
         // With nothing after the word, next_or supplies "status", and the argument list is left
         // empty.
         EXPECT_EQ(c.crucible_cmd, "status");
         EXPECT_TRUE(c.crucible_args.empty());
       }},
      {{"re"}, [](const Cli& c) { EXPECT_EQ(c.re_cmd, "info"); }},
      {{"remote"}, [](const Cli& c) { EXPECT_EQ(c.remote_cmd, "status"); }},
      {{"remote", "start", "--json"},
       [](const Cli& c) { EXPECT_EQ(c.remote_cmd, "start"); EXPECT_TRUE(c.json); }},
      {{"crucible", "tune", "/m", "--json"},
       [](const Cli& c) {
         // `crucible` takes all that follows as its own arguments, so --json stays text and the
         // global flag is not set, unlike after `remote`.
         EXPECT_EQ(c.crucible_cmd, "tune");
         EXPECT_EQ(c.crucible_args, (std::vector<std::string>{"/m", "--json"}));
         EXPECT_FALSE(c.json);
       }},
      {{"serve", "--port", "70000"}, [](const Cli& c) { EXPECT_TRUE(c.serve); EXPECT_FALSE(c.serve_port); }},
      {{"serve", "--port", "abc"}, [](const Cli& c) { EXPECT_FALSE(c.serve_port); }},
      {{"serve", "--port", "+80", "--stdio"},
       [](const Cli& c) { EXPECT_EQ(c.serve_port, 80); EXPECT_TRUE(c.serve_stdio); }},
      {{"serve", "--port"}, [](const Cli& c) { EXPECT_TRUE(c.serve); EXPECT_FALSE(c.serve_port); }},
      {{"export", "--pdf", "a", "b", "--out", "x.pdf"},
       [](const Cli& c) {
         EXPECT_TRUE(c.export_);
         EXPECT_TRUE(c.export_pdf);
         // Two bare words were given; the second overwrites the first.
         EXPECT_EQ(c.export_session, "b");
         EXPECT_EQ(c.export_out, "x.pdf");
       }},
      {{"export", "-z", "--out"}, [](const Cli& c) { EXPECT_FALSE(c.export_out); EXPECT_FALSE(c.export_session); }},
      {{"switch"}, [](const Cli& c) { EXPECT_EQ(c.switch_args, ""); }},
      {{"switch", "cloud", "gemma"}, [](const Cli& c) { EXPECT_EQ(c.switch_args, "cloud gemma"); }},
      {{"auto-route", "free"}, [](const Cli& c) { EXPECT_EQ(c.auto_route_args, "free"); }},
      {{"desktop"},
       [](const Cli& c) { ASSERT_TRUE(c.desktop_args); EXPECT_TRUE(c.desktop_args->empty()); }},
      {{"fix", "dev"}, [](const Cli& c) { EXPECT_EQ(c.prompt, "fix dev"); EXPECT_FALSE(c.dev); }},
      {{"fix", "serve"}, [](const Cli& c) { EXPECT_EQ(c.prompt, "fix serve"); EXPECT_FALSE(c.serve); }},
      {{"dev", "fix"},
       [](const Cli& c) {
         EXPECT_TRUE(c.dev);
         EXPECT_EQ(c.dev_args, std::vector<std::string>{"fix"});
         EXPECT_FALSE(c.prompt);
       }},
      {{"models", "--json"}, [](const Cli& c) { EXPECT_TRUE(c.models); EXPECT_TRUE(c.json); }},
      {{"doctor", "models"}, [](const Cli& c) { EXPECT_TRUE(c.doctor); EXPECT_TRUE(c.models); }},
      {{"version"}, [](const Cli& c) { EXPECT_TRUE(c.version); }},
      {{"run", "--auto", "--json", "fix", "it"},
       [](const Cli& c) {
         // --auto is recognised and removed, --json is not an option of `run`, and the leftovers
         // are joined in order.
         EXPECT_TRUE(c.run_auto);
         EXPECT_FALSE(c.json);
         EXPECT_EQ(c.prompt, "--json fix it");
       }},
      {{"run", "--task", "t.md", "--task"},
       [](const Cli& c) { EXPECT_EQ(c.run_task, "t.md"); EXPECT_FALSE(c.prompt); }},
      {{"--arena", "a,b", "--context", "x y", "--remote", "vek"},
       [](const Cli& c) {
         EXPECT_EQ(c.arena, "a,b");
         // A space inside one argument survives, since option values are not split.
         EXPECT_EQ(c.context, "x y");
         EXPECT_EQ(c.remote, "vek");
       }},
      {{"--varnix", "--orchestrator", "--doctor", "--auto-route", "--print-config"},
       [](const Cli& c) {
         EXPECT_TRUE(c.varnix && c.orchestrator && c.doctor && c.auto_route && c.print_config);
       }},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // A failed parse holds no Cli, so the test must stop before *r; the error text is built only
    // in that case.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A failed ASSERT inside a check returns from that lambda alone, so the later rows still run.
    c.check(*r);
  }
}

TEST(CliParse, InvalidUtf8BecomesReplacementCharacter) {
  // The byte 0xFF never occurs in UTF-8, so it must turn into U+FFFD, bytes EF BF BD. The literal
  // is split because the hex escape would otherwise take in the b that follows.
  auto r = parse({"a\xff" "b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prompt, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace vek::cli
