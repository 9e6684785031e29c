/*
 * Checks the switch commands from argument words to printed text and written file. Tests that
 * touch the environment file build a Machine, a temporary home with an empty PATH, so the handlers
 * work on real files while their probes cannot start curl. Expected output is compared in full or
 * by exact pieces, colour codes included. The endpoint test is the exception and runs curl against
 * a local test server. The model listing is checked twice, first with a replaced crucible source
 * and then with a catalog the test fills itself.
 */
#include "switch/switch_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "catalog/catalog.hpp"
#include "http/test_server.hpp"
#include "provider/env_file.hpp"
#include "util/process.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::switch_commands {
namespace {

using vek::testing::EnvGuard;
using vek::testing::read_file;
using vek::testing::TempDir;
using vek::testing::TempHome;
using vek::testing::write_file;

// Spelled out here because the constants under test are private to their file; a changed colour
// code therefore fails these tests.
const std::string R = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", D = "\x1b[2m", X = "\x1b[0m";

// Taken from the profiles, so a new profile's key variable is covered without a change here.
std::vector<std::string> key_variables() {
  std::vector<std::string> out;
  for (const auto& p : switch_env::profiles())
    if (p.env_key) out.emplace_back(*p.env_key);
  return out;
}

// A home folder, no key variables, and no curl on PATH (so no probe leaves
// the machine: a probe that cannot run excludes nothing).
struct Machine {
  TempHome home;
  TempDir empty_bin;
  // Declared after both folders, so it is destroyed first, while the folder that PATH names still
  // exists.
  EnvGuard env{key_variables()};
  // With curl not found, check_candidate passes an online profile as soon as its key variable is
  // set, which lets the tests choose the winner by setting keys.
  Machine() { env.set("PATH", empty_bin.path().string()); }
  std::filesystem::path env_file() const { return home.path() / ".vek" / "vek.env"; }
};

struct Printed {
  std::ostringstream out, err;
};

TEST(AutoRouteWords, OptionsComeFromExactWords) {
  struct Case {
    const char* args;
    bool dry_run, next;
    std::optional<std::string> filter;
  };
  // The last two cases hold the edges: words are compared whole and with their case, and of two
  // filters the first one counts.
  const Case cases[] = {
      {"", false, false, std::nullopt},
      {"  -n   offline free ", true, false, "offline"},
      {"--dry-run next", true, true, std::nullopt},
      {"Free NEXT --dry", false, false, std::nullopt},
      {"x paid cloud", false, false, "paid"},
  };
  for (const auto& c : cases) {
    auto o = parse_auto_route_args(c.args);
    EXPECT_EQ(o.dry_run, c.dry_run) << c.args;
    EXPECT_EQ(o.next, c.next) << c.args;
    EXPECT_EQ(o.filter, c.filter) << c.args;
  }
}

TEST(AutoRouteWords, FiltersChooseTheGroups) {
  const std::vector<std::string> online = {"anthropic", "kimi", "zai", "aliyun", "deepseek", "openai", "openrouter",
                                           "groq"};
  std::vector<std::string> all = online;
  all.insert(all.end(), {"ollama_cloud", "ollama_offline"});
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> ids;
  };
  // Lists are compared in order, so this also pins the profile order, which decides what
  // auto-route tests first.
  const Case cases[] = {{std::nullopt, all},
                        {"free", {"ollama_cloud", "ollama_offline"}},
                        {"paid", online},
                        {"online", online},
                        {"cloud", {"ollama_cloud"}},
                        {"offline", {"ollama_offline"}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : switch_env::profiles())
      if (is_candidate(p, c.filter)) got.emplace_back(p.id);
    EXPECT_EQ(got, c.ids) << c.filter.value_or("none");
  }
}

TEST(Switch, WritesTheProfileOrSaysWhyNot) {
  struct Case {
    const char* name;
    const char* args;
    std::map<std::string, std::string> env;
    // err doubles as the expected result: the command must return true exactly when this is empty.
    std::string out, err;
    std::optional<std::string> file;  // the file's content; none: not written
  };
  auto kimi = [](const std::string& key) {
    return "# Kimi (Moonshot AI Anthropic-compatible endpoint)\n"
           "export ANTHROPIC_BASE_URL=\"https://api.moonshot.ai/anthropic\"\n"
           "export ANTHROPIC_AUTH_TOKEN=\"" +
           key + "\"\nexport ANTHROPIC_API_KEY=\"" + key +
           "\"\n"
           "export ANTHROPIC_MODEL=\"kimi-k2-0905-preview\"\nexport "
           "ANTHROPIC_SMALL_FAST_MODEL=\"kimi-k2-0905-preview\"\n"
           "export API_TIMEOUT_MS=600000\nexport CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n";
  };
  const std::string usage = "Usage: vek switch <provider>\n  Example: vek switch anthropic\n  List all: vek models\n";
  const std::string kimi_ok = G + "Switched vek to" + X + " kimi \u00b7 kimi-k2-0905-preview\n";
  // In the third case the outer blanks go and the inner ones stay, so "sk 1 2" reaches the file.
  // With no key given, the value comes from KIMI_API_KEY, and with that unset too the file is
  // still written, with empty keys.
  const Case cases[] = {
      {"no word", "   ", {}, "", usage, std::nullopt},
      {"case matters",
       "Anthropic",
       {},
       "",
       R + "Unknown provider 'Anthropic'." + X + " Run 'vek models' to see options.\n",
       std::nullopt},
      {"a key with blanks inside", " kimi  sk 1 2  ", {}, kimi_ok, "", kimi("sk 1 2")},
      {"the key from the profile's variable", "kimi", {{"KIMI_API_KEY", "from-env"}}, kimi_ok, "", kimi("from-env")},
      {"no key at all", "kimi", {}, kimi_ok, "", kimi("")},
      {"anthropic",
       "anthropic k",
       {},
       G + "Switched vek to" + X + " anthropic \u00b7 claude-sonnet-4-5\n",
       "",
       "ANTHROPIC_API_KEY=k\n"},
      {"auto_route",
       "auto_route",
       {},
       G + "Switched vek to" + X + " auto_route \u00b7 auto\n",
       "",
       "# auto-route \u2014 managed by Vek\nexport VEK_PROVIDER=auto-route\n"},
  };
  for (const auto& c : cases) {
    Machine m;
    for (const auto& [k, v] : c.env) m.env.set(k, v);
    Printed p;
    EXPECT_EQ(handle_switch(c.args, p.out, p.err), c.err.empty()) << c.name;
    EXPECT_EQ(p.out.str(), c.out) << c.name;
    EXPECT_EQ(p.err.str(), c.err) << c.name;
    std::error_code ec;
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(m.env_file(), ec)) << c.name;
      continue;
    }
    EXPECT_EQ(read_file(m.env_file()), *c.file) << c.name;
  }
  // Without HOME there is no place for the file, so the writer's own error has to reach the user.
  Machine m;
  m.env.set("HOME", std::nullopt);
  Printed p;
  EXPECT_FALSE(handle_switch("kimi k", p.out, p.err));
  EXPECT_EQ(p.err.str(), R + "Error:" + X + " HOME env var not set\n");
}

