/*
 * Swaps the client constructors and the installed-models query for fakes, then calls
 * build_provider() and looks at what came out. A build runs from the definition's factory to
 * recording_ctor(), which stores the ClientArgs and returns a fake client; last_args() then hands
 * the newest record to the test. The tests therefore check the model, address and key that a
 * factory chose, not a real client. The fakes sit in process-wide slots, so the fixture installs
 * them before a test and takes the constructors out after it. Other tests cover the registry
 * order, keys from a shell startup file and the texts shown for unavailable providers.
 */
#include "provider/registry.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "provider/client_factory.hpp"
#include "provider/factory_hooks.hpp"
#include "provider/fake_provider.hpp"
#include "provider/test_env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::provider::factory {
namespace {

using testing::EnvGuard;
using vek::testing::TempHome;
using vek::testing::write_file;

// Records what each definition hands to the client seam and returns a fake
// client that reports the arguments' provider name and model.
std::mutex g_m;
// Newest record last, which is the one last_args() returns. A test that wants to prove that
// nothing was built has to start from an empty list.
std::vector<ClientArgs> g_built;

// Serves all six client kinds, so args.kind is what tells which slot a factory asked for. The fake
// takes its name and model from the arguments; a test can thus compare them on the returned
// provider as well as in the record.
Result<ProviderPtr> recording_ctor(const ClientArgs& args) {
  std::lock_guard l(g_m);
  g_built.push_back(args);
  return ProviderPtr(std::make_unique<FakeProvider>(
      std::vector<FakeReply>{}, FakeProvider::Options{.name = args.provider_name, .model = args.model}));
}

// Shared by the three sources below. It counts how often a build asked for the installed models,
// whatever the answer was.
int g_ollama_asks = 0;
// Stands for a server that cannot be reached. The error must not come out of build_provider(): the
// cases below expect a successful result with a null pointer.
Result<std::vector<std::string>> ollama_down() {
  ++g_ollama_asks;
  return Unexpected(Error::provider("Ollama not running"));
}
// The server answers but has no models. For an open model this ends like an unreachable server, in
// an unavailable provider.
Result<std::vector<std::string>> ollama_empty() {
  ++g_ollama_asks;
  return std::vector<std::string>{};
}
// With two models installed the first one is expected to be taken, so the order of this list
// matters.
Result<std::vector<std::string>> ollama_two() {
  ++g_ollama_asks;
  return std::vector<std::string>{"llama3:8b", "qwen"};
}

// Fixture that keeps the process-wide hooks within one test. Its members are constructed before
// SetUp() and destroyed after TearDown(), so the home folder and the environment guard surround
// all the work of a test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client kind missing from this list would not be recorded, and its cases would fail at
    // last_args(). Keep it the same as the list in TearDown(), or a fake stays installed after the
    // test.
    for (auto k : {ClientKind::Anthropic, ClientKind::OpenAICompat, ClientKind::Responses, ClientKind::OllamaNative,
                   ClientKind::MlxNative, ClientKind::AutoRoute})
      set_client_constructor(k, recording_ctor);
    g_built.clear();
    g_ollama_asks = 0;
    // Unless a test picks another source, no installed model can be found. The unavailable
    // "ollama" case with an empty model relies on this.
    set_installed_models_source(ollama_down);
  }
  void TearDown() override {
    for (auto k : {ClientKind::Anthropic, ClientKind::OpenAICompat, ClientKind::Responses, ClientKind::OllamaNative,
                   ClientKind::MlxNative, ClientKind::AutoRoute})
      set_client_constructor(k, nullptr);
    set_installed_models_source(nullptr);
  }
  // Returns a copy made under the lock, so the caller can read it after the lock is gone. Nothing
  // means that no factory reached a constructor since the list was last cleared.
  std::optional<ClientArgs> last_args() {
    std::lock_guard l(g_m);
    if (g_built.empty()) return std::nullopt;
    return g_built.back();
  }

  TempHome home_;
  EnvGuard env_{testing::provider_variables()};
};

