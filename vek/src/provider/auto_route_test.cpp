/*
 * Tests the way from a prompt or an environment file to a working provider: rule parsing and
 * matching, the delegate built from variables, runs of the ranking tool, and the switch to another
 * provider on a limit. Outside parties are replaced by local HTTP servers, a Python package
 * written into a temporary home, and scripted providers. The fixtures change process-wide state
 * such as the environment, the client constructors and the log mode, so these tests cannot run
 * side by side in threads of one process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "provider/auto_route.hpp"
#include "provider/auto_route_env.hpp"
#include "provider/auto_route_provider.hpp"
#include "provider/client_factory.hpp"
#include "provider/env_file.hpp"
#include "provider/fake_provider.hpp"
#include "provider/test_env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::provider::auto_route {
namespace {

using ::testing::HasSubstr;
using vek::testing::EnvGuard;
using vek::testing::read_file;
using vek::testing::TempHome;
using vek::testing::write_file;

// ---- routing rules

TEST(RoutingRules, ReadsTheRuleFileOrNothingAtAll) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> models;  // the rules' models, in order
  };
  // There is no partial result: "a rule without a model" has a valid second rule, yet the expected
  // list is empty, because one bad rule voids the whole file.
  const Case cases[] = {
      {"tables in file order",
       "[[rules]]\nmatch_any = [\"fix\"]\nprovider = \"p1\"\nmodel = \"m1\"\n"
       "[[rules]]\nmatch_any = [\"design\"]\ncomplexity = \"hard\"\nprovider = \"p2\"\nmodel = \"m2\"\nreason = "
       "\"r\"\n",
       {"m1", "m2"}},
      {"inline tables and unknown keys",
       "other = 1\nrules = [{provider = \"p\", model = \"m\", extra = true}]\n",
       {"m"}},
      {"a rule as an array of four or five values",
       "rules = [[[\"a\"], \"easy\", \"p\", \"m4\"], [[\"b\"], \"hard\", \"p\", \"m5\", \"why\"]]\n",
       {"m4", "m5"}},
      {"no rules key", "title = \"x\"\n", {}},
      {"not TOML", "[[rules]\nprovider = \"p\"\n", {}},
      {"a rule without a model", "[[rules]]\nprovider = \"p\"\n[[rules]]\nprovider = \"q\"\nmodel = \"m\"\n", {}},
      {"match_any as one text", "[[rules]]\nmatch_any = \"fix\"\nprovider = \"p\"\nmodel = \"m\"\n", {}},
      {"a value of the wrong type", "[[rules]]\nprovider = \"p\"\nmodel = 3\n", {}},
      {"a key given twice", "[[rules]]\nprovider = \"p\"\nprovider = \"q\"\nmodel = \"m\"\n", {}},
      {"rules not an array", "rules = \"x\"\n", {}},
      {"an array rule of three values", "rules = [[[\"a\"], \"easy\", \"p\"]]\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : routing::parse_rules(c.text)) got.push_back(r.model);
    EXPECT_EQ(got, c.models) << c.name;
  }
  // A rule written as an array has its values in the order terms, complexity, provider, model; the
  // fifth, the reason, is empty when left out.
  auto rules = routing::parse_rules("rules = [[[\"a\"], \"easy\", \"p\", \"m4\"]]\n");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].complexity, "easy");
  EXPECT_EQ(rules[0].provider, "p");
  EXPECT_EQ(rules[0].reason, "");
}

TEST(RoutingRules, TheFirstRuleWithAnOccurringTermWinsWhateverTheCase) {
  // The four rules test one point each: no terms at all, mixed-case and non-ASCII terms, a longer
  // term placed later, and the empty term, which occurs in any text.
  auto rules = routing::parse_rules(
      "[[rules]]\nmatch_any = []\nprovider = \"p\"\nmodel = \"never\"\n"
      "[[rules]]\nmatch_any = [\"Refactor\", \"\\u00fcber\"]\nprovider = \"p\"\nmodel = \"first\"\n"
      "[[rules]]\nmatch_any = [\"refactor the whole module\"]\nprovider = \"p\"\nmodel = \"longer\"\n"
      "[[rules]]\nmatch_any = [\"\"]\nprovider = \"p\"\nmodel = \"any\"\n");
  ASSERT_EQ(rules.size(), 4u);
  struct Case {
    const char* prompt;
    const char* model;
  };
  // The first prompt contains terms of both "first" and "longer"; file order decides, not length.
  // "ÜBER" needs case folding beyond ASCII. The last two prompts reach the rule with the empty
  // term.
  const Case cases[] = {
      {"please REFACTOR the whole module", "first"},
      {"\u00dcBER alles", "first"},
      {"hello", "any"},
      {"", "any"},
  };
  for (const auto& c : cases) {
    const auto* rule = routing::classify(c.prompt, rules);
    ASSERT_NE(rule, nullptr) << c.prompt;
    EXPECT_EQ(rule->model, c.model) << c.prompt;
  }
  // Alone, the rule without terms matches nothing, so the result is null and not a default rule.
  EXPECT_EQ(routing::classify("anything", {rules[0]}), nullptr);
  EXPECT_FALSE(routing::decide("anything", {}));
}

TEST(RoutingRules, DecisionCopiesTheRuleAndPreviewsSixtyCharacters) {
  auto rules = routing::parse_rules("[[rules]]\nmatch_any = [\"x\"]\nprovider = \"p\"\nmodel = \"m\"\n");
  // The term "x" finds the capital X, while the preview keeps the prompt's own spelling.
  auto d = routing::decide("Fix X now", rules);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->provider, "p");
  EXPECT_EQ(d->model, "m");
  EXPECT_EQ(d->complexity, "");
  EXPECT_EQ(d->reason, "");
  EXPECT_EQ(d->prompt_preview, "Fix X now");

  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\u00e9";  // two bytes each
  d = routing::decide("x" + wide, rules);
  ASSERT_TRUE(d);
  // Sixty characters are the x and 59 accented letters, 1 + 118 = 119 bytes. A cut after 60 bytes
  // would fall inside the thirtieth letter.
  EXPECT_EQ(d->prompt_preview, "x" + wide.substr(0, 59 * 2));
}

TEST(RoutingRules, LoadsTheFileUnderHomeAfreshEachTime) {
  TempHome home;
  EXPECT_TRUE(routing::load_rules().empty());
  write_file(home.path() / ".vek" / "routing.toml",
             "[[rules]]\nmatch_any = [\"a\"]\nprovider = \"p\"\nmodel = \"m\"\n");
  EXPECT_EQ(routing::load_rules().size(), 1u);
  // A file that no longer parses gives no rules, and not the one read before, so nothing is kept
  // between calls.
  write_file(home.path() / ".vek" / "routing.toml", "[[rules]\n");
  EXPECT_TRUE(routing::load_rules().empty());
}

TEST(RoutingRules, RoutesThePromptAndRecordsTheDecision) {
  TempHome home;
  write_file(home.path() / ".vek" / "routing.toml",
             "[[rules]]\nmatch_any = [\"hard\"]\nprovider = \"big\"\nmodel = \"m-big\"\nreason = \"r\"\n");
  // The tool result also contains "hard", so the expected text shows that tool results are left
  // out of the prompt.
  std::vector<ApiMessage> messages = {ApiMessage::user_text("a hard one"),
                                      ApiMessage{"assistant", {ContentBlock::text("ok")}},
                                      ApiMessage{"user", {ContentBlock::tool_result("t", "hard"),
                                                          ContentBlock::text("the hard prompt")}}};
  auto text = routing::last_user_text(messages);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "the hard prompt");
  // The last user message decides, even when it holds no text.
  EXPECT_FALSE(routing::last_user_text(
      {ApiMessage::user_text("earlier"), ApiMessage{"user", {ContentBlock::tool_result("t", "x")}}}));

  std::string applied;
  EXPECT_FALSE(routing::route_prompt("easy", [&](const std::string& m) { applied = m; }));
  EXPECT_EQ(applied, "");
  auto d = routing::route_prompt(*text, [&](const std::string& m) { applied = m; });
  ASSERT_TRUE(d);
  EXPECT_EQ(applied, "m-big");
  auto last = routing::last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->provider, "big");
  EXPECT_EQ(last->prompt_preview, "the hard prompt");
}

// The mode is global and the queue is shared, so the test ends with the mode off; otherwise later
// tests would queue their lines unseen.
TEST(RouteLog, PrintsAtOnceOrQueuesWhileTheScreenIsOwned) {
  log::set_tui_active(false);
  ::testing::internal::CaptureStderr();
  log::route_log("now");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "now\n");
  log::set_tui_active(true);
  ::testing::internal::CaptureStderr();
  log::route_log("later");
  log::route_log("and later");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log::drain_log_messages(), (std::vector<std::string>{"later", "and later"}));
  EXPECT_TRUE(log::drain_log_messages().empty());
  log::set_tui_active(false);
}

// ---- the delegate and the environment cache

// Stands in for the Anthropic and Ollama clients: each construction is
// recorded and gives a scripted provider of the client's name and model.
std::vector<factory::ClientArgs>& constructed() {
  static std::vector<factory::ClientArgs> args;
  return args;
}

// The args are stored before the client exists, so tests can check key and address as well as the
// result. The provider has no replies, since these tests do not send through it.
Result<ProviderPtr> record_client(const factory::ClientArgs& args) {
  constructed().push_back(args);
  FakeProvider::Options o;
  o.name = std::string(factory::client_kind_name(args.kind));
  o.model = args.model;
  return std::make_unique<FakeProvider>(std::vector<FakeReply>{}, o);
}

// Installs the recorders through its member initialisers, which keep the previous constructors,
// and puts those back in the destructor. The list of earlier constructions is cleared in the
// constructor, so counts start at zero for each test.
struct DelegateEnv {
  EnvGuard guard{{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                  "VEK_MLX_HOST", "VEK_MLX_PORT"}};
  factory::ClientConstructor anthropic =
      factory::set_client_constructor(factory::ClientKind::Anthropic, &record_client);
  factory::ClientConstructor ollama =
      factory::set_client_constructor(factory::ClientKind::OllamaNative, &record_client);
  DelegateEnv() { constructed().clear(); }
  ~DelegateEnv() {
    factory::set_client_constructor(factory::ClientKind::Anthropic, anthropic);
    factory::set_client_constructor(factory::ClientKind::OllamaNative, ollama);
  }
};

// Builds the answer of /api/tags, for two names {"models":[{"name":"a"},{"name":"b"}]}. Names go
// in unescaped, so they must not hold quotes or backslashes.
std::string tags(std::vector<std::string> names) {
  std::string out = "{\"models\":[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + ("{\"name\":\"" + names[i] + "\"}");
  return out + "]}";
}

TEST(AutoRouteDelegate, BuildsTheClientTheEnvironmentNames) {
  DelegateEnv env;
  http::testing::TestServer ollama;
  ollama.on("/api/tags", http::testing::Script{200, "application/json", {tags({"qwen:7b"})}});
  http::testing::TestServer engine;
  // Answers in the shape asked of the local engine, a `data` array with `id` keys; the two
  // variables below lead the second probe here.
  engine.on("/v1/models", http::testing::Script{200, "application/json", {"{\"data\":[{\"id\":\"served\"}]}"}});
  env.guard.set("VEK_MLX_HOST", "127.0.0.1");
  env.guard.set("VEK_MLX_PORT", std::to_string(engine.port()));

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want_name;  // the client's name, or empty for an error
    std::string want;       // the model, or the error text
  };
  // Two slashes at the end, so the probe has something to strip; the client should still receive
  // the address as written.
  const std::string base = ollama.base_url() + "//";
  // The Ollama cases carry the token "ollama", which picks that branch whatever port the test
  // server gets. "served" is missing from the tags and found by the second probe, "gone" by
  // neither.
  const Case cases[] = {
      {"no model", {{"ANTHROPIC_API_KEY", "k"}}, "", "auto-route: no ANTHROPIC_MODEL in env"},
      {"no key, not Ollama",
       {{"ANTHROPIC_MODEL", "m"}, {"ANTHROPIC_BASE_URL", "https://example.invalid"}},
       "",
       "auto-route: no API key in env (ANTHROPIC_AUTH_TOKEN / ANTHROPIC_API_KEY)"},
      {"an empty token is taken over the API key",
       {{"ANTHROPIC_MODEL", "m"}, {"ANTHROPIC_AUTH_TOKEN", ""}, {"ANTHROPIC_API_KEY", "k"}},
       "",
       "auto-route: no API key in env (ANTHROPIC_AUTH_TOKEN / ANTHROPIC_API_KEY)"},
      {"anthropic", {{"ANTHROPIC_MODEL", "claude-x"}, {"ANTHROPIC_API_KEY", "k"}}, "anthropic", "claude-x"},
      {"ollama key, installed model",
       {{"ANTHROPIC_MODEL", "qwen:7b"}, {"ANTHROPIC_AUTH_TOKEN", "ollama"}, {"ANTHROPIC_BASE_URL", base}},
       "ollama",
       "qwen:7b"},
      {"served by the local engine on its configured port",
       {{"ANTHROPIC_MODEL", "served"}, {"ANTHROPIC_AUTH_TOKEN", "ollama"}, {"ANTHROPIC_BASE_URL", base}},
       "ollama",
       "served"},
      {"missing everywhere",
       {{"ANTHROPIC_MODEL", "gone"}, {"ANTHROPIC_AUTH_TOKEN", "ollama"}, {"ANTHROPIC_BASE_URL", base}},
       "",
       "auto-route: Ollama model missing: gone"},
  };
  for (const auto& c : cases) {
    // The variables are process-wide, so the four are unset before each case; a token left from
    // the one before would win over the API key.
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"})
      env.guard.set(v, std::nullopt);
    for (const auto& [k, v] : c.vars) env.guard.set(k, v);
    auto built = env_cache::build_delegate_from_env();
    if (c.want_name.empty()) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().kind(), Error::Kind::Config) << c.name;
      EXPECT_EQ(built.error().display(), c.want) << c.name;
    } else {
      ASSERT_TRUE(built) << c.name << ": " << built.error().display();
      EXPECT_EQ((*built)->name(), c.want_name) << c.name;
      EXPECT_EQ((*built)->model(), c.want) << c.name;
    }
  }
  // The clients got the key and address the environment names.
  ASSERT_EQ(constructed().size(), 3u);
  EXPECT_EQ(constructed()[0].api_key, "k");
  EXPECT_EQ(constructed()[0].base_url, std::nullopt);
  EXPECT_EQ(constructed()[1].base_url, base);
  // The trailing slashes are gone before the path is added.
  for (const auto& seen : ollama.requests()) EXPECT_EQ(seen.path, "/api/tags");
  EXPECT_FALSE(ollama.requests().empty());
}

TEST(AutoRouteDelegate, UsesTheCacheOnlyWhenItHoldsSomething) {
  TempHome home;
  DelegateEnv env;
  auto routed = env_cache::route_and_build(false);
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().display(), "auto-route: no cached Vek env found at ~/.vek/vek.env or legacy path");
  write_file(home.path() / ".vek" / "vek.env", "");
  EXPECT_FALSE(env_cache::existing_env_path());
  EXPECT_FALSE(env_cache::route_and_build(false));

  write_file(home.path() / ".vek" / "vek.env", "export ANTHROPIC_API_KEY=\"k\"\nexport ANTHROPIC_MODEL=\"cm\"\n");
  routed = env_cache::route_and_build(false);
  ASSERT_TRUE(routed) << routed.error().display();
  // The cache names no provider, so the model name is returned as the id.
  EXPECT_EQ(routed->first, "cm");
  EXPECT_EQ(routed->second->name(), "anthropic");
}

TEST(EnvironmentCache, AReloadRemovesWhatTheFileNoLongerHolds) {
  TempHome home;
  DelegateEnv env;
  const auto path = home.path() / ".vek" / "vek.env";
  write_file(path, "export ANTHROPIC_AUTH_TOKEN=\"kimi-key\"\nexport ANTHROPIC_MODEL=\"kimi\"\n"
                   "export ANTHROPIC_BASE_URL=\"https://kimi.invalid\"\n");
  ASSERT_TRUE(env_cache::load(path));
  EXPECT_EQ(util::env::get("ANTHROPIC_AUTH_TOKEN"), "kimi-key");
  // Someone else changed the base URL since: that value is not the file's.
  util::env::set("ANTHROPIC_BASE_URL", "https://mine.invalid");
  // The first line has neither export nor quotes, so both ways of writing an assignment are read
  // here. The token is left out, which is what makes the reload remove it.
  write_file(path, "ANTHROPIC_API_KEY=other\nexport ANTHROPIC_MODEL=\"claude\"\n");
  ASSERT_TRUE(env_cache::load(path));
  EXPECT_FALSE(util::env::get("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(util::env::get("ANTHROPIC_API_KEY"), "other");
  EXPECT_EQ(util::env::get("ANTHROPIC_MODEL"), "claude");
  // The file set kimi.invalid, but the value now in place is another, so the reload leaves it
  // alone.
  EXPECT_EQ(util::env::get("ANTHROPIC_BASE_URL"), "https://mine.invalid");
  // So the delegate now takes the key the file names, not the old token.
  auto built = env_cache::build_delegate_from_env();
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ((*built)->model(), "claude");
}

// ---- the ranking tool, played by a Python package in a temporary home

struct FakeTool {
  TempHome home;
  DelegateEnv env;
  // Debian's interpreter: a user's version manager may depend on the real home.
  EnvGuard path_guard;

  // Each run takes the next plan entry (the last repeats): the file it
  // writes as the cache, what it prints and its exit status.
  struct Run {
    std::string env_file;
    std::string out;
    std::string err;
    int code = 0;
  };

  explicit FakeTool(const std::vector<Run>& plan) {
    path_guard.set("PATH", "/usr/bin:/bin");
    // The outer folder is the working directory the code under test uses; the inner one is the
    // package that `python3 -m lanefind` finds there.
    const auto pkg = home.path() / ".claude" / "skills" / "lanefind" / "lanefind";
    write_file(pkg / "__init__.py", "");
    write_file(pkg / "commands" / "__init__.py", "");
    write_file(pkg / "commands" / "auto_route" / "__init__.py", "");
    // Plays the function that mark_provider_limited imports: each call adds one line to `marks`,
    // so the number and order of calls can be seen.
    write_file(pkg / "commands" / "auto_route" / "reset_state.py",
               "import os\n"
               "def mark_limited(provider):\n"
               "    with open(os.path.join(os.environ['HOME'], 'marks'), 'a') as f:\n"
               "        f.write(provider + '\\n')\n");
    // Adds its arguments to `runs` first and takes the line count n as the run number. With two
    // plan entries runs 1, 2 and 3 take indexes 0, 1 and 1, from min(n, 2) - 1. An empty plan has
    // no entry to take and suits just tests that do not start this program.
    write_file(pkg / "__main__.py",
               "import json, os, sys\n"
               "home = os.environ['HOME']\n"
               "with open(os.path.join(home, 'runs'), 'a') as f:\n"
               "    f.write(' '.join(sys.argv[1:]) + '\\n')\n"
               "with open(os.path.join(home, 'runs')) as f:\n"
               "    n = len(f.read().splitlines())\n"
               "with open(os.path.join(home, 'plan.json')) as f:\n"
               "    plan = json.load(f)\n"
               "run = plan[min(n, len(plan)) - 1]\n"
               "if run['env']:\n"
               "    os.makedirs(os.path.join(home, '.vek'), exist_ok=True)\n"
               "    with open(os.path.join(home, '.vek', 'vek.env'), 'w') as f:\n"
               "        f.write(run['env'])\n"
               "sys.stdout.write(run['out'])\n"
               "sys.stderr.write(run['err'])\n"
               "sys.exit(run['code'])\n");
    nlohmann::json runs = nlohmann::json::array();
    for (const auto& r : plan) runs.push_back({{"env", r.env_file}, {"out", r.out}, {"err", r.err}, {"code", r.code}});
    write_file(home.path() / "plan.json", runs.dump());
  }
  std::string runs() const { return file("runs"); }
  std::string marks() const { return file("marks"); }
  // A missing file reads as empty text, so a test can compare runs or marks without first checking
  // that there were any.
  std::string file(const char* name) const {
    std::error_code ec;
    return std::filesystem::exists(home.path() / name, ec) ? read_file(home.path() / name) : "";
  }
};

TEST(RankingTool, ReadsTheChosenProviderOrTheToolsOwnFailure) {
  struct Case {
    const char* name;
    FakeTool::Run run;
    std::string want_id;  // empty: an error
    std::string want;     // the output, or the error text
  };
  // The first case has carriage returns and blanks around the id: the id comes back trimmed, the
  // output unchanged. The third writes to both streams and expects standard output to win.
  const Case cases[] = {
      {"the switched line", {"", "ranking...\r\n\u2713 Switched vek to  kimi \r\nbye\n", "", 0}, "kimi",
       "ranking...\r\n\u2713 Switched vek to  kimi \r\nbye\n"},
      {"the prefix and blanks only", {"", "\u2713 Switched vek to    \n", "", 0}, "",
       "auto-route: could not detect chosen provider from output"},
      {"failure told on standard output", {"", "  no providers \n", "noise\n", 3}, "", "no providers"},
      {"failure told on standard error", {"", "", "  quota gone\n", 1}, "", "quota gone"},
      {"a silent failure", {"", "", "", 1}, "", "lanefind auto-route failed"},
  };
  for (const auto& c : cases) {
    FakeTool tool({c.run});
    auto got = lanefind::run_auto_route_with_output(false);
    if (c.want_id.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(got->first, c.want_id) << c.name;
      EXPECT_EQ(got->second, c.want) << c.name;
    }
    EXPECT_EQ(tool.runs(), "auto-route vek\n") << c.name;
  }
  {
    FakeTool tool({{"", "\u2713 Switched vek to x\n", "", 0}});
    ASSERT_TRUE(lanefind::run_auto_route_with_output(true));
    EXPECT_EQ(tool.runs(), "auto-route vek --next\n");
  }
}

TEST(RankingTool, TheLimitedProviderReachesTheToolAsData) {
  FakeTool tool({});
  // Put into the program text between quotes, this id would end the string and create a file named
  // pwned. As an argument it arrives unchanged and is one line of `marks`.
  const std::string hostile = "x'); open('pwned', 'w'); ('";
  lanefind::mark_provider_limited(hostile);
  lanefind::mark_provider_limited("groq");
  EXPECT_EQ(tool.marks(), hostile + "\ngroq\n");
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(tool.home.path() / ".claude" / "skills" / "lanefind" / "pwned", ec));
}

TEST(RankingTool, AMissingOllamaModelRejectsTheProviderFiveTimesAtMost) {
  http::testing::TestServer ollama;
  ollama.on("/api/tags", http::testing::Script{200, "application/json", {tags({"other"})}});
  // The token picks the Ollama branch, the address leads the probe to the test server, and that
  // server lists just "other".
  const std::string missing = "export ANTHROPIC_BASE_URL=\"" + ollama.base_url() +
                              "\"\nexport ANTHROPIC_AUTH_TOKEN=\"ollama\"\nexport ANTHROPIC_MODEL=\"absent\"\n";
  FakeTool tool({{missing, "\u2713 Switched vek to local", "", 0}});
  tool.env.guard.set("VEK_MLX_PORT", "1");  // no local engine either
  auto routed = env_cache::route_and_build_checked(false, true);
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().display(), "auto-route: Ollama model missing: absent");
  // The first run keeps the caller's false; the other four add --next, which makes five runs.
  std::string want_runs = "auto-route vek\n";
  for (int i = 0; i < 4; ++i) want_runs += "auto-route vek --next\n";
  EXPECT_EQ(tool.runs(), want_runs);
  // The fifth rejection is marked as well, although no run follows it.
  EXPECT_EQ(tool.marks(), "local\nlocal\nlocal\nlocal\nlocal\n");
}

TEST(RankingTool, TheLogHoldsEachOutputAndRejectionAndTheNextProviderIsBuilt) {
  http::testing::TestServer ollama;
  ollama.on("/api/tags", http::testing::Script{200, "application/json", {tags({"other"})}});
  const std::string missing = "export ANTHROPIC_BASE_URL=\"" + ollama.base_url() +
                              "\"\nexport ANTHROPIC_AUTH_TOKEN=\"ollama\"\nexport ANTHROPIC_MODEL=\"absent\"\n";
  // The first output has no final newline and the second has one, so the expected log shows that a
  // newline is added only where it is lacking.
  FakeTool tool({{missing, "\u2713 Switched vek to local", "", 0},
                 {"ANTHROPIC_API_KEY=k\nexport ANTHROPIC_MODEL=\"claude-y\"\n", "\u2713 Switched vek to anthropic\n",
                  "", 0}});
  tool.env.guard.set("VEK_MLX_PORT", "1");
  auto routed = env_cache::route_and_build_checked(false, true);
  ASSERT_TRUE(routed) << routed.error().display();
  EXPECT_EQ(routed->provider_id, "anthropic");
  EXPECT_EQ(routed->delegate->name(), "anthropic");
  // The Ollama file's token is gone with the file that set it.
  EXPECT_EQ(routed->delegate->model(), "claude-y");
  // Were "ollama" still set as the token, the second provider would be taken for an Ollama one and
  // probed.
  EXPECT_FALSE(util::env::get("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(routed->log,
            "\u2713 Switched vek to local\nRejected local: auto-route: Ollama model missing: absent\n"
            "\u2713 Switched vek to anthropic\n");
  EXPECT_EQ(tool.marks(), "local\n");
}

TEST(RankingTool, RateLimitsAreJudgedByTheAnsweredStatus) {
  struct Case {
    const char* name;
    Error error;
    bool want;
  };
  // The last three carry the usual words without a matching status. The transport error shows that
  // the kind of error does not matter.
  const Case cases[] = {
      {"429 answered", Error::provider("API 429 Too Many Requests: {}").with_http_status(429), true},
      {"payment required", Error::provider("API 402: credit").with_http_status(402), true},
      {"transport error with the status", Error::http("limited").with_http_status(429), true},
      {"a server error naming the markers", Error::provider("500: rate_limit billing 429").with_http_status(500),
       false},
      {"text alone", Error::provider("429 Too Many Requests insufficient_quota"), false},
      {"a tool's error", Error::tool("bash", "429"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(lanefind::is_rate_limit(c.error), c.want) << c.name;
}

// ---- the provider

// Hands the provider a delegate the test keeps looking at.
class SharedDelegate : public Provider {
 public:
  // AutoRouteProvider owns its delegate through a ProviderPtr; this wrapper is what it owns, while
  // the FakeProvider behind it stays shared with the test.
  explicit SharedDelegate(std::shared_ptr<FakeProvider> p) : p_(std::move(p)) {}
  std::string_view name() const override { return p_->name(); }
  std::string effective_provider_id() const override { return p_->effective_provider_id(); }
  std::string model() const override { return p_->model(); }
  void set_model(std::string m) override { p_->set_model(std::move(m)); }
  // Tools false and images true are the opposite of what the forwarding test first expects of
  // AutoRouteProvider, so a value taken from the delegate would show.
  bool supports_tools() const override { return false; }
  bool supports_images() const override { return true; }
  Result<EventReceiver> stream(std::string_view s, const std::vector<ApiMessage>& m, const std::vector<ToolDef>& t,
                               std::optional<std::string> id, std::optional<uint32_t> mt) override {
    return p_->stream(s, m, t, std::move(id), mt);
  }

 private:
  std::shared_ptr<FakeProvider> p_;
};

Error limited() { return Error::provider("API 429: insufficient_quota").with_http_status(429); }

// Plays the ranking tool for AutoRouteProvider. The lambdas capture `this`, so the object must
// stay in place and outlive the provider, which is why tests declare it first.
struct RouterLog {
  std::vector<std::shared_ptr<FakeProvider>> next;  // what each reroute hands out
  std::vector<std::string> marks;
  int reroutes = 0;

  AutoRouteProvider::Router router() {
    return {[this]() -> Result<std::pair<std::string, ProviderPtr>> {
              // With the list used up, or empty from the start, a reroute fails as a broken tool
              // would.
              if (static_cast<size_t>(reroutes) >= next.size()) return Unexpected(Error::config("tool failed"));
              auto p = next[reroutes++];
              // The counter has already gone up, so the first replacement is "p1" and the second
              // "p2".
              return std::make_pair("p" + std::to_string(reroutes), std::make_unique<SharedDelegate>(p));
            },
            [this](std::string_view id) { marks.emplace_back(id); }};
  }
};

// Puts log lines into the queue for the length of a test, and drops what earlier tests left there,
// so the drained lines are the test's own.
struct QueuedLog {
  QueuedLog() {
    log::set_tui_active(true);
    (void)log::drain_log_messages();
  }
  ~QueuedLog() { log::set_tui_active(false); }
};

Result<EventReceiver> send(Provider& p) { return p.stream("sys", {ApiMessage::user_text("hi")}, {}, {}, {}); }

bool only_vision_m(std::string_view model) { return model == "vision-m"; }

TEST(AutoRouteProvider, ForwardsToTheDelegateUnderItsOwnName) {
  EnvGuard env({"ANTHROPIC_MODEL"});
  auto old_lookup = set_image_lookup(&only_vision_m);
  auto fake = std::make_shared<FakeProvider>(std::vector<FakeReply>{FakeReply::text({"a"})});
  RouterLog routes;
  AutoRouteProvider p("kimi", std::make_unique<SharedDelegate>(fake), routes.router());
  EXPECT_EQ(p.name(), "auto-route");
  EXPECT_TRUE(p.supports_tools());
  // The delegate says true to images; the lookup does not know its model, and that decides.
  EXPECT_FALSE(p.supports_images());
  EXPECT_EQ(p.effective_provider_id(), "kimi");
  p.set_model("chosen");
  EXPECT_EQ(p.model(), "chosen");
  ASSERT_TRUE(send(p));
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0].model, "chosen");

  // Without a delegate the model comes from ANTHROPIC_MODEL, and with that unset from the fixed
  // name.
  AutoRouteProvider empty("x", nullptr, routes.router());
  EXPECT_EQ(empty.model(), "auto-routed");
  env.set("ANTHROPIC_MODEL", "from-env");
  EXPECT_EQ(empty.model(), "from-env");

  // Images follow the catalog's entry for the model, not the delegate.
  p.set_model("vision-m");
  EXPECT_TRUE(p.supports_images());
  set_image_lookup(old_lookup);
}

TEST(AutoRouteProvider, ARateLimitSwitchesToTheNextProviderAndSendsAgain) {
  QueuedLog queued;
  auto first = std::make_shared<FakeProvider>(std::vector<FakeReply>{FakeReply::failure(limited())});
  auto second = std::make_shared<FakeProvider>(std::vector<FakeReply>{FakeReply::text({"b"})});
  // One replacement is enough: attempt 0 meets the limit, the reroute gives "p1", and attempt 1
  // succeeds.
  RouterLog routes{{second}};
  AutoRouteProvider p("kimi", std::make_unique<SharedDelegate>(first), routes.router());
  auto rx = send(p);
  ASSERT_TRUE(rx) << rx.error().display();
  EXPECT_EQ(second->calls().size(), 1u);
  EXPECT_EQ(second->calls()[0].messages, std::vector<ApiMessage>{ApiMessage::user_text("hi")});
  EXPECT_EQ(routes.marks, std::vector<std::string>{"kimi"});
  EXPECT_EQ(p.effective_provider_id(), "p1");
  EXPECT_EQ(log::drain_log_messages(),
            (std::vector<std::string>{"auto-route: kimi rate-limited, switching...", "auto-route: switched to p1"}));
}

TEST(AutoRouteProvider, AThirdRateLimitInARowIsReturned) {
  QueuedLog queued;
  auto make = [] { return std::make_shared<FakeProvider>(std::vector<FakeReply>{FakeReply::failure(limited())}); };
  auto first = make();
  // Three replacements are ready but the third must stay unused: attempts 0, 1 and 2 leave room
  // for two reroutes.
  RouterLog routes{{make(), make(), make()}};
  AutoRouteProvider p("a", std::make_unique<SharedDelegate>(first), routes.router());
  auto rx = send(p);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().http_status(), 429);
  EXPECT_EQ(routes.reroutes, 2);
  EXPECT_EQ(routes.marks, (std::vector<std::string>{"a", "p1", "p2"}));
  auto lines = log::drain_log_messages();
  // The "switching..." line is logged before the attempt limit is checked, so there are three of
  // them for two switches.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.ends_with("switching..."); }), 3);
}

TEST(AutoRouteProvider, OtherErrorsAndAFailedRerouteKeepTheDelegate) {
  QueuedLog queued;
  // The three replies are used in order by the three sends below, which shows that the same
  // delegate answers each time.
  auto first = std::make_shared<FakeProvider>(std::vector<FakeReply>{
      FakeReply::failure(Error::provider("API 500: rate_limit text").with_http_status(500)),
      FakeReply::failure(limited()), FakeReply::text({"still here"})});
  RouterLog routes;  // the tool fails
  AutoRouteProvider p("a", std::make_unique<SharedDelegate>(first), routes.router());
  auto rx = send(p);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().http_status(), 500);
  // Status 500 is no limit despite its text, so nothing is logged or marked.
  EXPECT_TRUE(log::drain_log_messages().empty());
  EXPECT_TRUE(routes.marks.empty());

  rx = send(p);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().http_status(), 429);
  EXPECT_EQ(routes.marks, std::vector<std::string>{"a"});
  EXPECT_TRUE(send(p));
  // One call for each send: a failed reroute does not lead to a second attempt.
  EXPECT_EQ(first->calls().size(), 3u);
}

}  // namespace
}  // namespace vek::provider::auto_route
