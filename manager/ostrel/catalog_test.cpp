/*
 * Checks the model catalog functions against real files: each test builds a small tree in a
 * temporary folder, usually a project folder with an install-models folder beside it, and passes
 * plain paths in. Catalog entries are model.toml files whose folder below catalog gives the slug.
 * Short shell scripts take the place of the install and uninstall commands and echo or record
 * their argument, so a test can see which slug arrived and whether a script ran at all. Several
 * tests change the tree between calls, so the order of their statements matters.
 */
#include "ostrel/catalog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// A trailing slash must not change the answer: std::filesystem takes "/work/proj" as the parent of
// "/work/proj/", which would put the folder one level too deep.
TEST(ModelCatalog, Folders) {
  EXPECT_EQ(model_catalog::install_models_dir("/work/proj"), "/work/install-models");
  EXPECT_EQ(model_catalog::install_models_dir("/work/proj/"), "/work/install-models");
  TempDir d;
  // A project that ships its catalog inside is read from there, unless a
  // folder beside it exists.
  fs::create_directories(d / "repo/install-models/catalog");
  // No install-models folder stands beside repo yet, so the one inside it is the answer until the
  // sibling is created below.
  const std::string repo = (d / "repo").string();
  EXPECT_EQ(model_catalog::install_models_dir(repo), repo + "/install-models");
  EXPECT_EQ(model_catalog::install_models_dir(repo + "/"), repo + "/install-models");
  fs::create_directories(d / "install-models");
  EXPECT_EQ(model_catalog::install_models_dir(repo), (d / "install-models").string());
  fs::remove(d / "install-models");
  // The folder itself is gone again, yet is_bundled still answers, because it looks in the Models
  // folder beside that path.
  const std::string im = (d / "install-models").string();
  EXPECT_FALSE(model_catalog::is_bundled("org/m", im));
  fs::create_directories(d / "Models/org/m");
  EXPECT_TRUE(model_catalog::is_bundled("org/m", im));
  // Models exists by now, and an empty repository joined to it would name that folder itself, so
  // the empty name has to be refused on its own account.
  EXPECT_FALSE(model_catalog::is_bundled("", im));
}

// The value yes counts bare, in single or in double quotes, but "Yes", "no" and a missing release
// line do not. A hidden folder is scanned like the others, and nested folders give a slug with a
// slash.
TEST(ModelCatalog, ScanReleasedEntries) {
  TempDir d;
  const fs::path cat = d / "install-models/catalog";
  write_file(cat / "a/model.toml", "release = yes\nname = \"Zeta\"\nrepo = \"org/zeta\"\nsize = 4 GB\n");
  write_file(cat / "b/c/model.toml", "release = \"yes\"\nrepo = 'org/bc'\n");
  write_file(cat / "d/model.toml", "release = 'yes'\nname = alpha\n");
  write_file(cat / "e/model.toml", "release = Yes\nname = e\n");
  write_file(cat / "f/model.toml", "release = no\n");
  write_file(cat / "g/model.toml", "name = g\n");
  write_file(cat / ".hidden/model.toml", "release = yes\nname = Hidden\n");
  const auto list = model_catalog::scan((d / "install-models").string());
  std::vector<std::string> slugs;
  for (const auto& m : list) slugs.push_back(m.slug);
  // Byte order puts capitals before small letters, so Hidden and Zeta come before alpha and b/c.
  EXPECT_EQ(slugs, (std::vector<std::string>{".hidden", "a", "d", "b/c"}));  // Hidden, Zeta, alpha, b/c
  EXPECT_EQ(list[1], (CatalogModel{"a", "Zeta", "org/zeta", "4 GB"}));
  // This entry has no name line, so its slug serves as its name and also decides its place in the
  // order.
  EXPECT_EQ(list[3].name, "b/c");
}

