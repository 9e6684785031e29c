#include "provider/resolution.hpp"

#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "provider/client_factory.hpp"
#include "provider/factory_hooks.hpp"
#include "provider/fake_provider.hpp"
#include "provider/test_env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::provider::resolver {
namespace {

using provider::factory::ClientArgs;
using provider::factory::ClientKind;

// World replaces the constructor of each kind listed here; a kind left out would keep its real
// constructor during the tests.
constexpr ClientKind kAllKinds[] = {ClientKind::Anthropic,    ClientKind::OpenAICompat, ClientKind::Responses,
                                    ClientKind::OllamaNative, ClientKind::MlxNative,    ClientKind::AutoRoute};

// What the stand-ins below answer; set per case.
std::set<ClientKind> g_working;
// An empty list is a different case: Ollama answers but has no models.
std::optional<std::vector<std::string>> g_ollama;  // nothing: not running
bool g_cached_ok = false;
bool g_live_ok = false;

// The reply list is empty because the cases read just the name and the model, never a reply.
provider::ProviderPtr fake(std::string name, std::string model) {
  provider::FakeProvider::Options o;
  o.name = std::move(name);
  o.model = std::move(model);
  return std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}, o);
}

// Decides by client kind, not by provider name, so one entry in g_working serves all providers of
// that kind. A kind that is not working gives an error rather than null, which makes a named
// provider's failure final. The null outcome arises earlier, in the registry build: "groq" without
// a key falls back even while its kind is working.
Result<provider::ProviderPtr> fake_client(const ClientArgs& args) {
  if (!g_working.contains(args.kind)) return Unexpected(Error::provider("down"));
  return fake(args.provider_name, args.model);
}

Result<std::vector<std::string>> fake_ollama() {
  if (!g_ollama) return Unexpected(Error::provider("Ollama not running"));
  return *g_ollama;
}

// The model text "cached" or "live" shows in the summary which of the two builders ran.
Result<provider::ProviderPtr> fake_cached() {
  if (!g_cached_ok) return Unexpected(Error::config("no cache"));
  return fake("auto-route", "cached");
}

Result<provider::ProviderPtr> fake_live() {
  if (!g_live_ok) return Unexpected(Error::config("auto-route: no usable provider found"));
  return fake("auto-route", "live");
}

// Installs the stand-ins, a private home and a clean provider environment
// for one case, and puts everything back afterwards.
class World {
 public:
  // Each setter returns the hook it replaced, and the destructor needs these to undo the change.
  // The auto-route builders are not installed here, because some cases want the defaults.
  World() : env_(vars()) {
    for (auto k : kAllKinds) saved_ctors_.emplace_back(k, provider::factory::set_client_constructor(k, &fake_client));
    saved_ollama_ = provider::factory::set_installed_models_source(&fake_ollama);
  }
  ~World() {
    // The destructor body runs before the members are destroyed, so the hooks are back in place
    // before the environment and the home directory are restored.
    for (auto& [k, c] : saved_ctors_) provider::factory::set_client_constructor(k, c);
    provider::factory::set_installed_models_source(saved_ollama_);
    // Cases install these builders without keeping the old ones, so they are reset to the default;
    // for a case that installed none this changes nothing.
    auto_route::set_cached_builder(nullptr);
    auto_route::set_live_builder(nullptr);
  }
  const std::filesystem::path& home() const { return home_.path(); }

  // The guard is told of these names only. A case that sets some other variable has to add it
  // here, or the value could leak into the next case.
  static std::vector<std::string> vars() {
    auto v = provider::testing::provider_variables();
    v.push_back("VEK_PROVIDER");
    return v;
  }

 private:
  ::vek::testing::TempHome home_;
  // Declared after the home directory, so it is set up later and undone earlier.
  provider::testing::EnvGuard env_;
  std::vector<std::pair<ClientKind, provider::factory::ClientConstructor>> saved_ctors_;
  provider::factory::InstalledModelsFn saved_ollama_ = nullptr;
};

// Folds the three outcomes into one string for comparison. Null has a text of its own, so a null
// pointer returned as success would show up as a mismatch instead of a crash.
std::string summary(const Result<provider::ProviderPtr>& r) {
  if (!r) return "error: " + r.error().display();
  if (!*r) return "null";
  return fmt::format("{} {}", (*r)->name(), (*r)->model());
}