TEST(Switch, KeysAreWrittenAsTheShellAndTheReaderReadThemBack) {
  // All but the first hold something a shell would act on if it were written bare: quotes, command
  // substitution, a backslash, a blank, a separator, a variable. The first is plain and must come
  // back unchanged too.
  const std::string keys[] = {"plain-key_1", "abc\" ; touch x", "a'b", "$(touch x)", "`touch x`", "back\\slash",
                              "sp ace", "semi;colon", "$HOME"};
  for (const auto& key : keys) {
    // The two profiles write different file formats, one with several exports and one with a
    // single assignment.
    for (const char* id : {"kimi", "anthropic"}) {
      Machine m;
      auto written = switch_env::write_switch_env(id, key);
      ASSERT_TRUE(written) << written.error();
      // The program's own reader gets the key back exactly.
      auto values = provider::env_parser::parse_env_file(m.env_file());
      ASSERT_TRUE(values);
      const char* var = std::string_view(id) == "kimi" ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY";
      EXPECT_EQ((*values)[var], key) << id << " " << key;
      // So does a shell that sources the file, and it runs nothing.
      util::ProcessSpec spec;
      // "sh" fills $0 and the file path $1. printf %s adds no newline, so the output can be
      // compared with the key itself.
      spec.argv = {"/bin/sh", "-c", std::string(". \"$1\" && printf %s \"$") + var + "\"", "sh", m.env_file().string()};
      // touch x would create its file here, where the check below looks for it.
      spec.cwd = m.home.path();
      // The test's own PATH names an empty folder; with a real one touch could run, so a missing
      // file shows that it was not executed.
      spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
      spec.timeout = std::chrono::seconds(10);
      auto ran = util::run_process(spec);
      ASSERT_TRUE(ran);
      EXPECT_EQ(ran->out, key) << id << " " << key;
      EXPECT_FALSE(std::filesystem::exists(m.home.path() / "x")) << id << " " << key;
    }
  }
  Machine m;
  EXPECT_FALSE(switch_env::write_switch_env("kimi", "line\nbreak"));
  // Quotes appear only where the value needs them: the blank in "a b" does, the digits of 8765 do
  // not.
  EXPECT_EQ(switch_env::with_env_entry("", "VEK_MLX_HOST", "a b"), "VEK_MLX_HOST='a b'\n");
  EXPECT_EQ(switch_env::with_env_entry("", "VEK_MLX_PORT", "8765"), "VEK_MLX_PORT=8765\n");
}