// Pins names and order together: "anthropic" closes the list because it was registered first,
// "auto-route" opens it as the last. Adding, renaming or moving a definition means changing this
// list.
TEST_F(Registry, HoldsTheSixteenDefinitionsInOrder) {
  std::vector<std::string> names;
  for (const ProviderDef* d : definitions()) names.emplace_back(d->name);
  // The registry lists the most recently registered first.
  std::vector<std::string> want = {"auto-route", "codex",     "orbin",    "ollama-cloud", "responses", "lmstudio",
                                   "openrouter", "groq",      "openai",   "ollama",       "mlx",       "deepseek",
                                   "aliyun",     "zai",       "kimi",     "anthropic"};
  EXPECT_EQ(names, want);
  // Seven of the sixteen have a priority. The local servers "mlx" and "ollama" come after the five
  // hosted services, so a hosted service is considered first.
  EXPECT_EQ(auto_detect_order(),
            (std::vector<std::string>{"anthropic", "kimi", "zai", "aliyun", "deepseek", "mlx", "ollama"}));
}

// Runs one table through build_provider(): set the variables, build, then compare the recorded
// arguments with the row.
TEST_F(Registry, BuildsEachDefinitionFromTheEnvironment) {
  struct Case {
    std::string provider;
    std::string model;
    std::map<std::string, std::string> env;
    // False expects a successful result that holds a null pointer, not an error.
    bool available;
    ClientKind kind = ClientKind::Anthropic;
    std::string want_model = "";
    // Nothing means that the address is not compared, not that it must be absent. The absent
    // Anthropic address therefore has its own check after the loop.
    std::optional<std::string> want_url = std::nullopt;
    // Empty means that the key is not compared, except for lmstudio, where the empty key is itself
    // the expected value.
    std::string want_key = "";
  };
  // Shows where the factories differ on open models. For kimi, "claude-sonnet-4", "auto" and ""
  // all become the default, while "kimi-k2" passes. anthropic keeps claude names. ollama-cloud
  // replaces "" and "claude-x" but passes "auto" on; orbin turns "" into "auto" and keeps
  // "claude-x". An empty OLLAMA_HOST counts as unset, and ANTHROPIC_AUTH_TOKEN wins over
  // ANTHROPIC_API_KEY. The last rows show that names match exactly, with case and blanks.
  const Case cases[] = {
      {"kimi", "claude-sonnet-4", {}, false},
      {"kimi", "claude-sonnet-4", {{"KIMI_API_KEY", "k"}}, true, ClientKind::Anthropic, "kimi-k2-0905-preview",
       "https://api.moonshot.ai/anthropic", "k"},
      {"kimi", "auto", {{"KIMI_API_KEY", "k"}}, true, ClientKind::Anthropic, "kimi-k2-0905-preview"},
      {"kimi", "", {{"KIMI_API_KEY", "k"}}, true, ClientKind::Anthropic, "kimi-k2-0905-preview"},
      {"kimi", "kimi-k2", {{"KIMI_API_KEY", "k"}}, true, ClientKind::Anthropic, "kimi-k2"},
      {"zai", "", {{"ZAI_API_KEY", "z"}}, true, ClientKind::Anthropic, "glm-4.7"},
      {"aliyun", "x", {{"ALIYUN_QWEN_API_KEY", "a"}}, true, ClientKind::Anthropic, "x"},
      {"deepseek", "auto", {{"DEEPSEEK_API_KEY", "d"}}, true, ClientKind::Anthropic, "deepseek-chat"},
      // anthropic: an open request takes the default model; claude names pass.
      {"anthropic", "", {{"ANTHROPIC_API_KEY", "a"}, {"ANTHROPIC_BASE_URL", ""}}, true, ClientKind::Anthropic,
       "claude-sonnet-4-5", std::nullopt, "a"},
      {"anthropic", "auto", {{"ANTHROPIC_API_KEY", "a"}}, true, ClientKind::Anthropic, "claude-sonnet-4-5"},
      {"anthropic", "claude-opus-4", {{"ANTHROPIC_AUTH_TOKEN", "t"}, {"ANTHROPIC_API_KEY", "a"}, {"ANTHROPIC_BASE_URL", "http://h"}},
       true, ClientKind::Anthropic, "claude-opus-4", "http://h", "t"},
      {"anthropic", "", {}, false},
      {"openai", "", {{"OPENAI_API_KEY", "o"}}, true, ClientKind::OpenAICompat, "gpt-4o", "https://api.openai.com/v1"},
      {"groq", "m", {{"GROQ_API_KEY", "g"}}, true, ClientKind::OpenAICompat, "m", "https://api.groq.com/openai/v1"},
      {"openrouter", "auto", {{"OPENROUTER_API_KEY", "r"}}, true, ClientKind::OpenAICompat, "openai/gpt-4o-mini",
       "https://openrouter.ai/api/v1"},
      {"responses", "", {{"OPENAI_API_KEY", "o"}}, true, ClientKind::Responses, "gpt-4o"},
      {"lmstudio", "", {}, true, ClientKind::OpenAICompat, "qwen2.5-vl-3b-instruct-abliterated",
       "http://127.0.0.1:1234/v1", ""},
      {"ollama-cloud", "auto", {}, true, ClientKind::OllamaNative, "auto", "http://127.0.0.1:11434"},
      {"ollama-cloud", "", {{"OLLAMA_HOST", "https://remote:1"}}, true, ClientKind::OllamaNative, "qwen2.5-coder:7b",
       "https://remote:1"},
      {"ollama-cloud", "claude-x", {{"OLLAMA_HOST", ""}}, true, ClientKind::OllamaNative, "qwen2.5-coder:7b",
       "http://127.0.0.1:11434"},
      // orbin has no built-in address.
      {"orbin", "", {}, false},
      {"orbin", "", {{"ORBIN_HOST", "10.0.0.5"}}, true, ClientKind::OllamaNative, "auto", "http://10.0.0.5:8080"},
      {"orbin", "claude-x", {{"ORBIN_HOST", "h"}, {"ORBIN_PORT", "9"}}, true, ClientKind::OllamaNative, "claude-x",
       "http://h:9"},
      {"mlx", "auto", {}, true, ClientKind::MlxNative, std::string(config::kDefaultLocalModel), "http://127.0.0.1:8765"},
      {"mlx", "qwen", {{"VEK_MLX_HOST", "h"}, {"VEK_MLX_PORT", "1"}}, true, ClientKind::MlxNative, "qwen",
       "http://h:1"},
      {"mlx", "qwen", {{"VEK_MLX_MODEL", "configured"}}, true, ClientKind::MlxNative, "qwen"},
      {"mlx", "auto", {{"VEK_MLX_MODEL", "configured"}}, true, ClientKind::MlxNative, "configured"},
      {"ollama", "llama3", {}, true, ClientKind::OllamaNative, "llama3", "http://127.0.0.1:11434"},
      {"ollama", "", {}, false},
      {"auto-route", "x", {}, true, ClientKind::AutoRoute, ""},
      {"auto", "", {{"ANTHROPIC_API_KEY", "a"}}, false},
      {"", "", {{"ANTHROPIC_API_KEY", "a"}}, false},
      {"Anthropic", "", {{"ANTHROPIC_API_KEY", "a"}}, false},
      {" anthropic", "", {{"ANTHROPIC_API_KEY", "a"}}, false},
  };
  for (const auto& c : cases) {
    // A new guard for each row keeps the variables of one row out of the next. The anthropic row
    // without variables, for one, expects no client right after a row that set two keys.
    EnvGuard guard(testing::provider_variables());
    for (const auto& [k, v] : c.env) util::env::set(k, v);
    // Without this, last_args() could return the record of an earlier row and an unavailable
    // provider would seem to have been built.
    g_built.clear();
    auto built = build_provider(c.provider, c.model);
    std::string label = c.provider + "/" + c.model;
    ASSERT_TRUE(built) << label << ": " << built.error().display();
    if (!c.available) {
      EXPECT_EQ(*built, nullptr) << label;
      // An unavailable provider has to stop before the constructor, so nothing may be recorded.
      // The ollama row is not held to this.
      if (c.provider != "ollama") {
        EXPECT_FALSE(last_args()) << label;
      }
      continue;
    }
    ASSERT_NE(*built, nullptr) << label;
    auto args = last_args();
    ASSERT_TRUE(args) << label;
    EXPECT_EQ(args->kind, c.kind) << label;
    EXPECT_EQ(args->model, c.want_model) << label;
    // The fake reports the model it was constructed with, so this also shows that the factory
    // returned the client it got from the constructor.
    EXPECT_EQ((*built)->model(), c.want_model) << label;
    if (c.want_url) {
      EXPECT_EQ(args->base_url, c.want_url) << label;
    }
    // In effect the key is compared when the row names one, and for lmstudio in any case. The
    // openai, groq and openrouter rows name none and skip the comparison.
    if (!c.want_key.empty() || c.kind == ClientKind::OpenAICompat) {
      if (c.provider == "lmstudio" || !c.want_key.empty()) {
        EXPECT_EQ(args->api_key, c.want_key) << label;
      }
    }
  }
  // The Anthropic default endpoint is left to the client.
  EnvGuard guard(testing::provider_variables());
  util::env::set("ANTHROPIC_API_KEY", "a");
  ASSERT_TRUE(build_provider("anthropic", "claude-x"));
  EXPECT_EQ(last_args()->base_url, std::nullopt);
  // The chat-completions client reports the definition's name.
  util::env::set("GROQ_API_KEY", "g");
  auto groq = build_provider("groq", "");
  ASSERT_TRUE(groq && *groq);
  EXPECT_EQ((*groq)->name(), "groq");
}

