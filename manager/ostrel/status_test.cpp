/*
 * Checks the text parsers against tables of input and expected result, then path resolution and
 * the whole snapshot against files written into a TempDir or the test home. The resolution test is
 * cumulative: each step adds a source that outranks the earlier ones, which stay in place, so its
 * steps depend on their order.
 */
#include "ostrel/status.hpp"

#include <gtest/gtest.h>

#include "ostrel/paths.hpp"
#include "ostrel/service.hpp"
#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

TEST(StatusProbe, VersionReport) {
  struct Case {
    const char* out;
    const char* version;
    const char* commit;
  };
  // A later commit line replaces an earlier one and the value is cut to eight characters, so
  // twelve b's come back as eight. A line that names the commit gives no version. With only colons
  // after the word the commit is empty, which differs from the em dash of a report without such a
  // line.
  const Case cases[] = {
      {"vek 1.2.3\n  commit : 0123456789abcdef\n  built  : 2024-01-01", "1.2.3", "01234567"},
      {"   \nvek 2.0\n", "2.0", "\u2014"},
      {"commit : aaaa\ncommit: bbbbbbbbbbbb\n", "\u2014", "bbbbbbbb"},
      {"commit\n", "\u2014", "commit"},
      {":::commit:::\nx 1\n", "1", "commit"},
      {"commit :: :\n", "\u2014", ""},
      {"a commit\n::\n", "::", "a commit"},
      {"", "\u2014", "\u2014"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string v = kNotFound, cm = kNotFound;
    status_probe::parse_version(c.out, v, cm);
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(cm, c.commit);
  }
  // Colons around the word leave the word itself.
  std::string v = kNotFound, cm = kNotFound;
  status_probe::parse_version("commit:::\n", v, cm);
  EXPECT_EQ(cm, "commit");
}

TEST(StatusProbe, Provider) {
  // The first "default" line wins, and the value is what follows its last colon: "a:b" gives "b".
  // Without a value the word itself comes back.
  const std::pair<const char*, const char*> cases[] = {
      {"provider:\n  default: mlx\n", "mlx"}, {"default:\n", "default"}, {"default: a:b\n", "b"},
      {"nothing here\n", "\u2014"},          {"default: x\ndefault: y\n", "x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(status_probe::parse_provider(text), want) << text;
}

TEST(ModelPath, ModelKey) {
  // Only a last dash section that starts with or contains "bit" is dropped: "Qwen3-8B-4bit" keeps
  // its "-8b", "x-bitter" shrinks to "x", and "model-8bit-mlx" stays whole because "mlx" comes
  // last.
  const std::pair<const char*, const char*> cases[] = {
      {"Org/Qwen3-8B-4bit", "qwen3-8b"}, {"Qwen3-8B", "qwen3-8b"},       {"model-8bit-mlx", "model-8bit-mlx"},
      {"a/b/C", "c"},                     {"3_FINAL", "3_final"},         {"x-bitter", "x"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(model_path::model_key(in), want) << in;
}

TEST(ModelPath, ResolveOrder) {
  TempDir d;
  Identity id;
  ManagerActions a;
  EXPECT_FALSE(model_path::resolve(id, a));
  // An empty served path is passed over, not taken as the working folder.
  a.model_served = "";
  EXPECT_FALSE(model_path::resolve(id, a));

  fs::create_directories(d / "paths/org/model");
  id.model_paths = {(d / "paths/org/model").string()};
  auto r = model_path::resolve(id, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, d / "paths/org/model");
  EXPECT_TRUE(r->catalog_installed);

  // LM Studio's copy of that model path comes before the path itself.
  write_file(home_folder() / ".lmstudio/settings.json", "{\"downloadsFolder\": \"~/lms\"}");
  // The "~" in the settings stands for the test home, and the copy is found by the "org/model" end
  // of the configured path.
  fs::create_directories(home_folder() / "lms/org/model");
  EXPECT_EQ(model_path::lm_studio_copies(id), std::vector<std::string>{(home_folder() / "lms/org/model").string()});
  EXPECT_EQ(model_path::resolve(id, a)->url, home_folder() / "lms/org/model");

  fs::create_directories(d / "served");
  a.model_served = (d / "served").string();
  EXPECT_EQ(model_path::resolve(id, a)->url, d / "served");
  // A served path counts as not installed from the catalog, although the catalog's own folder
  // still exists.
  EXPECT_FALSE(model_path::resolve(id, a)->catalog_installed);

  // The crucible's final lane, matched through the configured model's key.
  write_file(d / "defaults.yaml", "provider:\n  default: mlx\nmlx:\n  model: Qwen3-8B-4bit\n");
  a.defaults_path = (d / "defaults.yaml").string();
  // Both folder names reduce to the key "qwen3-8b", as does the configured "Qwen3-8B-4bit", and
  // the lane name matches in either case.
  write_file(d / "crucible/3_FINAL/Qwen3-8B/config.json", "{}");
  write_file(d / "crucible/3_final/qwen3-8b/config.json", "{}");
  // The link leads to a folder already listed and must not add a third match.
  fs::create_directory_symlink(d / "crucible/3_final/qwen3-8b", d / "crucible/3_final/active");
  id.model_locations = {(d / "crucible").string()};
  const auto matches = model_path::crucible_final_matches(id, a);
  EXPECT_EQ(matches, (std::vector<std::string>{(d / "crucible/3_FINAL/Qwen3-8B").string(),
                                               (d / "crucible/3_final/qwen3-8b").string()}));
  // With two matches, resolve takes the first of the list.
  EXPECT_EQ(model_path::resolve(id, a)->url, d / "crucible/3_FINAL/Qwen3-8B");

  // The service's --model argument wins over everything.
  a.launch_agent = "t.served";
  fs::create_directories(d / "from-unit");
  write_file(service::unit_path("t.served"), "[Service]\nExecStart=/bin/server --model " + (d / "from-unit").string() + "\n");
  EXPECT_EQ(model_path::resolve(id, a)->url, d / "from-unit");
  EXPECT_FALSE(model_path::resolve(id, a)->catalog_installed);
  // A "--model" that ends the line has no argument to return.
  write_file(service::unit_path("t.served"), "[Service]\nExecStart=/bin/server --model\n");
  EXPECT_FALSE(model_path::served_model_argument(a));
  a.launch_agent = "";
  EXPECT_FALSE(model_path::served_model_argument(a));
  // The home folder is shared by every test of the binary and outlives this TempDir, so the
  // settings are removed by hand.
  fs::remove(home_folder() / ".lmstudio/settings.json");
}

TEST(StatusProbe, Gather) {
  TempDir d;
  // The script needs the execute bit, which write_file's default mode leaves out.
  write_file(d / "bin/vek", "#!/bin/sh\necho 'vek 9.8.7'\necho '  commit : fedcba9876543210'\n", fs::perms::owner_all);
  write_file(d / "defaults.yaml", "provider:\n  default: anthropic\n");
  Identity id;
  // The first binary doesn't exist, so the probe has to go on to the second.
  id.binaries = {(d / "missing").string(), (d / "bin/vek").string()};
  ManagerActions a;
  a.defaults_path = (d / "defaults.yaml").string();
  Status s = status_probe::gather(id, a);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.version, "9.8.7");
  EXPECT_EQ(s.commit, "fedcba98");
  EXPECT_FALSE(s.backend_running);
  EXPECT_FALSE(s.model_present);
  EXPECT_EQ(s.provider, "anthropic");
  Status none = status_probe::gather(Identity{}, ManagerActions{});
  EXPECT_FALSE(none.installed);
  EXPECT_EQ(none.version, kNotFound);
  EXPECT_EQ(none.provider, kNotFound);
}

}  // namespace
}  // namespace ostrel