TEST(ModelCatalog, ConfiguredModel) {
  TempDir d;
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The header must be exactly "mlx:", so a trailing space or carriage return hides the block. A
  // following line that is not indented ends it, while a blank line does not. An empty model value
  // is passed over for the next model line, and blanks and tabs around a value are dropped, but
  // quotes stay.
  const Case cases[] = {
      {"mlx:\n  model: qwen-small\n", "qwen-small"},
      {"provider: x\nmlx:", std::nullopt},
      {"mlx:\nother: 1\n  model: late\n", std::nullopt},
      {"model: early\nmlx:\n  port: 1\n", std::nullopt},
      {"mlx:\n  model:\n  model: \"quoted\"\n", "\"quoted\""},
      {"mlx:\r\n  model: win\r\n", std::nullopt},
      {"mlx: \n  model: x\n", std::nullopt},
      {"mlx:\n\n  model:\tm \n", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(d / "defaults.yaml", c.text);
    EXPECT_EQ(model_catalog::configured_model((d / "defaults.yaml").string()), c.want);
  }
  // A missing file reads as no model configured, not as an error of its own.
  EXPECT_FALSE(model_catalog::configured_model((d / "missing.yaml").string()));
}

TEST(ModelCatalog, SlugMatching) {
  TempDir d;
  const std::string im = (d / "install-models").string();
  const fs::path cat = d / "install-models/catalog";
  // These three entries are near misses: a single-quoted value, a longer name that only begins
  // with the model's, and an indented repo line. None of them may match.
  write_file(cat / "single/model.toml", "repo = 'org/qwen-small'\n");
  write_file(cat / "next/model.toml", "repo = \"org/qwen-small-next\"\n");
  write_file(cat / "indented/model.toml", " repo = \"org/qwen-small\"\n");
  EXPECT_FALSE(model_catalog::catalog_slug("qwen-small", im));
  // The key only has to begin with "repo", so "repository" matches too. This entry has no release
  // line, which shows that matching a model does not depend on one.
  write_file(cat / "good/model.toml", "name = x\nrepository = \"org/qwen-small\"\n");
  EXPECT_EQ(model_catalog::catalog_slug("qwen-small", im), "good");
}

TEST(ModelCatalog, Installers) {
  TempDir d;
  const std::string project = (d / "proj").string();
  fs::create_directories(project);
  const std::string im = (d / "install-models").string();
  write_file(d / "defaults.yaml", "mlx:\n  model: tiny\n");
  const std::string defaults = (d / "defaults.yaml").string();

  // Neither a defaults file nor a catalog exists here, so there is no first model to fall back on.
  ProcOut none = model_catalog::install_configured(project, (d / "nope.yaml").string());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no mlx.model configured in " + (d / "nope.yaml").string() + ", or no catalog match");
  // Here a model is configured but the catalog lacks it, and installing gives the same message as
  // before. Uninstalling, checked next, tells the two cases apart.
  EXPECT_EQ(model_catalog::install_configured(project, defaults).err,
            "no mlx.model configured in " + defaults + ", or no catalog match");
  EXPECT_EQ(model_catalog::uninstall_configured(project, (d / "nope.yaml").string()).err,
            "no mlx.model configured in " + (d / "nope.yaml").string());
  EXPECT_EQ(model_catalog::uninstall_configured(project, defaults).err, "no catalog entry found for model 'tiny'");

  // From here on "tiny" resolves, since the repo line ends with "/tiny"; the slug is the folder
  // path org/tiny. With the entry present, the missing script is the next thing reported.
  write_file(d / "install-models/catalog/org/tiny/model.toml", "release = yes\nrepo = \"org/tiny\"\n");
  EXPECT_EQ(model_catalog::install("org/tiny", project).err, "no install-one-model.command under " + im);
  write_file(d / "install-models/install-one-model.command", "echo \"install $1 in $PWD\"\n");
  write_file(d / "install-models/uninstall-model.command", "echo \"uninstall $1\"; exit 4\n");
  ProcOut in = model_catalog::install_configured(project, defaults);
  EXPECT_TRUE(in.ok()) << in.err;
  // PWD in the output proves that the script runs inside the install-models folder.
  EXPECT_EQ(in.out, "install org/tiny in " + im + "\n");
  ProcOut un = model_catalog::uninstall_configured(project, defaults);
  // The script's own exit code and output come back unchanged, even on failure.
  EXPECT_EQ(un.code, 4);
  EXPECT_EQ(un.out, "uninstall org/tiny\n");
}

// A model named by its folder or its full repository id finds its entry.
TEST(ModelCatalog, SlugByTheModelsLastName) {
  TempDir d;
  const std::string im = (d / "install-models").string();
  write_file(d / "install-models/catalog/demo/a/model.toml", "repo = \"vek-demo/llama_f32\"\n");
  // All four spellings come down to the last name llama_f32 once quotes and a trailing slash are
  // dropped.
  for (const char* model : {"llama_f32", "vek-demo/llama_f32", "\"/home/u/.vek/demo-model/llama_f32\"",
                            "~/.vek/demo-model/llama_f32/"})
    EXPECT_EQ(model_catalog::catalog_slug(model, im), "demo/a") << model;
  // A shorter or longer name is no match, and an empty quoted text or a lone slash leaves no last
  // name to look for.
  for (const char* model : {"llama_f3", "llama_f32_x", "\"\"", "/"})
    EXPECT_FALSE(model_catalog::catalog_slug(model, im)) << model;
}

// A defaults file without a model gets one line naming it, whatever else
// it holds, and keeps the rest.
TEST(ModelCatalog, SeedingTheDefaultsNamesTheModelOnce) {
  TempDir d;
  const std::string m = "/m/demo-model/llama";
  const std::string line = "  model: \"" + m + "\"\n";
  // The model line goes directly under the "mlx:" header and takes the place of an empty one. A
  // model line in another block stays, and a last line without a newline gets one before the new
  // block is added.
  struct Case {
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  } cases[] = {
      {std::nullopt, "mlx:\n" + line},
      {"", "mlx:\n" + line},
      {"provider:\n  default: mlx", "provider:\n  default: mlx\nmlx:\n" + line},
      {"mlx:\n  port: 8765\nsearch:\n  backend: auto\n", "mlx:\n" + line + "  port: 8765\nsearch:\n  backend: auto\n"},
      {"mlx:\n  model: \"\"\n  port: 1\n", "mlx:\n" + line + "  port: 1\n"},
      {"a:\n  model: x\nmlx:\n  model:\n", "a:\n  model: x\nmlx:\n" + line},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own folder. In the case without a file that folder is not there either, so
    // seeding has to create it.
    const fs::path file = d / ("sub" + std::to_string(n++)) / "defaults.yaml";
    if (c.before) write_file(file, *c.before);
    EXPECT_EQ(model_catalog::seed_defaults(file.string(), m), "");
    EXPECT_EQ(testing::read_file(file), c.after) << c.before.value_or("<none>");
    // Reading the file back proves that the written line is one configured_model understands,
    // quotes included.
    EXPECT_EQ(model_catalog::configured_model(file.string()), "\"" + m + "\"");
  }
  // A newline, a quote or a hash inside the name would change how the line reads, so such names
  // are refused before a file is made.
  for (const char* bad : {"a\nb", "a\"b", "a#b"})
    EXPECT_NE(model_catalog::seed_defaults((d / "bad.yaml").string(), bad), "") << bad;
  EXPECT_FALSE(fs::exists(d / "bad.yaml"));
}

// On a fresh home the catalog's first model is installed and named in the
// defaults file, by the folder the install script reports.
TEST(ModelCatalog, AFreshHomeGetsTheCatalogsFirstModel) {
  TempDir d;
  const std::string project = (d / "proj").string();
  fs::create_directories(project);
  // Entry b is written first, but the catalog is sorted by name, so A is the first model.
  write_file(d / "install-models/catalog/b/model.toml", "release = \"yes\"\nname = \"B\"\nrepo = \"org/bee\"\n");
  write_file(d / "install-models/catalog/a/model.toml", "release = \"yes\"\nname = \"A\"\nrepo = \"org/ant\"\n");
  write_file(d / "install-models/install-one-model.command", "echo \"installed $1 at /models/${1}-folder\"\n");
  const std::string defaults = (d / "home/.vek/defaults.yaml").string();
  ProcOut r = model_catalog::install_configured(project, defaults);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("installed a at /models/a-folder"), std::string::npos) << r.out;
  // The configured value is the folder from the script's "installed ... at" line, not the slug or
  // the repository.
  EXPECT_EQ(model_catalog::configured_model(defaults), "\"/models/a-folder\"");
  // The second run installs what is now configured.
  write_file(d / "install-models/catalog/a/model.toml",
             "release = \"yes\"\nname = \"A\"\nrepo = \"org/a-folder\"\n");
  // The configured path ends in a-folder, which is now the last name of entry a's repository, so
  // the path leads back to slug a.
  EXPECT_EQ(model_catalog::resolved_slug(project, defaults), "a");
}