// Checks both the chosen model and the number of questions to the local server, since a needless
// question would not show in the result.
TEST_F(Registry, OllamaAsksTheLocalServerOnlyForAnOpenModel) {
  struct Case {
    InstalledModelsFn source;
    std::string model;
    bool available;
    std::string want_model;
    int asks;
  };
  // An empty model asks once and becomes "llama3:8b", the first one installed; "claude-3" asks too
  // and finds nothing. "auto" is passed on unasked, although is_open_model() counts it as open,
  // and a named model builds even when the server is down.
  const Case cases[] = {
      {ollama_down, "", false, "", 1},
      {ollama_empty, "claude-3", false, "", 1},
      {ollama_two, "", true, "llama3:8b", 1},
      {ollama_two, "auto", true, "auto", 0},
      {ollama_down, "llama3", true, "llama3", 0},
  };
  for (const auto& c : cases) {
    set_installed_models_source(c.source);
    g_ollama_asks = 0;
    auto built = build_provider("ollama", c.model);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built != nullptr, c.available) << c.model;
    if (c.available) {
      EXPECT_EQ((*built)->model(), c.want_model);
    }
    EXPECT_EQ(g_ollama_asks, c.asks) << c.model;
  }
}

// No variable is set here, so the key can come only from the file in the temporary home. The
// quotes belong to the shell syntax and must not become part of the key.
TEST_F(Registry, FindsKeysInShellStartupFiles) {
  write_file(home_.path() / ".bashrc", "export OPENAI_API_KEY=\"from-rc\"\n");
  auto built = build_provider("openai", "");
  ASSERT_TRUE(built && *built);
  EXPECT_EQ(last_args()->api_key, "from-rc");
}