// A configuration error displays without a prefix, whereas a provider error reads "provider error:
// down".
const std::string kNoKey = "error: " + std::string(kNoApiKeyMessage);
// Must match the warning format of the resolver byte for byte, newline included, because standard
// error is compared as a whole.
std::string yellow(std::string_view s) { return fmt::format("\x1b[33m{}\x1b[0m\n", s); }

// Each case runs one full resolution in a World of its own, so the order of the cases does not
// matter.
TEST(ProviderResolution, RecoveryRules) {
  using Env = std::map<std::string, std::string>;
  using After = std::map<std::string, std::optional<std::string>>;
  // The first fields set the scene, the middle ones are the arguments of the call, and "want"
  // onward is mostly what to expect. The trailing fields have defaults, so a case lists them only
  // as far as it needs.
  struct Case {
    const char* name;
    Env env;
    std::set<ClientKind> working;
    std::optional<std::vector<std::string>> ollama;
    std::string provider, model;
    bool auto_route = false;
    std::string want;
    // The complete text on standard error; an empty string asserts that nothing was printed.
    std::string want_err;
    // Variables to check after the call; an absent value means the variable must be unset.
    After after = {};
    bool cached_ok = false, live_ok = false, default_auto_route = false;
    // Content for the environment file; when empty, no file is written.
    std::string env_file = {};
  };
  const auto P = [](std::string_view s) { return yellow(fmt::format("Provider '{}' unavailable, falling back to auto-detect...", s)); };
  // With no model requested, the Ollama client is built with this installed name, hence "ollama
  // qwen:7b" in several cases.
  const std::vector<std::string> kQwen = {"qwen:7b"};
  // Two cases in steps. With Ollama not running and the live route failing, "llama3" is still
  // built as requested, giving "ollama llama3". With the auto-route flag, "groq" and no cached
  // file, the keyed groq is passed over: step 4 is skipped, and without a model auto-detection
  // tries just "ollama", "codex" and "mlx", so Ollama answers.
  const Case cases[] = {
      {"auto goes straight to auto-detection", {}, {ClientKind::OllamaNative}, kQwen, "auto", "", false,
       "ollama qwen:7b", ""},
      {"empty name likewise", {}, {ClientKind::OllamaNative}, kQwen, "  ", "", false, "ollama qwen:7b", ""},
      {"unregistered name", {}, {}, std::nullopt, "nosuch", "", false, kNoKey, P("nosuch")},
      {"trimmed name in the message", {}, {}, std::nullopt, " nosuch ", "", false, kNoKey, P("nosuch")},
      {"named provider without key falls back", {{"VEK_MLX_MODEL", "local-m"}}, {ClientKind::OpenAICompat, ClientKind::MlxNative},
       std::nullopt, "groq", "", false, "mlx local-m", P("groq")},
      {"named provider with key", {{"GROQ_API_KEY", "k"}}, {ClientKind::OpenAICompat}, std::nullopt, "groq", "",
       false, "groq llama-3.3-70b-versatile", ""},
      {"build error is final", {{"GROQ_API_KEY", "k"}, {"ANTHROPIC_API_KEY", "k"}}, {ClientKind::Anthropic},
       std::nullopt, "groq", "m", false, "error: provider error: down", ""},
      {"model blanks reach the build", {{"GROQ_API_KEY", "k"}}, {ClientKind::OpenAICompat}, std::nullopt, "groq",
       " m ", false, "groq  m ", ""},
      {"auto-route flag", {}, {}, std::nullopt, "groq", "", true, "auto-route cached", "", {}, true},
      {"auto-route name with blanks", {}, {}, std::nullopt, " auto-route ", "", false, "auto-route cached", "", {},
       true},
      {"auto-route without cache skips the named provider", {{"GROQ_API_KEY", "k"}},
       {ClientKind::OpenAICompat, ClientKind::OllamaNative}, kQwen, "groq", "", true, "ollama qwen:7b",
       yellow("auto-route unavailable: auto-route: no cached Vek env found at ~/.vek/vek.env or legacy path") +
           yellow("Falling back to auto-detect..."),
       {}, false, false, true},
      {"ollama model missing uses live auto-route", {}, {ClientKind::OllamaNative}, kQwen, "ollama", "llama3", false,
       "auto-route live", yellow("Ollama model 'llama3' unavailable ('llama3' not in ollama list), running auto-route..."),
       {}, false, true},
      {"ollama not running, live auto-route fails too", {}, {ClientKind::OllamaNative}, std::nullopt, "ollama",
       "llama3", false, "ollama llama3",
       yellow("Ollama model 'llama3' unavailable (Ollama not running), running auto-route...")},
      {"untagged ollama model gets its first tag", {}, {ClientKind::OllamaNative},
       std::vector<std::string>{"llama3x:1", "llama3:8b", "llama3:70b"}, "ollama", "llama3", false, "ollama llama3:8b",
       ""},
      {"routed environment gets the tagged model",
       {{"ANTHROPIC_BASE_URL", "http://localhost:11434"}, {"ANTHROPIC_MODEL", "qwen"}, {"ANTHROPIC_API_KEY", "k"}},
       {ClientKind::Anthropic}, kQwen, "anthropic", "", false, "anthropic claude-sonnet-4-5", "",
       {{"ANTHROPIC_MODEL", "qwen:7b"}, {"ANTHROPIC_BASE_URL", "http://localhost:11434"}}},
      {"routed environment with a missing model",
       {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:11434/v1"}, {"ANTHROPIC_MODEL", "gone"}}, {},
       std::vector<std::string>{}, "anthropic", "", false, "auto-route live",
       yellow("Ollama model 'gone' not found ('gone' not in ollama list). Running auto-route..."),
       {{"ANTHROPIC_MODEL", "gone"}}, false, true},
      {"custom host without key is cleared once",
       {{"ANTHROPIC_BASE_URL", "https://llm.example.test"}, {"ANTHROPIC_AUTH_TOKEN", ""}}, {ClientKind::Anthropic},
       std::nullopt, "anthropic", "m", false, kNoKey,
       yellow("API key not set for custom provider. Clearing env, running auto-detect...") + P("anthropic"),
       {{"ANTHROPIC_BASE_URL", std::nullopt}, {"ANTHROPIC_AUTH_TOKEN", std::nullopt}}},
      {"custom host with key is kept", {{"ANTHROPIC_BASE_URL", "https://llm.example.test"}, {"ANTHROPIC_API_KEY", "k"}},
       {ClientKind::Anthropic}, std::nullopt, "anthropic", "", false, "anthropic claude-sonnet-4-5", "",
       {{"ANTHROPIC_BASE_URL", "https://llm.example.test"}}},
      {"hosted API is no custom host", {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}}, {}, std::nullopt, "",
       "", false, kNoKey, "", {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}}},
      {"a base URL that is not UTF-8 counts as absent", {{"ANTHROPIC_BASE_URL", "https://h\xff"}}, {},
       std::nullopt, "", "", false, kNoKey, "", {{"ANTHROPIC_BASE_URL", "https://h\xff"}}},
      {"no model: keyed providers are not auto-detected", {{"ANTHROPIC_API_KEY", "k"}}, {ClientKind::Anthropic},
       std::nullopt, "", "", false, kNoKey, ""},
      {"a model: auto-detection in priority order", {{"KIMI_API_KEY", "k"}, {"DEEPSEEK_API_KEY", "k"}},
       {ClientKind::Anthropic}, std::nullopt, "", "m", false, "kimi m", ""},
      {"environment file fills in a missing key", {}, {ClientKind::OpenAICompat}, std::nullopt, "groq", "", false,
       "groq llama-3.3-70b-versatile", "", {{"GROQ_API_KEY", "from-file"}}, false, false, false,
       "export GROQ_API_KEY=\"from-file\"\n"},
      {"environment file never overrides a set value", {{"GROQ_API_KEY", "mine"}}, {ClientKind::OpenAICompat},
       std::nullopt, "groq", "", false, "groq llama-3.3-70b-versatile", "", {{"GROQ_API_KEY", "mine"}}, false, false,
       false, "GROQ_API_KEY=from-file\n"},
  };
  for (const auto& c : cases) {
    // Must exist before the variables are set: it provides the clean environment they go into, and
    // its destructor removes them at the end of the iteration.
    World world;
    for (const auto& [k, v] : c.env) util::env::set(k, v);
    // These variables outlive the World, so all four are assigned for each case.
    g_working = c.working;
    g_ollama = c.ollama;
    g_cached_ok = c.cached_ok;
    g_live_ok = c.live_ok;
    if (!c.default_auto_route) {
      auto_route::set_cached_builder(&fake_cached);
      auto_route::set_live_builder(&fake_live);
    }
    // Written before the call, since resolution loads the file as its first step.
    if (!c.env_file.empty()) ::vek::testing::write_file(world.home() / ".vek/vek.env", c.env_file);

    ::testing::internal::CaptureStderr();
    auto r = resolve_provider(c.provider, c.model, c.auto_route);
    // Pushes out any buffered text before the capture is read.
    std::fflush(stderr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(summary(r), c.want) << c.name;
    EXPECT_EQ(err, c.want_err) << c.name;
    // Both sides are optionals, so an unset variable equals an absent expected value, while a
    // variable set to an empty string does not.
    for (const auto& [k, v] : c.after) EXPECT_EQ(util::env::get(k), v) << c.name << ": " << k;
  }
}

