/*
 * Checks key lookup, token reading and env-file handling against real files in a temporary home
 * and real process variables. Since the environment is shared by the whole process, the tests that
 * set variables name them in a guard first. Table-driven cases build a fresh home each time, so no
 * file from one case can satisfy the next.
 */
#include "provider/env_keys.hpp"

#include <gtest/gtest.h>

#include "provider/env_file.hpp"
#include "provider/test_env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::provider {
namespace {

using factory::env_key;
using testing::EnvGuard;
using vek::testing::TempHome;
using vek::testing::write_file;

TEST(EnvKey, FindsKeysInTheEnvironmentThenInStartupFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;    // variables set for the case
    std::map<std::string, std::string> files;  // start-up files under HOME
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  // Where the order of search matters, a case supplies two candidates, so that a wrong order gives
  // a different value instead of passing by luck. With B=b in the environment and A=a in .profile,
  // asking for A then B must give b, because the environment is tried for both names before any
  // file is opened.
  const Case cases[] = {
      {"empty env value falls through to a quoted export",
       {{"A", ""}},
       {{".zshrc", "export A=\"secret\"\n"}},
       {"A"},
       "secret"},
      {"double quotes go first, then single", {}, {{".zshrc", "export A=\"'v'\"\n"}}, {"A"}, "v"},
      {"single quotes outside keep inner double quotes", {}, {{".zshrc", "export A='\"v\"'\n"}}, {"A"}, "\"v\""},
      {"trailing backslash dropped", {}, {{".bashrc", "export A=abc\\\n"}}, {"A"}, "abc"},
      {"dollar value skipped for a later line", {}, {{".zshrc", "export A=$OTHER\n"}, {".profile", "export A=x\n"}},
       {"A"}, "x"},
      {"plain assignment is not an export", {}, {{".zshrc", "A=v\n"}}, {"A"}, std::nullopt},
      {"tab after export does not match", {}, {{".zshrc", "export\tA=v\n"}}, {"A"}, std::nullopt},
      {"comment and CRLF", {}, {{".zshrc", "# export A=no\r\n  export A = yes \r\n"}}, {"A"}, "yes"},
      {"environment searched for all names first", {{"B", "b"}}, {{".profile", "export A=a\n"}}, {"A", "B"}, "b"},
      {"earlier name wins over earlier file", {}, {{".zshrc", "export B=b\n"}, {".profile", "export A=a\n"}},
       {"A", "B"}, "a"},
      {"trailing comment stays part of the value", {}, {{".zshrc", "export A=\"v\" # note\n"}}, {"A"},
       "v\" # note"},
      {"ai env file is searched", {}, {{".config/ai/env.sh", "export A=k\n"}}, {"A"}, "k"},
      {"name must match exactly", {}, {{".zshrc", "export a=k\nexport AB=k\n"}}, {"A"}, std::nullopt},
      {"nothing anywhere", {}, {}, {"A"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Home and guard live for one pass of the loop, so variables and files are set up anew for
    // each case.
    TempHome home;
    EnvGuard guard({"A", "B"});
    for (const auto& [k, v] : c.env) util::env::set(k, v);
    for (const auto& [f, t] : c.files) write_file(home.path() / f, t);
    // The case name is printed on a mismatch, since the line number is the same for the whole
    // table.
    EXPECT_EQ(env_key(c.names), c.want) << c.name;
  }
}

TEST(EnvKey, WithoutHomeOnlyTheEnvironmentCounts) {
  // HOME is listed too, because the first expectation holds only while both variables are absent.
  EnvGuard guard({"A", "HOME"});
  EXPECT_EQ(env_key({"A"}), std::nullopt);
  util::env::set("A", "v");
  EXPECT_EQ(env_key({"A"}), "v");
}

// An empty string is still a string and comes back as "", not as an absent value; a number, a
// non-object "tokens" and broken JSON all give nullopt.
TEST(CodexToken, ReadsOnlyAStringAccessToken) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"tokens":{"access_token":"tok"}})", "tok"},
      {R"({"tokens":{"access_token":""}})", ""},
      {R"({"tokens":{"access_token":5}})", std::nullopt},
      {R"({"tokens":"x"})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& [doc, want] : cases) {
    TempHome home;
    write_file(home.path() / ".codex/auth.json", doc);
    EXPECT_EQ(factory::read_codex_token(), want) << doc;
  }
  // A new home without the .codex folder covers the missing file.
  TempHome empty;
  EXPECT_EQ(factory::read_codex_token(), std::nullopt);
}

