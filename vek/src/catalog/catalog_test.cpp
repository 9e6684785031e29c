/*
 * Checks the catalog from its inputs to its users: provider files parsed into entries, sources
 * merged by `build`, queries on the process-wide catalog, the formats table, discovery of local
 * models, provider env files, and detection by real requests to a test server. The build tests
 * pass `Sources` by value and stand alone. The query, wiring and detection tests share one
 * process-wide catalog, which can be set a single time, so they call `use_test_catalog` before
 * reading it. Home folder, environment variables and installed seams are also process-wide state;
 * tests work in temporary homes and set the catalog seams back to null when done.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalog/catalog.hpp"
#include "catalog/detect.hpp"
#include "catalog/discovery.hpp"
#include "catalog/files.hpp"
#include "catalog/formats.hpp"
#include "catalog/provider_env.hpp"
#include "catalog/wiring.hpp"
#include "clients/model_facts.hpp"
#include "commands/registry.hpp"
#include "http/test_server.hpp"
#include "provider/factory_hooks.hpp"
#include "repl/catalog.hpp"
#include "repl/catalog_wiring.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::catalog {
namespace {

namespace fs = std::filesystem;
using http::testing::Script;
using http::testing::TestServer;
using vek::testing::EnvGuard;
using vek::testing::TempDir;
using vek::testing::TempHome;
using vek::testing::write_file;

// Leaves capability flags and token limits at their defaults, so a test sets just the fields it is
// about. `local` matters most to the merge tests: with it true a live entry may replace this one,
// with it false the entry counts as a keyed, hosted one and stays.
ModelEntry entry(std::string name, std::string id, std::string provider, bool local = false) {
  ModelEntry e;
  e.display_name = std::move(name);
  e.model_id = std::move(id);
  e.provider = std::move(provider);
  e.available = true;
  e.local = local;
  return e;
}

// Keeps order and duplicates, so comparing the result with a list checks the sort order and the
// number of entries as well as the ids.
std::vector<std::string> ids(const std::vector<ModelEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.model_id);
  return out;
}

// The body goes out as one chunk. A status other than 200 lets a test combine well-formed JSON
// with a failing answer.
Script json_answer(std::string body, int status = 200) {
  return Script{status, "application/json", {std::move(body)}};
}

// ---------------------------------------------------------------------------
// Provider files

constexpr const char* kToml = R"(provider_name = "Acme"
factory_id = "openai"
key_vars = ["ACME_KEY"]
[[models]]
display_name = "Acme One"
model_id = "acme-1"
supports_images = true
ctx_window = 128000
max_output = 4096
[[models]]
display_name = "Acme Two"
model_id = "acme-2"
)";

// Has to hold the same data as `kToml`, because one set of assertions runs over both parse
// results. The second model leaves out its flags and limits in both texts to reach the defaults.
constexpr const char* kYaml = R"(provider_name: Acme
factory_id: openai
key_vars: [ACME_KEY]
models:
  - display_name: Acme One
    model_id: acme-1
    supports_images: true
    ctx_window: 128000
    max_output: 4096
  - display_name: Acme Two
    model_id: acme-2
)";

TEST(ProviderFile, TomlAndYamlReadTheSameAndMissingKeysTakeDefaults) {
  auto t = files::parse_provider_file(kToml, files::Format::Toml);
  auto y = files::parse_provider_file(kYaml, files::Format::Yaml);
  ASSERT_TRUE(t);
  ASSERT_TRUE(y);
  // Both results are dereferenced here, which is why the two fatal assertions come first: a failed
  // parse ends the test instead of reading an empty result.
  for (const auto* f : {&*t, &*y}) {
    EXPECT_EQ(f->provider_name, "Acme");
    EXPECT_EQ(f->factory_id, "openai");
    EXPECT_EQ(f->key_vars, std::vector<std::string>{"ACME_KEY"});
    ASSERT_EQ(f->models.size(), 2u);
    EXPECT_TRUE(f->models[0].supports_images);
    EXPECT_EQ(f->models[0].ctx_window, 128000u);
    EXPECT_EQ(f->models[0].max_output, 4096u);
    const auto& two = f->models[1];
    EXPECT_EQ(two.model_id, "acme-2");
    EXPECT_FALSE(two.supports_images || two.supports_tools || two.supports_reasoning);
    EXPECT_EQ(two.ctx_window, 0u);
    EXPECT_EQ(two.max_output, 0u);
  }
}

TEST(ProviderFile, InvalidFilesDoNotRead) {
  struct Case {
    const char* what;
    files::Format format;
    std::string text;
    bool reads;
  };
  // A valid header that lacks just `models`, so a row that appends to it differs from a good file
  // in one respect. Position matters in TOML: a key placed right after the header is a top-level
  // key ("colour"), while one after `[[models]]` belongs to that model ("shade"). Both places are
  // covered by the row on unknown keys.
  const std::string head = "provider_name = \"P\"\nfactory_id = \"f\"\n";
  const std::vector<Case> cases = {
      {"unknown keys are ignored", files::Format::Toml,
       head + "colour = 1\n[[models]]\ndisplay_name = \"a\"\nmodel_id = \"a\"\nshade = 2\n", true},
      {"inline array of inline tables", files::Format::Toml,
       head + "models = [{display_name = \"a\", model_id = \"a\"}]\n", true},
      {"empty models list", files::Format::Toml, head + "models = []\n", true},
      {"models as a table", files::Format::Toml, head + "[models]\ndisplay_name = \"a\"\nmodel_id = \"a\"\n", false},
      {"missing models", files::Format::Toml, head, false},
      {"missing factory_id", files::Format::Toml, "provider_name = \"P\"\nmodels = []\n", false},
      {"string for a boolean", files::Format::Toml,
       head + "[[models]]\ndisplay_name = \"a\"\nmodel_id = \"a\"\nsupports_tools = \"yes\"\n", false},
      {"negative context window", files::Format::Toml,
       head + "[[models]]\ndisplay_name = \"a\"\nmodel_id = \"a\"\nctx_window = -1\n", false},
      {"fractional context window", files::Format::Toml,
       head + "[[models]]\ndisplay_name = \"a\"\nmodel_id = \"a\"\nctx_window = 1.5\n", false},
      {"duplicate key in yaml", files::Format::Yaml,
       "provider_name: P\nprovider_name: Q\nfactory_id: f\nmodels: []\n", false},
      {"second yaml row lacks model_id", files::Format::Yaml,
       "provider_name: P\nfactory_id: f\nmodels:\n  - {display_name: a, model_id: a}\n  - {display_name: b}\n", false},
      {"empty toml", files::Format::Toml, "", false},
      {"empty yaml", files::Format::Yaml, "", false},
  };
  // Compares success alone, not the parsed values; the `what` text tells which row failed, since
  // the loop goes on after a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(files::parse_provider_file(c.text, c.format).has_value(), c.reads) << c.what;
}

TEST(ProviderFile, ReadAllBuildsEntriesAndSideTables) {
  TempDir dir;
  EnvGuard env({"TWO_A", "TWO_B", "NONE_A", "NONE_B"});
  // One non-empty variable of a provider's list is enough: two-1 becomes available through TWO_B
  // although TWO_A has no value here. NONE_A is set but empty, which does not count, so none-1
  // stays unavailable.
  env.set("TWO_B", "secret");
  env.set("NONE_A", "");
  auto put = [&](const std::string& name, const std::string& text) { write_file(dir.path() / name, text); };
  // Without `key_vars` the provider is keyless: its entry comes out local and available with no
  // environment lookup, and its label gets no row in the key variable map.
  put("keyless.toml", "provider_name = \"Home\"\nfactory_id = \"lmstudio\"\n"
                      "[[models]]\ndisplay_name = \"h\"\nmodel_id = \"home-1\"\n");
  put("second.yaml", "provider_name: Two\nfactory_id: openai\nkey_vars: [TWO_A, TWO_B]\n"
                     "models:\n  - {display_name: t, model_id: two-1}\n");
  put("none.yml", "provider_name: None\nfactory_id: groq\nkey_vars: [NONE_A, NONE_B]\n"
                  "models:\n  - {display_name: n, model_id: none-1}\n");
  // A file with an empty model list adds no entry but still fills both side tables, so its label
  // "Empty" is expected in `providers` and in `key_vars`.
  put("empty.toml", "provider_name = \"Empty\"\nfactory_id = \"e\"\nkey_vars = [\"E\"]\nmodels = []\n");
  // The first model row is complete, the second lacks `model_id`. The file is dropped as a whole:
  // neither model "a" nor the label "Broken" may appear below.
  put("broken.yaml", "provider_name: Broken\nfactory_id: b\nmodels:\n  - {display_name: a, model_id: a}\n"
                     "  - {display_name: b}\n");
  // The extension is matched with its case, so this well-formed file is passed over and no "Upper"
  // row is expected.
  put("upper.YAML", "provider_name: Upper\nfactory_id: u\nmodels: [{display_name: u, model_id: u}]\n");
  put("data.json", "{}");
  // For std::filesystem a name that is just a leading dot and text has an empty extension, so
  // ".toml" is not a TOML file here and gives no "Dot" row.
  put(".toml", "provider_name = \"Dot\"\nfactory_id = \"d\"\nmodels = []\n");
  put("blank.yml", "");

  auto parts = files::read_all(dir.path());
  std::map<std::string, ModelEntry> by_id;
  for (const auto& e : parts.entries) by_id[e.model_id] = e;
  // Fatal, because the lookups below use `operator[]`, which would quietly insert a default entry
  // for an id that was not read.
  ASSERT_EQ(by_id.size(), 3u) << ::testing::PrintToString(ids(parts.entries));
  EXPECT_TRUE(by_id["home-1"].available);
  EXPECT_TRUE(by_id["home-1"].local);
  EXPECT_EQ(by_id["home-1"].provider, "Home");
  EXPECT_TRUE(by_id["two-1"].available);
  EXPECT_FALSE(by_id["two-1"].local);
  EXPECT_FALSE(by_id["none-1"].available);
  EXPECT_FALSE(by_id["none-1"].local);

  // Comparing whole maps also proves what is absent: no row for Broken, Upper or Dot. "None" is
  // present, since a missing key makes entries unavailable but does not remove the provider.
  EXPECT_EQ(parts.providers, (ProviderMap{{"Empty", "e"}, {"Home", "lmstudio"}, {"None", "groq"}, {"Two", "openai"}}));
  EXPECT_EQ(parts.key_vars, (KeyVarsMap{{"Empty", {"E"}}, {"None", {"NONE_A", "NONE_B"}}, {"Two", {"TWO_A", "TWO_B"}}}));
}

TEST(ProviderFile, SameLabelInTwoFilesKeepsBothEntries) {
  TempDir dir;
  write_file(dir.path() / "a.toml", "provider_name = \"P\"\nfactory_id = \"one\"\n"
                                     "[[models]]\ndisplay_name = \"a\"\nmodel_id = \"same\"\n");
  write_file(dir.path() / "b.toml", "provider_name = \"P\"\nfactory_id = \"two\"\n"
                                     "[[models]]\ndisplay_name = \"b\"\nmodel_id = \"same\"\n");
  auto parts = files::read_all(dir.path());
  EXPECT_EQ(ids(parts.entries), (std::vector<std::string>{"same", "same"}));
  // The row of the file listed last wins, whichever that is.
  auto listed = files::model_files(dir.path());
  ASSERT_EQ(listed.size(), 2u);
  // Computes the expected winner from the listing, because directory iteration has no specified
  // order: with a.toml second its "one" replaces "two", otherwise "two" stands. Both entries
  // survive either way; just the label's row is overwritten.
  EXPECT_EQ(parts.providers.at("P"), listed[1].filename() == "a.toml" ? "one" : "two");
}

TEST(ProviderFile, MissingFolderAndDefaultLocation) {
  TempHome home;
  EXPECT_EQ(files::models_dir(), home.path() / ".vek" / "models");
  auto parts = files::read_all();
  EXPECT_TRUE(parts.entries.empty());
  EXPECT_TRUE(parts.providers.empty());
  // Reading a folder that does not exist yields empty parts and must not create it as a side
  // effect.
  EXPECT_FALSE(fs::exists(home.path() / ".vek" / "models"));
}

// ---------------------------------------------------------------------------
// Building the catalog

TEST(CatalogBuild, NoSourcesGivesAutoRouteThenDetect) {
  auto parts = build({});
  ASSERT_EQ(parts.entries.size(), 2u);
  EXPECT_EQ(parts.entries[0].display_name, "Auto-Route");
  EXPECT_EQ(parts.entries[0].provider, "Auto-Route");
  EXPECT_EQ(parts.entries[1].display_name, "Detect all models");
  EXPECT_EQ(parts.entries[1].model_id, kDetectId);
  EXPECT_EQ(parts.entries[1].provider, "");
  // The row makes the synthetic entry's label resolvable like that of a real provider. It comes
  // with the synthetic entry: the next test's first build has entries of other providers and gets
  // neither.
  EXPECT_EQ(parts.providers.at("Auto-Route"), "auto-route");
}

// Providers compare bytewise, so capitals come before small letters: "MLX" (M is 0x4D), "Zed"
// (0x5A), "anthropic" (0x61). Within "Zed" the display name decides, which puts "a" before "b"
// although they were given the other way round.
TEST(CatalogBuild, SortOrderAndDetectPosition) {
  Sources s;
  s.files.entries = {entry("z", "z", "anthropic"), entry("b", "b", "Zed"), entry("a", "a", "Zed"),
                     entry("m", "m", "MLX")};
  auto parts = build(s);
  EXPECT_EQ(ids(parts.entries), (std::vector<std::string>{kDetectId, "m", "a", "b", "z"}));
  EXPECT_FALSE(parts.providers.contains("Auto-Route"));

  Sources routed;
  routed.files.entries = {entry("x", "x", "Alpha"), entry("r2", "r2", "Auto-Route"), entry("r1", "r1", "Auto-Route")};
  // The entries sort to r1, r2, x, since "Auto-Route" precedes "Alpha" in spite of byte order. The
  // detect entry then goes in at the second place, directly after the first Auto-Route entry and
  // not after the whole group. Without an Auto-Route entry it takes the first place, as in the
  // build above.
  EXPECT_EQ(ids(build(routed).entries), (std::vector<std::string>{"r1", kDetectId, "r2", "x"}));
}

TEST(CatalogBuild, LiveServersSupersedeLocalEntries) {
  struct Case {
    const char* what;
    ModelEntry listed;
    std::vector<std::string> expect;  // ids after the build, detect entry left out
  };
  // The core of this id is "qwencoder7b". "qwen_coder_7b_instruct" reduces to
  // "qwencoder7binstruct", which starts with it, so that entry goes; "org/--" reduces to nothing
  // and matches nothing. A crucible id ends in "active", which could not match, so the slot name
  // counts: "qwen" is a prefix of the core, "llama" is not. Keyed entries are compared by exact id
  // instead, and there it is the live entry that gives way.
  auto live = entry("qwen-coder-7b", "qwen-coder-7b", "MLX", true);
  const std::vector<Case> cases = {
      {"keyless entry with the same core goes", entry("Q", "org/Qwen-Coder-7B", "Home", true), {"qwen-coder-7b"}},
      {"keyless entry whose core is a longer prefix goes", entry("Q", "qwen_coder_7b_instruct", "Home", true),
       {"qwen-coder-7b"}},
      {"keyless entry with an empty core stays", entry("E", "org/--", "Home", true), {"qwen-coder-7b", "org/--"}},
      {"keyed entry with the served id stays alone", entry("K", "qwen-coder-7b", "Cloud"), {"qwen-coder-7b"}},
      {"keyed entry differing in case stays beside it", entry("K", "Qwen-Coder-7B", "Cloud"),
       {"qwen-coder-7b", "Qwen-Coder-7B"}},
      {"crucible slot of a served model goes", entry("crucible:qwen", "/c/qwen/active", "mlx", true),
       {"qwen-coder-7b"}},
      {"crucible slot of another model stays", entry("crucible:llama", "/c/llama/active", "mlx", true),
       {"qwen-coder-7b", "/c/llama/active"}},
  };
  for (const auto& c : cases) {
    Sources s;
    s.files.entries = {c.listed};
    s.live = {live};
    auto got = ids(build(s).entries);
    // Removes the detect entry. It is at the front because these builds hold entries but none of
    // the provider "Auto-Route".
    got.erase(got.begin());
    std::sort(got.begin(), got.end());
    auto want = c.expect;
    // Both sides are sorted, so the rows state which ids survive and say nothing about catalog
    // order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
  }
  // The keyed entry with the served id keeps its own provider.
  Sources s;
  s.files.entries = {entry("K", "qwen-coder-7b", "Cloud")};
  s.live = {live};
  auto parts = build(s);
  ASSERT_EQ(parts.entries.size(), 2u);
  // Index 0 is the detect entry, so this is the one real entry, and it was not replaced by the
  // live one of the same id.
  EXPECT_EQ(parts.entries[1].provider, "Cloud");
  // The live group gets its provider row even though its entry was dropped and no entry in the
  // list carries the label "MLX".
  EXPECT_EQ(parts.providers.at("MLX"), "mlx");
}

// Runs the short way and the full way side by side. `offline_limits` sees entries built without
// live lists; for several live lists the whole catalog is built too, and wherever the offline
// answer claims to be decided it must equal the limits of the first matching entry there. A change
// to the rules of `combine` has to keep this agreement.
TEST(CatalogBuild, LimitsDecidedWithoutLiveListsAgreeWithTheWholeCatalog) {
  auto limited = [](ModelEntry e, std::uint64_t ctx, std::uint64_t max_output) {
    e.ctx_window = ctx;
    e.max_output = max_output;
    return e;
  };
  Sources offline;
  // "dup" exists as a hosted entry with 500 and a local one with 700. The hosted one sorts first
  // ("Cloud" before "Lab"), so a lookup would find 500, yet the id still counts as undecided
  // because one of its entries is supersedable.
  offline.files.entries = {limited(entry("Cloud One", "cloud-1", "Cloud"), 1000, 100),
                           limited(entry("Text Model", "m", "Lab", true), 32768, 0),
                           limited(entry("Dup Cloud", "dup", "Cloud"), 500, 0),
                           limited(entry("Dup Home", "dup", "Lab", true), 700, 0)};
  offline.crucible = {limited(entry("crucible:qwen", "/c/qwen/active", "mlx", true), 4096, 0)};
  auto offline_entries = build(offline).entries;
  // Whether the entries without the live lists decide the limits: not when
  // an entry of the id is one a live entry may supersede.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"cloud-1", true}, {"m", false}, {"dup", false}, {"/c/qwen/active", false}, {"new-1", true}, {"absent", true}};
  const std::vector<std::vector<std::string>> live_lists = {
      {}, {"m-instruct"}, {"cloud-1"}, {"new-1"}, {"qwen-7b"}, {"dup", "m"}};
  for (const auto& served : live_lists) {
    Sources s = offline;
    // Live entries carry no limits. That is why "new-1" is decided offline even when it is served:
    // absent or live, its limits are 0 and 0.
    for (const auto& id : served) s.live.push_back(discovery::live_entry({id, false}, "LM Studio"));
    auto whole = build(s).entries;
    for (const auto& [id, decided] : ids) {
      auto got = offline_limits(offline_entries, id);
      EXPECT_EQ(got.has_value(), decided) << id;
      // An undecided id makes no claim, so there is nothing to compare; that it is undecided was
      // checked just above and does not depend on the live list.
      if (!got) continue;
      auto it = std::find_if(whole.begin(), whole.end(), [&](const ModelEntry& e) { return e.model_id == id; });
      // An id found nowhere gives zeros, the same as a model whose limits are unknown. "absent"
      // takes this path in each round.
      Limits want = it == whole.end() ? Limits{} : Limits{it->ctx_window, it->max_output};
      EXPECT_EQ(*got, want) << id << " with " << served.size() << " served";
    }
  }
  // Pins real numbers, so that the agreement in the loop cannot rest on zeros on both sides.
  EXPECT_EQ(offline_limits(offline_entries, "cloud-1"), (Limits{1000, 100}));
  // A served "m-instruct" supersedes the local "m": its window is unknown then.
  Sources s = offline;
  s.live = {discovery::live_entry({"m-instruct", false}, "LM Studio")};
  auto whole = build(s).entries;
  // The core "m" is a prefix of "minstruct", so the served model removes the local entry and its
  // 32768 window with it. This is the case that forces `offline_limits` to leave "m" undecided.
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](const ModelEntry& e) { return e.model_id == "m"; }), 0);
}

// A model known both from a file and from LM Studio's own listing becomes one entry: the file's
// display name and image flag are kept, the provider label becomes "LM Studio". Keeping the label
// "Home" would tie the model to the file's group instead of the program that holds it.
TEST(CatalogBuild, LmStudioAndCrucibleRows) {
  Sources s;
  auto file_entry = entry("Pretty", "shared-key", "Home", true);
  file_entry.supports_images = true;
  s.files.entries = {file_entry};
  s.files.providers = {{"Home", "lmstudio"}};
  s.lmstudio = {entry("raw", "shared-key", "LM Studio", true), entry("new", "new-key", "LM Studio", true)};
  s.crucible = {entry("crucible:a", "/c/a/active", "mlx", true)};
  auto parts = build(s);
  const auto& list = parts.entries;
  auto shared = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.model_id == "shared-key"; });
  ASSERT_NE(shared, list.end());
  EXPECT_EQ(shared->display_name, "Pretty");
  EXPECT_EQ(shared->provider, "LM Studio");
  EXPECT_TRUE(shared->supports_images);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.model_id == "shared-key"; }), 1);
  // Neither label came from a file; `build` adds the rows for local groups itself, so each label
  // can be turned into a factory id.
  EXPECT_EQ(parts.providers.at("LM Studio"), "lmstudio");
  EXPECT_EQ(parts.providers.at("mlx"), "mlx");
  // Counts the detect entry, the merged shared-key, new-key and the crucible slot. No Auto-Route
  // entry is added, because the list was not empty.
  EXPECT_EQ(list.size(), 4u);
}

TEST(CatalogBuild, SameCoreAndLabels) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The prefix may run either way: "coder" matches "coder7b" in both argument orders. Only an
  // empty core is treated differently by side: as the first argument it matches nothing, as the
  // second it is a prefix of whatever the first holds, so "abc" against "org/" is true. Callers
  // therefore must not swap the arguments.
  for (const auto& c : std::vector<Case>{{"x/Coder-7B.Instruct", "coder7binstruct", true},
                                         {"coder", "org/coder-7b", true},
                                         {"coder-7b", "coder", true},
                                         {"coder", "llama", false},
                                         {"org/", "org/", false},
                                         {"a/--", "x", false},
                                         {"abc", "org/", true}})
    EXPECT_EQ(same_core(c.a, c.b), c.same) << c.a << " ~ " << c.b;
  EXPECT_EQ(normalized_label("LM Studio"), "lmstudio");
  EXPECT_EQ(normalized_label("Z.ai Coding"), "zaicoding");
}

// ---------------------------------------------------------------------------
// The process-wide catalog and its queries. The catalog can be set once per
// process; every test that reads it sets the same one.

CatalogParts test_catalog() {
  // The entries are used in the order given here, not sorted, and several tests expect ids in this
  // order or read by index. Adding or moving an entry therefore changes the expected lists in the
  // query, wiring and detection tests.
  CatalogParts p;
  auto acme = entry("Acme One", "acme-1", "Acme Cloud");
  acme.supports_images = true;
  acme.ctx_window = 200000;
  acme.max_output = 8192;
  // Stands before the local image model on purpose of order: a search that took the first
  // image-capable entry would stop at a hosted one, so the preference for local entries becomes
  // visible.
  auto hosted_eye = entry("Hosted Eye", "hosted-eye", "Z.ai Coding");
  hosted_eye.supports_images = true;
  auto local_eye = entry("Local Eye", "local-eye", "Home Lab", true);
  local_eye.supports_images = true;
  // Unavailable, yet image-capable and under a provider with keys. Queries still list it, and
  // `detect_all` tests it like the others.
  auto away = entry("Away", "away-1", "Acme Cloud");
  away.available = false;
  away.supports_images = true;
  p.entries = {entry("Detect all models", kDetectId, ""), acme, away, hosted_eye, local_eye,
               entry("Served", "served-model", "Home Lab", true), entry("Llama", "llama3", "Ollama", true),
               entry("Claude", "claude-test", "Anthropic Direct")};
  p.providers = {{"Acme Cloud", "openai"},
                 {"Z.ai Coding", "zai"},
                 {"Home Lab", "lmstudio"},
                 {"Ollama", "ollama"},
                 {"Anthropic Direct", "anthropic"}};
  // "Home Lab" and "Ollama" have no row, which is how a keyless provider appears in this map.
  p.key_vars = {{"Acme Cloud", {"ACME_KEY_A", "ACME_KEY_B"}},
                // Shares a variable with Acme Cloud, as two providers of one
                // vendor may.
                {"Z.ai Coding", {"ZAI_KEY", "ACME_KEY_A"}},
                {"Anthropic Direct", {"ANTHROPIC_API_KEY"}}};
  return p;
}

void use_test_catalog() {
  // `preset` succeeds once per process, so the static keeps the first result and later calls reuse
  // it instead of trying again and failing. It must run before anything that builds the catalog.
  // The fatal assertion needs a void function and leaves just this helper, not the calling test.
  static const bool taken = preset(test_catalog());
  ASSERT_TRUE(taken) << "the catalog was built before the tests could set it";
}

TEST(CatalogQueries, FindFilterAndProviderId) {
  use_test_catalog();
  EXPECT_EQ(catalog().size(), test_catalog().entries.size());
  EXPECT_EQ(find("acme-1")->ctx_window, 200000u);
  EXPECT_FALSE(find("ACME-1"));
  EXPECT_EQ(filter("").size(), catalog().size());
  // The query is lower-cased before matching. Both models are found by id as well as by provider,
  // whereas "lab" below occurs in the provider label alone and "eye" in the names and ids.
  EXPECT_EQ(ids(filter("ACME")), (std::vector<std::string>{"acme-1", "away-1"}));
  EXPECT_EQ(ids(filter("lab")), (std::vector<std::string>{"local-eye", "served-model"}));
  EXPECT_EQ(ids(filter("eye")), (std::vector<std::string>{"hosted-eye", "local-eye"}));
  EXPECT_EQ(*provider_id("Acme Cloud"), "openai");
  auto unknown = provider_id("Mystery Router");
  ASSERT_FALSE(unknown);
  // The message has to name the label, since an unknown provider is reported to the caller rather
  // than mapped to some default.
  EXPECT_NE(unknown.error().message().find("'Mystery Router'"), std::string::npos);
  EXPECT_EQ(key_vars("Acme Cloud"), (std::vector<std::string>{"ACME_KEY_A", "ACME_KEY_B"}));
  EXPECT_FALSE(key_vars("Home Lab"));
  // The catalog is already set, so a second preset is refused and leaves it as it was.
  EXPECT_FALSE(preset({}));
}

TEST(CatalogQueries, ImageModelPrefersAnAvailableLocalEntry) {
  use_test_catalog();
  auto m = image_model();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model_id, "local-eye");
  // The result holds the factory id looked up from the label "Home Lab", not the label itself.
  EXPECT_EQ(m->provider_id, "lmstudio");
}

TEST(CatalogQueries, EntryJsonHasNineMembersInOrder) {
  auto e = entry("N", "id", "P", true);
  e.ctx_window = 5;
  // Set to a value of its own so that it would show up in the output; the JSON leaves `max_output`
  // out.
  e.max_output = 7;
  EXPECT_EQ(entry_json(e),
            R"({"available":true,"ctx_window":5,"display_name":"N","local":true,"model_id":"id","provider":"P",)"
            R"("supports_images":false,"supports_reasoning":false,"supports_tools":false})");
}

// Checks the catalog through the seams other modules read it by. The catalog is set first, then
// both wiring calls install their sources; the values asserted afterwards are those of
// `test_catalog`, which shows that no module holds a list of its own.
TEST(CatalogWiring, SeamsReadTheCatalog) {
  use_test_catalog();
  wiring::install();
  repl::wire_catalog();
  auto facts = clients::model_facts("acme-1");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->supports_images);
  EXPECT_EQ(facts->ctx_window, 200000u);
  EXPECT_EQ(facts->max_output, 8192u);
  EXPECT_FALSE(clients::catalog_supports_images("served-model"));
  // "claude-test" is the one entry whose provider label maps to the "anthropic" factory.
  EXPECT_EQ(provider::factory::anthropic_default_model(), "claude-test");
  auto listed = repl::catalog::entries();
  ASSERT_EQ(listed.size(), catalog().size());
  // Index 1, because the detect entry is passed through and comes first here as well.
  EXPECT_EQ(listed[1].model_id, "acme-1");
  EXPECT_EQ(listed[1].context_window, 200000u);

  commands::Services services;
  wiring::fill(services);
  std::vector<std::string> detectable;
  for (const auto& m : services.model_catalog()) detectable.push_back(m.model_id);
  // The detectable list leaves out the detect entry and also llama3, the entry under "Ollama",
  // while the other local models stay. The unavailable away-1 is included.
  EXPECT_EQ(detectable, (std::vector<std::string>{"acme-1", "away-1", "hosted-eye", "local-eye", "served-model",
                                                  "claude-test"}));
  // The seams outlive the test. Setting them to null keeps later tests from reading the catalog
  // through hooks they did not install.
  clients::set_model_facts_lookup(nullptr);
  provider::factory::set_catalog_default_model(nullptr);
  repl::catalog::set_catalog_source(nullptr);
  repl::catalog::set_provider_source(nullptr);
}

TEST(CatalogWiring, PickedEntrySwitchesToTheFactoryOfItsLabel) {
  use_test_catalog();
  TempHome home;
  EnvGuard env({"ACME_KEY_A", "ACME_KEY_B"});
  wiring::install();
  repl::wire_catalog();
  using R = repl::catalog::ModelEntry;
  // Goes from a picked entry to the factory id to switch to, or to an error text. The rows below
  // cover an unknown label, a known one with no key, one whose key comes from its file, and
  // keyless local ones.
  auto of = [](R e) { return repl::catalog::provider_of(e); };
  auto unknown = of(R{"x", "x", "Mystery Router", false, 0});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("'Mystery Router'"), std::string::npos) << unknown.error();
  auto keyless = of(R{"Acme One", "acme-1", "Acme Cloud", false, 0});
  ASSERT_FALSE(keyless);
  // The label is known here, so the error is about the key and lists the accepted variables for
  // the user to set.
  EXPECT_NE(keyless.error().find("ACME_KEY_A, ACME_KEY_B"), std::string::npos) << keyless.error();
  // The provider's env file supplies the key.
  write_file(home.path() / ".vek" / "providers" / "acme cloud.env", "ACME_KEY_B=sk\n");
  // The file supplies the second of the two variables, and that is enough. The same entry failed
  // before the file was written, so the switch itself loads it.
  EXPECT_EQ(of(R{"Acme One", "acme-1", "Acme Cloud", false, 0}), "openai");
  EXPECT_EQ(of(R{"Local Eye", "local-eye", "Home Lab", true, 0}), "lmstudio");
  // "LM Studio" has no row in the test catalog, yet the local group resolves to its factory. Such
  // labels are not subject to the unknown-provider error.
  EXPECT_EQ(of(R{"k", "k", "LM Studio", true, 0}), "lmstudio");
  repl::catalog::set_catalog_source(nullptr);
  repl::catalog::set_provider_source(nullptr);
  clients::set_model_facts_lookup(nullptr);
  provider::factory::set_catalog_default_model(nullptr);
}

// ---------------------------------------------------------------------------
// Formats table

TEST(Formats, FirstLookupWritesTheBuiltInTable) {
  TempHome home;
  auto path = home.path() / ".vek" / "formats" / "formats.toml";
  // This lookup is what creates the file, so it has to come before the check that the file exists.
  // An unlisted format such as "onnx" falls into the group "Local" further down.
  EXPECT_EQ(formats::group_for("gguf"), "LM Studio");
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(vek::testing::read_file(path), formats::builtin_text());
  struct Case {
    std::string input;
    std::string group, family, factory;
    std::optional<std::string> fallback;
  };
  EXPECT_EQ(formats::group_for("safetensors"), "MLX");
  EXPECT_EQ(formats::group_for("mlx"), "MLX");
  EXPECT_EQ(formats::group_for("onnx"), "Local");
  EXPECT_EQ(formats::family_of_group("LM Studio"), "llama");
  EXPECT_EQ(formats::family_of_group("MLX"), "mlx");
  EXPECT_EQ(formats::family_of_group("Local"), "mlx");
  EXPECT_EQ(formats::family_of_group("mlx"), "mlx");
  // The pair is the factory and an optional fallback factory. An unlisted family such as "rwkv"
  // gets "lmstudio" without a fallback, the same answer as "llama".
  EXPECT_EQ(formats::engines("mlx"), (std::pair<std::string, std::optional<std::string>>{"mlx", "lmstudio"}));
  EXPECT_EQ(formats::engines("llama"), (std::pair<std::string, std::optional<std::string>>{"lmstudio", std::nullopt}));
  EXPECT_EQ(formats::engines("rwkv"), (std::pair<std::string, std::optional<std::string>>{"lmstudio", std::nullopt}));
}

TEST(Formats, UserFileReplacesTheTableWholeAndEditsShowAtOnce) {
  TempHome home;
  auto path = home.path() / ".vek" / "formats" / "formats.toml";
  write_file(path, "[format.gguf]\ngroup = \"Mine\"\nfamily = \"llama\"\nnote = \"extra keys are fine\"\n"
                   "[family.llama]\nfactory = \"lmstudio\"\n");
  EXPECT_EQ(formats::group_for("gguf"), "Mine");
  EXPECT_EQ(formats::group_for("safetensors"), "Local");  // no default row either
  // The user's table has no `mlx` family, so the answer is the one for an unknown family, not the
  // built-in pair of "mlx" and "lmstudio". Rows are not mixed between the two tables.
  EXPECT_EQ(formats::engines("mlx"), (std::pair<std::string, std::optional<std::string>>{"lmstudio", std::nullopt}));

  write_file(path, "[format.gguf]\ngroup = \"Edited\"\nfamily = \"llama\"\n[family.llama]\nfactory = \"x\"\n");
  // The second write is seen by the very next lookup, so the parsed table must not be held across
  // calls without noticing a changed file.
  EXPECT_EQ(formats::group_for("gguf"), "Edited");

  // Without a family table the file does not count at all.
  write_file(path, "[format.gguf]\ngroup = \"Mine\"\nfamily = \"llama\"\n");
  EXPECT_EQ(formats::group_for("gguf"), "LM Studio");
  EXPECT_EQ(formats::engines("mlx").second, "lmstudio");
  // A file that does not count is left as the user wrote it. The built-in text is written where no
  // file exists, not over one that is there.
  EXPECT_EQ(vek::testing::read_file(path), "[format.gguf]\ngroup = \"Mine\"\nfamily = \"llama\"\n");
}

TEST(Formats, AFolderInPlaceOfTheFileGivesTheBuiltInTable) {
  TempHome home;
  auto path = home.path() / ".vek" / "formats" / "formats.toml";
  fs::create_directories(path);
  EXPECT_EQ(formats::group_for("gguf"), "LM Studio");
  // The folder is neither removed nor replaced; the lookup simply works from the built-in table.
  EXPECT_TRUE(fs::is_directory(path));
}

// ---------------------------------------------------------------------------
// Discovery

TEST(Discovery, CleanServedId) {
  // One ending of the form "-r", digits, "-base" is cut, and just the last one: "coder-r1-r2-base"
  // keeps "-r1". The digits are required and nothing may stand between them and "-base", so
  // "coder-r-base" and "coder-r1a-base" stay whole. An id that would become empty, "-r3-base", is
  // kept as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"coder-r12-base", "coder"}, {"coder-r1-r2-base", "coder-r1"}, {"coder-base", "coder-base"},
      {"-r3-base", "-r3-base"},    {"coder-r-base", "coder-r-base"},  {"coder-r1a-base", "coder-r1a-base"},
      {"", ""},                    {"plain", "plain"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(discovery::clean_served_id(in), out) << in;
}

TEST(Discovery, ServedModelsReadsTheListShape) {
  TestServer server;
  server.on("/v1/models", json_answer(R"({"data":[{"id":"a"},{"name":"nameless"},)"
                                      R"({"id":"c","capabilities":{"vision":true}},)"
                                      R"({"id":"d","capabilities":{"vision":"true"}}]})"));
  // The extra slashes must be trimmed before the path is added; the server records plain
  // "/v1/models". The item without an id is skipped, and vision counts just as the JSON boolean
  // true, so "d" with the string "true" gets false.
  auto got = discovery::served_models(server.base_url() + "//");
  EXPECT_EQ(got, (std::vector<discovery::ServedModel>{{"a", false}, {"c", true}, {"d", false}}));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().path, "/v1/models");
  EXPECT_EQ(discovery::served_ids(server.base_url()), (std::vector<std::string>{"a", "c", "d"}));

  // Ids that would reach a terminal as escapes, or are no text, are left
  // out; a huge list is cut to its first models.
  server.on("/v1/models", json_answer(R"({"data":[{"id":"\u001b]0;PWNED\u0007\u001b[2J"},{"id":"ok\u009b1m"},)"
                                      R"({"id":"tab\there"},{"id":""},{"id":"fine"}]})"));
  // Dropped are ids with an escape or bell character, with the C1 control U+009B, with a tab, and
  // the empty one. They are left out rather than repaired, since a changed id would no longer name
  // the served model.
  EXPECT_EQ(discovery::served_ids(server.base_url()), (std::vector<std::string>{"fine"}));
  std::string many = R"({"data":[)";
  // The doubled braces are literal ones for fmt, and the comma goes before each item but the
  // first, so the text is valid JSON with 5000 models.
  for (int i = 0; i < 5000; ++i) many += fmt::format(R"({}{{"id":"m{}"}})", i ? "," : "", i);
  server.on("/v1/models", json_answer(many + "]}"));
  auto capped = discovery::served_ids(server.base_url());
  ASSERT_EQ(capped.size(), 512u);
  EXPECT_EQ(capped.front(), "m0");
  // A list past a megabyte is not one.
  server.on("/v1/models", json_answer(R"({"data":[{"id":"x"}],"pad":")" + std::string(2u << 20, 'p') + R"("})"));
  // The padding is 2 << 20, or 2097152, characters. The JSON is well formed and would give "x", so
  // the empty result shows that an oversized answer is rejected whole, not cut as a long list is.
  EXPECT_TRUE(discovery::served_ids(server.base_url()).empty());
  // Each control character and the stray byte 0xFF become one U+FFFD, and the two bytes C2 9B
  // count as one character. The literal is split because a hex escape takes every hex digit after
  // it: "\x07" joined to "b" would read as 0x7B. In the rows below, direction marks and U+200B are
  // spelled out, while the joiner U+200D stays, as emoji and some scripts need it.
  EXPECT_EQ(discovery::printable("a\x1b" "]0;x\x07" "b\xc2\x9b" "c\xff"), "a\uFFFD]0;x\uFFFDb\uFFFDc\uFFFD");
  // Format characters that disguise an id are shown by their code.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"model\u202Eftg.exe", "model<U+202E>ftg.exe"},
           {"a\u2066b\u2069\u200B\uFEFF", "a<U+2066>b<U+2069><U+200B><U+FEFF>"},
           {"qwen\u00e9\u200D", "qwen\u00e9\u200D"}})
    EXPECT_EQ(discovery::printable(in), want) << in;

  for (const auto& bad : std::vector<Script>{json_answer(R"({"object":"list"})"), json_answer(R"({"data":{}})"),
                                             Script{404, "text/html", {"<h1>Not Found</h1>"}}, json_answer("[1,2")}) {
    // None of these is an error to the caller: a missing or wrongly typed `data`, a 404 page and
    // cut-off JSON all read as a server with no models.
    server.on("/v1/models", bad);
    EXPECT_TRUE(discovery::served_models(server.base_url()).empty()) << bad.chunks[0];
  }
}

TEST(Discovery, EndpointsAndRunningEngineRuleUseTheConfiguredPort) {
  TestServer engine;
  EnvGuard env({"VEK_MLX_HOST", "VEK_MLX_PORT", "VEK_MLX_BACKEND"});
  TempHome home;
  env.set("VEK_MLX_PORT", std::to_string(engine.port()));
  auto eps = discovery::endpoints();
  ASSERT_EQ(eps.size(), 2u);
  // LM Studio's address stays at port 1234 while the MLX endpoint follows VEK_MLX_PORT. The order
  // matters to the index-based checks here.
  EXPECT_EQ(eps[0].base_url, "http://127.0.0.1:1234");
  EXPECT_EQ(eps[0].group, "LM Studio");
  EXPECT_EQ(eps[1].base_url, "http://127.0.0.1:" + std::to_string(engine.port()));
  EXPECT_EQ(eps[1].group, "MLX");

  // The test server has no answer scripted for this engine, so counting as up does not depend on a
  // model list.
  EXPECT_TRUE(discovery::var_nix_up());
  EXPECT_EQ(discovery::factory("MLX"), "mlx");
  EXPECT_TRUE(discovery::chose_var_nix("MLX"));
  EXPECT_EQ(discovery::factory("LM Studio"), "lmstudio");
  EXPECT_FALSE(discovery::chose_var_nix("LM Studio"));

  // A port where nothing listens: the fallback engine.
  int free_port;
  {
    TestServer gone;
    // The port is read while the server lives; the end of the scope shuts it down and leaves a
    // number that was just in use and is now free.
    free_port = gone.port();
  }
  env.set("VEK_MLX_PORT", std::to_string(free_port));
  EXPECT_FALSE(discovery::var_nix_up());
  EXPECT_EQ(discovery::factory("MLX"), "lmstudio");
  EXPECT_FALSE(discovery::chose_var_nix("MLX"));
  env.set("VEK_MLX_BACKEND", "mlx_lm");
  // Naming the backend selects "mlx" although nothing listens, which overrides the fallback seen
  // above. `chose_var_nix` still answers false, so the two functions must not be taken for the
  // same test.
  EXPECT_EQ(discovery::factory("MLX"), "mlx");
  EXPECT_FALSE(discovery::chose_var_nix("MLX"));
}

TEST(Discovery, LmStudioListingEntries) {
  TempHome home;  // the formats table is read from here
  auto got = discovery::lmstudio_entries(R"([
    {"type":"llm","modelKey":"k","format":"gguf","maxContextLength":32768,"trainedForToolUse":true},
    {"type":"embedding","modelKey":"e","format":"gguf"},
    {"type":"llm","modelKey":"neg","maxContextLength":-1,"vision":true,"displayName":""},
    {"type":"llm","modelKey":"frac","format":"safetensors","maxContextLength":4096.5,"vision":"true"},
    {"type":"llm","displayName":"no key"},
    {"type":"llm","modelKey":"named","displayName":"Pretty","format":7}
  ])");
  // The embedding model and the item without `modelKey` are skipped; the remaining ones keep the
  // order of the listing.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"k", "neg", "frac", "named"}));
  EXPECT_EQ(got[0].display_name, "k");
  EXPECT_EQ(got[0].provider, "LM Studio");
  EXPECT_EQ(got[0].ctx_window, 32768u);
  EXPECT_TRUE(got[0].supports_tools);
  EXPECT_FALSE(got[0].supports_images);
  EXPECT_TRUE(got[0].local && got[0].available);
  // An empty display name that is present is kept. The key stands in just when the field is
  // absent, as for "k" above.
  EXPECT_EQ(got[1].display_name, "");
  // A context length of -1, like the fractional 4096.5 below, counts as unknown and becomes 0
  // instead of being converted to an unsigned number.
  EXPECT_EQ(got[1].ctx_window, 0u);
  EXPECT_TRUE(got[1].supports_images);
  // The group comes from the format: "gguf" gives LM Studio and "safetensors" MLX. With no format,
  // or one that is not a string (7 in the last item), it is "Local".
  EXPECT_EQ(got[1].provider, "Local");
  EXPECT_EQ(got[2].ctx_window, 0u);
  EXPECT_FALSE(got[2].supports_images);
  EXPECT_EQ(got[2].provider, "MLX");
  EXPECT_EQ(got[3].display_name, "Pretty");
  EXPECT_EQ(got[3].provider, "Local");
  // The listing has to be an array; a lone object gives no entries even though it looks like one.
  EXPECT_TRUE(discovery::lmstudio_entries("{\"type\":\"llm\"}").empty());
}

TEST(Discovery, LmsProgramRunsWithATimeLimitAndNoInput) {
  TempHome home;
  auto lms = discovery::lms_path();
  EXPECT_EQ(lms, home.path() / ".lmstudio" / "bin" / "lms");
  EXPECT_TRUE(discovery::lmstudio_models().empty());  // not installed

  auto script = [&](const std::string& body) {
    write_file(lms, "#!/bin/sh\n" + body);
    fs::permissions(lms, fs::perms::owner_all);
  };
  // Standard input is empty, and the arguments are "ls --json".
  script("[ \"$1 $2\" = \"ls --json\" ] || exit 3\n"
         "input=$(cat)\n[ -z \"$input\" ] || exit 4\n"
         "echo '[{\"type\":\"llm\",\"modelKey\":\"m1\",\"format\":\"gguf\"}]'\n");
  // One entry proves both conditions at once: with other arguments the script exits with 3, and
  // with text on its input with 4, and a failing exit gives no models.
  EXPECT_EQ(ids(discovery::lmstudio_models()), (std::vector<std::string>{"m1"}));
  script("echo '[{\"type\":\"llm\",\"modelKey\":\"m1\"}]'\nexit 1\n");
  // The output is valid, but the exit status is 1, so it is discarded.
  EXPECT_TRUE(discovery::lmstudio_models().empty());
  // A tool that hangs is ended at the limit and contributes nothing.
  script("echo '[{\"type\":\"llm\",\"modelKey\":\"m1\"}]'\nexec sleep 30\n");
  // `exec` makes sleep take the shell's place, so the process that gets ended is the one that
  // hangs. The list was already printed before that, and it must still not be used.
  EXPECT_TRUE(discovery::lmstudio_models(lms, std::chrono::milliseconds(300)).empty());
}

TEST(Discovery, CrucibleSlotsWithALiveActiveEntry) {
  TempDir lane;
  fs::create_directories(lane.path() / "a" / "v1");
  // Slot "a" has an `active` link to an existing folder. "b" has no link, the link of "gone"
  // points at a missing v0, and "c" is a plain file; these three are not slots.
  fs::create_symlink(lane.path() / "a" / "v1", lane.path() / "a" / "active");
  fs::create_directories(lane.path() / "b");
  fs::create_directories(lane.path() / "gone");
  fs::create_symlink(lane.path() / "gone" / "v0", lane.path() / "gone" / "active");
  write_file(lane.path() / "c", "file");
  auto got = discovery::crucible_slots(lane.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].display_name, "crucible:a");
  // The id is the path of the link, not of v1 behind it, so it stays the same when `active` is
  // pointed at another version.
  EXPECT_EQ(got[0].model_id, (lane.path() / "a" / "active").string());
  EXPECT_EQ(got[0].provider, "mlx");
  EXPECT_TRUE(got[0].supports_tools && got[0].local && got[0].available);

  EnvGuard env({"VEK_CRUCIBLE_ROOT"});
  env.set("VEK_CRUCIBLE_ROOT", lane.path().string());
  EXPECT_EQ(discovery::crucible_final_lane(), lane.path() / "3_final");
}

// ---------------------------------------------------------------------------
// Provider env files

TEST(ProviderEnv, FolderAndFileChoice) {
  TempHome home;
  auto vek = home.path() / ".vek" / "providers";
  auto claude = home.path() / ".claude" / "providers";
  fs::create_directories(claude);
  write_file(claude / "zai.env", "A=1\n");
  // The label "Z.AI" is lower-cased and loses its full stop to give the file name. The folder
  // under ~/.claude is used here because ~/.vek/providers does not exist yet.
  EXPECT_EQ(provider_env::provider_env_path("Z.AI"), claude / "zai.env");
  auto missing = provider_env::load_provider_env("Nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No env file found for provider 'Nobody' in ~/.vek/providers/");

  fs::create_directories(vek);
  EXPECT_FALSE(provider_env::provider_env_path("Z.AI"));  // only ~/.vek/providers is searched now
  for (const char* name : {"zai-work.env", "zai-personal.env", "zai_w.env", "zai-x.ENV", "zaiwork.env"})
    write_file(vek / name, "");
  // With no exact zai.env, the "-work" file is chosen, ahead of "-personal", which would come
  // first alphabetically. The exact name beats both once it exists, as the last check shows.
  EXPECT_EQ(provider_env::provider_env_path("Z.AI"), vek / "zai-work.env");
  write_file(vek / "zai.env", "");
  EXPECT_EQ(provider_env::provider_env_path("Z.AI"), vek / "zai.env");
}

TEST(ProviderEnv, LineSyntax) {
  EnvGuard env({"CAT_OUTER", "CAT_EMPTY"});
  env.set("CAT_OUTER", "outer");
  auto values = provider_env::parse(
      "   \n# comment\n   # indented comment\nno equals sign\n=novalue\n"
      "export EXP=abc\nSPACED = abc \nSQ='abc'\nDQC=\"abc #x\"\nAFTER=\"abc\" #x\nHASH=a#b\n"
      "A=one\nB=$A-two\nLATER=$DEFINED_BELOW\nDEFINED_BELOW=x\nQUOTE=\"\nUNI=h\xc3\xa9llo \xe2\x9c\x93\n"
      "OUT=${CAT_OUTER}/x\r\nDUP=1\nDUP=2\n");
  // Quotes are removed before a comment is cut. DQC is quoted as a whole, so it becomes `abc #x`
  // and then "abc"; AFTER does not end in a quote, so it loses just the comment and keeps its
  // quotes. A "#" with no space before it stays, as in a#b. A variable sees earlier lines alone,
  // so LATER is empty, and a repeated key takes its last value.
  const std::map<std::string, std::string> want = {
      {"EXP", "abc"}, {"SPACED", "abc"}, {"SQ", "abc"}, {"DQC", "abc"}, {"AFTER", "\"abc\""}, {"HASH", "a#b"},
      {"A", "one"}, {"B", "one-two"}, {"LATER", ""}, {"DEFINED_BELOW", "x"}, {"QUOTE", "\""},
      {"UNI", "h\xc3\xa9llo \xe2\x9c\x93"}, {"OUT", "outer/x"}, {"DUP", "2"}};
  EXPECT_EQ(values, want);
}

TEST(ProviderEnv, Expansion) {
  EnvGuard env({"CAT_HOME_X", "1abc"});
  env.set("CAT_HOME_X", "/home/u");
  const std::map<std::string, std::string> known = {{"K", "known"}, {"EMPTY", ""}, {"CAT_HOME_X", "shadow"}};
  // Names are read as letters, digits and underscores and may begin with a digit, so "$1abc" is
  // one unset variable. A "$" without a name vanishes: "$$K" drops the first and expands the
  // second. A brace left open still works, and values in `known` win over the environment, as
  // "shadow" shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$1abc", ""},          {"price$", "price"},        {"a$-b", "a-b"},         {"${K}/x", "known/x"},
      {"$K/x", "known/x"},    {"${K", "known"},           {"${}x", "x"},           {"$EMPTY.", "."},
      {"$CAT_HOME_X", "shadow"}, {"${NOT_SET_ANYWHERE}z", "z"}, {"$$K", "known"},  {"x${K}y$K", "xknownyknown"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(provider_env::expand_vars(in, known), out) << in;
  EXPECT_EQ(provider_env::expand_vars("${CAT_HOME_X", {}), "/home/u");
  EXPECT_EQ(provider_env::expand_vars("$CAT_HOME_X/x", {}), provider_env::expand_vars("${CAT_HOME_X}/x", {}));
}

TEST(ProviderEnv, LoadingSetsValuesAndDropsKeysTheFileNoLongerHolds) {
  TempHome home;
  EnvGuard env({"CAT_KEY", "CAT_URL", "CAT_KEEP", "CAT_GONE", "CAT_MINE"});
  env.set("CAT_KEEP", "from shell");
  auto file = home.path() / ".vek" / "providers" / "cat.env";
  write_file(file, "CAT_KEY=k1\nCAT_URL=http://x\nCAT_KEEP=\nCAT_GONE=g\nCAT_MINE=m\n");
  ASSERT_TRUE(provider_env::load_provider_env("Cat"));
  EXPECT_EQ(util::env::get("CAT_KEY"), "k1");
  // The file holds CAT_KEEP with an empty value, and that does not override what the shell had
  // set.
  EXPECT_EQ(util::env::get("CAT_KEEP"), "from shell");
  EXPECT_EQ(util::env::get("CAT_GONE"), "g");

  // CAT_GONE left the file; CAT_MINE was changed by someone else meanwhile.
  util::env::set("CAT_MINE", "changed");
  write_file(file, "CAT_KEY=k2\nCAT_URL=\n");
  auto second = provider_env::load_provider_env("Cat");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("CAT_KEY"), "k2");
  EXPECT_EQ(util::env::get("CAT_KEY"), "k2");
  EXPECT_EQ(util::env::get("CAT_URL"), "http://x");  // an empty value clears nothing
  // The first load set this variable, its value has not changed since, and the file no longer has
  // it, so it is removed. CAT_MINE also left the file, but its value differs from the loaded one
  // and therefore belongs to someone else. The loader thus has to remember what it set between
  // calls.
  EXPECT_FALSE(util::env::get("CAT_GONE"));
  EXPECT_EQ(util::env::get("CAT_MINE"), "changed");
  EXPECT_EQ(util::env::get("CAT_KEEP"), "from shell");

  // The bytes FF FE are not valid UTF-8. The load fails with the file's path and a reason instead
  // of setting a damaged name.
  write_file(file, "\xff\xfe=bad\n");
  auto bad = provider_env::load_provider_env("Cat");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Cannot read " + file.string() + ": ")) << bad.error().message();
}

TEST(ProviderEnv, HasKey) {
  use_test_catalog();
  EnvGuard env({"ACME_KEY_A", "ACME_KEY_B", "ZAI_KEY"});
  EXPECT_FALSE(provider_env::provider_has_key("Acme Cloud"));
  env.set("ACME_KEY_B", "k");
  EXPECT_TRUE(provider_env::provider_has_key("Acme Cloud"));
  env.set("ZAI_KEY", "");
  // An empty value is no key, and the other variable of this provider, ACME_KEY_A, has no value at
  // this point either.
  EXPECT_FALSE(provider_env::provider_has_key("Z.ai Coding"));
  // A keyless provider answers false too, so a false result alone does not mean that a key is
  // missing.
  EXPECT_FALSE(provider_env::provider_has_key("Home Lab"));
}

// ---------------------------------------------------------------------------
// Detection

struct HostedFixture {
  TempHome home;
  // Loading an env file writes into the process environment, so the list has to cover what the
  // files set as well as what the tests set directly. A new variable in a detection test belongs
  // here too.
  EnvGuard env{{"ACME_KEY_A", "ACME_KEY_B", "ZAI_KEY", "BASE_URL", "ACME_CLOUD_BASE_URL", "ZAI_CODING_BASE_URL",
                "VEK_MLX_PORT", "VEK_MLX_HOST"}};
  TestServer server;
  // Initialised from `home`, so it must stay declared after it: members are set up in declaration
  // order.
  fs::path providers = home.path() / ".vek" / "providers";
  HostedFixture() {
    use_test_catalog();
    // Once this folder exists, it is the one place searched for env files.
    fs::create_directories(providers);
  }
  void env_file(const std::string& name, const std::string& text) { write_file(providers / name, text); }
  // Counts POST requests, the kind a hosted model test sends, so requests for model lists do not
  // disturb the number.
  size_t posts() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST";
    return n;
  }
};

TEST(Detection, HostedModelPassesOnA2xxAnswer) {
  HostedFixture f;
  f.env_file("acme cloud.env", "ACME_CLOUD_BASE_URL=" + f.server.base_url() + "\nACME_KEY_A=sk-acme\n");
  const auto acme = *find("acme-1");
  // Only 200 and 201 pass. A 400 or 429 shows that a server is there, but it still counts as a
  // failed test.
  for (int status : {200, 201, 400, 401, 404, 429, 500}) {
    f.server.on("/chat/completions", json_answer("{}", status));
    EXPECT_EQ(detect::test_model(acme), (std::pair<std::string, bool>{"acme-1", status < 300})) << status;
  }
  auto seen = f.server.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-acme");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The smallest useful chat request: one message of one character and at most one token of
  // answer, with the model id sent as it stands in the catalog.
  EXPECT_EQ(seen.body, R"({"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":"acme-1"})");
}

TEST(Detection, HostedModelFailsWithoutARequest) {
  HostedFixture f;
  f.server.on("/chat/completions", json_answer("{}"));
  const auto acme = *find("acme-1");
  // No env file, even with the key exported.
  f.env.set("ACME_KEY_A", "exported");
  f.env.set("ACME_CLOUD_BASE_URL", f.server.base_url());
  EXPECT_FALSE(detect::test_model(acme).second);
  // The first key variable that is set is empty: the later one is not used.
  f.env_file("acme cloud.env", "ACME_KEY_B=later\n");
  f.env.set("ACME_KEY_A", "");
  // ACME_KEY_A comes first in the provider's list and is set, though empty, so it is the one that
  // decides. This is stricter than `provider_has_key`, where a later non-empty variable would do.
  EXPECT_FALSE(detect::test_model(acme).second);
  // No base URL of its own.
  f.env.set("ACME_KEY_A", "k");
  f.env.set("ACME_CLOUD_BASE_URL", std::nullopt);
  EXPECT_FALSE(detect::test_model(acme).second);
  // The server would have answered 200, so the count shows that the three attempts stopped before
  // sending anything.
  EXPECT_EQ(f.posts(), 0u);
}

TEST(Detection, GenericBaseUrlOnlyCarriesItsOwnProvidersKey) {
  HostedFixture f;
  TestServer other;
  f.server.on("/chat/completions", json_answer("{}"));
  other.on("/chat/completions", json_answer("{}"));
  // Z.ai's own file points the generic variable at its server.
  f.env_file("zai coding.env", "BASE_URL=" + other.base_url() + "\nZAI_KEY=sk-zai\n");
  EXPECT_TRUE(detect::test_model(*find("hosted-eye")).second);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "Bearer sk-zai");
  // BASE_URL is still set, but Acme's key never goes there: Acme has no URL.
  EXPECT_TRUE(util::env::get("BASE_URL"));
  f.env_file("acme cloud.env", "ACME_KEY_A=sk-acme\n");
  EXPECT_FALSE(detect::test_model(*find("acme-1")).second);
  // Still the one request from before: the failed Acme test sent nothing to the address that
  // BASE_URL names.
  EXPECT_EQ(other.requests().size(), 1u);
  // Its own variable is used.
  f.env.set("ACME_CLOUD_BASE_URL", f.server.base_url());
  EXPECT_TRUE(detect::test_model(*find("acme-1")).second);
  EXPECT_EQ(f.posts(), 1u);
  // A generic URL from the environment serves only the provider the program runs.
  EXPECT_EQ(detect::base_url("Z.ai Coding", {}), std::nullopt);
  EXPECT_EQ(detect::base_url("Z.ai Coding", {}, "Acme Cloud"), std::nullopt);
  // The third argument names the provider the program runs. It is compared without regard to case,
  // and only a match lets the generic BASE_URL from the environment apply.
  EXPECT_EQ(detect::base_url("Z.ai Coding", {}, "z.ai coding"), other.base_url());
  f.env.set("ZAI_CODING_BASE_URL", "http://z");
  // The provider's own variable is the label in capitals, without the full stop and with the space
  // as an underscore; it needs no running provider.
  EXPECT_EQ(detect::base_url("Z.ai Coding", {}), "http://z");
  // The second argument holds the values of the provider's file. Its generic BASE_URL wins even
  // over ZAI_CODING_BASE_URL, which is still set.
  EXPECT_EQ(detect::base_url("Z.ai Coding", {{"BASE_URL", "http://file"}}), "http://file");
}

TEST(Detection, ASharedKeyVariableNeverCarriesAnotherProvidersKey) {
  HostedFixture f;
  TestServer other;
  f.server.on("/chat/completions", json_answer("{}"));
  other.on("/chat/completions", json_answer("{}"));
  // Acme's file sets the shared variable; Z.ai's file sets only its URL.
  f.env_file("acme cloud.env", "ACME_CLOUD_BASE_URL=" + f.server.base_url() + "\nACME_KEY_A=sk-acme\n");
  f.env_file("zai coding.env", "BASE_URL=" + other.base_url() + "\n");
  auto sent_acme_key = [&] {
    for (const auto& r : other.requests())
      if (r.header("Authorization").find("sk-acme") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(detect::test_model(*find("acme-1")).second);
  // The order of these two tests matters. The first leaves ACME_KEY_A=sk-acme in the environment,
  // and Z.ai's list contains that variable. The value came from Acme's file, so it must not count
  // as Z.ai's key, and with ZAI_KEY unset the test fails without a request.
  EXPECT_FALSE(detect::test_model(*find("hosted-eye")).second);
  EXPECT_FALSE(sent_acme_key());
  // Tests side by side, as detection runs them, many times over (the local
  // entries ask this server's empty list).
  f.env.set("VEK_MLX_PORT", std::to_string(f.server.port()));
  f.server.on("/v1/models", json_answer(R"({"data":[]})"));
  // A key that leaks between tests running at the same time would show up in some runs only, hence
  // the repetition; the loop stops at the first leak.
  for (int run = 0; run < 50 && !sent_acme_key(); ++run) detect::detect_all();
  EXPECT_FALSE(sent_acme_key());
  EXPECT_EQ(other.requests().size(), 0u);
  // Its own file's value of the shared variable is its own key, and the
  // user's own exported value serves a provider whose file has none.
  f.env_file("zai coding.env", "BASE_URL=" + other.base_url() + "\nACME_KEY_A=sk-zai-own\n");
  EXPECT_TRUE(detect::test_model(*find("hosted-eye")).second);
  ASSERT_EQ(other.requests().size(), 1u);
  // The same variable as before, but now set by Z.ai's own file, so its value may be sent to
  // Z.ai's server.
  EXPECT_EQ(other.requests()[0].header("Authorization"), "Bearer sk-zai-own");
  f.env_file("zai coding.env", "BASE_URL=" + other.base_url() + "\n");
  f.env.set("ZAI_KEY", "sk-user");
  EXPECT_TRUE(detect::test_model(*find("hosted-eye")).second);
  EXPECT_EQ(other.requests().back().header("Authorization"), "Bearer sk-user");
}

TEST(Detection, LocalModelPassesWhileServed) {
  HostedFixture f;
  f.env.set("VEK_MLX_PORT", std::to_string(f.server.port()));
  // The served id is cleaned before it is compared: "served-model-r3-base" becomes "served-model",
  // the id in the catalog.
  f.server.on("/v1/models", json_answer(R"({"data":[{"id":"served-model-r3-base"}]})"));
  EXPECT_TRUE(detect::test_model(*find("served-model")).second);
  EXPECT_TRUE(is_served("served-model"));
  f.server.on("/v1/models", json_answer(R"({"data":[]})"));
  // The same entry passes and then fails within one test, so the answer must come from a new
  // request and not from an earlier result.
  EXPECT_FALSE(detect::test_model(*find("served-model")).second);
}

TEST(Detection, CacheFileAndDetectAll) {
  HostedFixture f;
  detect::cache::reset();
  // Without ~/.vek nothing is stored, but this process remembers.
  fs::remove_all(f.home.path() / ".vek");
  // Nothing recorded is a third state beside true and false, and callers have to tell an untested
  // model from one that failed.
  EXPECT_EQ(detect::cache::is_detected("x"), std::nullopt);
  detect::cache::set_detected("x", true);
  EXPECT_EQ(detect::cache::is_detected("x"), true);
  EXPECT_FALSE(fs::exists(detect::cache::detect_file()));
  EXPECT_FALSE(fs::exists(f.home.path() / ".vek"));

  // Drops what the process remembers, so that the file written next is read; without it "x" would
  // remain in the result.
  detect::cache::reset();
  fs::create_directories(f.providers);
  write_file(detect::cache::detect_file(), "old-model: true\nacme-1: false\n");
  EXPECT_EQ(detect::cache::is_detected("acme-1"), false);
  f.env_file("acme cloud.env", "ACME_CLOUD_BASE_URL=" + f.server.base_url() + "\nACME_KEY_A=k\n");
  f.server.on("/chat/completions", json_answer("{}"));
  f.env.set("VEK_MLX_PORT", std::to_string(f.server.port()));
  f.server.on("/v1/models", json_answer(R"({"data":[{"id":"local-eye"}]})"));
  detect::detect_all();

  auto map = detect::cache::get_or_load();
  // acme-1 turns from false to true, and away-1 passes through the same provider although it is
  // marked unavailable. Claude and hosted-eye have no env file, and the server does not list
  // served-model. The entry old-model is in no catalog but is kept, so detection updates the map
  // instead of replacing it. llama3 and the detect entry are not tested.
  const std::map<std::string, bool> want = {{"acme-1", true},      {"away-1", true},        {"claude-test", false},
                                            {"hosted-eye", false}, {"local-eye", true},     {"old-model", true},
                                            {"served-model", false}};
  EXPECT_EQ(map, want);
  detect::cache::reset();
  EXPECT_EQ(detect::cache::get_or_load(), want);  // read back from the file

  write_file(detect::cache::detect_file(), "- not\n- a map\n");
  detect::cache::reset();
  // A file that is valid YAML but holds a list instead of a map counts as empty, not as an error.
  EXPECT_TRUE(detect::cache::get_or_load().empty());
}

}  // namespace
}  // namespace vek::catalog