// The rule depends on the name alone, so no World is needed. The near misses mark its edges:
// "cloud-" passes with nothing after the dash, while "ollama-cloud" fails because the accepted
// spelling has an underscore.
TEST(ProviderResolution, OllamaProviderNames) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {{"ollama", true},        {"ollama_cloud", true}, {"ollama_offline", true}, {"cloud", true},
               {"offline", true},       {"offline-x", true},    {"cloud-", true},         {"Ollama", false},
               {"ollama-cloud", false}, {" ollama", false},     {"offlinex", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(env_probe::is_ollama_provider(c.name), c.want) << c.name;
}

TEST(ProviderResolution, EnvironmentProbes) {
  struct Case {
    std::map<std::string, std::string> env;
    bool routed, custom, key_empty;
  };
  // The last case sets a key to a single byte that is not valid UTF-8, so the key counts as empty
  // although the variable exists.
  const Case cases[] = {
      {{}, false, false, true},
      {{{"ANTHROPIC_BASE_URL", ""}}, false, false, true},
      {{{"ANTHROPIC_BASE_URL", "http://localhost:11434"}}, true, true, true},
      {{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:11434/x"}, {"ANTHROPIC_API_KEY", "k"}}, true, true, false},
      {{{"ANTHROPIC_BASE_URL", "https://api.anthropic.com/v1"}, {"ANTHROPIC_AUTH_TOKEN", "t"}}, false, false, false},
      {{{"ANTHROPIC_BASE_URL", "https://proxy.test"}, {"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_AUTH_TOKEN", ""}},
       false, true, true},
      {{{"ANTHROPIC_API_KEY", "\xff"}}, false, false, true},
  };
  for (const auto& c : cases) {
    World world;
    for (const auto& [k, v] : c.env) util::env::set(k, v);
    std::string label = c.env.empty() ? "empty" : c.env.begin()->second;
    EXPECT_EQ(env_probe::is_env_ollama_routed(), c.routed) << label;
    EXPECT_EQ(env_probe::is_env_custom_base_url(), c.custom) << label;
    EXPECT_EQ(env_probe::is_env_api_key_empty(), c.key_empty) << label;
  }
}

// One World is enough for all cases, as only the model list changes between them and each case
// assigns it.
TEST(ProviderResolution, ResolveOllamaModel) {
  World world;
  const struct {
    // An absent list makes the lookup itself fail, while an empty one gives the "not in ollama
    // list" text.
    std::optional<std::vector<std::string>> installed;
    const char* requested;
    std::string want;  // "!" marks a failure text
  } cases[] = {
      {std::vector<std::string>{"llama3:8b", "llama3"}, "llama3", "llama3"},
      {std::vector<std::string>{"llama3x:1", "llama3:8b", "llama3:70b"}, "llama3", "llama3:8b"},
      {std::vector<std::string>{"llama3x:1"}, "llama3", "!'llama3' not in ollama list"},
      {std::vector<std::string>{"llama3"}, "llama", "!'llama' not in ollama list"},
      {std::vector<std::string>{}, "qwen", "!'qwen' not in ollama list"},
      {std::nullopt, "qwen", "!Ollama not running"},
  };
  // The first case shows that an exact name beats a tagged one listed before it. The fourth shows
  // that a shared beginning is not enough: "llama3" has '3', not a colon, after "llama".
  for (const auto& c : cases) {
    g_ollama = c.installed;
    auto r = ollama::resolve_model(c.requested);
    // The added "!" keeps a failure text from passing as a model name.
    EXPECT_EQ(r ? *r : "!" + r.error(), c.want) << c.requested;
  }
}

}  // namespace
}  // namespace vek::provider::resolver
