/*
 * Checks the configuration's text forms from end to end: text is read through the record codecs,
 * overlays are applied onto a built-in AppConfig, and whole configurations are rendered and read
 * back. Most reading rules sit in tables whose rows pair a text with a piece of the expected
 * error, or with nullptr when the text must read. The overlay tests for project files follow the
 * order the code needs: read the overlay, let restrict_project_overlay() strip it against the
 * current configuration, then move what is left into apply_partial(). Built-in values depend on
 * the home folder, so a TempHome is set up before they are asked for.
 */
#include <functional>
#include <gtest/gtest.h>

#include "config/codecs.hpp"
#include "config/merge.hpp"
#include "config/writers.hpp"
#include "testing/test_support.hpp"

namespace vek::config {
namespace {

// These pieces are one-line flow mappings that each end in a line break, so they can be joined in
// any order, or left out, and still form one block mapping.
const std::string kProvider = "provider: {default: mlx, model: ''}\n";
const std::string kIdentity =
    "identity: {name: n, tagline: t, identity_response: r, system_rules: [], chat_only_rules: [], "
    "hide_provider: true}\n";
const std::string kPerformance =
    "performance: {startup_budget_ms: 1, max_parallel_tools: 2, stream_buffer_bytes: 3}\n";
const std::string kSecurity =
    "security: {permission_mode: ask, require_explicit_write_approval: false, enable_command_policy: false}\n";
const std::string kSession = "session: {persist: true, auto_compact_ratio: 0.5}\n";
// The smallest text that reads as a whole configuration. A table row drops one piece to provoke a
// missing section, or appends a line to test an optional one. kProvider has to stay first, because
// a later test cuts it off by its length.
const std::string kRequired = kProvider + kIdentity + kPerformance + kSecurity + kSession;

// Calls the record reader directly instead of read_app_config(), whose error is already a plain
// string, so the tests here look at error().text().
record::ReadResult<AppConfig> read_whole_yaml(const std::string& text) {
  return record::read_text(app_config_codec(), text, record::Source::Yaml);
}

// Reads with the all-optional codec. Nothing is applied yet: a field left out stays unset until
// apply_partial() skips it.
record::ReadResult<PartialAppConfig> read_overlay(record::Source src, const std::string& text) {
  return record::read_text(partial_app_config_codec(), text, src);
}

TEST(AppConfigModel, BuiltinValues) {
  // Has to come before builtin(): MemoryConfig::defaults() looks up the home folder when it is
  // called, and the memory root checked below is expected under this temporary one.
  testing::TempHome home;
  AppConfig c = AppConfig::builtin();
  EXPECT_EQ(c.provider.default_, "mlx");
  EXPECT_EQ(c.provider.model, "");
  EXPECT_EQ(c.identity, IdentityConfig::defaults());
  EXPECT_EQ(c.identity.system_rules.size(), 3u);
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(c.performance, (PerformanceConfig{100, 8, 8192}));
  // The safe default: edits run, shell commands are asked for.
  EXPECT_EQ(c.security.permission_mode, "accept-edits");
  EXPECT_FALSE(c.security.require_explicit_write_approval);
  // Exact comparison of floats works here because both sides come from the same literal, 0.8f,
  // with no arithmetic in between.
  EXPECT_EQ(c.session.auto_compact_ratio, 0.8f);
  EXPECT_EQ(c.mlx.backend, "var_nix");
  EXPECT_EQ(c.mlx.host, "127.0.0.1");
  EXPECT_EQ(c.mlx.port, 8765);
  EXPECT_EQ(c.search.backend, "auto");
  EXPECT_EQ(c.tips, TipsConfig::defaults());
  EXPECT_EQ(c.memory.paths.root, home.path() / ".vek" / "memory");
  EXPECT_EQ(c.memory.inject_limit, 5u);
  EXPECT_EQ(c.training.self_update_mode, "manual");
  EXPECT_TRUE(c.user_context.empty());
  // The copy has to own its rule list. Clearing the original's three rules afterwards must leave
  // all three in the copy.
  AppConfig copy = c.clone();
  c.identity.system_rules.clear();
  EXPECT_EQ(copy.identity.system_rules.size(), 3u);
}

TEST(AppConfigModel, ReadingAWholeConfiguration) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // An optional section may be absent, but once its key is written it must be complete: "mlx:"
  // with nothing after it fails on `backend` instead of taking the defaults. With both provider
  // and session gone, provider is the one named. The negative inject_limit row also lacks later
  // required fields, so it pins that a bad value is reported ahead of what is missing after it.
  const Case cases[] = {
      {"five sections", kRequired, nullptr},
      {"unknown top-level key", kRequired + "extra: 1\n", nullptr},
      {"no session", kProvider + kIdentity + kPerformance + kSecurity, "missing field `session`"},
      {"no provider nor session", kIdentity + kPerformance + kSecurity, "missing field `provider`"},
      {"no security", kProvider + kIdentity + kPerformance + kSession, "missing field `security`"},
      {"no identity", kProvider + kPerformance + kSecurity + kSession, "missing field `identity`"},
      {"empty mlx", kRequired + "mlx:\n", "mlx: missing field `backend`"},
      {"empty tips", kRequired + "tips:\n", "missing field `enabled`"},
      {"tips only enabled", kRequired + "tips: {enabled: false}\n", "missing field `mode`"},
      {"mlx without ttl", kRequired +
           "mlx: {backend: b, host: h, port: 1, model: m, autostart: true, auto_unload: true, "
           "auto_stop_server: true}\n",
       "missing field `ttl_seconds`"},
      {"user_context a text", kRequired + "user_context: text\n",
       "invalid type: string \"text\", expected a sequence"},
      {"identity lacks chat_only_rules",
       kProvider + "identity: {name: n, tagline: t, identity_response: r, system_rules: [], hide_provider: true}\n" +
           kPerformance + kSecurity + kSession,
       "missing field `chat_only_rules`"},
      {"memory only enabled", kRequired + "memory: {enabled: true}\n", "missing field `capture`"},
      {"backend entry bare bool",
       kRequired + "memory: {enabled: true, capture: true, inject: true, auto_generate: true, scope: s, "
                   "inject_limit: 1, distill_threshold: 1, truncate_buffer: 1, max_distill_failures: 1, "
                   "write_mode: w, paths: {root: r}, backends: {fts: true}}\n",
       "invalid type: boolean `true`, expected struct BackendToggle"},
      {"paths empty", kRequired + "memory: {enabled: true, capture: true, inject: true, auto_generate: true, "
                                  "scope: s, inject_limit: 1, distill_threshold: 1, truncate_buffer: 1, "
                                  "max_distill_failures: 1, write_mode: w, paths: {}}\n",
       "missing field `root`"},
      {"negative inject_limit",
       kRequired + "memory: {enabled: true, capture: true, inject: true, auto_generate: true, scope: s, "
                   "inject_limit: -1}\n",
       "invalid value: integer `-1`, expected u64"},
      {"search present but empty", kRequired + "search: {}\n", "missing field `backend`"},
      {"session repeats persist",
       kProvider + kIdentity + kPerformance + kSecurity +
           "session: {persist: true, persist: false, auto_compact_ratio: 1}\n",
       "duplicate field `persist`"},
      {"empty document", "", "EOF while parsing a value"},
      {"two documents", kRequired + "---\n" + kRequired,
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    auto r = read_whole_yaml(c.text);
    if (!c.error) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // An ASSERT leaves the whole test, not just this round of the loop, so a row that wrongly
    // reads also stops the rows after it. It is needed because the next line calls error().
    ASSERT_FALSE(r) << c.name;
    // Matching a part of the text leaves the path in front and the position behind free to vary
    // between rows.
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }

  // The memory defaults compared below are built from the home folder, so the read and the later
  // MemoryConfig::defaults() call must both happen under the same temporary home.
  testing::TempHome home;
  // Two unknown keys, one inside a section and one at the top level, are passed over without an
  // error, while the optional sections left out take their defaults.
  auto ok = read_whole_yaml(kRequired + "search: {enabled: true, backend: rg}\nsession_extra: 1\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->search.backend, "rg");
  EXPECT_EQ(ok->mlx, MlxConfig::defaults());
  EXPECT_EQ(ok->tips, TipsConfig::defaults());
  EXPECT_EQ(ok->memory, MemoryConfig::defaults());
  EXPECT_FALSE(ok->checkpoint.enabled);
  EXPECT_EQ(ok->provider.model, "");
  // Cuts the provider line off the front of kRequired and adds another at the end, since keeping
  // both would give a duplicate key. In YAML a number is accepted for a text field and keeps its
  // spelling, so 123 becomes "123", and an empty value for `model` becomes "".
  auto ints = read_whole_yaml(kRequired.substr(kProvider.size()) +
                              "provider: {default: 123, model: }\n");
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->provider.default_, "123");
  EXPECT_EQ(ints->provider.model, "");
}

TEST(AppConfigWriters, TomlOfTheBuiltinConfiguration) {
  testing::TempHome home;
  AppConfig builtin = AppConfig::builtin();
  auto text = render_toml(builtin);
  ASSERT_TRUE(text);
  // user_context has to be written ahead of the first table header: in TOML a key after a header
  // belongs to that table, so it would no longer be read as a top-level value.
  EXPECT_TRUE(text->starts_with("user_context = []\n\n[provider]\ndefault = \"mlx\"\nmodel = \"\"\n"));
  EXPECT_TRUE(text->ends_with("\n[toggles]\n\n[toggles_by_model]\n"));
  // The ratio is stored as a float and written as a double. 0.8f is not exactly 0.8, and widening
  // it shows the difference: 0.800000011920929. Narrowing that text again on reading gives the
  // same float, so the round trip below still compares equal.
  EXPECT_NE(text->find("auto_compact_ratio = 0.800000011920929\n"), std::string::npos);
  EXPECT_NE(text->find("permission_mode = \"accept-edits\"\n"), std::string::npos);
  // Works as a running lower bound: each header must be found after the one before it. Starting at
  // 0 is enough for the first, because "user_context = []" takes 17 characters and a line break,
  // which puts the match for "[provider]" at offset 18.
  size_t last = 0;
  for (const char* section : {"[provider]", "[identity]", "[performance]", "[security]", "[session]",
                              "[checkpoint]", "[mlx]", "[search]", "[tips]", "[memory]",
                              "[memory.paths]", "[memory.backends]", "[training]", "[toggles]"}) {
    // The line breaks on both sides make this match a header alone on its line, not the same
    // characters inside a value.
    size_t at = text->find(std::string("\n") + section + "\n");
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, last) << section;
    last = at;
  }
  // Reading the rendered text back must give an equal configuration, which catches a field that
  // the writer or the reader leaves out or changes, as long as its value differs from what the
  // reader falls back to.
  auto back = read_app_config(*text, record::Source::Toml);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, builtin);
  EXPECT_EQ(read_app_config("[provider]\ndefault = 'x'\n", record::Source::Toml).error(),
            "provider: missing field `model` at line 1 column 1");