TEST(Switch, ReplacesTheFileAtomicallyReadableOnlyByTheUser) {
  Machine m;
  // The file starts out readable by others, so the 0600 found below comes from the writer and not
  // from the old file.
  write_file(m.env_file(), "ANTHROPIC_API_KEY=old\n");
  ::chmod(m.env_file().c_str(), 0644);
  // A second name of the old file keeps the old content: the file was
  // replaced by a new one, not rewritten in place.
  std::filesystem::create_hard_link(m.env_file(), m.home.path() / "old-name");
  Printed p;
  EXPECT_TRUE(handle_switch("groq gk", p.out, p.err));
  EXPECT_EQ(p.err.str(), "");
  struct stat st {};
  ASSERT_EQ(::stat(m.env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(m.env_file()).find("ANTHROPIC_API_KEY=\"gk\""), std::string::npos);
  EXPECT_EQ(read_file(m.home.path() / "old-name"), "ANTHROPIC_API_KEY=old\n");
}

TEST(CurrentProvider, IsTheProfileTheFileWasWrittenFor) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  // The label case has Windows line ends and a line before the match; the missing second quote
  // takes the rest of the line, here glm-5.1. gemma4 is found through the test model, not the
  // label.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"auto-route", "export VEK_PROVIDER=auto-route\n", "auto-route"},
      {"by the model label", "x\r\nexport ANTHROPIC_MODEL=\"kimi-k2-0905-preview\"\r\n", "kimi"},
      {"by the test model", "export ANTHROPIC_MODEL=\"gemma4\"\n", "ollama_cloud"},
      {"no second quote", "export ANTHROPIC_MODEL=\"glm-5.1\n", "zai"},
      {"a model no profile has", "export ANTHROPIC_MODEL=\"other\"\n", std::nullopt},
      // An empty model would match openrouter's empty test model.
      {"no model line", "ANTHROPIC_API_KEY=k\n", std::nullopt},
      {"an empty model", "export ANTHROPIC_MODEL=\"\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.file) write_file(m.env_file(), *c.file);
    EXPECT_EQ(probe::current_provider_id(switch_env::profiles()), c.want) << c.name;
  }
}