// The install script gets a released entry's slug and nothing else, and
// runs only when the script file itself is the user's own.
TEST(ModelCatalog, OnlyCatalogSlugsReachAScriptOfOurOwn) {
  TempDir d;
  const std::string project = (d / "proj").string();
  fs::create_directories(project);
  const fs::path im = d / "install-models";
  write_file(im / "catalog/org/tiny/model.toml", "release = yes\nrepo = \"org/tiny\"\n");
  write_file(im / "catalog/org/draft/model.toml", "release = no\nrepo = \"org/draft\"\n");
  // Each run appends its argument to the file "ran", so a missing file proves that the script
  // never started.
  write_file(im / "install-one-model.command", "echo \"$1\" >> " + (d / "ran").string() + "\n");
  // The slug must equal a released entry's exactly: a parent folder, a trailing slash and an
  // unreleased draft fail just like option-like or empty text.
  for (const char* slug : {"../../../etc", "--", "-x", "", "org/draft", "org", "org/tiny/"}) {
    SCOPED_TRACE(slug);
    const ProcOut r = model_catalog::install(slug, project);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("not a model of the catalog: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(fs::exists(d / "ran")) << testing::read_file(d / "ran");
  // The refusal quotes the slug once, each control character by its code.
  EXPECT_EQ(model_catalog::install("x\ny", project).err, "not a model of the catalog: x<U+000A>y");
  // This slug holds a backslash and the letter n, two ordinary characters, so it is shown as it
  // is.
  EXPECT_EQ(model_catalog::install("x\\ny", project).err, "not a model of the catalog: x\\ny");
  ASSERT_TRUE(model_catalog::install("org/tiny", project).ok());
  EXPECT_EQ(testing::read_file(d / "ran"), "org/tiny\n");
  // Only root can give the script to another user, so this part is skipped for other accounts.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown((im / "install-one-model.command").c_str(), 65534, 65534), 0);
    const ProcOut theirs = model_catalog::install("org/tiny", project);
    EXPECT_EQ(theirs.code, 1);
    EXPECT_NE(theirs.err.find("not owned by the current user"), std::string::npos) << theirs.err;
    // Still the single line from the permitted run above, so the refused call did not start the
    // script.
    EXPECT_EQ(testing::read_file(d / "ran"), "org/tiny\n");
  }
}

}  // namespace
}  // namespace ostrel