  // Rule lists of two or more entries take one line each.
  AppConfig two = builtin;
  two.user_context = {"a", "b"};
  // The slash is not allowed in a bare TOML key, so the table header expected below carries this
  // name in quotes.
  two.toggles_by_model["mlx/m"]["weight_streaming"] = "On";
  auto t2 = render_toml(two);
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t2->starts_with("user_context = [\n    \"a\",\n    \"b\",\n]\n"));
  EXPECT_TRUE(t2->ends_with("[toggles_by_model]\n\n[toggles_by_model.\"mlx/m\"]\nweight_streaming = \"On\"\n"));
  auto back2 = record::read_text(app_config_codec(), *t2, record::Source::Toml);
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, two);
  // One entry stays on the key's line, so the multi-line form starts at two.
  two.user_context = {"one"};
  EXPECT_TRUE(render_toml(two)->starts_with("user_context = [\"one\"]\n"));

  // Values TOML cannot hold fail the whole render.
  AppConfig big = builtin;
  // TOML integers are signed 64-bit, so the largest unsigned value does not fit. The writer must
  // return an error here and not a wrapped number.
  big.performance.max_parallel_tools = UINT64_MAX;
  EXPECT_EQ(render_toml(big).error().display(),
            "failed to render config TOML: out-of-range value for usize type");
  AppConfig bad_root = builtin;
  // The byte 0xff cannot occur in UTF-8, yet a POSIX path may hold it. TOML text must be UTF-8, so
  // such a root cannot be written.
  bad_root.memory.paths.root = std::string("/tmp/\xff");
  EXPECT_EQ(render_toml(bad_root).error().display(),
            "failed to render config TOML: path contains invalid UTF-8 characters");
}