TEST(EnvFile, ParsesLinesAsWritten) {
  TempHome home;
  auto path = home.path() / "x.env";
  // The text packs one rule into each line: a leading space is kept (" x"), only the first equals
  // sign splits (D is a=b), a line without one is dropped, a repeated name takes its last value (X
  // is 2), and an empty name is accepted.
  write_file(path,
             "# comment\n\nexport A=\"1\"\nB= x\nC='q'\"\nD=a=b\nE=\"v\" # c\nnoequals\nX=1\r\nX=2\n=empty\n");
  auto vars = env_parser::parse_env_file(path);
  ASSERT_TRUE(vars);
  std::map<std::string, std::string> want = {{"A", "1"}, {"B", " x"},       {"C", "q"}, {"D", "a=b"},
                                             {"E", "v\" # c"}, {"X", "2"}, {"", "empty"}};
  EXPECT_EQ(*vars, want);
  EXPECT_FALSE(env_parser::parse_env_file(home.path() / "missing.env"));
  // The byte 0xff cannot occur in UTF-8, so the whole file is refused, just like a missing one.
  write_file(home.path() / "bad.env", "A=\xff\n");
  EXPECT_FALSE(env_parser::parse_env_file(home.path() / "bad.env"));
}

// Runs the two sourcing calls over one file. The defaults call fills only unset or empty
// variables, while the other replaces values already set; neither touches PATH.
TEST(EnvFile, SourcingFillsOrReplacesOnlyProviderVariables) {
  TempHome home;
  EnvGuard guard({"X_API_KEY", "Y_MODEL", "ANTHROPIC_BASE_URL", "LD_PRELOAD", "BASH_ENV", "PATH"});
  // A known PATH lets the later checks show that the file's own PATH line had no effect.
  util::env::set("PATH", "/usr/bin:/bin");
  auto path = home.path() / ".vek/vek.env";
  write_file(path,
             "X_API_KEY=1\nY_MODEL=m\nexport ANTHROPIC_BASE_URL=\"http://h\"\nPATH=/evil\nLD_PRELOAD=/evil.so\n"
             "BASH_ENV=/evil.sh\n");

  util::env::set("X_API_KEY", "5");
  ASSERT_TRUE(env_parser::source_env_defaults(path));
  EXPECT_EQ(util::env::get("X_API_KEY"), "5");
  EXPECT_EQ(util::env::get("Y_MODEL"), "m");
  EXPECT_EQ(util::env::get("ANTHROPIC_BASE_URL"), "http://h");
  EXPECT_EQ(util::env::get("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(util::env::get("LD_PRELOAD"), std::nullopt);
  EXPECT_EQ(util::env::get("BASH_ENV"), std::nullopt);

  // Set but empty counts as unset here, so the file's 1 is taken.
  util::env::set("X_API_KEY", "");
  ASSERT_TRUE(env_parser::source_env_defaults(path));
  EXPECT_EQ(util::env::get("X_API_KEY"), "1");

  // The same starting value as in the first round, 5, now gives way to 1, which separates the two
  // calls.
  util::env::set("X_API_KEY", "5");
  ASSERT_TRUE(env_parser::source_env_file(path));
  EXPECT_EQ(util::env::get("X_API_KEY"), "1");
  EXPECT_EQ(util::env::get("PATH"), "/usr/bin:/bin");

  // A missing file is nothing to do.
  EXPECT_TRUE(env_parser::source_env_file(home.path() / "none.env"));
  EXPECT_TRUE(env_parser::source_env_defaults(home.path() / "none.env"));
}

TEST(EnvFile, ProviderVariableNames) {
  for (const char* ok : {"OPENAI_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_SMALL_FAST_MODEL", "OLLAMA_HOST",
                         "ORBIN_PORT", "MY_BASE_URL", "FOO_MODEL", "API_TIMEOUT_MS", "VEK_PROVIDER",
                         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "VEK_MLX_MODEL"})
    EXPECT_TRUE(env_parser::is_provider_variable(ok)) << ok;
  // Suffixes alone are not enough: LD_PRELOAD_MODEL ends in _MODEL and is still refused. So are
  // names that start with a digit, contain a hyphen, or have nothing before _API_KEY.
  for (const char* bad : {"PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "BASH_ENV", "ENV", "HOME", "SHELL", "IFS",
                          "DYLD_INSERT_LIBRARIES", "PYTHONPATH", "NODE_OPTIONS", "LD_PRELOAD_MODEL",
                          "GIT_SSH_COMMAND", "PROMPT_COMMAND", "HTTPS_PROXY", "1A_API_KEY", "A-B_API_KEY", "",
                          "_API_KEY"})
    EXPECT_FALSE(env_parser::is_provider_variable(bad)) << bad;
}

}  // namespace
}  // namespace vek::provider