// Two different outcomes: without a login file codex is merely unavailable, a null pointer; with
// an access token in the file the build fails with an error that says why.
TEST_F(Registry, CodexNeverYieldsAClient) {
  auto none = build_provider("codex", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  write_file(home_.path() / ".codex/auth.json", R"({"tokens":{"access_token":"t"}})");
  auto err = build_provider("codex", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(),
            "provider error: codex provider: uses the ChatGPT `responses` backend, not OpenAI-compat — separate "
            "adapter pending");
}

// Uses lmstudio because it needs no key, so the build surely gets as far as the missing
// constructor. That must give an error, since a null pointer would tell the user that the provider
// is not set up.
TEST_F(Registry, MissingClientConstructorIsAnErrorNotACrash) {
  set_client_constructor(ClientKind::OpenAICompat, nullptr);
  auto built = build_provider("lmstudio", "");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "provider error: the openai-compatible client is not available yet in this build");
}

// A known and an unknown name can get the same general sentence, as "zai" and "nope" do. groq has
// a text of its own in place of it, while the anthropic text adds a hint about the variables.
TEST_F(Registry, ExplicitProviderErrors) {
  EXPECT_EQ(explicit_provider_error("zai"), "Selected provider 'zai' is unavailable.");
  EXPECT_EQ(explicit_provider_error("nope"), "Selected provider 'nope' is unavailable.");
  EXPECT_EQ(explicit_provider_error("groq"), "groq provider needs GROQ_API_KEY (export it or add it to your shell rc).");
  // Checked by fragments, so the wording may change as long as it still names the package and the
  // installer.
  auto mlx = explicit_provider_error("mlx");
  EXPECT_NE(mlx.find("mlx-lm"), std::string::npos);
  EXPECT_NE(mlx.find("pip"), std::string::npos);
  EXPECT_EQ(explicit_provider_error("anthropic"),
            "Selected provider 'anthropic' is unavailable. Ensure ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY is set "
            "in the environment seen by Vek.");
}

}  // namespace
}  // namespace vek::provider::factory