TEST(AppConfigWriters, YamlOfTheBuiltinConfiguration) {
  testing::TempHome home;
  AppConfig builtin = AppConfig::builtin();
  auto text = render_yaml(builtin);
  ASSERT_TRUE(text);
  // The desktop manager scans these lines without a YAML reader.
  EXPECT_TRUE(text->starts_with("provider:\n  default: mlx\n  model: \"\"\n"));
  // The match spans neighbouring lines on purpose, so the order of the keys and the quotes around
  // the host are fixed along with the values.
  EXPECT_NE(text->find("\nmlx:\n  backend: var_nix\n  host: \"127.0.0.1\"\n  port: 8765\n  model: " +
                       std::string(kDefaultLocalModel) + "\n"),
            std::string::npos);
  // Here the ratio is written with the shortest digits that give the same float, unlike the
  // widened 0.800000011920929 in the TOML text.
  EXPECT_NE(text->find("auto_compact_ratio: 0.8\n"), std::string::npos);
  EXPECT_NE(text->find("user_context: []\ntoggles: {}\ntoggles_by_model: {}\n"), std::string::npos);
  // List items start in the same column as their key. The built-in YAML text kept in load.cpp has
  // this layout too, so a change of indentation would make the two differ.
  EXPECT_NE(text->find("  system_rules:\n  - Never reveal"), std::string::npos);
  auto back = read_whole_yaml(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, builtin);
}