TEST(Probe, EndpointsAnswerOrAreUnreachable) {
  // Only the home is replaced here: curl must be found on the real PATH, and a .curlrc in the
  // user's home must not take part.
  TempHome home;
  http::testing::TestServer server;
  server.on("/v1/messages", http::testing::Script{405, "text/plain", {"no"}});
  // A port that was free a moment ago: nothing listens there now.
  int closed = 0;
  {
    http::testing::TestServer gone;
    closed = gone.port();
  }
  struct Case {
    const char* name;
    std::optional<std::string_view> env_key;
    std::string test_url;
    std::optional<std::string> error;
  };
  // Keeps VEK_PROBE_KEY unset for the first case, whatever the surrounding environment holds.
  EnvGuard env({"VEK_PROBE_KEY"});
  const Case cases[] = {
      {"key variable unset", "VEK_PROBE_KEY", server.base_url() + "/v1/messages", "VEK_PROBE_KEY not set"},
      {"any answer, whatever its status", std::nullopt, server.base_url() + "/v1/messages", std::nullopt},
      {"nothing listening", std::nullopt, "http://127.0.0.1:" + std::to_string(closed) + "/v1/messages",
       "endpoint unreachable"},
      {"nothing to probe", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The group is online, so check_candidate goes past the Ollama branch to the URL.
    Profile p{"x", "X", "online", c.env_key, "m", "", c.test_url, "m"};
    auto got = probe::check_candidate(p);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    }
  }
  // The key check comes first: no request was made for the first case.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST(AutoRoute, TestsCandidatesInOrderAndWritesTheFirstThatWorks) {
  struct Case {
    const char* name;
    const char* args;
    std::map<std::string, std::string> env;
    std::optional<std::string> file_before;
    std::string out, err;
    std::optional<std::string> chosen_model;  // ANTHROPIC_MODEL written; none: file unchanged
  };
  const std::string head = "\x1b[36mAuto-routing vek provider\u2026" + X + "\n";
  // The text stops before the verdict, as the handler does, so a case can append either the skip
  // or the OK.
  auto testing = [&](const char* id) { return std::string("  testing ") + Y + id + X + " \u2026 "; };
  auto skip = [&](const char* why) { return R + "skip" + X + " (" + why + ")\n"; };
  const std::string none = R + "No working provider found." + X + " Run 'vek models' to see options.\n";
  std::string paid_out = head;
  for (const char* id : {"anthropic", "kimi", "zai", "aliyun", "deepseek", "openai", "openrouter", "groq"}) {
    std::string var = switch_env::find_profile(id)->env_key->data();
    paid_out += testing(id) + skip((var + " not set").c_str());
  }
  const std::string kimi_file = "export ANTHROPIC_MODEL=\"kimi-k2-0905-preview\"\n";
  // In the dry run deepseek has the only key and is the fifth tested, so four skips come before
  // OK. In the case after it kimi is passed over although it has a key, and testing goes on from
  // zai to groq.
  const Case cases[] = {
      {"paid without keys", "paid", {}, std::nullopt, paid_out, none, std::nullopt},
      {"dry run", "--dry-run online", {{"DEEPSEEK_API_KEY", "d"}}, kimi_file,
       head + testing("anthropic") + skip("ANTHROPIC_API_KEY not set") + testing("kimi") +
           skip("KIMI_API_KEY not set") + testing("zai") + skip("ZAI_API_KEY not set") + testing("aliyun") +
           skip("ALIYUN_QWEN_API_KEY not set") + testing("deepseek") + G + "OK" + X + "\n" + D +
           "--dry-run: would switch to deepseek" + X + "\n",
       "", std::nullopt},
      {"next moves past the provider in force", "next",
       {{"KIMI_API_KEY", "k"}, {"GROQ_API_KEY", "g"}}, kimi_file,
       head + "  " + D + "skip anthropic" + X + "\n  " + D + "skip kimi" + X + "\n" + testing("zai") +
           skip("ZAI_API_KEY not set") + testing("aliyun") + skip("ALIYUN_QWEN_API_KEY not set") +
           testing("deepseek") + skip("DEEPSEEK_API_KEY not set") + testing("openai") +
           skip("OPENAI_API_KEY not set") + testing("openrouter") + skip("OPENROUTER_API_KEY not set") +
           testing("groq") + G + "OK" + X + "\n" + G + "Switched vek to" + X + " groq \u00b7 llama-3.3-70b-versatile\n",
       "", "llama-3.3-70b-versatile"},
      {"next with no provider in force starts at the first", "next", {{"ANTHROPIC_API_KEY", "a"}}, std::nullopt,
       head + testing("anthropic") + G + "OK" + X + "\n" + G + "Switched vek to" + X +
           " anthropic \u00b7 claude-sonnet-4-5\n",
       "", ""},
  };
  for (const auto& c : cases) {
    Machine m;
    for (const auto& [k, v] : c.env) m.env.set(k, v);
    if (c.file_before) write_file(m.env_file(), *c.file_before);
    Printed p;
    EXPECT_EQ(handle_auto_route(c.args, p.out, p.err), c.err.empty()) << c.name;
    EXPECT_EQ(p.out.str(), c.out) << c.name;
    EXPECT_EQ(p.err.str(), c.err) << c.name;
    std::error_code ec;
    std::string after = std::filesystem::exists(m.env_file(), ec) ? read_file(m.env_file()) : "";
    // chosen_model has three meanings: none for an unchanged file, a name for a written model, and
    // an empty text for anthropic, whose file holds only the key.
    if (!c.chosen_model) {
      EXPECT_EQ(after, c.file_before.value_or("")) << c.name;
    } else if (!c.chosen_model->empty()) {
      EXPECT_NE(after.find("ANTHROPIC_MODEL=\"" + *c.chosen_model + "\""), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(after, "ANTHROPIC_API_KEY=a\n") << c.name;
    }
  }
}

std::vector<ServedModel> two_served() {
  return {{"crucible:coder", "/slots/coder/active"}, {"other", "x"}, {"crucible:chat", "/slots/chat/active"}};
}

// Takes the place of the catalog so that the first half prints neither crucible nor catalog
// models.
std::vector<ServedModel> none_served() { return {}; }

TEST(Models, ListsTheProfilesByGroupWithTheirMarks) {
  Machine m;
  auto old = set_crucible_models_source(&none_served);
  m.env.set("GROQ_API_KEY", "g");
  // Set but empty, which must show the same question mark as unset.
  m.env.set("KIMI_API_KEY", "");
  Printed p;
  handle_models(p.out);
  const std::string out = p.out.str();
  // The cross beside ollama_offline follows from the empty PATH: no curl, no installed names. The
  // column widths are part of the text, 30 for the id and 24 for the test model.
  const std::string want_start =
      "\x1b[36m\u2500\u2500 Cloud Providers (keyless via Ollama) \u2500\u2500" + X + "\n" +
      "  ollama_cloud                   Ollama Cloud\n\n" +
      "\x1b[36m\u2500\u2500 Offline Providers (keyless via Ollama) \u2500\u2500" + X + "\n" +
      "  ollama_offline                 " + D + "\u2717" + X + " qwen2.5-coder:7b (Ollama Offline)\n\n" +
      "\x1b[36m\u2500\u2500 Online Providers (API key required) \u2500\u2500" + X + "\n" +
      "  anthropic                      " + Y + "?" + X + " claude-3-5-haiku-latest  (Anthropic Claude)\n" +
      "  kimi                           " + Y + "?" + X + " kimi-k2-0905-preview     (Kimi (Moonshot))\n";
  EXPECT_EQ(out.substr(0, want_start.size()), want_start);
  EXPECT_NE(out.find("  groq                           " + G + "\u2713" + X + " llama-3.3-70b-versatile  (Groq)\n"),
            std::string::npos);
  const std::string tail = "\n\x1b[36m\u2500\u2500 Auto-Route \u2500\u2500" + X + "\n" +
                           "  auto-route                     pick best available provider automatically\n\n" + D +
                           "Usage: vek switch <id>   e.g. vek switch anthropic" + X + "\n";
  // Keeps the subtraction below from wrapping round when the output is shorter than the tail.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out.find("Crucible"), std::string::npos);

  // The catalog's crucible slots, in catalog order.
  set_crucible_models_source(old);
  // Restoring the old source first matters: while a replacement is set, handle_models does not
  // read the catalog's entries at all.
  catalog::CatalogParts parts;
  for (const auto& s : two_served()) parts.entries.push_back({s.display_name, s.model_id, "mlx"});
  // The rest of the catalog: a provider file's model and a live one.
  parts.entries.push_back({"Cloud One", "cloud-1", "Cloud"});
  catalog::ModelEntry live{"live-7b", "live-7b", "LM Studio"};
  // The only entry with both flags, so the only one expected with a check mark under Catalog
  // models.
  live.local = live.available = true;
  parts.entries.push_back(live);
  ASSERT_TRUE(catalog::preset(std::move(parts)));
  Printed q;
  handle_models(q.out);
  EXPECT_NE(q.out.str().find("\n\x1b[36m\u2500\u2500 Crucible (local, served) \u2500\u2500" + X + "\n" +
                             "  crucible:coder                 " + G + "\u2713" + X + " /slots/coder/active\n" +
                             "  crucible:chat                  " + G + "\u2713" + X + " /slots/chat/active\n\n"),
            std::string::npos)
      << q.out.str();
  // Catalog order again, with the model id first and the display name after the mark. "other"
  // turns up here with its id x, since it lacks the crucible prefix.
  EXPECT_NE(q.out.str().find("\n\x1b[36m\u2500\u2500 Catalog models \u2500\u2500" + X + "\n" +
                             "  x                              " + D + "\u00b7" + X + " other (mlx)\n" +
                             "  cloud-1                        " + D + "\u00b7" + X + " Cloud One (Cloud)\n" +
                             "  live-7b                        " + G + "\u2713" + X + " live-7b (LM Studio)\n\n"),
            std::string::npos)
      << q.out.str();
}

}  // namespace
}  // namespace vek::switch_commands