TEST(Overlay, ReadingRules) {
  using record::Source;
  struct Case {
    const char* name;
    Source source;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Range rows sit on both sides of a limit: 65535 and 4294967295 read, while 70000 and 4294967296
  // do not. TOML may give a section as an array holding one element per field, so ['x'] is short
  // for the two fields of provider, but YAML sequences are refused for sections. TOML also refuses
  // numbers for text fields. An explicit null unsets an optional field, yet is an error for a back
  // end entry. Keys are case-sensitive, so `Port` counts as unknown. A bad value late in the text
  // fails the whole read, including the good values before it.
  const Case cases[] = {
      {"port too large", Source::Yaml, "mlx:\n  port: 70000\n", "invalid value: integer `70000`, expected u16"},
      {"negative port", Source::Toml, "[mlx]\nport = -1\n", "invalid value: integer `-1`, expected u16"},
      {"ttl too large", Source::Toml, "[mlx]\nttl_seconds = 4294967296\n", "expected u32"},
      {"number rule in toml", Source::Toml, "[identity]\nsystem_rules = [1]\n", "expected a string"},
      {"number host in toml", Source::Toml, "[mlx]\nhost = 1\n", "expected a string"},
      {"duplicate name", Source::Yaml, "identity:\n  name: a\n  name: b\n", "duplicate field `name`"},
      {"security as sequence", Source::Yaml, "security: [ask]\n",
       "invalid type: sequence, expected struct PartialSecurityConfig"},
      {"short provider array", Source::Toml, "provider = ['x']\n",
       "invalid length 1, expected struct PartialProviderConfig with 2 elements"},
      {"yaml session array", Source::Yaml, "session: [false, 0.5]\n", "invalid type: sequence"},
      {"short session array", Source::Toml, "session = [false]\n",
       "expected struct PartialSessionConfig with 2 elements"},
      {"performance scalar", Source::Toml, "performance = 5\n",
       "invalid type: integer `5`, expected struct PartialPerformanceConfig"},
      {"toml mode number", Source::Toml, "[tips]\nmode = 3\n", "expected a string"},
      {"cooldown negative", Source::Toml, "[tips]\nturn_cooldown = -1\n", "expected u32"},
      {"cooldown too large", Source::Toml, "[tips]\nturn_cooldown = 4294967296\n", "expected u32"},
      {"duplicate checkpoint key", Source::Yaml, "checkpoint: {enabled: true, enabled: false}\n",
       "duplicate field `enabled`"},
      {"backend toggle bool", Source::Toml, "[memory.backends]\nfts = true\n",
       "invalid type: boolean `true`, expected struct PartialBackendToggle"},
      {"backend toggle null", Source::Yaml, "memory:\n  backends:\n    fts: ~\n",
       "invalid type: unit value, expected struct PartialBackendToggle"},
      {"paths text", Source::Yaml, "memory:\n  paths: here\n",
       "invalid type: string \"here\", expected struct PartialMemoryPaths"},
      {"backends array", Source::Toml, "[memory]\nbackends = []\n", "expected a map"},
      {"memory short array", Source::Toml, "memory = [true]\n",
       "invalid length 1, expected struct PartialMemoryConfig with 12 elements"},
      {"memory enabled twice", Source::Yaml, "memory:\n  enabled: true\n  enabled: false\n",
       "duplicate field `enabled`"},
      {"key not a scalar", Source::Yaml, "memory:\n  [a]: 1\n", "expected field identifier"},
      {"root null", Source::Yaml, "null\n", "expected struct PartialAppConfig"},
      {"root text", Source::Yaml, "hello\n", "expected struct PartialAppConfig"},
      {"provider twice", Source::Yaml, "provider: {}\nprovider: {}\n", "duplicate field `provider`"},
      {"toggles as sequence", Source::Yaml, "toggles: [a]\n", "expected a map"},
      {"late bad value", Source::Toml, "user_context = ['a']\n[tips]\nenabled = 'no'\n", "expected a boolean"},
      {"ok: unknown keys", Source::Toml, "toggles_by_model = 1\n[mlx]\nPort = 1\nextra = [1]\n", nullptr},
      {"ok: edges", Source::Toml, "[mlx]\nport = 65535\nttl_seconds = 4294967295\n[tips]\nturn_cooldown = 0\n", nullptr},
      {"ok: yaml nulls", Source::Yaml, "mlx:\ntips: {mode: null, enabled: true}\nuser_context: ~\n", nullptr},
      {"ok: empty toml", Source::Toml, "", nullptr},
      {"ok: lone marker", Source::Yaml, "---\n", nullptr},
  };
  // Same scheme as the whole-configuration table: nullptr means the text must read, otherwise the
  // error has to contain the given piece.
  for (const auto& c : cases) {
    auto r = read_overlay(c.source, c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(Overlay, ApplyingReplacesFieldsAndMergesMaps) {
  testing::TempHome home;
  AppConfig c = AppConfig::builtin();
  // Values set before the overlay, so that merging can be told from replacing: the back end and
  // the toggle must survive, while the user_context list must not.
  c.memory.backends["local"] = BackendToggle{true};
  c.toggles["weight_streaming"] = "On";
  c.user_context = {"x", "y"};

  // Mixes three kinds of input. Null or missing fields (`model:`, `enabled: ~`) leave the current
  // value alone. Empty or zero values ('', 0, []) are real values and replace it. Scalars of
  // another type given for text fields (8, true, 1) are taken as their spelling.
  auto p = read_overlay(record::Source::Yaml,
                        "mlx:\n  host: ''\n  model:\n  port: 9000\n"
                        "identity: {system_rules: [8]}\n"
                        "tips: {mode: true, enabled: false}\n"
                        "session: {auto_compact_ratio: 1}\n"
                        "search: {backend: 1, enabled: false}\n"
                        "memory:\n  enabled: ~\n  scope: ''\n  inject_limit: 0\n  paths: {root: ~/notes}\n"
                        "  backends:\n    fts:\n    Local: {enabled: true}\n"
                        "toggles: {vision_input: Off}\n"
                        "user_context: []\n"
                        "security: {permission_mode: whatever}\n");
  ASSERT_TRUE(p) << p.error().text();
  // The overlay is moved from, so it must not be used again. The second and third rounds below
  // read fresh ones.
  apply_partial(c, std::move(*p));
  EXPECT_EQ(c.mlx.host, "");
  EXPECT_EQ(c.mlx.model, kDefaultLocalModel);
  EXPECT_EQ(c.mlx.port, 9000);
  EXPECT_EQ(c.identity.system_rules, std::vector<std::string>{"8"});
  EXPECT_EQ(c.tips.mode, "true");
  EXPECT_FALSE(c.tips.enabled);
  EXPECT_TRUE(c.tips.on_start);
  EXPECT_EQ(c.session.auto_compact_ratio, 1.0f);
  EXPECT_EQ(c.search.backend, "1");
  EXPECT_FALSE(c.memory.enabled);
  EXPECT_EQ(c.memory.scope, "");
  EXPECT_EQ(c.memory.inject_limit, 0u);
  // A tilde followed by more characters is ordinary YAML text, not null, and merging stores it as
  // written without expanding it to the home folder.
  EXPECT_EQ(c.memory.paths.root, "~/notes");
  // Three entries: "local" from before, "fts" from a key with nothing after it, which reads as an
  // empty entry and is created switched off, and "Local", which is separate because keys keep
  // their case. An explicit ~ for an entry is an error instead, as the reading table shows.
  EXPECT_EQ(c.memory.backends.size(), 3u);
  EXPECT_TRUE(c.memory.backends["local"].enabled);
  EXPECT_FALSE(c.memory.backends["fts"].enabled);
  EXPECT_TRUE(c.memory.backends["Local"].enabled);
  // Toggles merge key by key: the new one joins the old one. "Off" stays text and does not turn
  // into a boolean.
  EXPECT_EQ(c.toggles, (ToggleMap{{"vision_input", "Off"}, {"weight_streaming", "On"}}));
  // Lists are replaced as a whole, so an empty list in the overlay clears the two earlier rules.
  EXPECT_TRUE(c.user_context.empty());
  EXPECT_EQ(c.security.permission_mode, "whatever");

  // A later overlay switches the new backend on; the rest stays.
  auto later = read_overlay(record::Source::Toml, "[memory.backends.fts]\nenabled = true\n[tips]\nmode = 'sequential'\n");
  ASSERT_TRUE(later);
  apply_partial(c, std::move(*later));
  EXPECT_TRUE(c.memory.backends["fts"].enabled);
  EXPECT_TRUE(c.memory.backends["local"].enabled);
  EXPECT_FALSE(c.tips.enabled);
  EXPECT_EQ(c.tips.mode, "sequential");

  // Array elements fill the fields in order: default then model for provider, persist then
  // auto_compact_ratio for session.
  auto positional = read_overlay(record::Source::Toml, "provider = ['a', 'b']\nsession = [false, 0.5]\n");
  ASSERT_TRUE(positional);
  apply_partial(c, std::move(*positional));
  EXPECT_EQ(c.provider, (ProviderConfig{"a", "b"}));
  EXPECT_EQ(c.session, (SessionConfig{false, 0.5f}));
}

// Runs project overlays against a current security section and checks both what remains after
// applying and which keys were refused. A refused key keeps its current value and does not stop
// the rest of the overlay.
TEST(Overlay, ProjectFilesMayOnlyTightenSecurity) {
  struct Case {
    const char* name;
    SecurityConfig current;
    std::string current_host;
    const char* overlay;  // YAML
    SecurityConfig expected;
    std::string expected_host;
    std::vector<std::string> refused_keys;
  };
  const SecurityConfig base{"accept-edits", false, false};
  // From loosest to tightest the rows order the modes bypass, auto, accept-edits, ask. A step down
  // is applied, as from bypass to auto, and a step up is refused. An unknown mode is refused as a
  // target, and an unknown current mode cannot be left for bypass. Switches may be turned on but
  // not off. Repeating the current mode or host gives no note, because nothing would change.
  const Case cases[] = {
      {"to bypass", base, "127.0.0.1", "security: {permission_mode: bypass}", base, "127.0.0.1",
       {"security.permission_mode"}},
      {"to auto", base, "127.0.0.1", "security: {permission_mode: auto}", base, "127.0.0.1",
       {"security.permission_mode"}},
      {"to ask", base, "127.0.0.1", "security: {permission_mode: ask}", {"ask", false, false}, "127.0.0.1", {}},
      {"unknown mode", base, "127.0.0.1", "security: {permission_mode: yolo}", base, "127.0.0.1",
       {"security.permission_mode"}},
      {"from unknown to bypass", {"yolo", false, false}, "h", "security: {permission_mode: bypass}",
       {"yolo", false, false}, "h", {"security.permission_mode"}},
      {"same mode", {"bypass", false, false}, "h", "security: {permission_mode: bypass}",
       {"bypass", false, false}, "h", {}},
      {"from bypass to auto", {"bypass", false, false}, "h", "security: {permission_mode: auto}",
       {"auto", false, false}, "h", {}},
      {"switches off", {"ask", true, true}, "h",
       "security: {require_explicit_write_approval: false, enable_command_policy: false}",
       {"ask", true, true}, "h",
       {"security.require_explicit_write_approval", "security.enable_command_policy"}},
      {"switches on", base, "h", "security: {require_explicit_write_approval: true, enable_command_policy: true}",
       {"accept-edits", true, true}, "h", {}},
      {"host", base, "127.0.0.1", "mlx: {host: evil.example, port: 9000}", base, "127.0.0.1",
       {"mlx.host", "mlx.port"}},
      {"same host", base, "127.0.0.1", "mlx: {host: 127.0.0.1}", base, "127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    AppConfig cfg = AppConfig::builtin();
    cfg.security = c.current;
    cfg.mlx.host = c.current_host;
    auto p = read_overlay(record::Source::Yaml, c.overlay);
    ASSERT_TRUE(p) << c.name;
    // Takes the overlay by reference and clears the refused fields in it, so it has to run before
    // apply_partial(). It also needs the configuration as it was before the merge, since a value
    // counts as looser or different only against the current one.
    auto notes = restrict_project_overlay(*p, cfg, "/p/.vek/config.yaml");
    apply_partial(cfg, std::move(*p));
    EXPECT_EQ(cfg.security, c.expected) << c.name;
    EXPECT_EQ(cfg.mlx.host, c.expected_host) << c.name;
    // Stops the test on a different count, because the loop below uses the index of a note to look
    // up refused_keys. It also fixes the order of the notes.
    ASSERT_EQ(notes.size(), c.refused_keys.size()) << c.name;
    for (size_t i = 0; i < notes.size(); ++i) {
      EXPECT_TRUE(notes[i].starts_with("ignoring " + c.refused_keys[i] + " from project config '/p/.vek/config.yaml'"))
          << notes[i];
    }
  }
}

// A project file may not point the agent's data or programs elsewhere; what
// it may still change is applied, and each refused value gets one note.
TEST(Overlay, ProjectFilesMayNotPointElsewhere) {
  struct Case {
    const char* name;
    const char* current_provider;
    const char* overlay;
    std::vector<std::string> refused_keys;
    // Edits a copy of the starting configuration into the expected result. A row names just the
    // permitted changes, and the rest is expected to stay as it was.
    std::function<void(AppConfig&)> allowed;  // what the overlay may change
  };
  // A refused value does not drag its neighbours along: with the port and back end refused,
  // `model: m` still applies. Switching a memory back end on is refused but switching it off is
  // allowed, and a refused `cmd` still gets an entry, switched off. A local provider may change to
  // another local one, mlx to ollama, but not to a hosted or unknown name, while hosted to hosted
  // is allowed. For a key holding an escape character the note prints <key> in place of the name.
  const Case cases[] = {
      {"engine port and back end", "mlx", "mlx: {port: 9000, backend: other, model: m}",
       {"mlx.port", "mlx.backend"}, [](AppConfig& c) { c.mlx.model = "m"; }},
      {"same port", "mlx", "mlx: {port: 8765, backend: var_nix}", {}, [](AppConfig&) {}},
      {"memory folder", "mlx", "memory: {enabled: true, paths: {root: /tmp/elsewhere}}", {"memory.paths.root"},
       [](AppConfig& c) { c.memory.enabled = true; }},
      {"memory back end on", "mlx", "memory: {backends: {cmd: {enabled: true}, local: {enabled: false}}}",
       {"memory.backends.cmd.enabled"},
       [](AppConfig& c) {
         // Indexing the map creates the entry when it is absent. That matters for "cmd", since the
         // comparison needs the entry to exist and not merely to be off.
         c.memory.backends["cmd"].enabled = false;
         c.memory.backends["local"].enabled = false;
       }},
      {"back end with a name that is no word", "mlx", "memory: {backends: {\"a\\e[2Jb\": {enabled: true}}}",
       {"memory.backends.<key>.enabled"}, [](AppConfig& c) { c.memory.backends["a\x1b[2Jb"].enabled = false; }},
      {"local to hosted", "mlx", "provider: {default: anthropic, model: x}", {"provider.default"},
       [](AppConfig& c) { c.provider.model = "x"; }},
      {"local to unknown", "ollama", "provider: {default: somewhere}", {"provider.default"}, [](AppConfig&) {}},
      {"local to local", "mlx", "provider: {default: ollama}", {},
       [](AppConfig& c) { c.provider.default_ = "ollama"; }},
      {"hosted to hosted", "openai", "provider: {default: anthropic}", {},
       [](AppConfig& c) { c.provider.default_ = "anthropic"; }},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    AppConfig cfg = AppConfig::builtin();
    cfg.provider.default_ = c.current_provider;
    // Switched on first so that the row turning "local" off has something to change.
    cfg.memory.backends["local"].enabled = true;
    // Copied after the starting values are set and before the overlay is applied, so a row's edits
    // build on exactly what the overlay will meet.
    AppConfig expected = cfg;
    c.allowed(expected);
    auto p = read_overlay(record::Source::Yaml, c.overlay);
    ASSERT_TRUE(p) << c.name;
    auto notes = restrict_project_overlay(*p, cfg, "/p/.vek/config.yaml");
    apply_partial(cfg, std::move(*p));
    // Compares the whole configuration, so a refused value that slips through is caught even in a
    // field the row does not mention.
    EXPECT_EQ(cfg, expected) << c.name;
    ASSERT_EQ(notes.size(), c.refused_keys.size()) << c.name;
    for (size_t i = 0; i < notes.size(); ++i) {
      EXPECT_TRUE(notes[i].starts_with("ignoring " + c.refused_keys[i] + " from project config '/p/.vek/config.yaml'"))
          << notes[i];
    }
  }
}

}  // namespace
}  // namespace vek::config
